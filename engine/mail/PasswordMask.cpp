#include "PasswordMask.h"

#include <algorithm>
#include <array>
#include <optional>

namespace {
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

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
    while (!token.empty() && token.back() == '=')
        token.remove_suffix(1);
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
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    return out;
}

void ReplaceAll(std::string& text, const std::string& what) {
    if (what.empty())
        return;
    for (size_t pos = text.find(what); pos != std::string::npos;
         pos = text.find(what, pos + TPasswordMask::Mask.size()))
        text.replace(pos, what.size(), TPasswordMask::Mask);
}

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
    if (!password.empty() && std::find(passwords_.begin(), passwords_.end(), password) == passwords_.end())
        passwords_.push_back(password);
}

std::string TPasswordMask::Apply(std::string_view text) const {
    std::string out(text);
    if (passwords_.empty())
        return out;
    // Base-64 tokens first: a token whose decoded bytes hold a password is masked as a whole. This covers
    // the encoded password alone and any blob that carries it, whatever comes before it in the blob.
    std::string result;
    result.reserve(out.size());
    size_t i = 0;
    while (i < out.size()) {
        if (!IsBase64Char(out[i])) {
            result.push_back(out[i++]);
            continue;
        }
        size_t j = i;
        while (j < out.size() && IsBase64Char(out[j]))
            ++j;
        std::string_view token(out.data() + i, j - i);
        bool hides = false;
        if (auto decoded = Base64Decode(token))
            hides = std::any_of(passwords_.begin(), passwords_.end(),
                                [&](const std::string& p) { return decoded->find(p) != std::string::npos; });
        if (hides)
            result += Mask;
        else
            result += token;
        i = j;
    }
    // Then the plain and the quoted forms.
    for (const std::string& p : passwords_) {
        ReplaceAll(result, ImapQuoted(p));
        ReplaceAll(result, p);
        ReplaceAll(result, Base64Encode(p));
    }
    return result;
}

std::string MarkLineBreaks(std::string_view data) {
    std::string out;
    out.reserve(data.size() + 16);
    for (size_t i = 0; i < data.size(); ++i) {
        char c = data[i];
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
