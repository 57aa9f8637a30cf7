#include "ServiceSetup.h"

#include "support/brFunc.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {
// One argument of a unit file, double-quoted: backslash and quote escaped, "%" and "$" doubled so that
// systemd neither expands specifiers nor variables in it.
std::string QuoteUnitArgument(const std::string& value) {
    std::string out = "\"";
    for (char c : value) {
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
            throw EmyException("The program path contains a line break and cannot be written to a unit file");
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
    setup.ExecPath = ProgramPath();
    return setup;
}

std::string ServiceUnitText(const std::string& execPath) {
    if (execPath.empty() || execPath[0] != '/')
        throw EmyException("The program path must be absolute: " + execPath);
    return std::string("[Unit]\n") + "Description=" + ServiceDisplayName + " - " + ServiceDescription + "\n" +
           "Wants=network-online.target\n"
           "After=network-online.target\n"
           "\n"
           "[Service]\n"
           "Type=simple\n"
           "ExecStart=" +
           QuoteUnitArgument(execPath) +
           "\n"
           // Crash reports (bugreport.txt) go to /var/lib/pendrix.
           "StateDirectory=pendrix\n"
           // Kelmora waits for the worker's current step on a stop, and gives up well before this.
           "TimeoutStopSec=90\n"
           "\n"
           "[Install]\n"
           "WantedBy=multi-user.target\n";
}

void RegisterService(const TServiceSetup& setup) {
    const std::filesystem::path unit = setup.UnitPath();
    std::error_code ec;
    if (std::filesystem::exists(unit, ec))
        throw EmyException("The service " + std::string(ServiceName) + " is already installed (" +
                           unit.string() + ")");
    WriteFileAtomically(unit, ServiceUnitText(setup.ExecPath));
    try {
        RunSystemctl(setup, {"daemon-reload"});
        RunSystemctl(setup, {"enable", UnitName()});
    } catch (...) {
        std::filesystem::remove(unit, ec);
        RunProgram(setup.Systemctl, {"daemon-reload"});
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
