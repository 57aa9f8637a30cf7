// Protocol lines without passwords: the masking of sent data and the line-break markers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// Replaces every occurrence of the given passwords in a text by asterisks, in every form in which a mail
// protocol carries one: plain (POP3 PASS, SMTP AUTH PLAIN's decoded form), IMAP-quoted (with \" and \\),
// and base-64 encoded, alone (AUTH LOGIN) or inside a longer blob such as SASL PLAIN's
// "authzid\0user\0password". The mask does not reveal the password's length.
class TPasswordMask {
public:
    static constexpr std::string_view Mask = "********";

    TPasswordMask() = default;
    explicit TPasswordMask(std::vector<std::string> passwords);
    void Add(const std::string& password);
    std::string Apply(std::string_view text) const;

private:
    std::vector<std::string> passwords_; // not blank
};

// One chunk of traffic as one line: CR LF becomes "<EOL>", a lone CR "<CR>" and a lone LF "<LF>".
std::string MarkLineBreaks(std::string_view data);

// Base-64 (standard alphabet, padded), as the mail protocols' SASL exchanges use it.
std::string Base64Encode(std::string_view data);
