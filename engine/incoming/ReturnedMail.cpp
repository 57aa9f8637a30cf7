// Returned mail: a fetched message that is neither a reply nor an invoice mail that can be filed goes
// on to a person, with a notice at its top that says what was missing.

#include "engine/EPostData.h"

#include "engine/DataModule.h"
#include "engine/mail/MailAddress.h"
#include "support/Text.h"
#include "support/brFunc.h"

#include <map>
#include <vector>

namespace {

const char* const kNotice = "Pendrix kan inte identifiera detta meddelande!";
const char* const kNoAttachment = "Programmet kan inte hitta någon bifogad fil";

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

// A returned mail is made by the service, not written by a person: a responder that heeds the mark does
// not answer it.
void MarkAutomatic(GMimeMessage* message) {
    g_mime_object_set_header(GMIME_OBJECT(message), "Auto-Submitted", "auto-generated", nullptr);
}

// The value of a header, trimmed; empty when the message has none.
std::string HeaderValue(GMimeMessage* message, const char* name) {
    return TrimBlanks(Str(g_mime_object_get_header(GMIME_OBJECT(message), name)));
}

// A header value without its comments (parenthesised, nested, with quoted characters) and the blanks
// around it.
std::string WithoutComments(const std::string& value) {
    std::string out;
    int depth = 0;
    for (size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (depth > 0 && c == '\\') {
            ++i;
        } else if (c == '(') {
            ++depth;
        } else if (c == ')' && depth > 0) {
            --depth;
            out += ' ';
        } else if (depth == 0) {
            out += c;
        }
    }
    return TrimBlanks(out);
}

std::string WithoutBlanks(std::string text) {
    std::erase_if(text, [](char c) { return c == ' ' || c == '\t'; });
    return text;
}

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

// The fields of one block of a delivery status (name in lower case, continuation lines joined).
using TStatusFields = std::map<std::string, std::string>;
std::vector<TStatusFields> StatusBlocks(const std::string& text) {
    std::vector<TStatusFields> blocks(1);
    std::string last;
    for (const std::string& line : SplitLines(text)) {
        if (TrimBlanks(line).empty()) {
            if (!blocks.back().empty())
                blocks.emplace_back();
            last.clear();
        } else if (line[0] == ' ' || line[0] == '\t') {
            if (!last.empty())
                blocks.back()[last] += " " + TrimBlanks(line);
        } else if (const size_t colon = line.find(':'); colon != std::string::npos) {
            last = LowerAscii(TrimBlanks(line.substr(0, colon)));
            blocks.back()[last] = TrimBlanks(line.substr(colon + 1));
        }
    }
    return blocks;
}

// The address of a recipient field ("rfc822; anna@example.se").
std::string StatusAddress(const std::string& field) {
    const size_t semicolon = field.find(';');
    return TrimBlanks(semicolon == std::string::npos ? field : field.substr(semicolon + 1));
}
} // namespace

std::string TdmEPost::AutomaticBecause(GMimeMessage* message, const std::vector<std::string>& ownAddresses) {
    const std::string submitted = HeaderValue(message, "Auto-Submitted");
    // The keyword may follow comments: "(robot) auto-notified".
    const std::string plain = WithoutComments(submitted);
    const std::string keyword = LowerAscii(plain.substr(0, plain.find_first_of(" \t;(")));
    if (!keyword.empty() && keyword != "no")
        return "Auto-Submitted: " + submitted;
    // What responders and mailing lists write beside it, or instead of it.
    for (const char* name : {"X-Autoreply", "X-Autorespond"})
        if (const std::string value = HeaderValue(message, name);
            !value.empty() && !SameTextAscii(WithoutComments(value), "no"))
            return std::string(name) + ": " + Clipped(value, 200);
    const std::string precedence = WithoutComments(HeaderValue(message, "Precedence"));
    for (const char* automatic : {"bulk", "junk", "list", "auto_reply"})
        if (SameTextAscii(precedence, automatic))
            return "Precedence: " + precedence;
    for (const char* name : {"List-Id", "List-Unsubscribe", "List-Post"})
        if (g_mime_object_get_header(GMIME_OBJECT(message), name))
            return std::string(name) + ": " + Clipped(HeaderValue(message, name), 200);
    if (GMimeObject* top = g_mime_message_get_mime_part(message);
        top && MimeTypeOf(top) == "multipart/report")
        return SameTextAscii(Str(g_mime_object_get_content_type_parameter(top, "report-type")),
                             "delivery-status")
                   ? "en leveransrapport"
                   : "en rapport (multipart/report)";
    // A bounce names no sender to answer: its envelope sender, which delivery wrote as Return-Path, is
    // empty.
    if (const char* returnPath = g_mime_object_get_header(GMIME_OBJECT(message), "Return-Path");
        returnPath && WithoutBlanks(WithoutComments(returnPath)) == "<>")
        return "Return-Path: <>";
    std::vector<std::string> senders = MessageAddresses(message, GMIME_ADDRESS_TYPE_FROM);
    for (const std::string& sender : MessageAddresses(message, GMIME_ADDRESS_TYPE_SENDER))
        senders.push_back(sender);
    for (const std::string& sender : senders) {
        const std::string local = LowerAscii(sender.substr(0, sender.rfind('@')));
        if (local == "mailer-daemon" || local == "postmaster")
            return "avsändaren " + sender + " är ett e-postsystem";
    }
    for (const std::string& sender : senders)
        for (const std::string& own : ownAddresses)
            if (!IsBlank(own) && SameTextAscii(BareAddress(own), sender))
                return "avsändaren " + sender + " är tjänstens egen adress eller returadressen";
    return {};
}

