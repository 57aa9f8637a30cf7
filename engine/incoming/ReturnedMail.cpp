// Returned mail: a fetched message that is neither a reply nor an invoice mail that can be filed goes
// on to a person, with a notice at its top that says what was missing.

#include "engine/EPostData.h"

#include "engine/DataModule.h"
#include "engine/mail/MailAddress.h"
#include "support/Text.h"
#include "support/brFunc.h"

#include <vector>

namespace {

const char* const kNotice = "Pendrix kan inte identifiera detta meddelande!";

// The text of a text part with a first line put in front of it, sent as UTF-8 quoted-printable.
void PrependLine(GMimeTextPart* part, const std::string& line) {
    SetMimePartText(part, line + "\r\n" + MimePartText(part));
}

void SetAddresses(GMimeMessage* message, GMimeAddressType type, const std::vector<std::string>& addresses,
                  const char* name = "") {
    InternetAddressList* list = g_mime_message_get_addresses(message, type);
    internet_address_list_clear(list);
    for (const auto& address : addresses) {
        GMimePtr<InternetAddress> mailbox(internet_address_mailbox_new(name, address.c_str()));
        internet_address_list_add(list, mailbox.get());
    }
}

// Puts a plain-text part in front of what the message carries, in a multipart/mixed of its own unless
// the message is one already.
void PrependTextPart(GMimeMessage* message, const std::string& text) {
    GMimePtr<GMimeTextPart> notice(g_mime_text_part_new_with_subtype("plain"));
    SetMimePartText(notice.get(), text);
    GMimeObject* top = g_mime_message_get_mime_part(message);
    if (top && GMIME_IS_MULTIPART(top) &&
        g_mime_content_type_is_type(g_mime_object_get_content_type(top), "multipart", "mixed")) {
        g_mime_multipart_insert(GMIME_MULTIPART(top), 0, GMIME_OBJECT(notice.get()));
        return;
    }
    GMimePtr<GMimeMultipart> mixed(g_mime_multipart_new_with_subtype("mixed"));
    g_mime_multipart_add(mixed.get(), GMIME_OBJECT(notice.get()));
    if (top)
        g_mime_multipart_add(mixed.get(), top);
    g_mime_message_set_mime_part(message, GMIME_OBJECT(mixed.get()));
}

} // namespace

std::string TdmEPost::ReturnedMessage(GMimeMessage* message, bool AHasAttachment, bool ACompanyFound,
                                      const std::vector<std::string>& AFailures, const std::string& sender,
                                      const std::vector<std::string>& recipients) {
    const std::string subject = Str(g_mime_message_get_subject(message));
    g_mime_message_set_subject(message, ("Retur från Pendrix - " + subject).c_str(), "utf-8");

    // The plain notice: the notice line, what failed (one line each), and an empty line. It goes
    // where the recipient sees it: in front of the text of a single text part; in front of the
    // body of a multipart message that shows its HTML notice; otherwise as a text part of its own
    // before everything the message carries.
    // A failure is one line whatever it names: control characters (a CR or LF in a file name) are left
    // out.
    std::vector<std::string> failures;
    for (const auto& failure : AFailures)
        failures.push_back(WithoutControls(failure));
    std::string plain = std::string(kNotice) + "\r\n";
    for (const auto& failure : failures)
        plain += "- " + failure + "\r\n";
    GMimeObject* top = g_mime_message_get_mime_part(message);
    const bool multipart = top && MimeTypeOf(top).find("multipart") != std::string::npos;
    std::vector<GMimeObject*> htmlParts;
    if (multipart)
        for (GMimeObject* part : LeafParts(message))
            if (IsTextPart(part) && MimeTypeOf(part).find("text/html") != std::string::npos)
                htmlParts.push_back(part);
    if (top && GMIME_IS_TEXT_PART(top)) {
        PrependLine(GMIME_TEXT_PART(top), plain);
    } else if (!htmlParts.empty() && GMIME_IS_MULTIPART(top)) {
        GMimeMultipart* mp = GMIME_MULTIPART(top);
        const std::string prologue = plain + "\r\n" + Str(g_mime_multipart_get_prologue(mp));
        g_mime_multipart_set_prologue(mp, prologue.c_str());
    } else {
        PrependTextPart(message, plain);
    }

    std::string html = "<b><p style=\"font-size:20px\">" + std::string(kNotice) + "</p></b>";
    if (!AHasAttachment)
        html += "- Programmet kan inte hitta någon bifogad fil<br>";
    if (!ACompanyFound) {
        std::vector<std::string> addressed = MessageAddresses(message, GMIME_ADDRESS_TYPE_TO);
        for (const auto& cc : MessageAddresses(message, GMIME_ADDRESS_TYPE_CC))
            addressed.push_back(cc);
        html += "- Kan inte hitta mottagaradress (" + HtmlEscape(Joined(addressed, ", ")) + ")";
    }
    for (const auto& failure : failures)
        html += "- " + HtmlEscape(failure) + "<br>";
    html += "<br><br>";
    for (GMimeObject* part : htmlParts)
        PrependLine(GMIME_TEXT_PART(part), html);

    SetAddresses(message, GMIME_ADDRESS_TYPE_FROM, {sender}, "Pendrix Retur");
    SetAddresses(message, GMIME_ADDRESS_TYPE_TO, recipients);
    SetAddresses(message, GMIME_ADDRESS_TYPE_CC, {});
    SetAddresses(message, GMIME_ADDRESS_TYPE_BCC, {});
    return SerializeMimeMessage(GMIME_OBJECT(message));
}

