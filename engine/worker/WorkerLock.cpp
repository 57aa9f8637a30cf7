#include "engine/worker/WorkerLock.h"

#include "engine/CrashReport.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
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
} // namespace

EWorkerRunning::EWorkerRunning(pid_t pid)
    : EmyException("E-posthanteringen körs redan för installationen" +
                   (pid > 0 ? " (process " + std::to_string(pid) + ")" : std::string()) + "."),
      Pid(pid) {}

TWorkerLock::TWorkerLock(const std::filesystem::path& file) {
    if (file.has_parent_path())
        CreateStateFolder(file.parent_path());
    fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    // Another account's worker made the file: a lock needs no write access.
    if (fd_ < 0 && errno == EACCES)
        fd_ = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd_ < 0)
        throw EmyException("Kan inte öppna " + file.string() + ": " + std::strerror(errno));
    int rc;
    while ((rc = ::flock(fd_, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (rc != 0) {
        const int err = errno;
        const pid_t holder = ReadPid(fd_);
        ::close(fd_);
        fd_ = -1;
        if (err == EWOULDBLOCK)
            throw EWorkerRunning(holder);
        throw EmyException("Kan inte låsa " + file.string() + ": " + std::strerror(err));
    }
    // A file opened for reading only keeps the text it had; the lock is what counts.
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd_, 0) == 0 && ::pwrite(fd_, pid.data(), pid.size(), 0) < 0)
        return;
}

TWorkerLock::~TWorkerLock() {
    if (fd_ >= 0)
        ::close(fd_);
}

std::filesystem::path WorkerLockPath() {
    return ConfiguredStateFolder().value_or("/var/lib/pendrix") / "worker.lock";
}
