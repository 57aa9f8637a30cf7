// Registration of Kelmora as a systemd service: the command line switches, the unit file and systemctl.
#pragma once

#include "support/brFunc.h"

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

// A data folder or database that /INSTALL does not hand to the service's user. Kelmora then ends with
// InstallRefusedExitCode, having changed nothing.
class EInstallRefused : public EmyException {
public:
    using EmyException::EmyException;
};
inline constexpr int InstallRefusedExitCode = 3;

// Checks the data folder that the location file names before anything in it is handed to the service's
// user, and returns its canonical path. Raises EInstallRefused for a system folder (/, /etc, /usr, /var,
// /home, /root, /boot and the like, and every folder directly in one of them), for a folder that belongs
// to a user other than root, firebird or the account, and for a folder that holds no licenser.fdb.
std::filesystem::path CheckDataFolder(const std::string& folder, const std::string& account);

// The record of what /INSTALL handed over and how each file was before: "kelmora.handover" in the
// machine settings folder, root's alone. /UNINSTALL gives back exactly what it lists.
std::filesystem::path HandOverRecordPath();

// Creates the system user (when missing) and hands it what the worker needs: the machine settings folder
// and the settings file and the location file stay root's and become readable by its group, the cipher
// key becomes its own (mode 0600), and the database files of an embedded installation become its own.
// Then writes the unit, reloads systemd and enables the service (automatic start). Raises with a message
// on failure (EInstallRefused before anything is changed), leaving no unit, no hand-over (and no user it
// created) behind.
void RegisterService(const TServiceSetup& setup);
// Disables the service, gives back what the record lists as it was before, removes the system user and
// the unit and reloads systemd. Raises when the service is not installed.
void UnregisterService(const TServiceSetup& setup);

// Runs a program with arguments (no shell) and waits for it; returns its exit status (-1 when it could
// not be run or ended by a signal).
int RunProgram(const std::string& program, const std::vector<std::string>& args);
