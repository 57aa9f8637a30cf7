// One worker per installation: a worker holds an exclusive lock on "worker.lock" in the state folder for
// its lifetime, so that a second one never fetches the same mailboxes. The file names the process that
// holds the lock; the system releases the lock when that process ends, also when it crashes.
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
    // Takes the lock without waiting, creating the file (and a missing folder, mode 0700) when needed.
    // Raises EWorkerRunning when it is held, EmyException when the file cannot be opened.
    explicit TWorkerLock(const std::filesystem::path& file);
    ~TWorkerLock();
    TWorkerLock(const TWorkerLock&) = delete;
    TWorkerLock& operator=(const TWorkerLock&) = delete;

private:
    int fd_ = -1;
};

// The lock file: "worker.lock" in PENDRIX_STATE_DIR, else in systemd's STATE_DIRECTORY, else in
// /var/lib/pendrix, the state folder that the service's unit gives it.
std::filesystem::path WorkerLockPath();