std::vector<std::string> TdmEPost::FailedDeliveries(GMimeMessage* message) {
    std::vector<std::string> failed;
    for (GMimeObject* part : LeafParts(message)) {
        const std::string type = MimeTypeOf(part);
        if (type != "message/delivery-status" && type != "message/global-delivery-status")
            continue;
        std::string text;
        try {
            text = PartContent(part);
        } catch (const std::exception&) {
            continue;
        }
        // The first block is about the message, each further one about one recipient.
        for (const TStatusFields& block : StatusBlocks(text)) {
            const auto field = [&](const char* name) {
                const auto it = block.find(name);
                return it == block.end() ? std::string() : it->second;
            };
            if (!SameTextAscii(field("action"), "failed"))
                continue;
            const std::string recipient = StatusAddress(
                field("final-recipient").empty() ? field("original-recipient") : field("final-recipient"));
            const std::string diagnostic = field("diagnostic-code");
            failed.push_back(WithoutControls(recipient + " (" + field("status") +
                                             (diagnostic.empty() ? "" : ": " + diagnostic) + ")"));
        }
    }
    return failed;
}

void TdmEPost::ReportAutomatic(GMimeMessage* message, const std::string& because,
                               const std::vector<std::string>& AFailures) {
    const std::vector<std::string> from = MessageAddresses(message, GMIME_ADDRESS_TYPE_FROM);
    std::string line = FormatText(
        "Meddelandet från %s med ämnet \"%s\" är automatiskt (%s) och returneras inte. Det tas bort ur "
        "brevlådan.",
        {from.empty() ? std::string() : from.front(), Str(g_mime_message_get_subject(message)), because});
    if (const std::vector<std::string> failed = FailedDeliveries(message); !failed.empty())
        line += " Leveransen misslyckades till: " + Joined(failed, ", ") + ".";
    if (!AFailures.empty())
        line += " Det skulle ha returnerats för: " + Joined(AFailures, "; ") + ".";
    myTCPClient.SendMessage(MsgCatError, WithoutControls(line));
}

std::vector<std::string> TdmEPost::ReasonLines(GMimeMessage* message, bool AHasAttachment, bool ACompanyFound,
                                               const std::vector<std::string>& AFailures, size_t clip) {
    std::vector<std::string> lines;
    if (!AHasAttachment)
        lines.push_back(kNoAttachment);
    if (!ACompanyFound) {
        std::vector<std::string> addressed = MessageAddresses(message, GMIME_ADDRESS_TYPE_TO);
        for (const auto& cc : MessageAddresses(message, GMIME_ADDRESS_TYPE_CC))
            addressed.push_back(cc);
        lines.push_back("Kan inte hitta mottagaradress (" + Clipped(Joined(addressed, ", "), clip) + ")");
    }
    // A failure is one line whatever it names: control characters (a CR or LF in a file name) are left out.
    for (const auto& failure : AFailures)
        lines.push_back(Clipped(WithoutControls(failure), clip));
    return lines;
}

