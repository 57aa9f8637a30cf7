#include "engine/worker/WorkerLock.h"

#include "engine/CrashReport.h"
#include "engine/DataModule.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {
pid_t ReadPid(int fd) {
    char text[32] = {};
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    if (n <= 0)
        return 0;
    char* end = nullptr;
    const long pid = std::strtol(text, &end, 10);
    return pid > 0 && end != text ? static_cast<pid_t>(pid) : 0;
}

// The process that holds a lock (flock) on the open file, as the kernel's list of locks names it; 0 when
// it cannot be told.
pid_t FlockHolder(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return 0;
    char device[64];
    std::snprintf(device, sizeof device, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    std::ifstream locks("/proc/locks");
    // "1: FLOCK  ADVISORY  WRITE 4711 08:01:1234 0 EOF"; a waiter's line has "->" after the number.
    for (std::string line; std::getline(locks, line);) {
        std::istringstream fields(line);
        std::string number, kind, mode, access, pid, file;
        if (fields >> number >> kind >> mode >> access >> pid >> file && kind == "FLOCK" && file == device)
            return static_cast<pid_t>(std::strtol(pid.c_str(), nullptr, 10));
    }
    return 0;
}

// Takes the lock on the open file without waiting. When another holds it, closes the file and raises
// EWorkerRunning naming holder(fd); on another failure, closes it and raises EmyException.
void LockOrThrow(int& fd, const std::filesystem::path& file, pid_t (*holder)(int)) {
    int rc;
    while ((rc = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (rc == 0)
        return;
    const int err = errno;
    const pid_t pid = err == EWOULDBLOCK ? holder(fd) : 0;
    ::close(fd);
    fd = -1;
    if (err == EWOULDBLOCK)
        throw EWorkerRunning(pid);
    throw EmyException("Kan inte låsa " + file.string() + ": " + std::strerror(err));
}
} // namespace

EWorkerRunning::EWorkerRunning(pid_t pid)
    : EmyException("E-posthanteringen körs redan för installationen" +
                   (pid > 0 ? " (process " + std::to_string(pid) + ")" : std::string()) + "."),
      Pid(pid) {}

TWorkerLock::TWorkerLock(const std::filesystem::path& file, const std::filesystem::path& installationFile) {
    // The installation's lock first: two workers of one installation with state folders of their own
    // would otherwise both run.
    if (!installationFile.empty()) {
        // A file it cannot open is one its worker cannot read either: the state folder's lock stays.
        installationFd_ = ::open(installationFile.c_str(), O_RDONLY | O_CLOEXEC);
        if (installationFd_ >= 0)
            LockOrThrow(installationFd_, installationFile, FlockHolder);
    }
    try {
        if (file.has_parent_path())
            CreateStateFolder(file.parent_path());
        fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        // Another account's worker made the file: a lock needs no write access.
        if (fd_ < 0 && errno == EACCES)
            fd_ = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd_ < 0)
            throw EmyException("Kan inte öppna " + file.string() + ": " + std::strerror(errno));
        LockOrThrow(fd_, file, ReadPid);
    } catch (...) {
        if (installationFd_ >= 0)
            ::close(installationFd_);
        throw;
    }
    // A file opened for reading only keeps the text it had; the lock is what counts.
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd_, 0) == 0 && ::pwrite(fd_, pid.data(), pid.size(), 0) < 0)
        return;
}

std::filesystem::path TWorkerLock::InstallationLockFile() {
    return InstallationLocationFile();
}

TWorkerLock::~TWorkerLock() {
    if (fd_ >= 0)
        ::close(fd_);
    if (installationFd_ >= 0)
        ::close(installationFd_);
}

std::filesystem::path WorkerLockPath() {
    return ConfiguredStateFolder().value_or("/var/lib/pendrix") / "worker.lock";
}
