/*
 * Implements the general helpers declared alongside the exception classes: host facts come from
 * uname, gethostname, getrandom and /proc/self/exe, and the rest are text functions without state.
 * The version lookup is the one chain with a shared piece: the marker string kVersionResource is
 * built into the program's binary, readVersionResource scans a file's bytes for it,
 * ReadFileVersion formats the four numbers it finds, and GetFileVersionText cuts off the build.
 * The other functions stand alone.
 */
#include "brFunc.h"

#include "Version.h"
#include "support/Text.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string_view>
#include <sys/random.h>
#include <sys/utsname.h>
#include <unistd.h>

// True when the machine name from uname contains "64" (as in x86_64 or aarch64) or when pointers
// are 8 bytes; if uname fails, only the pointer size decides.
bool IsWindows64() {
    utsname name{};
    if (uname(&name) != 0)
        return sizeof(void*) == 8;
    return std::string_view(name.machine).find("64") != std::string_view::npos || sizeof(void*) == 8;
}

bool IsBlank(const std::string& text) {
    // An empty text counts as blank too, since all_of is true over no characters.
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) <= 32; });
}

std::string TrimBlanks(const std::string& text) {
    auto blank = [](char c) { return static_cast<unsigned char>(c) <= 32; };
    size_t b = 0, e = text.size();
    while (b < e && blank(text[b]))
        ++b;
    // e never drops below b, so an all-blank text gives an empty substring rather than a negative
    // length.
    while (e > b && blank(text[e - 1]))
        --e;
    return text.substr(b, e - b);
}

std::string AddPathDelimiter(const std::string& path) {
    // The blank check also guarantees that the path is not empty, which path.back() below needs.
    if (IsBlank(path))
        return path;
    // Example: "C:\data" becomes "C:\data\", "/var/log" becomes "/var/log/", and "/var/log/" comes
    // back unchanged.
    const bool windowsStyle = path.size() >= 2 && path[1] == ':' && IsAsciiLetter(path[0]);
    const char delim = windowsStyle ? '\\' : '/';
    if (path.back() == delim)
        return path;
    return path + delim;
}

std::string GetComputerNameText() {
    std::array<char, 256> buf{};
    // One byte is held back and the buffer starts zeroed, so the name stays NUL-terminated even
    // when gethostname truncates it; on failure the result is empty.
    if (gethostname(buf.data(), buf.size() - 1) != 0)
        return {};
    std::string name(buf.data());
    // Only the part before the first dot is kept, and that part is then cut to 15 characters.
    if (auto dot = name.find('.'); dot != std::string::npos)
        name.resize(dot);
    if (name.size() > 15)
        name.resize(15);
    return name;
}

std::string CreateGuidText(bool withBraces) {
    // The system's random source: a mail GUID identifies the request that a reply answers, so no GUID
    // may be foretold from the ones seen before.
    std::array<uint8_t, 16> b{};
    // getrandom may fill fewer bytes than asked, so the loop goes on from got until all 16 are
    // filled; an interrupted call (EINTR) or a zero count just tries again, and any other error
    // throws.
    for (size_t got = 0; got < b.size();) {
        const ssize_t n = getrandom(b.data() + got, b.size() - got, 0);
        if (n < 0 && errno != EINTR)
            throw Exception("Slumptal för en GUID kunde inte hämtas");
        if (n > 0)
            got += static_cast<size_t>(n);
    }
    b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40); // version 4
    b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80); // variant
    // 40 bytes hold the 38 characters (32 hex digits, 4 hyphens, 2 braces) and the closing NUL.
    char out[40];
    std::snprintf(out, sizeof out, "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    std::string s(out);
    // Without braces, the 36 characters between them are taken.
    if (!withBraces)
        s = s.substr(1, 36);
    return s;
}

std::string ProgramPath() {
    std::array<char, 4096> buf{};
    // readlink does not NUL-terminate, so the text is built from the returned length; a failure
    // gives an empty path.
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    return n > 0 ? std::string(buf.data(), static_cast<size_t>(n)) : std::string();
}

