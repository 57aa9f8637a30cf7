#include "ServiceSetup.h"

#include "engine/DataModule.h"
#include "engine/DatabaseLocation.h"
#include "engine/db/Firebird.h"
#include "engine/intake/ConverterPath.h"
#include "engine/sys/FieldCipher.h"
#include "engine/sys/MachineSettings.h"
#include "support/Text.h"
#include "support/brFunc.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <grp.h>
#include <limits>
#include <optional>
#include <pwd.h>
#include <spawn.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace {
// One argument of a unit file, double-quoted: backslash and quote escaped, "%" doubled so that systemd
// expands no specifier in it, and for a command line "$" doubled so that it expands no variable.
std::string QuoteUnitArgument(const std::string& value, bool commandLine = true) {
    std::string out = "\"";
    for (char c : value) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            throw EmyException("The path " + value +
                               " contains a line break or another control character and cannot be written "
                               "to a unit file");
        if (c == '$' && !commandLine) {
            out += c;
            continue;
        }
        switch (c) {
        case '\\':
        case '"':
            out += '\\';
            out += c;
            break;
        case '%':
            out += "%%";
            break;
        case '$':
            out += "$$";
            break;
        default:
            out += c;
        }
    }
    return out + "\"";
}

std::string UnitName() {
    return std::string(ServiceName) + ".service";
}

void RunSystemctl(const TServiceSetup& setup, const std::vector<std::string>& args) {
    const int rc = RunProgram(setup.Systemctl, args);
    if (rc != 0) {
        std::string command = setup.Systemctl;
        for (const auto& a : args)
            command += " " + a;
        throw EmyException("\"" + command + "\" failed" +
                           (rc < 0 ? "" : " with exit code " + std::to_string(rc)));
    }
}

void CheckAccountName(const std::string& account) {
    const auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
    bool valid = !account.empty() && account.size() <= 32 && (lower(account[0]) || account[0] == '_');
    for (char c : account)
        valid = valid && (lower(c) || IsAsciiDigit(c) || c == '_' || c == '-');
    if (!valid)
        throw EmyException("Not a valid user name for the service: \"" + account + "\"");
}

// Creates the service's system user and its group; false when it exists already.
bool CreateAccount(const std::string& account) {
    CheckAccountName(account);
    if (::getpwnam(account.c_str()))
        return false;
    const int rc = RunProgram("useradd", {"--system", "--user-group", "--no-create-home", "--home-dir",
                                          "/var/lib/pendrix", "--shell", "/usr/sbin/nologin", account});
    if (rc != 0)
        throw EmyException("The user " + account + " could not be created (useradd" +
                           (rc < 0 ? "" : " exit code " + std::to_string(rc)) + ")");
    return true;
}

void WriteFileAtomically(const std::filesystem::path& path, const std::string& text) {
    const std::filesystem::path tmp = path.parent_path() / ("." + path.filename().string() + ".tmp");
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        throw EmyException("Cannot write " + tmp.string() + ": " + std::strerror(errno));
    int err = ::fchmod(fd, 0644) == 0 ? 0 : errno;
    for (size_t done = 0; !err && done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n > 0)
            done += static_cast<size_t>(n);
        else if (n == 0 || errno != EINTR)
            err = n == 0 ? EIO : errno;
    }
    if (!err && ::fsync(fd) != 0)
        err = errno;
    if (::close(fd) != 0 && !err)
        err = errno;
    if (!err && ::rename(tmp.c_str(), path.c_str()) != 0)
        err = errno;
    if (err) {
        ::unlink(tmp.c_str());
        throw EmyException("Cannot write " + path.string() + ": " + std::strerror(err));
    }
}
} // namespace

TServiceSwitches ParseServiceSwitches(const std::vector<std::string>& args) {
    TServiceSwitches s;
    for (const std::string& a : args) {
        const std::string name = a.size() >= 2 && (a[0] == '/' || a[0] == '-') ? a.substr(1) : "";
        if (SameTextAscii(name, "INSTALL"))
            s.Install = true;
        else if (SameTextAscii(name, "UNINSTALL"))
            s.Uninstall = true;
        else if (SameTextAscii(name, "SILENT"))
            s.Silent = true;
        else
            s.Unknown.push_back(a);
    }
    return s;
}

std::filesystem::path TServiceSetup::UnitPath() const {
    return UnitDir / UnitName();
}

TServiceSetup ServiceSetupFromEnvironment() {
    TServiceSetup setup;
    if (const char* dir = std::getenv("PENDRIX_UNIT_DIR"); dir && *dir)
        setup.UnitDir = dir;
    if (const char* ctl = std::getenv("PENDRIX_SYSTEMCTL"); ctl && *ctl)
        setup.Systemctl = ctl;
    if (const char* account = std::getenv("PENDRIX_SERVICE_USER"); account && *account)
        setup.Account = account;
    if (const char* dir = std::getenv("PENDRIX_CONFIG_DIR"); dir && *dir)
        setup.ConfigDir = dir;
    setup.ExecPath = ProgramPath();
    return setup;
}

