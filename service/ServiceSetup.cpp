#include "ServiceSetup.h"

#include "engine/DataModule.h"
#include "engine/DatabaseLocation.h"
#include "engine/db/Firebird.h"
#include "engine/sys/FieldCipher.h"
#include "engine/sys/MachineSettings.h"
#include "support/Text.h"
#include "support/brFunc.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <pwd.h>
#include <spawn.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {
// One argument of a unit file, double-quoted: backslash and quote escaped, "%" doubled so that systemd
// expands no specifier in it, and for a command line "$" doubled so that it expands no variable.
std::string QuoteUnitArgument(const std::string& value, bool commandLine = true) {
    std::string out = "\"";
    for (char c : value) {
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
        case '\n':
        case '\r':
            throw EmyException("The path " + value +
                               " contains a line break and cannot be written to a unit file");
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
    setup.ExecPath = ProgramPath();
    return setup;
}

std::string ServiceUnitText(const std::string& execPath, const std::string& account,
                            const std::string& dataFolder) {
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
        QuoteUnitArgument(execPath) + "\n" + "User=" + account + "\n" + "Group=" + account +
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

std::string UserName(uid_t uid) {
    const passwd* pw = ::getpwuid(uid);
    return pw ? std::string(pw->pw_name) : "uid " + std::to_string(uid);
}

bool IsUser(uid_t uid, const char* name) {
    const passwd* pw = ::getpwnam(name);
    return pw && pw->pw_uid == uid;
}

// A company database of licenser.fdb as a file of the data folder; empty when it does not exist.
std::filesystem::path CompanyDatabaseFile(const std::filesystem::path& folder, const std::string& name) {
    const std::filesystem::path relative(name);
    bool inside = !relative.empty() && relative.is_relative();
    for (const auto& part : relative)
        inside = inside && part != ".." && part != ".";
    if (!inside)
        throw EInstallRefused("The company database \"" + name +
                              "\" listed in licenser.fdb lies outside the data folder " + folder.string() +
                              "; nothing is handed to the service's user.");
    const std::filesystem::path file = folder / relative;
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0)
        return {};
    std::error_code ec;
    if (!S_ISREG(st.st_mode) || std::filesystem::canonical(file, ec) != file ||
        file.filename() == LocationFileName)
        throw EInstallRefused("The company database \"" + name +
                              "\" listed in licenser.fdb is not a database file of the data folder " +
                              folder.string() + "; nothing is handed to the service's user.");
    return file;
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

// One file or folder handed to the service's user, as it was before.
struct THanded {
    std::filesystem::path Path;
    dev_t Dev = 0;
    ino_t Ino = 0;
    uid_t Uid = 0;
    gid_t Gid = 0;
    mode_t Mode = 0;
};

// A file or folder opened without following a link at its end; Fd is -1 when it is missing or a link.
struct TOpened {
    explicit TOpened(const std::filesystem::path& path)
        : Fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)) {}
    ~TOpened() {
        if (Fd >= 0)
            ::close(Fd);
    }
    TOpened(const TOpened&) = delete;
    TOpened& operator=(const TOpened&) = delete;
    // The file's state; false when it is not open.
    bool Stat(struct stat& st) const { return Fd >= 0 && ::fstat(Fd, &st) == 0; }
    const int Fd;
};

// Gives the open file to the user and group with the mode.
void SetOwner(int fd, const std::filesystem::path& path, uid_t uid, gid_t gid, mode_t mode) {
    if (::fchown(fd, uid, gid) != 0 || ::fchmod(fd, mode) != 0)
        throw EmyException("Cannot change the owner of " + path.string() + ": " + std::strerror(errno));
}

// What one file becomes: its owner and group, and its mode from the mode before.
struct TTarget {
    std::filesystem::path Path;
    uid_t Uid;
    gid_t Gid;
    mode_t (*Mode)(mode_t before);
};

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

void GiveBack(const std::vector<THanded>& handed) {
    for (auto it = handed.rbegin(); it != handed.rend(); ++it) {
        const TOpened file(it->Path);
        struct stat st {};
        // Only the very file handed over: a file put in its place since then is left alone.
        if (file.Stat(st) && st.st_dev == it->Dev && st.st_ino == it->Ino)
            SetOwner(file.Fd, it->Path, it->Uid, it->Gid, it->Mode);
    }
}

