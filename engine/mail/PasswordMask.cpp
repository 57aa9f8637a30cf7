/*
 * Masks passwords in protocol traffic, and also marks line breaks and encodes base-64. Apply works
 * in three passes. First, MaskLoginArguments walks the text line by line and lets
 * MaskLoginArgument mask a PASS or LOGIN argument that equals a stored password. Second, every run
 * of base-64 characters is replaced when HidesPassword finds a password in it. Third, passwords of
 * at least FreeTextLength characters are replaced wherever they appear, whether plain, IMAP-quoted
 * or base-64 encoded. The list only grows through Add, which skips empty and duplicate entries.
 */
#include "PasswordMask.h"

#include "support/Text.h"
#include "support/brFunc.h"

#include <algorithm>
#include <array>
#include <optional>

namespace {
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives the standard alphabet's values 0 to 63, and -1 for anything else, the padding '='
// included.
int Base64Value(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

bool IsBase64Char(char c) {
    return Base64Value(c) >= 0 || c == '=';
}

// The bytes of a base-64 token (padding optional); nothing when the token is not base-64.
std::optional<std::string> Base64Decode(std::string_view token) {
    // Only trailing padding is dropped; an '=' inside the token fails the loop below.
    while (!token.empty() && token.back() == '=')
        token.remove_suffix(1);
    // A remainder of one character carries only 6 bits, less than a byte. So 5 characters are
    // rejected, while 6 give 36 bits: 4 bytes and 4 spare bits.
    if (token.size() % 4 == 1)
        return std::nullopt;
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    for (char c : token) {
        int v = Base64Value(c);
        if (v < 0)
            return std::nullopt;
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            // Bits above the byte just read stay in acc but are never used again; the spare bits
            // at the end are dropped.
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    return out;
}

// Escapes without adding the surrounding quotes, so the result matches the inside of a quoted
// string.
std::string ImapQuoted(const std::string& s) {
    std::string q;
    for (char c : s) {
        if (c == '"' || c == '\\')
            q.push_back('\\');
        q.push_back(c);
    }
    return q;
}
} // namespace

TPasswordMask::TPasswordMask(std::vector<std::string> passwords) {
    for (auto& p : passwords)
        Add(p);
}

void TPasswordMask::Add(const std::string& password) {
    // An empty password would match everywhere, and a duplicate would only repeat the passes.
    if (!password.empty() && std::find(passwords_.begin(), passwords_.end(), password) == passwords_.end())
        passwords_.push_back(password);
}

std::string TPasswordMask::Apply(std::string_view text) const {
    if (passwords_.empty())
        return std::string(text);
    // Where the password stands as a credential it is masked whatever its length: the argument of the
    // login commands, and a base-64 token that is the encoded password or a SASL blob ending in it.
    // Elsewhere only a password of at least FreeTextLength characters is masked: a shorter one would
    // turn every such character of an ordinary text into asterisks.
    const std::string out = MaskLoginArguments(text);
    std::string result;
    result.reserve(out.size());
    size_t i = 0;
    while (i < out.size()) {
        // Every maximal run of base-64 characters, '=' included, is one token, ordinary words too.
        // HidesPassword decides, so a word that does not decode, or decodes to something else, is
        // kept.
        if (!IsBase64Char(out[i])) {
            result.push_back(out[i++]);
            continue;
        }
        size_t j = i;
        while (j < out.size() && IsBase64Char(out[j]))
            ++j;
        const std::string_view token(out.data() + i, j - i);
        result += HidesPassword(token) ? Mask : token;
        i = j;
    }
    const std::string mask(Mask);
    for (const std::string& p : passwords_) {
        if (p.size() < FreeTextLength)
            continue;
        result = ReplaceAll(result, ImapQuoted(p), mask);
        result = ReplaceAll(result, p, mask);
        result = ReplaceAll(result, Base64Encode(p), mask);
    }
    return result;
}

bool TPasswordMask::IsPassword(std::string_view text) const {
    return std::find(passwords_.begin(), passwords_.end(), text) != passwords_.end();
}

bool TPasswordMask::HidesPassword(std::string_view token) const {
    const auto decoded = Base64Decode(token);
    if (!decoded)
        return false;
    // SASL PLAIN: "authzid NUL authcid NUL password".
    const size_t nul = decoded->rfind('\0');
    // Two NUL bytes are needed; nul > 0 keeps nul - 1 from wrapping when the only NUL is the first
    // byte.
    const bool blob =
        nul != std::string::npos && nul > 0 && decoded->rfind('\0', nul - 1) != std::string::npos;
    for (const std::string& p : passwords_) {
        // Long passwords match anywhere in the decoded bytes. Short ones match only as the whole
        // token, or as everything after the blob's last NUL.
        if (p.size() >= FreeTextLength
                ? decoded->find(p) != std::string::npos
                : token == Base64Encode(p) || (blob && std::string_view(*decoded).substr(nul + 1) == p))
            return true;
    }
    return false;
}

std::string TPasswordMask::MaskLoginArguments(std::string_view text) const {
    std::string out;
    out.reserve(text.size());
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        end = end == std::string_view::npos ? text.size() : end + 1;
        std::string_view line = text.substr(start, end - start);
        std::string_view ending;
        // Trailing CR and LF are set aside so the argument checks see the bare line: "PASS x\r\n"
        // gives the line "PASS x" and the ending "\r\n".
        for (size_t n = line.size(); n > 0 && (line[n - 1] == '\r' || line[n - 1] == '\n'); --n)
            ending = line.substr(n - 1);
        line.remove_suffix(ending.size());
        out += MaskLoginArgument(line);
        out += ending;
        start = end;
    }
    return out;
}

namespace {
// The next word of a command line from pos: an IMAP quoted string (with its quotes) or a run up to a
// blank. Blanks in front are skipped; pos moves past the word.
std::string_view NextWord(std::string_view line, size_t& pos) {
    // Inside quotes a backslash skips the next character, so \" does not end the word; an
    // unterminated quote runs to the line end.
    while (pos < line.size() && line[pos] == ' ')
        ++pos;
    const size_t from = pos;
    if (pos < line.size() && line[pos] == '"') {
        for (++pos; pos < line.size() && line[pos] != '"'; ++pos)
            if (line[pos] == '\\')
                ++pos;
        pos = std::min(pos + 1, line.size());
    } else {
        while (pos < line.size() && line[pos] != ' ')
            ++pos;
    }
    return line.substr(from, pos - from);
}

std::string ImapUnquoted(std::string_view word) {
    if (word.size() < 2 || word.front() != '"' || word.back() != '"')
        return std::string(word);
    std::string out;
    for (size_t i = 1; i + 1 < word.size(); ++i) {
        // A backslash right before the closing quote is kept as a character, not taken as an
        // escape.
        if (word[i] == '\\' && i + 2 < word.size())
            ++i;
        out.push_back(word[i]);
    }
    return out;
}
} // namespace

std::string TPasswordMask::MaskLoginArgument(std::string_view line) const {
    size_t pos = 0;
    // This first word is the POP3 command or the IMAP tag. For PASS, pos + 1 skips the single
    // blank, and the whole rest of the line, blanks included, must equal a password.
    const std::string_view first = NextWord(line, pos);
    // POP3 "PASS password": the password is the rest of the line.
    if (SameTextAscii(first, "PASS") && pos < line.size() && IsPassword(line.substr(pos + 1)))
        return std::string(line.substr(0, pos + 1)) + std::string(Mask);
    // IMAP "tag LOGIN user password".
    if (SameTextAscii(NextWord(line, pos), "LOGIN")) {
        // The word after the tag was LOGIN; this call skips the user, and the password word must
        // end the line.
        NextWord(line, pos);
        const std::string_view word = NextWord(line, pos);
        if (!word.empty() && pos == line.size() && IsPassword(ImapUnquoted(word))) {
            // The quotes of a quoted argument are kept around the mask, so the line keeps its
            // shape.
            const std::string quote = word.front() == '"' ? "\"" : "";
            return std::string(line.substr(0, line.size() - word.size())) + quote + std::string(Mask) + quote;
        }
    }
    return std::string(line);
}

std::string MarkLineBreaks(std::string_view data) {
    std::string out;
    out.reserve(data.size() + 16);
    for (size_t i = 0; i < data.size(); ++i) {
        char c = data[i];
        // For example, "a\r\nb\r\n\n" becomes "a<EOL>b<EOL><LF>".
        if (c == '\r' && i + 1 < data.size() && data[i + 1] == '\n') {
            out += "<EOL>";
            ++i;
        } else if (c == '\r') {
            out += "<CR>";
        } else if (c == '\n') {
            out += "<LF>";
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string Base64Encode(std::string_view data) {
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    size_t i = 0;
    // Each full 3-byte group gives 4 characters. A final single byte gives 2 characters and "==",
    // two bytes give 3 and "=", so 5 bytes give 8 characters. The uint8_t casts keep negative
    // chars from sign-extending.
    for (; i + 2 < data.size(); i += 3) {
        uint32_t v = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8) | uint8_t(data[i + 2]);
        for (int s = 18; s >= 0; s -= 6)
            out.push_back(kAlphabet[(v >> s) & 63]);
    }
    if (i < data.size()) {
        uint32_t v = uint8_t(data[i]) << 16;
        if (i + 1 < data.size())
            v |= uint8_t(data[i + 1]) << 8;
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(i + 1 < data.size() ? kAlphabet[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}
