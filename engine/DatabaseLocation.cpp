#include "DatabaseLocation.h"

#include "support/brFunc.h"

std::vector<std::string> SplitLocationItems(const std::string& text) {
    std::vector<std::string> items;
    std::string cur;
    bool quoted = false;
    for (char c : text) {
        if (c == '"') {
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
    if (!text.empty() && text.front() == '/') {
        loc.Folder = AddPathDelimiter(text);
        return loc;
    }
    const auto items = SplitLocationItems(text);
    if (items.size() < 2)
        throw Exception("Databasplatsen i PENDRIX.LSF saknar katalog: \"" + text + "\"");
    loc.Server = items[0];
    if (items[1].front() == '/') {
        loc.Folder = AddPathDelimiter(text.substr(text.find(':') + 1));
        while (loc.Folder.size() > 1 && loc.Folder.front() == ':')
            loc.Folder.erase(0, 1);
        return loc;
    }
    std::string folder = items[1] + ":";
    for (size_t i = 2; i < items.size(); ++i)
        folder += items[i];
    loc.Folder = AddPathDelimiter(folder);
    return loc;
}

std::string ConnectionString(const std::string& server, const std::string& path) {
    return IsBlank(server) ? path : server + ":" + path;
}
