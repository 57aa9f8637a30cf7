// The database location text (first line of "pendrix.lsf", deciphered) and the connection strings
// that follow from it.
#pragma once

#include <string>
#include <vector>

// The location file in the data folder.
inline constexpr const char* LocationFileName = "pendrix.lsf";

struct TDatabaseLocation {
    std::string Server; // blank: the files are opened in-process (embedded)
    std::string Folder; // the data folder, ending with a path delimiter
};

// The first line of the location file, as UTF-8 and without its line end (CR, LF or CR LF). A file
// with a byte-order mark is read in its encoding (UTF-8, UTF-16 little or big endian), any other in the
// ANSI code page. Raises Exception when the file cannot be read.
std::string ReadLocationLine(const std::string& path);

// Splits at ':' (a double quote opens a stretch in which ':' does not split), dropping empty items.
std::vector<std::string> SplitLocationItems(const std::string& text);

// Three forms are understood:
//   "server:D:\folder"   a Windows server: the folder is "D:\folder\"
//   "server:/folder"     a server on Linux: the folder is "/folder/"
//   "/folder"            no server: the database files are opened in-process
// Raises Exception when the text names no folder.
TDatabaseLocation ParseLocationText(const std::string& text);

// "host:path", or the path alone when no server is named. A server may carry a port ("host/3051").
std::string ConnectionString(const std::string& server, const std::string& path);