std::string ServiceUnitText(const std::string& execPath, const std::string& account,
                            const std::string& dataFolder, const std::string& configDir) {
    if (execPath.empty() || execPath[0] != '/')
        throw EmyException("The program path must be absolute: " + execPath);
    CheckAccountName(account);
    std::string text =
        std::string("[Unit]\n") + "Description=" + ServiceDisplayName + " - " + ServiceDescription + "\n" +
        "Wants=network-online.target\n"
        "After=network-online.target\n"
        // A worker that keeps crashing is given up after five starts in ten minutes.
        "StartLimitIntervalSec=600\n"
        "StartLimitBurst=5\n"
        "\n"
        "[Service]\n"
        "Type=simple\n"
        "ExecStart=" +
        QuoteUnitArgument(execPath) + "\n" +
        // The machine settings of a folder other than /etc/pendrix.
        (configDir.empty()
             ? std::string()
             : "Environment=" + QuoteUnitArgument("PENDRIX_CONFIG_DIR=" + configDir, false) + "\n") +
        "User=" + account + "\n" + "Group=" + account +
        "\n"
        "Restart=on-failure\n"
        "RestartSec=10\n"
        // Crash reports (bugreport.txt), the worker's lock and the mark of the message being handled go
        // to /var/lib/pendrix.
        "StateDirectory=pendrix\n"
        "StateDirectoryMode=0700\n"
        // Kelmora waits for the worker's current step on a stop, and gives up well before this.
        "TimeoutStopSec=90\n"
        // The worker decodes what strangers mail: it gets what it needs and nothing more.
        "NoNewPrivileges=yes\n"
        "ProtectSystem=strict\n"
        "ProtectHome=yes\n"
        "PrivateTmp=yes\n"
        "PrivateDevices=yes\n"
        "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX\n"
        "MemoryMax=2G\n"
        "SystemCallFilter=@system-service\n"
        "SystemCallErrorNumber=EPERM\n"
        "SystemCallArchitectures=native\n"
        // No capabilities, not even through a program it might start; what it creates is its own alone.
        "CapabilityBoundingSet=\n"
        "AmbientCapabilities=\n"
        "UMask=0077\n"
        // Nothing of the kernel, the clock, the host name or the control groups is its business.
        "ProtectKernelTunables=yes\n"
        "ProtectKernelModules=yes\n"
        "ProtectKernelLogs=yes\n"
        "ProtectControlGroups=yes\n"
        "ProtectClock=yes\n"
        "ProtectHostname=yes\n"
        "RestrictNamespaces=yes\n"
        "LockPersonality=yes\n"
        // No library it loads compiles code at run time (no JIT), so no memory is writable and executable.
        "MemoryDenyWriteExecute=yes\n"
        "RestrictRealtime=yes\n"
        "RestrictSUIDSGID=yes\n"
        // Of /proc it sees its own processes only: the libraries read nothing system-wide there.
        "ProtectProc=invisible\n"
        "ProcSubset=pid\n";
    if (!dataFolder.empty())
        text += "ReadWritePaths=" + QuoteUnitArgument(dataFolder, false) + "\n";
    return text + "\n"
                  "[Install]\n"
                  "WantedBy=multi-user.target\n";
}

namespace {
// Folders of the system: none of them, and no folder directly in one of them, is a data folder.
constexpr const char* kSystemFolders[] = {
    "/",     "/bin",  "/boot", "/dev",  "/etc", "/home", "/lib", "/lib32",     "/lib64", "/libx32",
    "/proc", "/root", "/run",  "/sbin", "/sys", "/tmp",  "/usr", "/usr/local", "/var",   "/var/tmp"};

// Folders that the unit hides from the service (ProtectHome=yes).
constexpr const char* kHiddenFolders[] = {"/home", "/root", "/run/user"};

std::string UserName(uid_t uid) {
    const passwd* pw = ::getpwuid(uid);
    return pw ? std::string(pw->pw_name) : "uid " + std::to_string(uid);
}

std::string GroupName(gid_t gid) {
    const group* gr = ::getgrgid(gid);
    return gr ? std::string(gr->gr_name) : "gid " + std::to_string(gid);
}

bool IsUser(uid_t uid, const char* name) {
    const passwd* pw = ::getpwnam(name);
    return pw && pw->pw_uid == uid;
}

bool IsControl(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
}

bool HasControlCharacter(const std::string& text) {
    return std::any_of(text.begin(), text.end(), IsControl);
}

// The text with each control character written as \xNN, so that a message stays one line.
std::string Printable(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (IsControl(c)) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(c));
            out += hex;
        } else
            out += c;
    }
    return out;
}

[[noreturn]] void Refuse(const std::string& what) {
    throw EInstallRefused(what + "; nothing is handed to the service's user.");
}

