/*
 * Builds the serialised MIME text of one outgoing mail from a TComposedMail with GMime.
 * ComposeMail sets the From mailbox, each To entry and an optional Reply-To, then the subject,
 * date and message id. It puts the plain and HTML bodies side by side in a multipart/alternative.
 * When there are attachments, that alternative becomes the first part of a multipart/mixed,
 * followed by each attachment in the given order.
 */
#include "engine/outgoing/MimeAssembly.h"

#include "engine/mail/Mime.h"
#include "support/brFunc.h"

namespace {
// A text part holding the UTF-8 bytes as they are (setting the text through GMime would pick a
// narrower character set of its own).
GMimePtr<GMimeTextPart> textPart(const char* subtype, const std::string& text) {
    GMimePtr<GMimeTextPart> part(g_mime_text_part_new_with_subtype(subtype));
    GMimePtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(text.data(), text.size()));
    GMimePtr<GMimeDataWrapper> content(
        g_mime_data_wrapper_new_with_stream(stream.get(), GMIME_CONTENT_ENCODING_DEFAULT));
    g_mime_part_set_content(GMIME_PART(part.get()), content.get());
    // The content is stored as raw bytes, so the charset parameter is stated explicitly to match
    // them.
    g_mime_object_set_content_type_parameter(GMIME_OBJECT(part.get()), "charset", "UTF-8");
    // Quoted-printable keeps the 8-bit UTF-8 body within 7-bit transport while leaving ASCII text
    // readable.
    g_mime_part_set_content_encoding(GMIME_PART(part.get()), GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE);
    return part;
}

GMimePtr<GMimePart> attachmentPart(const TMailAttachment& a) {
    // "image/jpeg" splits into type "image" and subtype "jpeg". A content type without a slash is
    // kept whole as the type with subtype "octet-stream", so "pdf" becomes "pdf/octet-stream".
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

// An entry that parses as one or more addresses (a bare address or "Name <address>") is appended
// as parsed. Anything else is still added, as a mailbox with an empty name and the raw text as its
// address, so no recipient silently disappears from the header.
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
    // Reply-To appears only when the text is not blank, and it is trimmed first.
    if (!IsBlank(mail.ReplyTo))
        addAddress(msg.get(), GMIME_ADDRESS_TYPE_REPLY_TO, TrimBlanks(mail.ReplyTo));
    g_mime_message_set_subject(msg.get(), mail.Subject.c_str(), "UTF-8");
    SetDateAndMessageId(msg.get());

    GMimePtr<GMimeMultipart> alternative(g_mime_multipart_new_with_subtype("alternative"));
    auto plain = textPart("plain", mail.Plain);
    auto html = textPart("html", mail.Html);
    g_mime_multipart_add(alternative.get(), GMIME_OBJECT(plain.get()));
    g_mime_multipart_add(alternative.get(), GMIME_OBJECT(html.get()));

    // Without attachments the alternative is the whole body; no multipart/mixed wrapper is added.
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
