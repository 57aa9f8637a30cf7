/*
 * Reads and writes INI-form settings files. Parse turns the whole content into Line records that
 * keep each line's text as it was, so WriteValues can change or add values and write every other
 * line, comments and blanks included, back unchanged. Reads load and parse the file anew at each
 * call. Writes check every name and value first, change the parsed lines in memory and hand the
 * joined text to ReplaceFileAtomically, which writes a temporary file beside the target and
 * renames it over the target.
 */
#include "MachineSettings.h"

#include "support/brFunc.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {
// Only spaces and tabs are trimmed; a line of blanks gives an empty string.
std::string Trim(const std::string& s) {
    const size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos)
        return {};
    const size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

std::string ErrnoText(int err) {
    return std::strerror(err);
}

// One line of the file as read, with what it means.
struct Line {
    enum Kind { Other, Section, Value } kind = Other;
    std::string text; // the line as in the file
    std::string name; // section name or value name
    std::string value;
};

std::vector<Line> Parse(const std::string& content) {
    std::vector<Line> lines;
    std::istringstream in(content);
    std::string text;
    while (std::getline(in, text)) {
        // getline splits at LF, so dropping the CR lets CRLF files parse like LF files.
        if (!text.empty() && text.back() == '\r')
            text.pop_back();
        Line line;
        line.text = text;
        const std::string t = Trim(text);
        // Example: "  [ Cipher ]" is a section named "Cipher".
        if (t.size() >= 2 && t.front() == '[' && t.back() == ']') {
            line.kind = Line::Section;
            line.name = Trim(t.substr(1, t.size() - 2));
        } else if (!t.empty() && t.front() != ';' && t.front() != '#' && t.find('=') != std::string::npos) {
            const size_t eq = t.find('=');
            line.kind = Line::Value;
            line.name = Trim(t.substr(0, eq));
            line.value = Trim(t.substr(eq + 1));
            if (line.value.size() >= 2 && line.value.front() == '"' && line.value.back() == '"')
                line.value = line.value.substr(1, line.value.size() - 2);
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

// The file's content; false when it does not exist.
bool Load(const fs::path& file, std::string& content) {
    // Only a missing file or folder counts as absent; any other failure to open raises, carrying
    // errno's text.
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        const int err = errno;
        if (err == ENOENT || err == ENOTDIR)
            return false;
        throw EmyException("Kunde inte läsa inställningsfilen " + file.string() + ": " + ErrnoText(err));
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad())
        throw EmyException("Kunde inte läsa inställningsfilen " + file.string());
    content = ss.str();
    return true;
}

// Quoting keeps values that Parse would otherwise change: " x" is written as name=" x" and reads
// back as " x", and "a" in quotes gets a second pair, so the read strips only the outer one.
std::string FormatValue(const std::string& name, const std::string& value) {
    const bool quote =
        !value.empty() && (value.front() == ' ' || value.front() == '\t' || value.back() == ' ' ||
                           value.back() == '\t' || (value.front() == '"' && value.back() == '"'));
    return name + "=" + (quote ? "\"" + value + "\"" : value);
}

void CheckName(const fs::path& file, const std::string& name) {
    // These are the names that would not parse back as the same value name: blank, with blanks
    // around them, holding '=', brackets or line breaks, or starting like a comment.
    if (Trim(name).empty() || Trim(name) != name || name.find_first_of("=[]\r\n") != std::string::npos ||
        name.front() == ';' || name.front() == '#')
        throw EmyException("Ogiltigt namn \"" + name + "\" i inställningsfilen " + file.string() + ".");
}

// Creates the missing folders of dir with mode 0750.
void CreateFolders(const fs::path& dir) {
    // Ancestors are created first through the recursion; EEXIST is accepted when another process
    // creates the folder in between, and chmod sets 0750 whatever the umask removed.
    if (dir.empty() || fs::exists(dir))
        return;
    CreateFolders(dir.parent_path());
    if (::mkdir(dir.c_str(), 0750) != 0 && errno != EEXIST)
        throw EmyException("Kunde inte skapa katalogen " + dir.string() + ": " + ErrnoText(errno));
    ::chmod(dir.c_str(), 0750);
}

// Closes the descriptor on every exit, exceptions included; Close returns close's result for
// checking and sets -1, so the destructor does not close it twice.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() { Close(); }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }
    int Close() {
        const int rc = fd_ >= 0 ? ::close(fd_) : 0;
        fd_ = -1;
        return rc;
    }

private:
    int fd_;
};

} // namespace

