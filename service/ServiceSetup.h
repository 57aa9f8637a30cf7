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
// The image converter that Kelmora runs for every attachment, beside its own program file.
inline constexpr const char* ConverterProgramName = "pendrix-convert";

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
// PATH, "pendrix"). ConfigDir is PENDRIX_CONFIG_DIR, the machine settings folder when it is not the default.
struct TServiceSetup {
    std::filesystem::path UnitDir = "/etc/systemd/system";
    std::string Systemctl = "systemctl";
    std::string ExecPath; // the program that the unit starts
    std::string Account = ServiceAccount;
    std::string ConfigDir; // blank: /etc/pendrix
    std::filesystem::path UnitPath() const;
};
TServiceSetup ServiceSetupFromEnvironment();

// The unit file's text for a program path (quoted for systemd, so any path stays one argument): the worker
// runs as the account, confined to what it needs; dataFolder (the folder of embedded database files, blank
// when there is none) is the one place outside its state folder that it may write to; configDir (blank for
// /etc/pendrix) is the machine settings folder, given to the worker as PENDRIX_CONFIG_DIR.
std::string ServiceUnitText(const std::string& execPath, const std::string& account = ServiceAccount,
                            const std::string& dataFolder = {}, const std::string& configDir = {});

// Whether the unit hides the path from the service: it lies in a home folder (/home, /root, /run/user).
bool UnitHidesPath(const std::filesystem::path& path);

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
// to a user other than root, firebird or the account, that others may write to (or a group other than
// root's, firebird's or the service's), and for a folder that holds no licenser.fdb.
std::filesystem::path CheckDataFolder(const std::string& folder, const std::string& account);

// The record of what /INSTALL handed over and how each file was before, and whether it created the user:
// "kelmora.handover" in the machine settings folder, root's alone, in a form that no file name can
// change. /UNINSTALL gives back exactly what it lists; a record that does not parse gives nothing back.
std::filesystem::path HandOverRecordPath();

// Creates the system user (when missing; an existing one must be a system account without a login shell)
// and hands it what the worker needs: the machine settings folder and the settings file and the location
// file stay root's and become readable by its group, the cipher key becomes its own (mode 0600), and the
// database files of an embedded installation become its own. Every file is reached by descriptors, never
// through a link, and must be a plain file of one name that nobody else may write to; all is examined
// again after the user is made. The program, its converter beside it and the settings must be reachable
// by the user. Then writes the unit, reloads systemd and enables the service (automatic start). Raises
// EInstallRefused when the installation is incomplete or may not be handed over, EmyException on another
// failure; either way it leaves no unit, no hand-over and no user it created behind, and says so.
void RegisterService(const TServiceSetup& setup);
// Disables the service, gives back what the record lists as it was before, removes the system user when
// /INSTALL created it, and the unit, and reloads systemd. Raises when the service is not installed or the
// record does not parse (then nothing is changed). Returns notes for the administrator: a user left in
// place, a missing record.
std::vector<std::string> UnregisterService(const TServiceSetup& setup);

// Runs a program with arguments (no shell) and waits for it; returns its exit status (-1 when it could
// not be run or ended by a signal).
int RunProgram(const std::string& program, const std::vector<std::string>& args);
