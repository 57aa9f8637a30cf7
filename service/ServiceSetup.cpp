#include "ServiceSetup.h"

#include "engine/DatabaseLocation.h"
#include "engine/sys/FieldCipher.h"
#include "engine/sys/MachineSettings.h"
#include "support/Text.h"
#include "support/brFunc.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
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

// Gives a file (never what a link points to) to the user and group, optionally with a mode.
void HandOver(const std::filesystem::path& file, uid_t uid, gid_t gid, mode_t mode = 0) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0 || S_ISLNK(st.st_mode))
        return;
    if (::lchown(file.c_str(), uid, gid) != 0 || (mode && ::chmod(file.c_str(), mode) != 0))
        throw EmyException("Cannot hand " + file.string() +
                           " over to the service's user: " + std::strerror(errno));
}

// The machine settings folder (root's, readable by the group), the settings and the cipher key (0600) and
// the embedded database folder with its files go to the user and group.
void HandOverFiles(uid_t uid, gid_t gid, const std::string& dataFolder) {
    const std::filesystem::path settingsDir = MachineSettingsDir();
    if (::mkdir(settingsDir.c_str(), 0750) != 0 && errno != EEXIST)
        throw EmyException("Cannot create " + settingsDir.string() + ": " + std::strerror(errno));
    HandOver(settingsDir, 0, gid, 0750);
    HandOver(MachineSettings().FileName(), uid, gid, 0600);
    HandOver(CipherKeyFileName(), uid, gid, 0600);
    if (dataFolder.empty())
        return;
    HandOver(dataFolder, uid, gid);
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dataFolder, ec))
        if (entry.is_regular_file(ec) && !entry.is_symlink(ec))
            HandOver(entry.path(), uid, gid);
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
        "SystemCallErrorNumber=EPERM\n";
    if (!dataFolder.empty())
        text += "ReadWritePaths=" + QuoteUnitArgument(dataFolder, false) + "\n";
    return text + "\n"
                  "[Install]\n"
                  "WantedBy=multi-user.target\n";
}

std::string EmbeddedDataFolder() {
    const std::string setting =
        TrimBlanks(MachineSettings().ReadString(kServerSection, kServerPathValue, ""));
    const std::string folder = AddPathDelimiter(setting);
    if (setting.empty() || !std::filesystem::exists(folder + LocationFileName))
        return {};
    const std::string line = ReadLocationLine(folder + LocationFileName);
    if (IsBlank(line))
        return {};
    const TDatabaseLocation location = ParseLocationText(FieldCipher().DecodeString(line));
    return IsBlank(location.Server) ? location.Folder : std::string();
}

void RegisterService(const TServiceSetup& setup) {
    const std::filesystem::path unit = setup.UnitPath();
    std::error_code ec;
    if (std::filesystem::exists(unit, ec))
        throw EmyException("The service " + std::string(ServiceName) + " is already installed (" +
                           unit.string() + ")");
    const std::string dataFolder = EmbeddedDataFolder();
    const std::string text = ServiceUnitText(setup.ExecPath, setup.Account, dataFolder);
    const bool created = CreateAccount(setup.Account);
    try {
        const passwd* user = ::getpwnam(setup.Account.c_str());
        if (!user)
            throw EmyException("The user " + setup.Account + " does not exist");
        HandOverFiles(user->pw_uid, user->pw_gid, dataFolder);
        WriteFileAtomically(unit, text);
        RunSystemctl(setup, {"daemon-reload"});
        RunSystemctl(setup, {"enable", UnitName()});
    } catch (...) {
        std::filesystem::remove(unit, ec);
        RunProgram(setup.Systemctl, {"daemon-reload"});
        if (created) {
            HandOverFiles(0, 0, dataFolder);
            RunProgram("userdel", {setup.Account});
        }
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
    HandOverFiles(0, 0, EmbeddedDataFolder());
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