namespace {
// At most about limit bytes of the text (whole UTF-8 characters), "..." in place of the rest: a notice
// that stands in for a message too large stays small whatever the message's headers hold.
std::string Clipped(const std::string& text, size_t limit = 1000) {
    if (text.size() <= limit)
        return text;
    size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return text.substr(0, end) + "...";
}
} // namespace

std::string TdmEPost::ShortNotice(GMimeMessage* message, bool AHasAttachment, bool ACompanyFound,
                                  const std::vector<std::string>& AFailures, const std::string& sender,
                                  const std::vector<std::string>& recipients) {
    std::vector<std::string> addressed = MessageAddresses(message, GMIME_ADDRESS_TYPE_TO);
    for (const auto& cc : MessageAddresses(message, GMIME_ADDRESS_TYPE_CC))
        addressed.push_back(cc);
    std::string text = std::string(kNotice) + "\r\n";
    if (!AHasAttachment)
        text += "- Programmet kan inte hitta någon bifogad fil\r\n";
    if (!ACompanyFound)
        text += "- Kan inte hitta mottagaradress (" + Clipped(Joined(addressed, ", ")) + ")\r\n";
    for (const auto& failure : AFailures)
        text += "- " + Clipped(failure) + "\r\n";
    const std::string subject = Clipped(Str(g_mime_message_get_subject(message)));
    text +=
        "- Meddelandet är för stort för att skickas tillbaka. Det ligger kvar i brevlådan och hämtas inte "
        "igen.\r\n\r\nFrån: " +
        Clipped(Joined(MessageAddresses(message, GMIME_ADDRESS_TYPE_FROM), ", ")) + "\r\nÄmne: " + subject +
        "\r\nDatum: " + Clipped(Str(g_mime_object_get_header(GMIME_OBJECT(message), "Date"))) + "\r\n";

    InitMime();
    GMimePtr<GMimeMessage> notice(g_mime_message_new(TRUE));
    g_mime_message_set_subject(notice.get(), ("Retur från Pendrix - " + subject).c_str(), "utf-8");
    SetAddresses(notice.get(), GMIME_ADDRESS_TYPE_FROM, {sender}, "Pendrix Retur");
    SetAddresses(notice.get(), GMIME_ADDRESS_TYPE_TO, recipients);
    SetDateAndMessageId(notice.get());
    GMimePtr<GMimeTextPart> body(g_mime_text_part_new_with_subtype("plain"));
    SetMimePartText(body.get(), text);
    g_mime_message_set_mime_part(notice.get(), GMIME_OBJECT(body.get()));
    return SerializeMimeMessage(GMIME_OBJECT(notice.get()));
}

bool TdmEPost::ReturnUnknownMail(const std::string& AAddress, bool AHasAttachment, bool ACompanyFound,
                                 const std::vector<std::string>& AFailures) {
    LastReturnFailure = {};
    try {
        if (!dmData || !IdMessage)
            throw EmyException("Inget meddelande att returnera");
        GMimeMessage* message = IdMessage.get();

        std::string returnAddress;
        if (SelectCompanyByAddress(dmData->cdsCompanies, AAddress))
            returnAddress = dmData->cdsCompanies.Current().EPOSTREMINDER;
        if (IsBlank(returnAddress) || IsBlank(AAddress))
            returnAddress = dmData->ADefault.GetDefault("", "epost", "returnaddress", "");
        if (IsBlank(AAddress))
            myTCPClient.SendMessage(MsgCatError, "Finns ingen mottagaradress i e-postmeddelanded");
        if (IsBlank(returnAddress)) {
            LastReturnFailure.Permanent = true;
            throw EmyException("Finns ingen returadress angiven");
        }

        // Every return has its connection of its own, and the protocol log ends with it.
        struct Ending {
            TdmEPost& module;
            ~Ending() {
                try {
                    module.DisconnectSmtp();
                } catch (...) {
                }
                module.SetLogActive(false);
            }
        } ending{*this};
        TSmtpSession& smtp = ConnectSmtp();

        const std::vector<std::string> from = MessageAddresses(message, GMIME_ADDRESS_TYPE_FROM);
        myTCPClient.SendMessage(MsgCatProgress, "Skickar okänt meddelande från " +
                                                    (from.empty() ? std::string() : from.front()) + " till " +
                                                    returnAddress);
        dmData->ReloadInstallationSettings();

        const std::string sender = dmData->ADefault.GetDefault("", "epost", "adress", "");
        const std::vector<std::string> recipients = SplitAddresses(returnAddress);
        std::string notice;
        try {
            // Made before the message is rewritten, in case it proves too large.
            notice = ShortNotice(message, AHasAttachment, ACompanyFound, AFailures, sender, recipients);
            smtp.Send(sender, recipients,
                      ReturnedMessage(message, AHasAttachment, ACompanyFound, AFailures, sender, recipients));
        } catch (const ESmtpRefused& refusal) {
            LastReturnFailure.Permanent = true;
            if (refusal.TooLarge)
                LastReturnFailure.NoticeSent = SendShortNotice(sender, recipients, notice);
            throw;
        }
        return true;
    } catch (const std::exception& e) {
        LastReturnFailure.Text = e.what();
        myTCPClient.SendMessage(MsgCatProgress, e.what());
        return false;
    }
}

bool TdmEPost::SendShortNotice(const std::string& sender, const std::vector<std::string>& recipients,
                               const std::string& notice) {
    try {
        ConnectSmtp().Send(sender, recipients, notice);
        myTCPClient.SendMessage(MsgCatProgress, "Meddelandet är för stort för att skickas tillbaka. Ett "
                                                "meddelande om det skickades till " +
                                                    Joined(recipients, ", "));
        return true;
    } catch (const std::exception& e) {
        myTCPClient.SendMessage(MsgCatProgress, e.what());
        return false;
    }
}