// An open descriptor, closed at the end.
class TFd {
public:
    TFd() = default;
    explicit TFd(int fd) : fd_(fd) {}
    TFd(TFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    TFd& operator=(TFd&& other) noexcept {
        if (this != &other) {
            Close();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~TFd() { Close(); }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    void Close() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }
    int fd_ = -1;
};

// The state of a folder or file on the way: its name and what fstat says of it.
using TFolderCheck = std::function<void(const std::filesystem::path&, const struct stat&)>;

// Opens a relative path below an open folder one name at a time, never following a link: every folder on
// the way with O_DIRECTORY (each shown to check first, before it is entered), the last name as a folder
// or as a file opened for reading without blocking. An invalid descriptor (errno set) when a name is
// missing or is a link.
TFd OpenBelow(int folderFd, const std::filesystem::path& relative, bool folder,
              const TFolderCheck& check = {}) {
    std::vector<std::string> names;
    for (const auto& part : relative)
        if (!part.empty() && part != "/")
            names.push_back(part.string());
    TFd current(::fcntl(folderFd, F_DUPFD_CLOEXEC, 0));
    std::filesystem::path walked;
    for (size_t i = 0; current && i < names.size(); ++i) {
        const bool last = i + 1 == names.size();
        const int flags = !last || folder ? O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC
                                          : O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
        TFd next(::openat(current.get(), names[i].c_str(), flags));
        walked /= names[i];
        if (next && !last && check) {
            struct stat st {};
            if (::fstat(next.get(), &st) != 0)
                return TFd();
            check(walked, st);
        }
        current = std::move(next);
    }
    return current;
}

// Opens an absolute path from the root folder, never following a link.
TFd OpenPath(const std::filesystem::path& path, bool folder) {
    const TFd root(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return root ? OpenBelow(root.get(), path.relative_path(), folder) : TFd();
}

struct stat StatOf(const TFd& fd, const std::filesystem::path& path) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        throw EmyException("Cannot examine " + path.string() + ": " + std::strerror(errno));
    return st;
}

// The group of the service's user, when the user or a group of its name exists.
std::optional<gid_t> ServiceGroup(const std::string& account) {
    if (const passwd* pw = ::getpwnam(account.c_str()))
        return pw->pw_gid;
    if (const group* gr = ::getgrnam(account.c_str()))
        return gr->gr_gid;
    return std::nullopt;
}

// Who may own a folder or a database of the installation: root, firebird or the service's user.
bool TrustedOwner(uid_t uid, const std::string& account) {
    return uid == 0 || IsUser(uid, "firebird") || IsUser(uid, account.c_str());
}

// Why someone else than root, firebird or the service may write to it; blank when nobody else may.
std::string WritableByOthers(const struct stat& st, const std::optional<gid_t>& serviceGroup) {
    if (st.st_mode & S_IWOTH)
        return "is writable by others";
    if (!(st.st_mode & S_IWGRP) || st.st_gid == 0 || (serviceGroup && st.st_gid == *serviceGroup))
        return {};
    if (const passwd* fb = ::getpwnam("firebird"); fb && fb->pw_gid == st.st_gid)
        return {};
    return "is writable by the group " + GroupName(st.st_gid);
}

// Why a file may not be handed over; blank when it may: a plain file of one name (no other hard link)
// on its folder's file system that nobody else may write to.
std::string FileRefusal(const struct stat& st, dev_t folderDev, const std::optional<gid_t>& serviceGroup) {
    if (!S_ISREG(st.st_mode))
        return "is not a plain file";
    if (st.st_nlink != 1)
        return "has " + std::to_string(st.st_nlink) + " names (hard links)";
    if (st.st_dev != folderDev)
        return "lies on another file system than its folder";
    return WritableByOthers(st, serviceGroup);
}

// Why a folder may not hold what is handed over; blank when it may.
std::string FolderRefusal(const struct stat& st, const std::string& account,
                          const std::optional<gid_t>& serviceGroup) {
    if (!S_ISDIR(st.st_mode))
        return "is not a folder";
    if (!TrustedOwner(st.st_uid, account))
        return "belongs to " + UserName(st.st_uid) + ", not to root, firebird or " + account;
    return WritableByOthers(st, serviceGroup);
}

// The company databases that licenser.fdb lists, read through the embedded engine.
std::vector<std::string> CompanyDatabaseNames(const std::filesystem::path& licenser) {
    std::vector<std::string> names;
    try {
        fb::Connection conn(licenser.string(), TdmData::DatabaseUser, "");
        fb::Transaction tr(conn);
        fb::Statement st(tr, "SELECT DATABAS FROM companies");
        st.Execute();
        while (st.Fetch())
            if (const std::string name = st.GetText(0); !IsBlank(name))
                names.push_back(name);
        tr.Commit();
    } catch (const std::exception& e) {
        throw EmyException("The company list of " + licenser.string() + " cannot be read: " + e.what());
    }
    return names;
}

// What one file or folder becomes: its owner (the service's user, else root), the service's group, and its
// mode from the mode before.
mode_t Keep(mode_t before) {
    return before;
}
mode_t OwnerOnly(mode_t) {
    return 0600;
}
mode_t FolderForGroup(mode_t) {
    return 0750;
}
// Written by root alone, read by the group too; others keep no more than reading.
mode_t ReadByGroup(mode_t before) {
    return (before & 0604) | 0040;
}

// A file or folder to hand over, held open from its check to its hand-over.
struct TTarget {
    std::filesystem::path Path; // canonical, for the record and messages
    TFd Fd;
    struct stat St {};
    bool ToService; // owned by the service's user; else by root
    mode_t (*Mode)(mode_t before);
};

// One file or folder handed to the service's user, as it was before.
struct THanded {
    std::filesystem::path Path;
    dev_t Dev = 0;
    ino_t Ino = 0;
    uid_t Uid = 0;
    gid_t Gid = 0;
    mode_t Mode = 0;
};

// Gives the open file to the user and group with the mode.
void SetOwner(int fd, const std::filesystem::path& path, uid_t uid, gid_t gid, mode_t mode) {
    if (::fchown(fd, uid, gid) != 0 || ::fchmod(fd, mode) != 0)
        throw EmyException("Cannot change the owner of " + path.string() + ": " + std::strerror(errno));
}

// Gives back what was handed over, each file reached again from the root folder without following a link,
// and only the very file handed over: a file put in its place since then is left alone. The number given
// back.
size_t GiveBack(const std::vector<THanded>& handed) {
    size_t given = 0;
    for (auto it = handed.rbegin(); it != handed.rend(); ++it) {
        const TFd fd = OpenPath(it->Path, false);
        struct stat st {};
        if (fd && ::fstat(fd.get(), &st) == 0 && st.st_dev == it->Dev && st.st_ino == it->Ino) {
            SetOwner(fd.get(), it->Path, it->Uid, it->Gid, it->Mode);
            ++given;
        }
    }
    return given;
}

// Hands each target over on its open descriptor and returns how each was. Each is examined again first,
// and after: a file that gained another name (a hard link) in the meantime is given back and refused. When
// one fails, those already handed are given back before the failure passes on.
std::vector<THanded> HandOver(std::vector<TTarget>& targets, uid_t uid, gid_t gid) {
    std::vector<THanded> handed;
    try {
        for (TTarget& t : targets) {
            const struct stat st = StatOf(t.Fd, t.Path);
            if (!S_ISDIR(st.st_mode) && st.st_nlink != 1)
                Refuse(t.Path.string() + " has " + std::to_string(st.st_nlink) + " names (hard links)");
            const mode_t mode = st.st_mode & 07777;
            handed.push_back({t.Path, st.st_dev, st.st_ino, st.st_uid, st.st_gid, mode});
            SetOwner(t.Fd.get(), t.Path, t.ToService ? uid : 0, gid, t.Mode(mode));
            if (const struct stat after = StatOf(t.Fd, t.Path);
                !S_ISDIR(after.st_mode) && after.st_nlink != 1)
                Refuse(t.Path.string() + " gained another name (a hard link) while it was handed over");
        }
    } catch (...) {
        GiveBack(handed);
        throw;
    }
    return handed;
}

// The record "kelmora.handover": a first line naming its form, whether /INSTALL created the user, one line
// a file ("file dev ino uid gid mode path", the mode in octal and every byte of the path that is a control
// character, a blank or "%" written as %XX), and a last line with the count of files.
constexpr const char* kRecordForm = "kelmora.handover 2";

std::string EscapePath(const std::string& path) {
    std::string out;
    for (char c : path) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7f || c == '%') {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", u);
            out += hex;
        } else
            out += c;
    }
    return out;
}

