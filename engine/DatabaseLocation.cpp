/*
 * Reads the first line of the location file in the encoding its byte-order mark names, converts it
 * to UTF-8, and turns it into a server and a data folder. ParseLocationText splits the text at
 * colons outside double quotes, and ConnectionString joins a server and a path back together.
 */
#include "engine/DatabaseLocation.h"

#include "support/CodePage.h"
#include "support/brFunc.h"

#include <fstream>
#include <iterator>

namespace {
// UTF-16 (after its byte-order mark) to UTF-8; an unpaired surrogate becomes U+FFFD, an odd last byte
// is dropped.
std::string Utf16ToUtf8(const std::string& bytes, size_t start, bool bigEndian) {
    auto unit = [&](size_t i) {
        const auto a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]);
        return bigEndian ? static_cast<unsigned>(a << 8 | b) : static_cast<unsigned>(b << 8 | a);
    };
    std::string out;
    // Each step reads a two-byte unit, so an odd trailing byte never starts a unit and is left
    // out.
    for (size_t i = start; i + 1 < bytes.size(); i += 2) {
        unsigned long cp = unit(i);
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 3 < bytes.size() && unit(i + 2) >= 0xDC00 &&
            unit(i + 2) <= 0xDFFF) {
            // A high unit followed by a low one makes one code point: D83D DE00 gives 0x10000 +
            // (0x3D << 10) + 0x200 = 0x1F600, and the low unit is skipped.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (unit(i + 2) - 0xDC00);
            i += 2;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        AppendUtf8(out, cp);
    }
    return out;
}
} // namespace

std::string ReadLocationLine(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f)
        throw Exception("PENDRIX.LSF kunde inte läsas i " + path + ".");
    const std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::string text;
    // rfind at position 0 is a prefix test, so a mark counts only at the very start of the file.
    if (bytes.rfind("\xEF\xBB\xBF", 0) == 0)
        text = bytes.substr(3);
    else if (bytes.rfind("\xFF\xFE", 0) == 0)
        text = Utf16ToUtf8(bytes, 2, false);
    else if (bytes.rfind("\xFE\xFF", 0) == 0)
        text = Utf16ToUtf8(bytes, 2, true);
    else
        text = AnsiToUtf8(bytes);
    // Without CR or LF, find_first_of gives npos and substr keeps the whole text.
    return text.substr(0, text.find_first_of("\r\n"));
}

std::vector<std::string> SplitLocationItems(const std::string& text) {
    std::vector<std::string> items;
    std::string cur;
    bool quoted = false;
    for (char c : text) {
        if (c == '"') {
            // The quote characters themselves never reach an item.
            quoted = !quoted;
        } else if (c == ':' && !quoted) {
            if (!cur.empty())
                items.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty())
        items.push_back(cur);
    return items;
}

TDatabaseLocation ParseLocationText(const std::string& rawText) {
    const std::string text = TrimBlanks(rawText);
    TDatabaseLocation loc;
    // A leading '/' means no server, and the whole text is the folder, colons included.
    if (!text.empty() && text.front() == '/') {
        loc.Folder = AddPathDelimiter(text);
        return loc;
    }
    const auto items = SplitLocationItems(text);
    if (items.size() < 2)
        throw Exception("Databasplatsen i PENDRIX.LSF saknar katalog: \"" + text + "\"");
    loc.Server = items[0];
    // Empty items are dropped, so items[1] is never empty. The Linux folder is cut from the raw
    // text after the first ':', keeping any later colons. "srv::/x" gives ":/x", and the loop
    // strips that to "/x".
    if (items[1].front() == '/') {
        loc.Folder = AddPathDelimiter(text.substr(text.find(':') + 1));
        while (loc.Folder.size() > 1 && loc.Folder.front() == ':')
            loc.Folder.erase(0, 1);
        return loc;
    }
    // "srv:D:\data" splits into "srv", "D" and "\data", which rejoin as "D:\data". Items past the
    // third are appended without their colons.
    std::string folder = items[1] + ":";
    for (size_t i = 2; i < items.size(); ++i)
        folder += items[i];
    loc.Folder = AddPathDelimiter(folder);
    return loc;
}

std::string ConnectionString(const std::string& server, const std::string& path) {
    return IsBlank(server) ? path : server + ":" + path;
}
