// Kelmora's service module: runs the sync worker from service start until systemd stops it.
#pragma once

#include "engine/worker/EmailThread.h"

#include <chrono>
#include <memory>
#include <string>

// Writes one error line for journald: "<3>" and the message on one line of stderr.
void JournalError(const std::string& message);
// Makes JournalError the program's central exception handler.
void InstallJournalHandler();

class TBroviPendrixSyncService {
public:
    // stopBound: how long a stop waits for the worker's current step; it stays below the unit's
    // TimeoutStopSec, so systemd never has to kill the program in the middle of a transaction.
    explicit TBroviPendrixSyncService(TCycleFactory factory,
                                      std::chrono::milliseconds stopBound = std::chrono::seconds(60),
                                      TWorkerHooks hooks = {});
    // Waits for the worker when it is still running (after a stop that timed out).
    ~TBroviPendrixSyncService();

    // Creates the worker (DetaljeradLog stays off) and starts it; its first cycle runs at once.
    void ServiceStart();
    // Asks the worker to stop and waits for it within the bound; false when it is still running.
    bool ServiceStop();
    // The whole service run: ServiceStart, then wait for SIGTERM or SIGINT, then ServiceStop. The two
    // signals are blocked first, so every thread created afterwards leaves them to this wait.
    // Returns the exit code: 0 when the worker stopped in time, 1 when it did not.
    int Run();

private:
    TCycleFactory factory;
    std::chrono::milliseconds stopBound;
    TWorkerHooks hooks;
    std::unique_ptr<TEMailThread> thEmail;
};