void ReplaceFileAtomically(const fs::path& file, const std::string& content, const std::string& what) {
    // A file without a folder part lives in ".", the folder needed for the temporary file and for
    // the final fsync.
    const fs::path dir = file.parent_path().empty() ? fs::path(".") : file.parent_path();
    CreateFolders(file.parent_path());
    // A hidden ".<name>.XXXXXX" in the target's own folder keeps the rename inside one file
    // system, where rename replaces the target atomically.
    std::string tmpl = (dir / ("." + file.filename().string() + ".XXXXXX")).string();
    FileDescriptor fd(::mkstemp(tmpl.data()));
    // errno is taken before unlink can change it; the temporary file is removed, and its
    // descriptor is closed by FileDescriptor as the exception leaves.
    auto fail = [&](const std::string& step) {
        const int err = errno;
        ::unlink(tmpl.c_str());
        throw EmyException("Kunde inte skriva " + what + " " + file.string() + " (" + step +
                           "): " + ErrnoText(err));
    };
    if (fd.get() < 0)
        throw EmyException("Kunde inte skriva " + what + " " + file.string() + ": " + ErrnoText(errno));
    // The new file keeps the owner and group of the one it replaces, where the writer may give it away
    // (otherwise it is the writer's), and the group's right to read it (the service's group reads the
    // machine settings); nobody else gets more than the owner's reading and writing.
    mode_t mode = 0600;
    // fchown succeeds only where the writer may give the file away; only then is the old group
    // read bit carried over, so an old 0640 file stays 0640 and otherwise the result is 0600.
    if (struct stat old{}; ::stat(file.c_str(), &old) == 0 && ::fchown(fd.get(), old.st_uid, old.st_gid) == 0)
        mode |= old.st_mode & 0040;
    if (::fchmod(fd.get(), mode) != 0)
        fail("chmod");
    // write may write fewer bytes or be interrupted, so the loop goes on from done; a return of 0
    // counts as a failure, or the loop could run forever.
    for (size_t done = 0; done < content.size();) {
        const ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            fail("write");
        done += static_cast<size_t>(n);
    }
    // The data reaches the disk before the rename makes it visible under the file's name; the
    // folder's fsync afterwards makes the rename itself lasting, and its failure is not reported.
    if (::fsync(fd.get()) != 0)
        fail("fsync");
    if (fd.Close() != 0)
        fail("close");
    if (::rename(tmpl.c_str(), file.c_str()) != 0)
        fail("rename");
    FileDescriptor dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY));
    if (dirFd.get() >= 0)
        ::fsync(dirFd.get());
}
fs::path MachineSettingsDir() {
    const char* env = std::getenv("PENDRIX_CONFIG_DIR");
    return env && *env ? fs::path(env) : fs::path("/etc/pendrix");
}

MachineSettings::MachineSettings() : file_(MachineSettingsDir() / DefaultFileName) {}

MachineSettings::MachineSettings(fs::path file) : file_(std::move(file)) {}

// Every matching section is searched in file order and the first matching value is returned; value
// stays untouched when nothing matches.
bool MachineSettings::ReadValue(const std::string& section, const std::string& name,
                                std::string& value) const {
    std::string content;
    if (!Load(file_, content))
        return false;
    bool inSection = false;
    for (const Line& line : Parse(content)) {
        if (line.kind == Line::Section)
            inSection = SameTextAscii(line.name, section);
        else if (inSection && line.kind == Line::Value && SameTextAscii(line.name, name)) {
            value = line.value;
            return true;
        }
    }
    return false;
}

std::string MachineSettings::ReadString(const std::string& section, const std::string& name,
                                        const std::string& defaultValue) const {
    std::string value;
    return ReadValue(section, name, value) ? value : defaultValue;
}

bool MachineSettings::ValueExists(const std::string& section, const std::string& name) const {
    std::string value;
    return ReadValue(section, name, value);
}

void MachineSettings::WriteString(const std::string& section, const std::string& name,
                                  const std::string& value) {
    WriteValues(section, {{name, value}});
}

// Every name and value is checked before the file is read, so invalid input leaves the file as it
// was; a missing file starts from empty content.
void MachineSettings::WriteValues(const std::string& section,
                                  const std::vector<std::pair<std::string, std::string>>& values) {
    CheckName(file_, section);
    for (const auto& [name, value] : values) {
        CheckName(file_, name);
        if (value.find_first_of("\r\n") != std::string::npos)
            throw EmyException("Värdet " + name + " i inställningsfilen " + file_.string() +
                               " kan inte innehålla radbrytningar.");
    }
    std::string content;
    Load(file_, content);
    std::vector<Line> lines = Parse(content);

    // Each value works on the lines as the previous values left them: writing Key and IV to a file
    // without the section creates the section for Key, and IV then finds that section and goes
    // after Key.
    for (const auto& [name, value] : values) {
        // The first occurrence of the value in the first matching section is replaced; otherwise the value
        // joins the end of that section (after its last value), or a new section at the end of the file.
        long sectionAt = -1, insertAt = -1;
        bool done = false, inSection = false;
        for (size_t i = 0; i < lines.size() && !done; ++i) {
            const Line& line = lines[i];
            if (line.kind == Line::Section) {
                // Only the first matching section is searched: the scan stops at the next header
                // that follows it.
                if (sectionAt >= 0 && inSection)
                    break;
                inSection = SameTextAscii(line.name, section);
                if (inSection && sectionAt < 0)
                    sectionAt = insertAt = static_cast<long>(i);
            } else if (inSection && line.kind == Line::Value) {
                // insertAt follows the section's last value line, so a new value goes before any
                // trailing comments or blank lines; in a section without values it goes right
                // after the header.
                insertAt = static_cast<long>(i);
                if (SameTextAscii(line.name, name)) {
                    lines[i].text = FormatValue(line.name, value);
                    lines[i].value = value;
                    done = true;
                }
            }
        }
        if (done)
            continue;
        Line line;
        line.kind = Line::Value;
        line.name = name;
        line.value = value;
        line.text = FormatValue(name, value);
        if (sectionAt < 0) {
            // A blank line parts the new section from the old content unless the file is empty or
            // already ends in a blank line.
            if (!lines.empty() && !Trim(lines.back().text).empty())
                lines.push_back(Line{});
            Line head;
            head.kind = Line::Section;
            head.name = section;
            head.text = "[" + section + "]";
            lines.push_back(std::move(head));
            lines.push_back(std::move(line));
        } else {
            lines.insert(lines.begin() + insertAt + 1, std::move(line));
        }
    }

    // Every line ends in LF; the CRs removed by Parse are not written back.
    std::string out;
    for (const Line& line : lines)
        out += line.text + "\n";
    ReplaceFileAtomically(file_, out, "inställningsfilen");
}