struct TRecord {
    std::string Account;
    bool CreatedUser = false;
    std::vector<THanded> Handed;
};

std::string RecordText(const TRecord& record) {
    std::string text = std::string(kRecordForm) + "\nuser " + record.Account + " " +
                       (record.CreatedUser ? "created" : "existing") + "\n";
    for (const THanded& h : record.Handed) {
        char head[128];
        std::snprintf(head, sizeof head, "file %llu %llu %u %u %o ", static_cast<unsigned long long>(h.Dev),
                      static_cast<unsigned long long>(h.Ino), static_cast<unsigned>(h.Uid),
                      static_cast<unsigned>(h.Gid), static_cast<unsigned>(h.Mode));
        text += head + EscapePath(h.Path.string()) + "\n";
    }
    return text + "end " + std::to_string(record.Handed.size()) + "\n";
}

// A number of the record: digits of the base alone, within the type.
template <typename T> bool ParseNumber(const std::string& text, T& value, int base = 10) {
    unsigned long long n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n, base);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() ||
        n > static_cast<unsigned long long>(std::numeric_limits<T>::max()))
        return false;
    value = static_cast<T>(n);
    return true;
}

// A path of the record: %XX decoded, absolute, without "." or ".." and without control characters.
bool ParsePath(const std::string& text, std::filesystem::path& path) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        unsigned char byte = 0;
        if (i + 2 >= text.size() || !ParseNumber(text.substr(i + 1, 2), byte, 16))
            return false;
        out += static_cast<char>(byte);
        i += 2;
    }
    path = out;
    return !out.empty() && out[0] == '/' && !HasControlCharacter(out) && path.lexically_normal() == path;
}

