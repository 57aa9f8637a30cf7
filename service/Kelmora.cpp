// Kelmora: the service program. "/INSTALL" and "/UNINSTALL" (also with "-", any case, "SILENT" to keep
// quiet) register or remove the systemd service; without them the program runs the sync worker.
#include "CrashReport.h"
#include "MainServiceUnit.h"
#include "ServiceSetup.h"
#include "engine/CycleFactory.h"
#include "engine/DataModule.h"
#include "engine/EPostData.h"
#include "engine/ImageConvert.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    InstallCrashHandlers(CrashReportPath());

    const TServiceSwitches switches = ParseServiceSwitches(std::vector<std::string>(argv + 1, argv + argc));
    if (switches.Install || switches.Uninstall) {
        try {
            const TServiceSetup setup = ServiceSetupFromEnvironment();
            if (switches.Install)
                RegisterService(setup);
            else
                UnregisterService(setup);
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
    // Decoder limits and accepted image formats are the program's own, whatever the host's policy says.
    ImageConvert::InitImaging();
    // The service reports the installation database's path at every connect.
    TdmData::ReportLicenserConnect = true;
    // The service files an attachment named ATT...PDF; the console skips it.
    TdmEPost::FileAttPdf = true;
    TBroviPendrixSyncService service(MakeCycleFactory());
    const int rc = service.Run();
    if (rc != 0) {
        // The worker is still inside a step: end without running destructors that would wait for it.
        std::fflush(nullptr);
        std::_Exit(rc);
    }
    return rc;
}
