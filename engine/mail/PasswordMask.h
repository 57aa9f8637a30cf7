// Protocol lines without passwords: the masking of sent data and the line-break markers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// Replaces the given passwords in a text by asterisks, in every form in which a mail protocol carries one.
// Where it stands as a credential it is masked whatever its length: the argument of POP3 "PASS" and of
// IMAP "LOGIN" (plain or quoted with \" and \\), a base-64 token that is the encoded password (AUTH
// LOGIN) or a SASL PLAIN blob "authzid\0user\0password" ending in it. A password of at least
// FreeTextLength characters is masked everywhere else too: plain, IMAP-quoted, base-64 encoded, and inside
// any base-64 token; a shorter one would turn every such character of an ordinary text into asterisks.
// The mask does not reveal the password's length.
class TPasswordMask {
public:
    static constexpr std::string_view Mask = "********";
    static constexpr size_t FreeTextLength = 3;

    TPasswordMask() = default;
    explicit TPasswordMask(std::vector<std::string> passwords);
    void Add(const std::string& password);
    std::string Apply(std::string_view text) const;

private:
    bool IsPassword(std::string_view text) const;
    bool HidesPassword(std::string_view base64Token) const;
    std::string MaskLoginArguments(std::string_view text) const;
    std::string MaskLoginArgument(std::string_view line) const;

    std::vector<std::string> passwords_; // not blank
};

// One chunk of traffic as one line: CR LF becomes "<EOL>", a lone CR "<CR>" and a lone LF "<LF>".
std::string MarkLineBreaks(std::string_view data);

// Base-64 (standard alphabet, padded), as the mail protocols' SASL exchanges use it.
std::string Base64Encode(std::string_view data);
