// Looking after the installation from outside the engine: the Kelmora service through systemctl, and the
// start of the outside updater program.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

class QWidget;

// The service that the console starts and stops.
inline constexpr const char* SyncServiceName = "BroviPendrixSyncService";

// Service states: 1 stopped, 2 start pending, 3 stop pending, 4 running, 5 continue pending, 6 pause
// pending, 7 paused; 0 for a service that is not installed or cannot be queried.
enum TServiceState {
    ssUnknown = 0,
    ssStopped = 1,
    ssStartPending = 2,
    ssStopPending = 3,
    ssRunning = 4,
    ssContinuePending = 5,
    ssPausePending = 6,
    ssPaused = 7
};

// The service manager as the console needs it. Each call blocks the caller until the manager answered.
class TServiceManager {
public:
    virtual ~TServiceManager() = default;
    // One status query; ssUnknown when the service is not installed or the query fails.
    virtual int QueryState(const std::string& serviceName) = 0;
    // The start and stop requests; false when the manager refused or failed them.
    virtual bool RequestStart(const std::string& serviceName) = 0;
    virtual bool RequestStop(const std::string& serviceName) = 0;
};

// systemd through its systemctl command: PENDRIX_SYSTEMCTL when set and not empty, else "systemctl" from
// PATH. The command is run directly, never through a shell.
class TSystemctlServiceManager : public TServiceManager {
public:
    explicit TSystemctlServiceManager(std::string systemctl = SystemctlFromEnvironment(),
                                      std::chrono::milliseconds commandLimit = std::chrono::seconds(120));
    static std::string SystemctlFromEnvironment();

    int QueryState(const std::string& serviceName) override;
    bool RequestStart(const std::string& serviceName) override;
    bool RequestStop(const std::string& serviceName) override;

    // The state of systemctl's answer to "show --property=LoadState,ActiveState".
    static int StateFromShow(const std::string& output);

private:
    // Runs systemctl with the arguments; false when it could not run, did not end in time or failed.
    bool Run(const std::vector<std::string>& args, std::string* output);

    std::string systemctl_;
    std::chrono::milliseconds commandLimit_;
};

// How long the service routines wait for the state they asked for, and how often they look.
struct TServiceWait {
    std::chrono::milliseconds Limit{std::chrono::seconds(60)};
    std::chrono::milliseconds Poll{250};
};

// The console's default manager (systemctl).
std::shared_ptr<TServiceManager> DefaultServiceManager();

// Machine is the computer's name: blank or the local computer's own name; any other computer cannot be
// reached (state 0, answer false).
//
// Start request and wait: true when the service reached the state running. A service that is not installed,
// or that is not stopped (it already runs, or is pending), is not asked and gives false at once.
bool StartWinService(TServiceManager& manager, const std::string& Machine, const std::string& ServiceName,
                     const TServiceWait& wait = {});
// Stop request and wait: true when the service reached the state stopped. A service that is not installed
// or not active gives false at once.
bool StopWinService(TServiceManager& manager, const std::string& Machine, const std::string& ServiceName,
                    const TServiceWait& wait = {});
// One status query: the state 1 to 7, or 0.
int GetWinServiceState(TServiceManager& manager, const std::string& Machine, const std::string& ServiceName);

// The file name of the outside updater program; it lies in the console's own folder.
inline constexpr const char* UpdaterFileName = "BroviUpdate.exe";

// Where the updater is looked for and what it is told.
struct TUpdaterSettings {
    std::string ProgramPath;   // the console's own full path
    std::string VersionServer; // the version server's base address (scheme and host)
};
// The console's own path and the given version server (the main window passes the machine settings').
TUpdaterSettings DefaultUpdaterSettings(const std::string& versionServer);

// The download address of a build: the version server, "/nyversion/", "PendrixSyncServer<build>.zip".
std::string NewVersionAddress(const std::string& versionServer, int NewBuild);

// Asks whether to close the console and fetch the build; on yes starts the updater (in the console's folder,
// its name compared without regard to case) with the arguments "dummy.zip", the console's own full path and
// "/url=" followed by the download address. True when the updater was started: the caller then closes the
// main window. False when the administrator declined. A missing updater, or one that cannot be started,
// raises EmyException with its path; the console stays open.
bool RunUpdater(int NewBuild, const TUpdaterSettings& settings);
