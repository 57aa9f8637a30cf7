/*
 * Byte-wise text helpers that treat only ASCII letters as having case; bytes 0x80 and above pass
 * through every function unchanged.
 */
#include "support/Text.h"

std::string Str(const char* text) {
    return text ? text : "";
}

char LowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string LowerAscii(std::string text) {
    for (char& c : text)
        c = LowerAscii(c);
    return text;
}

std::string UpperAscii(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return text;
}

bool IsAsciiLetter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool IsAsciiDigit(char c) {
    return c >= '0' && c <= '9';
}

bool IsAsciiAlnum(char c) {
    return IsAsciiLetter(c) || IsAsciiDigit(c);
}

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to, bool ignoreCase) {
    if (from.empty())
        return text;
    // With ignoreCase both sides are searched lowered; LowerAscii maps byte to byte, so positions
    // in the lowered copy are positions in text, and the pieces between matches are copied from
    // text with their case, so aXa with x replaced by y gives aya.
    const std::string pattern = ignoreCase ? LowerAscii(from) : from;
    const std::string searched = ignoreCase ? LowerAscii(text) : std::string();
    const std::string& haystack = ignoreCase ? searched : text;
    std::string out;
    size_t pos = 0;
    for (;;) {
        const size_t hit = haystack.find(pattern, pos);
        if (hit == std::string::npos)
            break;
        out.append(text, pos, hit - pos).append(to);
        // Matches never overlap: the search goes on after the end of the one just replaced.
        pos = hit + from.size();
    }
    return out.append(text, pos, std::string::npos);
}

std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' || text[i] == '\n') {
            lines.push_back(line);
            line.clear();
            // CR, LF and CR LF each end one line, so "a\r\nb\n" gives a and b, and "a\n\nb" gives
            // a, an empty line and b.
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
        } else {
            line += text[i];
        }
    }
    // A trailing line break adds no empty line, and an empty text gives no lines.
    if (!line.empty())
        lines.push_back(line);
    return lines;
}

std::string Joined(const std::vector<std::string>& items, const std::string& separator) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i)
        out += (i ? separator : "") + items[i];
    return out;
}

std::string JoinCrLf(const std::vector<std::string>& lines) {
    return Joined(lines, "\r\n");
}

std::string WithoutControls(std::string text) {
    // Removes tabs and line breaks too, besides the other bytes below 32 and DEL.
    std::erase_if(text, [](char c) { return static_cast<unsigned char>(c) < 32 || c == '\x7F'; });
    return text;
}