std::vector<std::string> Fields(const std::string& line) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (size_t at; (at = line.find(' ', start)) != std::string::npos; start = at + 1)
        fields.push_back(line.substr(start, at - start));
    fields.push_back(line.substr(start));
    return fields;
}

// Reads the record strictly: anything that is not exactly its form raises, naming the line.
TRecord ReadRecord(const std::filesystem::path& file, const std::string& text) {
    TRecord record;
    const auto fail = [&](size_t line) -> TRecord {
        throw EmyException("The record " + file.string() + " does not parse (line " + std::to_string(line) +
                           "); nothing is given back and nothing was changed.");
    };
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t at; (at = text.find('\n', start)) != std::string::npos; start = at + 1)
        lines.push_back(text.substr(start, at - start));
    if (start != text.size())
        return fail(lines.size() + 1); // a last line without its end
    if (lines.size() < 3 || lines[0] != kRecordForm)
        return fail(1);
    const std::vector<std::string> user = Fields(lines[1]);
    if (user.size() != 3 || user[0] != "user" || (user[2] != "created" && user[2] != "existing"))
        return fail(2);
    try {
        CheckAccountName(user[1]);
    } catch (const EmyException&) {
        return fail(2);
    }
    record.Account = user[1];
    record.CreatedUser = user[2] == "created";
    for (size_t i = 2; i + 1 < lines.size(); ++i) {
        const std::vector<std::string> f = Fields(lines[i]);
        THanded h;
        if (f.size() != 7 || f[0] != "file" || !ParseNumber(f[1], h.Dev) || !ParseNumber(f[2], h.Ino) ||
            !ParseNumber(f[3], h.Uid) || !ParseNumber(f[4], h.Gid) || !ParseNumber(f[5], h.Mode, 8) ||
            h.Mode > 07777 || !ParsePath(f[6], h.Path))
            return fail(i + 1);
        record.Handed.push_back(h);
    }
    const std::vector<std::string> end = Fields(lines.back());
    size_t count = 0;
    if (end.size() != 2 || end[0] != "end" || !ParseNumber(end[1], count) || count != record.Handed.size())
        return fail(lines.size());
    return record;
}
} // namespace

bool UnitHidesPath(const std::filesystem::path& path) {
    const std::filesystem::path normal = path.lexically_normal();
    for (const char* hidden : kHiddenFolders) {
        const auto rel = normal.lexically_relative(hidden);
        if (!rel.empty() && *rel.begin() != "..")
            return true;
    }
    return false;
}

std::filesystem::path CheckDataFolder(const std::string& folder, const std::string& account) {
    std::error_code ec;
    const std::filesystem::path path = std::filesystem::canonical(folder, ec);
    if (ec)
        Refuse("The data folder " + Printable(folder) + " named by the location file cannot be used (" +
               ec.message() + ")");
    const std::string text = path.string();
    const auto refuse = [&](const std::string& why) {
        Refuse("The data folder " + Printable(text) +
               (text == folder || text + "/" == folder ? "" : " (" + Printable(folder) + ")") + " " + why);
    };
    if (HasControlCharacter(text))
        refuse("holds a control character in its name");
    for (const char* system : kSystemFolders)
        if (path == system || path.parent_path() == system)
            refuse("is a system folder or lies directly in one");
    const TFd fd = OpenPath(path, true);
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0)
        refuse("is not a folder");
    if (const std::string why = FolderRefusal(st, account, ServiceGroup(account)); !why.empty())
        refuse(why);
    struct stat lic {};
    if (::fstatat(fd.get(), "licenser.fdb", &lic, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(lic.st_mode))
        refuse("holds no licenser.fdb");
    return path;
}

