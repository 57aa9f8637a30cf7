/*
 * Converts between UTF-8 and Windows-1252 or ISO-8859-1 one code point at a time, with DecodeUtf8
 * and AppendUtf8 as the only places that read and write UTF-8. The 32-entry table holds the
 * characters of bytes 0x80..0x9F, and AnsiByte and AnsiChar both index it by the byte minus 0x80.
 * The replacing conversions and the case helpers go through eachCodePoint, which passes bytes that
 * are not valid UTF-8 through unchanged. The Try conversions instead stop at the first character
 * that cannot be stored and report it.
 */
#include "CodePage.h"

#include <array>

namespace {
// Windows-1252 bytes 0x80..0x9F; 0 marks the unassigned ones.
constexpr std::array<unsigned short, 32> kCp1252High = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};
} // namespace

long DecodeUtf8(const std::string& s, size_t& pos) {
    const auto b0 = static_cast<unsigned char>(s[pos]);
    if (b0 < 0x80) {
        ++pos;
        return b0;
    }
    // The lead byte fixes the length: 110xxxxx gives 2, 1110xxxx gives 3 and 11110xxx gives 4,
    // while a continuation byte or 0xF8 and above gives 0 and is refused. A sequence cut short by
    // the end of the text is refused too, and pos stays where it was on every refusal.
    int len = (b0 & 0xE0) == 0xC0 ? 2 : (b0 & 0xF0) == 0xE0 ? 3 : (b0 & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || pos + len > s.size())
        return -1;
    // Keeps the lead byte's payload bits, for example 0xC3 0xA5: 0xC3 & 0x1F = 0x03, then (0x03 <<
    // 6) | 0x25 gives 0xE5.
    unsigned long cp = b0 & (0xFF >> (len + 1));
    for (int i = 1; i < len; ++i) {
        const auto b = static_cast<unsigned char>(s[pos + i]);
        if ((b & 0xC0) != 0x80)
            return -1;
        cp = (cp << 6) | (b & 0x3F);
    }
    static constexpr unsigned long kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    // Refuses overlong forms (0xC0 0x80 decodes to 0, below the two-byte minimum 0x80), values
    // past U+10FFFF and UTF-16 surrogates.
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return -1;
    pos += len;
    return static_cast<long>(cp);
}

void AppendUtf8(std::string& out, unsigned long cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

namespace {
// Calls onCodePoint(cp, out) for every character of valid UTF-8; a byte that starts no valid sequence is
// copied to out as it is.
template <typename F> std::string eachCodePoint(const std::string& utf8, F onCodePoint) {
    std::string out;
    out.reserve(utf8.size());
    for (size_t pos = 0; pos < utf8.size();) {
        const size_t start = pos;
        const long cp = DecodeUtf8(utf8, pos);
        // DecodeUtf8 leaves pos unmoved on failure, so the loop steps one byte past start itself;
        // without that it would never end.
        if (cp < 0) {
            out += utf8[start];
            pos = start + 1;
            continue;
        }
        onCodePoint(static_cast<unsigned long>(cp), out);
    }
    return out;
}

template <typename F> std::string mapLatin(const std::string& utf8, F f) {
    return eachCodePoint(utf8, [&](unsigned long cp, std::string& out) { AppendUtf8(out, f(cp)); });
}
} // namespace

int AnsiByte(unsigned long cp) {
    if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF))
        return static_cast<int>(cp);
    // In 0x80..0x9F only the C1 controls at unassigned bytes map to themselves; a control whose
    // byte carries another character has no byte.
    if (cp < 0xA0)
        return kCp1252High[cp - 0x80] == 0 ? static_cast<int>(cp) : -1;
    for (size_t i = 0; i < kCp1252High.size(); ++i)
        if (kCp1252High[i] == cp)
            return static_cast<int>(0x80 + i);
    return -1;
}

unsigned long AnsiChar(unsigned char b) {
    return b >= 0x80 && b < 0xA0 && kCp1252High[b - 0x80] != 0 ? kCp1252High[b - 0x80] : b;
}

