/*
 * Controls a background service through an outside systemctl command and starts the outside
 * updater program. TSystemctlServiceManager runs systemctl once for each query or request and maps
 * the show output onto the TServiceState numbers. The free service routines first check the
 * machine and turn away the cases the manager would refuse. They then send the request and poll
 * QueryState through WaitForState until the target state, a settled other state or the time limit.
 * RunUpdater asks the administrator, then looks for the updater beside the console and starts it
 * detached.
 */
#include "FunkVCL.h"

#include "ConsolePrompts.h"
#include "support/brFunc.h"

#include <QProcess>
#include <QString>
#include <QStringList>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

namespace {
// systemctl is given the unit name, so "X" becomes "X.service".
std::string UnitName(const std::string& serviceName) {
    return serviceName + ".service";
}

// The name is trimmed and compared without regard to ASCII case; callers treat any other machine
// as unreachable.
bool IsLocalMachine(const std::string& machine) {
    return IsBlank(machine) || SameTextAscii(TrimBlanks(machine), GetComputerNameText());
}

// Asks the manager for a state change and waits for the target state: false when the request failed, the
// query fails, the service settles in another state or the limit passes.
bool WaitForState(TServiceManager& manager, const std::string& serviceName, int target, int settledOther,
                  const TServiceWait& wait) {
    // The state is queried once before any sleep, so a service already in the target state gives
    // true at once. One query can itself take up to the manager's command limit, so the loop can
    // run one query past wait.Limit. With the defaults (60 s, 250 ms) and quick answers that is
    // about 240 polls.
    const auto end = std::chrono::steady_clock::now() + wait.Limit;
    for (;;) {
        const int state = manager.QueryState(serviceName);
        if (state == target)
            return true;
        // settledOther is the state a failed request falls back to (stopped after a start, running
        // after a stop); seeing it ends the wait with false instead of waiting out the limit.
        if (state == ssUnknown || state == settledOther || std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(wait.Poll);
    }
}
} // namespace

TSystemctlServiceManager::TSystemctlServiceManager(std::string systemctl,
                                                   std::chrono::milliseconds commandLimit)
    : systemctl_(std::move(systemctl)), commandLimit_(commandLimit) {}

std::string TSystemctlServiceManager::SystemctlFromEnvironment() {
    const char* ctl = std::getenv("PENDRIX_SYSTEMCTL");
    return ctl && *ctl ? ctl : "systemctl";
}

bool TSystemctlServiceManager::Run(const std::vector<std::string>& args, std::string* output) {
    QStringList arguments;
    for (const auto& a : args)
        arguments << QString::fromStdString(a);
    QProcess process;
    // Separate channels keep systemctl's messages on stderr out of the text that StateFromShow
    // parses.
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.start(QString::fromStdString(systemctl_), arguments, QIODevice::ReadOnly);
    // The limit applies once to starting and again to finishing, so one call can take about twice
    // commandLimit.
    if (!process.waitForStarted(static_cast<int>(commandLimit_.count())))
        return false;
    if (!process.waitForFinished(static_cast<int>(commandLimit_.count()))) {
        // A run that overstays the limit is killed and given up to one second to end before the
        // call reports failure.
        process.kill();
        process.waitForFinished(1000);
        return false;
    }
    if (output)
        *output = process.readAllStandardOutput().toStdString();
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// Each "Key=value" line is trimmed and matched by prefix (10 and 12 are the prefix lengths); a
// repeated key keeps its last value. Example: "LoadState=loaded" with "ActiveState=activating"
// gives ssStartPending, and "LoadState=not-found" gives ssUnknown whatever the active state.
int TSystemctlServiceManager::StateFromShow(const std::string& output) {
    std::istringstream lines(output);
    std::string line, loadState, activeState;
    while (std::getline(lines, line)) {
        line = TrimBlanks(line);
        if (line.rfind("LoadState=", 0) == 0)
            loadState = line.substr(10);
        else if (line.rfind("ActiveState=", 0) == 0)
            activeState = line.substr(12);
    }
    if (loadState != "loaded" && loadState != "masked")
        return ssUnknown;
    if (activeState == "active" || activeState == "reloading")
        return ssRunning;
    if (activeState == "deactivating")
        return ssStopPending;
    if (activeState == "activating")
        return ssStartPending;
    if (activeState == "inactive" || activeState == "failed")
        return ssStopped;
    return ssUnknown;
}

int TSystemctlServiceManager::QueryState(const std::string& serviceName) {
    std::string output;
    // "--" ends the options, so a service name beginning with "-" is still read as a unit name.
    if (!Run({"show", "--property=LoadState,ActiveState", "--", UnitName(serviceName)}, &output))
        return ssUnknown;
    return StateFromShow(output);
}

bool TSystemctlServiceManager::RequestStart(const std::string& serviceName) {
    return Run({"start", "--", UnitName(serviceName)}, nullptr);
}

bool TSystemctlServiceManager::RequestStop(const std::string& serviceName) {
    return Run({"stop", "--", UnitName(serviceName)}, nullptr);
}

std::shared_ptr<TServiceManager> DefaultServiceManager() {
    return std::make_shared<TSystemctlServiceManager>();
}

// A remote machine name gives ssUnknown without running systemctl.
int GetWinServiceState(TServiceManager& manager, const std::string& Machine, const std::string& ServiceName) {
    if (!IsLocalMachine(Machine))
        return ssUnknown;
    return manager.QueryState(ServiceName);
}

bool StartWinService(TServiceManager& manager, const std::string& Machine, const std::string& ServiceName,
                     const TServiceWait& wait) {
    // The manager refuses to start a service that is not installed or not stopped.
    if (GetWinServiceState(manager, Machine, ServiceName) != ssStopped)
        return false;
    if (!manager.RequestStart(ServiceName))
        return false;
    return WaitForState(manager, ServiceName, ssRunning, ssStopped, wait);
}

bool StopWinService(TServiceManager& manager, const std::string& Machine, const std::string& ServiceName,
                    const TServiceWait& wait) {
    // Start pending, stop pending and running all go on to the stop request; only an unknown or
    // stopped service gives false without asking.
    const int state = GetWinServiceState(manager, Machine, ServiceName);
    if (state == ssUnknown || state == ssStopped)
        return false;
    if (!manager.RequestStop(ServiceName))
        return false;
    return WaitForState(manager, ServiceName, ssStopped, ssRunning, wait);
}

TUpdaterSettings DefaultUpdaterSettings(const std::string& versionServer) {
    return {ProgramPath(), versionServer};
}

std::string NewVersionAddress(const std::string& versionServer, int NewBuild) {
    return versionServer + "/nyversion/" + "PendrixSyncServer" + std::to_string(NewBuild) + ".zip";
}

bool RunUpdater(int NewBuild, const TUpdaterSettings& settings) {
    namespace fs = std::filesystem;
    const std::string folder = AddPathDelimiter(fs::path(settings.ProgramPath).parent_path().string());
    const std::string address = NewVersionAddress(settings.VersionServer, NewBuild);
    // The question comes before the search, so a declined update returns false even when no
    // updater exists.
    if (!ConsolePrompts().InformationYesNo(QString::fromUtf8(
            "Det finns en ny version av BROVI Pendrix.\nAvsluta programmet och hämta den?")))
        return false;

    std::string updater = folder + UpdaterFileName;
    bool found = false;
    std::error_code ec;
    // Built with an error_code, the iterator ends at once on an unreadable folder, so that case
    // also ends as not found. The first regular file whose name matches keeps its real spelling in
    // the path.
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        if (SameTextAscii(entry.path().filename().string(), UpdaterFileName) && entry.is_regular_file(ec)) {
            updater = entry.path().string();
            found = true;
            break;
        }
    }
    if (!found)
        throw EmyException("Uppdateringsprogrammet saknas!\n" + updater);

    // Each parameter is its own argument; no shell reads them.
    const QStringList arguments{QStringLiteral("dummy.zip"), QString::fromStdString(settings.ProgramPath),
                                QString::fromStdString("/url=" + address)};
    // Detached, the updater outlives the console; true only tells the caller that it started.
    if (!QProcess::startDetached(QString::fromStdString(updater), arguments))
        throw EmyException("Uppdateringsprogrammet kunde inte startas!\n" + updater);
    return true;
}
