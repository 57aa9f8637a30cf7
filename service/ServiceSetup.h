// Registration of Kelmora as a systemd service: the command line switches, the unit file and systemctl.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

inline constexpr const char* ServiceName = "BroviPendrixSyncService";
inline constexpr const char* ServiceDisplayName = "Brovi Pendrix Dedovivozi";
inline constexpr const char* ServiceDescription = "Tjänst för synkroniering av e-post mm till Pendrix";
// The system user that the service's worker runs as.
inline constexpr const char* ServiceAccount = "pendrix";

// The switches "INSTALL", "UNINSTALL" and "SILENT", written after "/" or "-" in any letter case. Any other
// argument is unknown: the program refuses it rather than run the worker by mistake.
struct TServiceSwitches {
    bool Install = false;
    bool Uninstall = false;
    bool Silent = false;
    std::vector<std::string> Unknown;
};
TServiceSwitches ParseServiceSwitches(const std::vector<std::string>& args);

// Where the unit goes, which systemctl is called and which user the worker runs as; PENDRIX_UNIT_DIR,
// PENDRIX_SYSTEMCTL and PENDRIX_SERVICE_USER override the defaults (/etc/systemd/system, systemctl from
// PATH, "pendrix").
struct TServiceSetup {
    std::filesystem::path UnitDir = "/etc/systemd/system";
    std::string Systemctl = "systemctl";
    std::string ExecPath; // the program that the unit starts
    std::string Account = ServiceAccount;
    std::filesystem::path UnitPath() const;
};
TServiceSetup ServiceSetupFromEnvironment();

// The unit file's text for a program path (quoted for systemd, so any path stays one argument): the worker
// runs as the account, confined to what it needs; dataFolder (the folder of embedded database files, blank
// when there is none) is the one place outside its state folder that it may write to.
std::string ServiceUnitText(const std::string& execPath, const std::string& account = ServiceAccount,
                            const std::string& dataFolder = {});

// The local folder of the installation's embedded database files: the data folder of the machine settings
// when its location names no server; blank when the location names a server or is not set up yet.
std::string EmbeddedDataFolder();

// Creates the system user (when missing), hands it the machine settings (the folder readable by its group,
// the settings and the cipher key its own with mode 0600) and the embedded database files, writes the unit,
// reloads systemd and enables the service (automatic start). Raises with a message on failure, leaving no
// unit (and no user it created) behind.
void RegisterService(const TServiceSetup& setup);
// Disables the service, gives the files back to root, removes the system user and the unit and reloads
// systemd. Raises when the service is not installed.
void UnregisterService(const TServiceSetup& setup);

// Runs a program with arguments (no shell) and waits for it; returns its exit status (-1 when it could
// not be run or ended by a signal).
int RunProgram(const std::string& program, const std::vector<std::string>& args);