namespace {
// What an installation gives its service, each held open and checked: the machine settings folder, the
// settings and the cipher key in it, the location file and, when the location names no server, the
// database files of the data folder (licenser.fdb and the company databases it lists that exist). Raises
// EInstallRefused for whatever is missing or may not be handed over.
struct TInstallationFiles {
    std::filesystem::path SettingsDir;
    std::filesystem::path DataFolder; // canonical; blank when a server holds the databases
    std::vector<TTarget> Targets;
};

TInstallationFiles InstallationFiles(const std::string& account, const std::optional<gid_t>& serviceGroup) {
    TInstallationFiles files;
    // An open file of a folder, checked as the files handed over are.
    const auto openFile = [&](const TFd& folder, const std::filesystem::path& folderPath, const char* name,
                              const std::string& what) {
        TFd fd = OpenBelow(folder.get(), name, false);
        if (!fd)
            Refuse(what + " " + (folderPath / name).string() + " is missing or a link");
        const struct stat st = StatOf(fd, folderPath / name);
        if (const std::string why = FileRefusal(st, StatOf(folder, folderPath).st_dev, serviceGroup);
            !why.empty())
            Refuse(what + " " + (folderPath / name).string() + " " + why);
        return std::pair(std::move(fd), st);
    };
    const auto openFolder = [&](const std::filesystem::path& path, const std::string& what) {
        TFd fd = OpenPath(path, true);
        if (!fd)
            Refuse(what + " " + path.string() + " is not a folder");
        const struct stat st = StatOf(fd, path);
        if (const std::string why = FolderRefusal(st, account, serviceGroup); !why.empty())
            Refuse(what + " " + path.string() + " " + why);
        return std::pair(std::move(fd), st);
    };

    // The machine settings and the cipher key.
    std::error_code ec;
    files.SettingsDir = std::filesystem::canonical(MachineSettingsDir(), ec);
    if (ec)
        Refuse("The machine settings folder " + Printable(MachineSettingsDir().string()) + " is missing");
    if (HasControlCharacter(files.SettingsDir.string()))
        Refuse("The machine settings folder " + Printable(files.SettingsDir.string()) +
               " holds a control character in its name");
    auto [settingsFd, settingsSt] = openFolder(files.SettingsDir, "The machine settings folder");
    auto [confFd, confSt] = openFile(settingsFd, files.SettingsDir, MachineSettings::DefaultFileName,
                                     "The machine settings file");
    auto [keyFd, keySt] =
        openFile(settingsFd, files.SettingsDir, CipherKeyFileName().filename().c_str(), "The cipher key");
    const std::filesystem::path conf = files.SettingsDir / MachineSettings::DefaultFileName;
    files.Targets.push_back({files.SettingsDir, std::move(settingsFd), settingsSt, false, FolderForGroup});
    files.Targets.push_back({conf, std::move(confFd), confSt, false, ReadByGroup});
    files.Targets.push_back(
        {files.SettingsDir / CipherKeyFileName().filename(), std::move(keyFd), keySt, true, OwnerOnly});

    // The location file, in the folder that the settings name.
    const std::string setting =
        TrimBlanks(MachineSettings(conf).ReadString(kServerSection, kServerPathValue));
    if (setting.empty())
        Refuse("The machine settings " + conf.string() + " name no folder of the location file ([" +
               kServerSection + "] " + kServerPathValue + ")");
    const std::filesystem::path lsfFolder = std::filesystem::canonical(setting, ec);
    if (ec)
        Refuse("The location file " + Printable(AddPathDelimiter(setting) + LocationFileName) +
               " is missing");
    auto [lsfFolderFd, lsfFolderSt] = openFolder(lsfFolder, "The folder of the location file");
    auto [lsfFd, lsfSt] = openFile(lsfFolderFd, lsfFolder, LocationFileName, "The location file");
    const std::filesystem::path lsf = lsfFolder / LocationFileName;
    TDatabaseLocation location;
    try {
        const std::string line = ReadLocationLine("/proc/self/fd/" + std::to_string(lsfFd.get()));
        location = ParseLocationText(FieldCipher().DecodeString(line));
    } catch (const std::exception& e) {
        Refuse("The location file " + lsf.string() + " cannot be read (" + Printable(e.what()) + ")");
    }
    files.Targets.push_back({lsf, std::move(lsfFd), lsfSt, false, ReadByGroup});
    if (!IsBlank(location.Server))
        return files;

    // The data folder and its database files.
    files.DataFolder = CheckDataFolder(location.Folder, account);
    const std::string folderText = files.DataFolder.string();
    auto [dataFd, dataSt] = openFolder(files.DataFolder, "The data folder");
    auto [licFd, licSt] = openFile(dataFd, files.DataFolder, "licenser.fdb", "The installation database");
    files.Targets.push_back({files.DataFolder / "licenser.fdb", std::move(licFd), licSt, true, Keep});
    for (const std::string& name : CompanyDatabaseNames(files.DataFolder / "licenser.fdb")) {
        const auto refuse = [&](const std::string& why) {
            Refuse("The company database \"" + Printable(name) + "\" listed in licenser.fdb " + why);
        };
        if (HasControlCharacter(name))
            refuse("holds a control character in its name");
        const std::filesystem::path relative(name);
        bool inside = !relative.empty() && relative.is_relative();
        for (const auto& part : relative)
            inside = inside && part != ".." && part != ".";
        if (!inside)
            refuse("lies outside the data folder " + folderText);
        const auto checkFolder = [&](const std::filesystem::path& walked, const struct stat& st) {
            std::string why = FolderRefusal(st, account, serviceGroup);
            if (why.empty() && st.st_dev != dataSt.st_dev)
                why = "lies on another file system";
            if (!why.empty())
                refuse("lies in the folder " + (files.DataFolder / walked).string() + ", which " + why);
        };
        const TFd fd = OpenBelow(dataFd.get(), relative, false, checkFolder);
        if (!fd && errno == ENOENT)
            continue; // a company whose database is not made yet
        struct stat st {};
        if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
            refuse("is not a database file of the data folder " + folderText);
        // Listed twice, or licenser.fdb listed as a company: handed over once. The location file or a
        // settings file under the name of a database is refused.
        const auto known = std::find_if(files.Targets.begin(), files.Targets.end(), [&](const TTarget& t) {
            return t.St.st_dev == st.st_dev && t.St.st_ino == st.st_ino;
        });
        if (known != files.Targets.end() && known->ToService && known->Mode == Keep)
            continue;
        if (known != files.Targets.end())
            refuse("is not a database file of the data folder " + folderText);
        if (const std::string why = FileRefusal(st, dataSt.st_dev, serviceGroup); !why.empty())
            refuse(why);
        files.Targets.push_back(
            {files.DataFolder / relative, TFd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0)), st, true, Keep});
    }
    return files;
}

