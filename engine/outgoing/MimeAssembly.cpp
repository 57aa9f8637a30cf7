#include "engine/outgoing/MimeAssembly.h"

#include "engine/mail/Mime.h"
#include "engine/mail/PasswordMask.h"
#include "support/brFunc.h"

#include <algorithm>

namespace {
// A text part holding the UTF-8 bytes as they are (setting the text through GMime would pick a
// narrower character set of its own).
GMimePtr<GMimeTextPart> textPart(const char* subtype, const std::string& text) {
    GMimePtr<GMimeTextPart> part(g_mime_text_part_new_with_subtype(subtype));
    GMimePtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(text.data(), text.size()));
    GMimePtr<GMimeDataWrapper> content(
        g_mime_data_wrapper_new_with_stream(stream.get(), GMIME_CONTENT_ENCODING_DEFAULT));
    g_mime_part_set_content(GMIME_PART(part.get()), content.get());
    g_mime_object_set_content_type_parameter(GMIME_OBJECT(part.get()), "charset", "UTF-8");
    g_mime_part_set_content_encoding(GMIME_PART(part.get()), GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE);
    return part;
}

GMimePtr<GMimePart> attachmentPart(const TMailAttachment& a) {
    const size_t slash = a.ContentType.find('/');
    const std::string type = a.ContentType.substr(0, slash);
    const std::string subtype = slash == std::string::npos ? "octet-stream" : a.ContentType.substr(slash + 1);
    GMimePtr<GMimePart> part(g_mime_part_new_with_type(type.c_str(), subtype.c_str()));
    GMimePtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(a.Data.data(), a.Data.size()));
    GMimePtr<GMimeDataWrapper> content(
        g_mime_data_wrapper_new_with_stream(stream.get(), GMIME_CONTENT_ENCODING_DEFAULT));
    g_mime_part_set_content(part.get(), content.get());
    g_mime_object_set_disposition(GMIME_OBJECT(part.get()), GMIME_DISPOSITION_ATTACHMENT);
    g_mime_part_set_filename(part.get(), a.FileName.c_str());
    g_mime_part_set_content_encoding(part.get(), GMIME_CONTENT_ENCODING_BASE64);
    return part;
}

void addAddress(GMimeMessage* msg, GMimeAddressType type, const std::string& text) {
    GMimePtr<InternetAddressList> parsed(internet_address_list_parse(nullptr, text.c_str()));
    if (parsed && internet_address_list_length(parsed.get()) > 0)
        internet_address_list_append(g_mime_message_get_addresses(msg, type), parsed.get());
    else
        g_mime_message_add_mailbox(msg, type, "", text.c_str());
}
} // namespace

std::string ComposeMail(const TComposedMail& mail) {
    InitMime();
    GMimePtr<GMimeMessage> msg(g_mime_message_new(TRUE));
    g_mime_message_add_mailbox(msg.get(), GMIME_ADDRESS_TYPE_FROM, mail.FromName.c_str(),
                               mail.FromAddress.c_str());
    for (const auto& to : mail.To)
        addAddress(msg.get(), GMIME_ADDRESS_TYPE_TO, to);
    if (!IsBlank(mail.ReplyTo))
        addAddress(msg.get(), GMIME_ADDRESS_TYPE_REPLY_TO, TrimBlanks(mail.ReplyTo));
    g_mime_message_set_subject(msg.get(), mail.Subject.c_str(), "UTF-8");
    SetDateAndMessageId(msg.get());

    GMimePtr<GMimeMultipart> alternative(g_mime_multipart_new_with_subtype("alternative"));
    auto plain = textPart("plain", mail.Plain);
    auto html = textPart("html", mail.Html);
    g_mime_multipart_add(alternative.get(), GMIME_OBJECT(plain.get()));
    g_mime_multipart_add(alternative.get(), GMIME_OBJECT(html.get()));

    if (mail.Attachments.empty()) {
        g_mime_message_set_mime_part(msg.get(), GMIME_OBJECT(alternative.get()));
    } else {
        GMimePtr<GMimeMultipart> mixed(g_mime_multipart_new_with_subtype("mixed"));
        g_mime_multipart_add(mixed.get(), GMIME_OBJECT(alternative.get()));
        for (const auto& a : mail.Attachments) {
            auto part = attachmentPart(a);
            g_mime_multipart_add(mixed.get(), GMIME_OBJECT(part.get()));
        }
        g_mime_message_set_mime_part(msg.get(), GMIME_OBJECT(mixed.get()));
    }
    return SerializeMimeMessage(GMIME_OBJECT(msg.get()));
}

std::vector<std::string> SplitAddresses(const std::string& text) {
    std::vector<std::string> out;
    size_t from = 0;
    for (;;) {
        const size_t comma = text.find(',', from);
        const std::string item =
            TrimBlanks(text.substr(from, comma == std::string::npos ? comma : comma - from));
        if (!item.empty())
            out.push_back(item);
        if (comma == std::string::npos)
            break;
        from = comma + 1;
    }
    return out;
}

std::string BareAddress(const std::string& address) {
    const size_t open = address.rfind('<');
    const size_t close = address.rfind('>');
    if (open != std::string::npos && close != std::string::npos && close > open)
        return TrimBlanks(address.substr(open + 1, close - open - 1));
    return TrimBlanks(address);
}

std::string AddressFault(const std::string& address) {
    const std::string bare = BareAddress(address);
    const size_t at = bare.rfind('@');
    const bool bad = at == std::string::npos || at == 0 || at + 1 == bare.size() ||
                     std::any_of(bare.begin(), bare.end(), [](char c) {
                         const auto u = static_cast<unsigned char>(c);
                         return u <= 32 || u == 127 || c == '<' || c == '>' || c == ',';
                     });
    return bad ? "Felaktig e-postadress \"" + MarkLineBreaks(address) + "\"." : "";
}

std::string RecipientsFault(const std::string& list) {
    const std::vector<std::string> addresses = SplitAddresses(list);
    if (addresses.empty())
        return "Meddelandet har ingen mottagare.";
    for (const std::string& a : addresses)
        if (std::string fault = AddressFault(a); !fault.empty())
            return fault;
    return "";
}
