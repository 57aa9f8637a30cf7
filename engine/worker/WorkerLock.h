// One worker per installation: a worker holds an exclusive lock on the installation's location file
// ("pendrix.lsf", opened for reading only: the worker's account need not own it) and on "worker.lock" in
// its state folder for its lifetime, so that a second one never fetches the same mailboxes, whatever
// state folder it was given. The state folder's file names the process that holds the lock; the system
// releases both locks when that process ends, also when it crashes.
#pragma once

#include "support/brFunc.h"

#include <filesystem>
#include <sys/types.h>

// Another process (or another lock of this one) holds the lock.
class EWorkerRunning : public EmyException {
public:
    explicit EWorkerRunning(pid_t pid);
    pid_t Pid; // 0 when the holder could not be told
};

class TWorkerLock {
public:
    // Takes both locks without waiting: the installation's on installationFile (none when blank), then
    // the state folder's on file, creating it (and a missing folder, mode 0700) when needed. Raises
    // EWorkerRunning when either is held, EmyException when the state folder's file cannot be opened.
    explicit TWorkerLock(const std::filesystem::path& file,
                         const std::filesystem::path& installationFile = InstallationLockFile());
    ~TWorkerLock();
    TWorkerLock(const TWorkerLock&) = delete;
    TWorkerLock& operator=(const TWorkerLock&) = delete;

    // The file that keys the installation: its location file, when there is one it can open.
    static std::filesystem::path InstallationLockFile();

private:
    int installationFd_ = -1;
    int fd_ = -1;
};

// The lock file: "worker.lock" in PENDRIX_STATE_DIR, else in systemd's STATE_DIRECTORY, else in
// /var/lib/pendrix, the state folder that the service's unit gives it.
std::filesystem::path WorkerLockPath();