// The same files, by the same identity (device and inode), in the same order.
bool SameFiles(const TInstallationFiles& a, const TInstallationFiles& b) {
    return a.DataFolder == b.DataFolder && a.SettingsDir == b.SettingsDir &&
           std::equal(a.Targets.begin(), a.Targets.end(), b.Targets.begin(), b.Targets.end(),
                      [](const TTarget& x, const TTarget& y) {
                          return x.Path == y.Path && x.St.st_dev == y.St.st_dev && x.St.st_ino == y.St.st_ino;
                      });
}

// Why an existing user of the service's name may not serve it; blank when it may: a system account
// (below UID_MIN, not root) whose shell allows no login.
std::string ExistingUserRefusal(const passwd& pw) {
    uid_t uidMin = 1000;
    std::ifstream defs("/etc/login.defs");
    for (std::string line; std::getline(defs, line);) {
        std::istringstream fields(line);
        std::string name;
        unsigned long value = 0;
        if (fields >> name >> value && name == "UID_MIN")
            uidMin = static_cast<uid_t>(value);
    }
    const std::string shell = pw.pw_shell ? pw.pw_shell : "";
    const bool noLogin = shell == "/usr/sbin/nologin" || shell == "/sbin/nologin" || shell == "/bin/false" ||
                         shell == "/usr/bin/false";
    if (pw.pw_uid != 0 && pw.pw_uid < uidMin && noLogin)
        return {};
    return "The user " + std::string(pw.pw_name) + " exists already and is not a system account without a " +
           "login shell (uid " + std::to_string(pw.pw_uid) + ", shell " + Printable(shell) + ")";
}

// Whether the user (its own group alone) passes "test" with the flag on the path.
bool UserPasses(uid_t uid, gid_t gid, const char* flag, const std::filesystem::path& path) {
    const int rc = RunProgram("setpriv", {"--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid),
                                          "--clear-groups", "--", "test", flag, path.string()});
    if (rc < 0 || rc > 1)
        throw EmyException("The access of the service's user to " + path.string() +
                           " could not be checked (setpriv" +
                           (rc < 0 ? "" : " exit code " + std::to_string(rc)) + ")");
    return rc == 0;
}

