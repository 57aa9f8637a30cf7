// General helpers and the system's exception classes.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// The base exception class: a message text and a help context.
class Exception : public std::runtime_error {
public:
    explicit Exception(const std::string& msg) : std::runtime_error(msg) {}
    std::string Message() const { return what(); }
    int HelpContext = 0;
};

// The system's own exception: an expected failure with a Swedish text.
class EmyException : public Exception {
public:
    using Exception::Exception;
    int32_t ErrorCode = 0;
};

// The states of a data set.
enum TDataSetState { dsInactive, dsBrowse, dsEdit, dsInsert };

// Puts a data set that is browsing into edit state; in any other state (inactive, insert, edit) does
// nothing. A data set here is anything with State() and Edit().
template <typename DataSet> void EditIfBrowsing(DataSet& dataSet) {
    if (dataSet.State() == dsBrowse)
        dataSet.Edit();
}

// True when the system runs a 64-bit processor architecture.
bool IsWindows64();

// True when the text is empty after removing leading and trailing characters with a code of 32 or less.
bool IsBlank(const std::string& text);

// The text with leading and trailing characters of code 32 or less removed.
std::string TrimBlanks(const std::string& text);

// A blank path comes back unchanged; any other path gets one trailing delimiter unless it has one.
// The delimiter follows the path's own style: "\" after a drive-letter path ("C:..."), "/" otherwise.
std::string AddPathDelimiter(const std::string& path);

// The local computer's name (at most 15 characters, as the system has always used it).
std::string GetComputerNameText();

// A new random GUID in registry form: 38 characters, upper-case hex, 8-4-4-4-12, in braces.
// Without braces the braces are removed (36 characters).
std::string CreateGuidText(bool withBraces);
inline std::string NewGuidText() {
    return CreateGuidText(true);
}

// The program version: "major.minor.patch (build)". For the running program itself (a blank file name,
// or a file whose name equals the program's own) the major number is prefixed by "20".
// A file that is not one of this build's programs has no version: the text is empty and build unchanged.
std::string ReadFileVersion(const std::string& fileName, int32_t& build);
std::string GetFileVersionText(const std::string& fileName);

// Full path of the running executable.
std::string ProgramPath();

// Text made safe inside HTML: &, <, > and " escaped; with blanksAsNbsp every blank becomes &nbsp;
// (fixed-width text laid out in HTML).
std::string HtmlEscape(const std::string& text, bool blanksAsNbsp = false);

// The format with each "%s" (or "%d") replaced, in order, by the next argument. Arguments are inserted as
// they are and never read as format; a marker without an argument is kept.
std::string FormatText(const std::string& fmt, std::initializer_list<std::string> args);

// Splits at the delimiter and at line breaks, dropping empty items; a quote (' or ") opens a stretch in
// which neither splits, and the quotes stay in the item. The text ends at a NUL character.
std::vector<std::string> SplitQuotedItems(const std::string& text, char delimiter);

// Compare without regard to the case of A-Z; every other byte must be equal, whatever the process's locale.
bool SameTextAscii(std::string_view a, std::string_view b);
