// The MIME assembly of the mails the engine sends, and the checks of their addresses.
#pragma once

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

// Addresses of a comma-separated list, trimmed, empty ones left out.
std::vector<std::string> SplitAddresses(const std::string& text);
// The bare address of "Name <address>" (or the text itself).
std::string BareAddress(const std::string& address);
// Why mail cannot go to the address (a bare address, or "Name <address>"): empty when it can. A bare
// address has a local part, "@" and a domain, and no blank, control character or bracket.
std::string AddressFault(const std::string& address);
// The same for a comma-separated list of addresses: it must name at least one, and each must take mail.
std::string RecipientsFault(const std::string& list);
