/*
 * Runs the sync worker as a systemd service and writes error lines for the journal. Run blocks
 * SIGTERM and SIGINT, starts the worker, waits for either signal, then stops the worker within
 * stopBound. JournalError turns any message into one "<3>" line on stderr.
 */
#include "MainServiceUnit.h"

#include "engine/CentralHandler.h"

#include <csignal>
#include <pthread.h>
#include <unistd.h>

void JournalError(const std::string& message) {
    std::string line = "<3>" + message;
    // Line breaks become blanks, so a message with several lines stays a single journal entry with
    // its priority.
    for (char& c : line)
        if (c == '\r' || c == '\n')
            c = ' ';
    line += '\n';
    // One write, so that lines of several threads do not mix.
    for (size_t done = 0; done < line.size();) {
        const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
        // On a failed or empty write the rest of the line is dropped.
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
}

void InstallJournalHandler() {
    SetCentralExceptionHandler([](std::exception_ptr failure) { JournalError(ExceptionMessage(failure)); });
}

TBroviPendrixSyncService::TBroviPendrixSyncService(TCycleFactory factory, std::chrono::milliseconds stopBound,
                                                   TWorkerHooks hooks)
    : factory(std::move(factory)), stopBound(stopBound), hooks(std::move(hooks)) {}

TBroviPendrixSyncService::~TBroviPendrixSyncService() = default;

void TBroviPendrixSyncService::ServiceStart() {
    thEmail = std::make_unique<TEMailThread>(factory, hooks);
    thEmail->Start();
}

bool TBroviPendrixSyncService::ServiceStop() {
    if (!thEmail)
        return true;
    thEmail->Terminate();
    return thEmail->WaitFor(stopBound);
}

int TBroviPendrixSyncService::Run() {
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    // The worker thread is created after this, inside ServiceStart, so it inherits the blocked
    // mask and only sigwait receives the signals.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    ServiceStart();
    int sig = 0;
    // A failed sigwait simply waits again.
    while (sigwait(&stopSignals, &sig) != 0 || (sig != SIGTERM && sig != SIGINT)) {
    }
    if (ServiceStop())
        return 0;
    JournalError("The worker did not finish its current step within " +
                 std::to_string(std::chrono::duration_cast<std::chrono::seconds>(stopBound).count()) +
                 " s; Kelmora ends without it");
    // Exit code 1 makes main end with _Exit instead of destructors that would wait for the worker.
    return 1;
}