// Hands each existing target over (a missing one, or a link, is passed over) and returns how each was.
// When one fails, those already handed are given back before the failure passes on.
std::vector<THanded> HandOver(const std::vector<TTarget>& targets) {
    std::vector<THanded> handed;
    try {
        for (const TTarget& t : targets) {
            const TOpened file(t.Path);
            struct stat st {};
            if (!file.Stat(st))
                continue;
            const mode_t mode = st.st_mode & 07777;
            handed.push_back({t.Path, st.st_dev, st.st_ino, st.st_uid, st.st_gid, mode});
            SetOwner(file.Fd, t.Path, t.Uid, t.Gid, t.Mode(mode));
        }
    } catch (...) {
        GiveBack(handed);
        throw;
    }
    return handed;
}

// The record: one line a file, "dev ino uid gid mode path" (mode in octal).
std::string RecordText(const std::vector<THanded>& handed) {
    std::string text;
    for (const THanded& h : handed) {
        char head[128];
        std::snprintf(head, sizeof head, "%llu %llu %u %u %o ", static_cast<unsigned long long>(h.Dev),
                      static_cast<unsigned long long>(h.Ino), static_cast<unsigned>(h.Uid),
                      static_cast<unsigned>(h.Gid), static_cast<unsigned>(h.Mode));
        text += head + h.Path.string() + "\n";
    }
    return text;
}

// The files that the record lists; none when there is no record.
std::vector<THanded> ReadRecord(const std::filesystem::path& file) {
    std::vector<THanded> handed;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        unsigned long long dev = 0, ino = 0;
        unsigned uid = 0, gid = 0, mode = 0;
        if (!(fields >> dev >> ino >> uid >> gid >> std::oct >> mode) || fields.get() != ' ')
            throw EmyException("The record " + file.string() + " is damaged: \"" + line + "\"");
        std::string path;
        std::getline(fields, path);
        handed.push_back({path, static_cast<dev_t>(dev), static_cast<ino_t>(ino), static_cast<uid_t>(uid),
                          static_cast<gid_t>(gid), static_cast<mode_t>(mode & 07777)});
    }
    return handed;
}
} // namespace