// The program, its converter and the settings as the unit's worker will reach them.
void CheckReachable(const TServiceSetup& setup, const std::filesystem::path& settingsDir, uid_t uid,
                    gid_t gid) {
    const std::filesystem::path program = setup.ExecPath;
    const std::filesystem::path converter = program.parent_path() / ConverterProgramName;
    const std::string as = " cannot be reached by the service's user " + setup.Account;
    for (const auto& path : {program, settingsDir})
        if (UnitHidesPath(path))
            Refuse(path.string() + " lies in a home folder, which the service does not see");
    struct stat st {};
    if (::stat(converter.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        Refuse("The converter " + converter.string() + " beside the program is missing");
    if (!UserPasses(uid, gid, "-x", program))
        Refuse("The program " + program.string() + as);
    if (!UserPasses(uid, gid, "-x", converter))
        Refuse("The converter " + converter.string() + " beside the program" + as);
    // Its parts, loaded as the service's user loads them.
    const int parts =
        RunProgram("setpriv", {"--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid),
                               "--clear-groups", "--", converter.string(), "--check-parts"});
    if (parts != 0) {
        std::string names;
        for (const char* part : ImageConverterParts)
            names += (names.empty() ? "" : ", ") + std::string(part);
        Refuse("The converter " + converter.string() + " cannot load its parts (" + names +
               ") as the service's user " + setup.Account);
    }
    if (!UserPasses(uid, gid, "-r", settingsDir / MachineSettings::DefaultFileName))
        Refuse("The machine settings folder " + settingsDir.string() + as);
}
} // namespace

std::filesystem::path HandOverRecordPath() {
    return MachineSettingsDir() / "kelmora.handover";
}

void RegisterService(const TServiceSetup& setup) {
    const std::filesystem::path unit = setup.UnitPath();
    std::error_code ec;
    if (std::filesystem::exists(unit, ec))
        throw EmyException("The service " + std::string(ServiceName) + " is already installed (" +
                           unit.string() + ")");
    CheckAccountName(setup.Account);
    if (const passwd* pw = ::getpwnam(setup.Account.c_str()))
        if (const std::string why = ExistingUserRefusal(*pw); !why.empty())
            Refuse(why);
    TInstallationFiles files = InstallationFiles(setup.Account, ServiceGroup(setup.Account));
    const std::string text =
        ServiceUnitText(setup.ExecPath, setup.Account, files.DataFolder.string(),
                        setup.ConfigDir.empty() ? std::string() : files.SettingsDir.string());

    // From here on everything is undone on a failure.
    TRecord record{setup.Account, false, {}};
    bool unitWritten = false;
    try {
        record.CreatedUser = CreateAccount(setup.Account);
        const passwd* user = ::getpwnam(setup.Account.c_str());
        if (!user)
            throw EmyException("The user " + setup.Account + " does not exist");
        const uid_t uid = user->pw_uid;
        const gid_t gid = user->pw_gid;
        // Nothing examined before the user was made is trusted: every file is opened and checked again,
        // and must be the very file examined before.
        TInstallationFiles again = InstallationFiles(setup.Account, gid);
        if (!SameFiles(files, again))
            Refuse("The installation's files changed while the service's user was made");
        files = std::move(again);
        record.Handed = HandOver(files.Targets, uid, gid);
        CheckReachable(setup, files.SettingsDir, uid, gid);
        ReplaceFileAtomically(HandOverRecordPath(), RecordText(record),
                              "the record of the files handed over");
        unitWritten = true;
        WriteFileAtomically(unit, text);
        RunSystemctl(setup, {"daemon-reload"});
        RunSystemctl(setup, {"enable", UnitName()});
    } catch (const std::exception& e) {
        std::vector<std::string> undone, failed;
        if (unitWritten) {
            std::filesystem::remove(unit, ec);
            RunProgram(setup.Systemctl, {"daemon-reload"});
            undone.push_back("removed the unit");
        }
        std::filesystem::remove(HandOverRecordPath(), ec);
        try {
            if (const size_t n = GiveBack(record.Handed))
                undone.push_back("gave back " + std::to_string(n) + " files");
        } catch (const std::exception& g) {
            failed.push_back(g.what());
        }
        if (record.CreatedUser) {
            if (RunProgram("userdel", {setup.Account}) == 0)
                undone.push_back("removed the user " + setup.Account);
            else
                failed.push_back("the user " + setup.Account + " could not be removed");
        }
        if (!failed.empty()) {
            std::string why;
            for (const auto& f : failed)
                why += "; " + f;
            throw EmyException(std::string(e.what()) + "; undoing the installation failed" + why);
        }
        if (dynamic_cast<const EInstallRefused*>(&e))
            throw;
        std::string what;
        for (const auto& u : undone)
            what += (what.empty() ? "" : ", ") + u;
        throw EmyException(std::string(e.what()) + "; nothing was changed" +
                           (what.empty() ? "" : " (/INSTALL " + what + ")") + ".");
    }
}

std::vector<std::string> UnregisterService(const TServiceSetup& setup) {
    const std::filesystem::path unit = setup.UnitPath();
    std::error_code ec;
    if (!std::filesystem::exists(unit, ec))
        throw EmyException("The service " + std::string(ServiceName) + " is not installed (" + unit.string() +
                           ")");
    std::vector<std::string> notes;
    const std::filesystem::path record = HandOverRecordPath();
    TRecord handed;
    if (std::ifstream in{record, std::ios::binary}) {
        std::ostringstream text;
        text << in.rdbuf();
        handed = ReadRecord(record, text.str());
    } else {
        notes.push_back("No record of a hand-over was found (" + record.string() +
                        "); nothing is given back.");
    }
    RunSystemctl(setup, {"disable", UnitName()});
    GiveBack(handed.Handed);
    std::filesystem::remove(record, ec);
    if (handed.CreatedUser && handed.Account == setup.Account && ::getpwnam(setup.Account.c_str())) {
        const int rc = RunProgram("userdel", {setup.Account});
        if (rc != 0)
            throw EmyException("The user " + setup.Account + " could not be removed (userdel" +
                               (rc < 0 ? "" : " exit code " + std::to_string(rc)) +
                               "); stop the service and run /UNINSTALL again");
    } else if (::getpwnam(setup.Account.c_str())) {
        notes.push_back("The user " + setup.Account + " was not created by /INSTALL and is left in place.");
    }
    if (!std::filesystem::remove(unit, ec) || ec)
        throw EmyException("Cannot remove " + unit.string() + ": " + ec.message());
    RunSystemctl(setup, {"daemon-reload"});
    return notes;
}

int RunProgram(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