std::string Utf8ToAnsi(const std::string& utf8) {
    return eachCodePoint(utf8, [](unsigned long cp, std::string& out) {
        const int b = AnsiByte(cp);
        out += b < 0 ? '?' : static_cast<char>(b);
    });
}

std::string AnsiToUtf8(const std::string& ansi) {
    std::string out;
    out.reserve(ansi.size() + ansi.size() / 4);
    for (char c : ansi)
        AppendUtf8(out, AnsiChar(static_cast<unsigned char>(c)));
    return out;
}

bool IsUtf8(const std::string& bytes) {
    for (size_t pos = 0; pos < bytes.size();)
        if (DecodeUtf8(bytes, pos) < 0)
            return false;
    return true;
}

std::string Utf8OrAnsiToUtf8(const std::string& bytes) {
    return IsUtf8(bytes) ? bytes : AnsiToUtf8(bytes);
}

namespace {
// UTF-8 to a single-byte code page whose byte for a character byteOf gives (-1: none), refusing what it
// cannot hold.
template <typename F>
bool tryToSingleByte(const std::string& utf8, std::string& out, std::string* badChar, F byteOf) {
    std::string result;
    result.reserve(utf8.size());
    for (size_t pos = 0; pos < utf8.size();) {
        const size_t start = pos;
        const long cp = DecodeUtf8(utf8, pos);
        // An invalid sequence and a character without a byte are both refusals; result is swapped
        // into out only after the whole text has passed, so out stays untouched on failure.
        const int b = cp < 0 ? -1 : byteOf(static_cast<unsigned long>(cp));
        if (b < 0) {
            if (badChar)
                *badChar = cp < 0 ? std::string("\\x") + "0123456789ABCDEF"[(utf8[start] >> 4) & 0xF] +
                                        "0123456789ABCDEF"[utf8[start] & 0xF]
                                  : utf8.substr(start, pos - start);
            return false;
        }
        result += static_cast<char>(b);
    }
    out.swap(result);
    return true;
}
} // namespace

bool TryUtf8ToAnsi(const std::string& utf8, std::string& out, std::string* badChar) {
    return tryToSingleByte(utf8, out, badChar, AnsiByte);
}

std::string AnsiRefusal(const std::string& utf8, const std::string& badChar) {
    // Tells the two refusals apart by checking the whole text again, not by the form of badChar.
    if (!IsUtf8(utf8))
        return "texten är inte giltig UTF-8";
    return "tecknet \"" + badChar + "\" kan inte lagras med teckenuppsättningen Windows-1252";
}

bool TryUtf8ToLatin1(const std::string& utf8, std::string& out, std::string* badChar) {
    return tryToSingleByte(utf8, out, badChar,
                           [](unsigned long cp) { return cp <= 0xFF ? static_cast<int>(cp) : -1; });
}

std::string Latin1ToUtf8(const std::string& latin1) {
    std::string out;
    out.reserve(latin1.size() + latin1.size() / 4);
    for (char c : latin1)
        AppendUtf8(out, static_cast<unsigned char>(c));
    return out;
}

std::string UpperLatin(const std::string& utf8) {
    return mapLatin(utf8, [](unsigned long cp) {
        // Lower case Latin-1 letters sit 0x20 above their capitals, so 0xE5 becomes 0xC5; 0xF7 is
        // skipped as it is no letter, and 0xFF lies outside the range and stays.
        if ((cp >= 'a' && cp <= 'z') || (cp >= 0xE0 && cp <= 0xFE && cp != 0xF7))
            return cp - 0x20;
        return cp;
    });
}

std::string LowerLatin(const std::string& utf8) {
    return mapLatin(utf8, [](unsigned long cp) {
        if ((cp >= 'A' && cp <= 'Z') || (cp >= 0xC0 && cp <= 0xDE && cp != 0xD7))
            return cp + 0x20;
        return cp;
    });
}

bool SameTextLatin(const std::string& a, const std::string& b) {
    // Both sides go through the same mapping, so bytes that are not valid UTF-8 must match
    // exactly.
    return UpperLatin(a) == UpperLatin(b);
}