std::filesystem::path CheckDataFolder(const std::string& folder, const std::string& account) {
    std::error_code ec;
    const std::filesystem::path path = std::filesystem::canonical(folder, ec);
    if (ec)
        throw EInstallRefused("The data folder " + folder + " named by the location file cannot be used (" +
                              ec.message() + "); nothing is handed to the service's user.");
    const std::string text = path.string();
    const auto refuse = [&](const std::string& why) {
        throw EInstallRefused("The data folder " + text +
                              (text == folder || text + "/" == folder ? "" : " (" + folder + ")") + " " +
                              why + "; nothing is handed to the service's user.");
    };
    if (text.find('\n') != std::string::npos)
        refuse("holds a line break in its name");
    for (const char* system : kSystemFolders)
        if (path == system || path.parent_path() == system)
            refuse("is a system folder or lies directly in one");
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        refuse("is not a folder");
    if (st.st_uid != 0 && !IsUser(st.st_uid, "firebird") && !IsUser(st.st_uid, account.c_str()))
        refuse("belongs to " + UserName(st.st_uid) + ", not to root, firebird or " + account);
    struct stat lic {};
    if (::lstat((path / "licenser.fdb").c_str(), &lic) != 0 || !S_ISREG(lic.st_mode))
        refuse("holds no licenser.fdb");
    return path;
}
namespace {
// What an installation gives its service: the location file (blank when the settings name none) and,
// when the location names no server, the data folder and its database files: licenser.fdb and the company
// databases that it lists and that exist. Raises EInstallRefused as CheckDataFolder does, and for a
// company database that lies outside the data folder or is not a plain file.
struct TInstallationFiles {
    std::filesystem::path LocationFile;
    std::filesystem::path DataFolder; // canonical; blank when a server holds the databases
    std::vector<std::filesystem::path> Databases;
};
TInstallationFiles InstallationFiles(const std::string& account) {
    TInstallationFiles files;
    const std::string setting =
        TrimBlanks(MachineSettings().ReadString(kServerSection, kServerPathValue, ""));
    if (setting.empty())
        return files;
    const std::string lsf = AddPathDelimiter(setting) + LocationFileName;
    if (!std::filesystem::exists(lsf))
        return files;
    files.LocationFile = lsf;
    const std::string line = ReadLocationLine(lsf);
    if (IsBlank(line))
        return files;
    const TDatabaseLocation location = ParseLocationText(FieldCipher().DecodeString(line));
    if (!IsBlank(location.Server))
        return files;
    files.DataFolder = CheckDataFolder(location.Folder, account);
    const std::filesystem::path licenser = files.DataFolder / "licenser.fdb";
    files.Databases.push_back(licenser);
    for (const std::string& name : CompanyDatabaseNames(licenser))
        if (const auto file = CompanyDatabaseFile(files.DataFolder, name);
            !file.empty() &&
            std::find(files.Databases.begin(), files.Databases.end(), file) == files.Databases.end())
            files.Databases.push_back(file);
    return files;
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
    const TInstallationFiles files = InstallationFiles(setup.Account);
    const std::string text = ServiceUnitText(setup.ExecPath, setup.Account, files.DataFolder.string());
    const std::filesystem::path settingsDir = MachineSettingsDir();
    if (::mkdir(settingsDir.c_str(), 0750) != 0 && errno != EEXIST)
        throw EmyException("Cannot create " + settingsDir.string() + ": " + std::strerror(errno));
    const bool created = CreateAccount(setup.Account);
    std::vector<THanded> handed;
    try {
        const passwd* user = ::getpwnam(setup.Account.c_str());
        if (!user)
            throw EmyException("The user " + setup.Account + " does not exist");
        const uid_t uid = user->pw_uid;
        const gid_t gid = user->pw_gid;
        std::vector<TTarget> targets = {{settingsDir, 0, gid, FolderForGroup},
                                        {MachineSettings().FileName(), 0, gid, ReadByGroup},
                                        {CipherKeyFileName(), uid, gid, OwnerOnly}};
        if (!files.LocationFile.empty())
            targets.push_back({files.LocationFile, 0, gid, ReadByGroup});
        for (const auto& db : files.Databases)
            targets.push_back({db, uid, gid, Keep});
        handed = HandOver(targets);
        ReplaceFileAtomically(HandOverRecordPath(), RecordText(handed),
                              "the record of the files handed over");
        WriteFileAtomically(unit, text);
        RunSystemctl(setup, {"daemon-reload"});
        RunSystemctl(setup, {"enable", UnitName()});
    } catch (...) {
        std::filesystem::remove(unit, ec);
        RunProgram(setup.Systemctl, {"daemon-reload"});
        GiveBack(handed);
        std::filesystem::remove(HandOverRecordPath(), ec);
        if (created)
            RunProgram("userdel", {setup.Account});
        throw;
    }
}

void UnregisterService(const TServiceSetup& setup) {
    const std::filesystem::path unit = setup.UnitPath();
    std::error_code ec;
    if (!std::filesystem::exists(unit, ec))
        throw EmyException("The service " + std::string(ServiceName) + " is not installed (" + unit.string() +
                           ")");
    RunSystemctl(setup, {"disable", UnitName()});
    const std::filesystem::path record = HandOverRecordPath();
    GiveBack(ReadRecord(record));
    std::filesystem::remove(record, ec);
    if (::getpwnam(setup.Account.c_str())) {
        const int rc = RunProgram("userdel", {setup.Account});
        if (rc != 0)
            throw EmyException("The user " + setup.Account + " could not be removed (userdel" +
                               (rc < 0 ? "" : " exit code " + std::to_string(rc)) +
                               "); stop the service and run /UNINSTALL again");
    }
    if (!std::filesystem::remove(unit, ec) || ec)
        throw EmyException("Cannot remove " + unit.string() + ": " + ec.message());
    RunSystemctl(setup, {"daemon-reload"});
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