namespace {
std::string baseName(const std::string& path) {
    auto p = path.find_last_of("/\\");
    return p == std::string::npos ? path : path.substr(p + 1);
}

// Every program of this build carries its version as a resource string: the marker, then
// "major.minor.patch.build". A file without it has no version resource.
#define PENDRIX_STR2(x) #x
#define PENDRIX_STR(x) PENDRIX_STR2(x)
constexpr const char kMarker[] = "PENDRIX-VERSION-RESOURCE:";
extern const char kVersionResource[];
__attribute__((used)) const char kVersionResource[] =
    "PENDRIX-VERSION-RESOURCE:" PENDRIX_STR(PENDRIX_VERSION_MAJOR) "." PENDRIX_STR(
        PENDRIX_VERSION_MINOR) "." PENDRIX_STR(PENDRIX_VERSION_PATCH) "." PENDRIX_STR(PENDRIX_VERSION_BUILD);

// The four version numbers read from a file's resource string; false when the file has none.
bool readVersionResource(const std::string& path, std::array<unsigned, 4>& v) {
    std::ifstream f(path, std::ios::binary);
    if (!f)
        return false;
    const std::string content((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const std::string marker(kMarker);
    // A match that is not followed by a well-formed version is skipped and the search resumes one
    // byte later, so stray copies of the marker in the file do no harm.
    for (size_t pos = content.find(marker); pos != std::string::npos; pos = content.find(marker, pos + 1)) {
        size_t i = pos + marker.size();
        bool ok = true;
        for (size_t k = 0; k < 4 && ok; ++k) {
            unsigned n = 0;
            size_t digits = 0;
            // Each number takes at most 6 digits; a seventh digit then stands where a dot is
            // required, so that occurrence fails.
            while (i < content.size() && IsAsciiDigit(content[i]) && digits < 6) {
                n = n * 10 + static_cast<unsigned>(content[i++] - '0');
                ++digits;
            }
            ok = digits > 0 && (k == 3 || (i < content.size() && content[i++] == '.'));
            v[k] = n;
        }
        if (ok)
            return true;
    }
    return false;
}
} // namespace

std::string ReadFileVersion(const std::string& fileName, int32_t& build) {
    const std::string self = ProgramPath();
    // A blank file name means the running program itself.
    const std::string path = IsBlank(fileName) ? self : fileName;
    std::array<unsigned, 4> v{};
    if (!readVersionResource(path, v))
        return {};
    std::string text = std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]) + " (" +
                       std::to_string(v[3]) + ")";
    // build is written only after a version was found; on an empty result the caller's value is
    // kept.
    build = static_cast<int32_t>(v[3]);
    // Only the base names are compared, ignoring ASCII case. Example: v = {24, 1, 0, 7} gives
    // "24.1.0 (7)", and for the program itself it gives "2024.1.0 (7)".
    if (SameTextAscii(baseName(path), baseName(self)))
        text = "20" + text;
    return text;
}

std::string GetFileVersionText(const std::string& fileName) {
    int32_t build = 0;
    std::string text = ReadFileVersion(fileName, build);
    // Everything from " (" on is dropped, so "2024.1.0 (7)" becomes "2024.1.0"; an empty text
    // stays empty.
    if (auto p = text.find(" ("); p != std::string::npos)
        text.resize(p);
    return text;
}

bool SameTextAscii(std::string_view a, std::string_view b) {
    // Unequal lengths fail at once, so std::equal never reads past the end of b.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return LowerAscii(x) == LowerAscii(y); });
}

std::string HtmlEscape(const std::string& text, bool blanksAsNbsp) {
    std::string out;
    out.reserve(text.size());
    // Each byte is handled on its own, so UTF-8 sequences pass through unchanged.
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case ' ':
            out += blanksAsNbsp ? "&nbsp;" : " ";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string FormatText(const std::string& fmt, std::initializer_list<std::string> args) {
    std::string out;
    auto arg = args.begin();
    for (size_t i = 0; i < fmt.size(); ++i) {
        // Both markers take the next argument as it is; once the arguments run out, markers stay
        // literal. Example: FormatText("%s of %d", {"3"}) gives "3 of %d"; surplus arguments are
        // ignored.
        if (fmt[i] == '%' && i + 1 < fmt.size() && (fmt[i + 1] == 's' || fmt[i + 1] == 'd') &&
            arg != args.end()) {
            out += *arg++;
            ++i;
        } else {
            out += fmt[i];
        }
    }
    return out;
}

std::vector<std::string> SplitQuotedItems(const std::string& text, char delimiter) {
    std::vector<std::string> items;
    std::string item;
    char quote = 0;
    for (char c : text) {
        // An embedded NUL ends the text, even though the std::string may hold more bytes after it.
        if (c == '\0')
            break;
        // Inside quotes, only the same quote character closes the stretch; the other kind of
        // quote, delimiters and line breaks are kept as text, and an unclosed quote runs to the
        // end.
        if (quote) {
            item += c;
            if (c == quote)
                quote = 0;
        } else if (c == delimiter || c == '\r' || c == '\n') {
            // Empty items are dropped, so consecutive delimiters and a CR LF pair add nothing.
            // Example: "a,'b,c',,d" with ',' gives "a", "'b,c'" and "d".
            if (!item.empty())
                items.push_back(item);
            item.clear();
        } else {
            if (c == '\'' || c == '"')
                quote = c;
            item += c;
        }
    }
    if (!item.empty())
        items.push_back(item);
    return items;
}
