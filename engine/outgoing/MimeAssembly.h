// The MIME assembly of the mails the engine sends (their addresses: engine/mail/MailAddress.h).
#pragma once

#include "engine/mail/MailAddress.h"

#include <string>
#include <vector>

struct TMailAttachment {
    std::string FileName, ContentType, Data;
};

struct TComposedMail {
    std::string FromName, FromAddress;
    std::vector<std::string> To; // as given (a bare address, or "Name <address>")
    std::string ReplyTo;         // blank: none
    std::string Subject;
    std::string Plain, Html; // the two alternatives
    std::vector<TMailAttachment> Attachments;
};

// The MIME message (CR LF line ends): multipart/alternative of text/plain and text/html (UTF-8,
// quoted-printable), inside multipart/mixed with base64 attachments when there are any.
std::string ComposeMail(const TComposedMail& mail);
