// Kelmora: the service program. "/INSTALL" and "/UNINSTALL" (also with "-", any case, "SILENT" to keep
// quiet) register or remove the systemd service (exit code 1 on failure, 3 when /INSTALL refuses the
// installation); /UNINSTALL's notes (a user it leaves in place) go to standard output. Any other argument
// is refused (exit code 2). Without switches the program runs the sync worker,
// unless another worker of the installation runs (exit code 1).
#include "CrashReport.h"
#include "MainServiceUnit.h"
#include "ServiceSetup.h"
#include "engine/DataModule.h"
#include "engine/EPostData.h"
#include "engine/LogQueue.h"
#include "engine/db/Firebird.h"
#include "engine/incoming/HandlingState.h"
#include "engine/worker/CycleFactory.h"
#include "engine/worker/WorkerLock.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    InstallCrashHandlers(CrashReportPath());

    const TServiceSwitches switches = ParseServiceSwitches(std::vector<std::string>(argv + 1, argv + argc));
    if (!switches.Unknown.empty()) {
        std::fprintf(
            stderr,
            "kelmora: unknown switch \"%s\". Use /INSTALL or /UNINSTALL (with /SILENT to keep quiet), "
            "or no switch to run the worker.\n",
            switches.Unknown.front().c_str());
        return 2;
    }
    if (switches.Install || switches.Uninstall) {
        try {
            const TServiceSetup setup = ServiceSetupFromEnvironment();
            if (switches.Install)
                RegisterService(setup);
            else
                for (const std::string& note : UnregisterService(setup))
                    std::printf("%s\n", note.c_str());
        } catch (const EInstallRefused& e) {
            std::fprintf(stderr, "%s\n", e.what());
            return InstallRefusedExitCode;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", e.what());
            return 1;
        }
        if (!switches.Silent)
            std::printf("%s\n", switches.Install ? "Service installed successfully"
                                                 : "Service uninstalled successfully");
        return 0;
    }

    InstallJournalHandler();
    // One worker per installation: held until the program ends (a crash releases it too).
    std::optional<TWorkerLock> workerLock;
    try {
        workerLock.emplace(WorkerLockPath());
    } catch (const EWorkerRunning& e) {
        JournalError("A worker is already running for this installation" +
                     (e.Pid > 0 ? " (pid " + std::to_string(e.Pid) + ")" : std::string()) +
                     "; Kelmora ends.");
        return 1;
    } catch (const std::exception& e) {
        JournalError(e.what());
        return 1;
    }
    // Beside the lock: the mark of the message being handled, which outlives a crash.
    THandlingState::WorkerStarted(WorkerLockPath().parent_path() / THandlingState::FileName);
    // The service reports the installation database's path at every connect.
    TdmData::ReportLicenserConnect = true;
    // The service files an attachment named ATT...PDF; the console skips it.
    TdmEPost::FileAttPdf = true;
    TBroviPendrixSyncService service(MakeCycleFactory());
    const int rc = service.Run();
    // The worker is still inside a step, or a connect that a stop gave up on is still inside the
    // database client: end without running destructors that would wait for them or run under them.
    if (rc != 0 || fb::Connection::AbandonedAttaches() > 0) {
        if (rc == 0)
            TLogQueue::Process().Stop(); // the worker's last lines, within the queue's stop bound
        std::fflush(nullptr);
        std::_Exit(rc);
    }
    return rc;
}