std::string TdmEPost::ReturnedMessage(GMimeMessage* message, bool AHasAttachment, bool ACompanyFound,
                                      const std::vector<std::string>& AFailures, const std::string& sender,
                                      const std::vector<std::string>& recipients) {
    const std::vector<std::string> reasons =
        ReasonLines(message, AHasAttachment, ACompanyFound, AFailures, std::string::npos);
    const std::string subject = Str(g_mime_message_get_subject(message));
    g_mime_message_set_subject(message, ("Retur från Pendrix - " + subject).c_str(), "utf-8");

    // The notice says why in every text the recipient may read: the plain notice (the notice line, one
    // line per reason, an empty line) in front of each plain text, the HTML notice with the same reasons
    // in front of each HTML text. The texts of an attached message stay as they were written. A message
    // without a text of its own gets the plain notice as a text part before everything it carries.
    std::string plain = std::string(kNotice) + "\r\n";
    std::string html = "<b><p style=\"font-size:20px\">" + std::string(kNotice) + "</p></b>";
    for (size_t i = 0; i < reasons.size(); ++i) {
        plain += "- " + reasons[i] + "\r\n";
        // The address line ends without a break, as the notice always wrote it.
        const bool addressLine = !ACompanyFound && i == (AHasAttachment ? 0u : 1u);
        html += "- " + HtmlEscape(reasons[i]) + (addressLine ? "" : "<br>");
    }
    html += "<br><br>";
    GMimeObject* top = g_mime_message_get_mime_part(message);
    bool shown = false;
    for (GMimeObject* part : LeafParts(message)) {
        if (!IsTextPart(part))
            continue;
        const std::string type = MimeTypeOf(part);
        if (type.find("text/html") != std::string::npos) {
            PrependLine(GMIME_TEXT_PART(part), html);
            shown = true;
        } else if (type.find("text/plain") != std::string::npos || part == top) {
            PrependLine(GMIME_TEXT_PART(part), plain);
            shown = true;
        }
    }
    if (!shown)
        PrependTextPart(message, plain);

    SetAddresses(message, GMIME_ADDRESS_TYPE_FROM, {sender}, "Pendrix Retur");
    SetAddresses(message, GMIME_ADDRESS_TYPE_TO, recipients);
    SetAddresses(message, GMIME_ADDRESS_TYPE_CC, {});
    SetAddresses(message, GMIME_ADDRESS_TYPE_BCC, {});
    MarkAutomatic(message);
    return SerializeMimeMessage(GMIME_OBJECT(message));
}

std::string TdmEPost::ShortNotice(GMimeMessage* message, bool AHasAttachment, bool ACompanyFound,
                                  const std::vector<std::string>& AFailures, const std::string& sender,
                                  const std::vector<std::string>& recipients) {
    std::string text = std::string(kNotice) + "\r\n";
    for (const std::string& reason : ReasonLines(message, AHasAttachment, ACompanyFound, AFailures, 1000))
        text += "- " + reason + "\r\n";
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
    MarkAutomatic(notice.get());
    GMimePtr<GMimeTextPart> body(g_mime_text_part_new_with_subtype("plain"));
    SetMimePartText(body.get(), text);
    g_mime_message_set_mime_part(notice.get(), GMIME_OBJECT(body.get()));
    return SerializeMimeMessage(GMIME_OBJECT(notice.get()));
}

bool TdmEPost::ReturnUnknownMail(const std::string& AAddress, bool AHasAttachment, bool ACompanyFound,
                                 const std::vector<std::string>& AFailures, bool AUnread) {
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
        // A message that a machine sent is never answered by one: no mail loop with a responder.
        std::vector<std::string> ownAddresses = SplitAddresses(returnAddress);
        ownAddresses.push_back(dmData->ADefault.GetDefault("", "epost", "adress", ""));
        if (const std::string because = AutomaticBecause(message, ownAddresses); !because.empty()) {
            ReportAutomatic(message, because, AFailures);
            return true;
        }
        if (IsBlank(AAddress) && !AUnread)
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
        ConnectSmtp();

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
            SendSmtp(sender, recipients,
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
        LastReturnFailure.SmtpUnavailable = !SmtpAvailable();
        myTCPClient.SendMessage(MsgCatProgress, e.what());
        return false;
    }
}

bool TdmEPost::SendShortNotice(const std::string& sender, const std::vector<std::string>& recipients,
                               const std::string& notice) {
    try {
        SendSmtp(sender, recipients, notice);
        myTCPClient.SendMessage(MsgCatProgress, "Meddelandet är för stort för att skickas tillbaka. Ett "
                                                "meddelande om det skickades till " +
                                                    Joined(recipients, ", "));
        return true;
    } catch (const std::exception& e) {
        myTCPClient.SendMessage(MsgCatProgress, e.what());
        return false;
    }
}
