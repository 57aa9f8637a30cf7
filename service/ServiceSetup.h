// Registration of Kelmora as a systemd service: the command line switches, the unit file and systemctl.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

inline constexpr const char* ServiceName = "BroviPendrixSyncService";
inline constexpr const char* ServiceDisplayName = "Brovi Pendrix Dedovivozi";
inline constexpr const char* ServiceDescription = "Tjänst för synkroniering av e-post mm till Pendrix";

// The switches "INSTALL", "UNINSTALL" and "SILENT", written after "/" or "-" in any letter case. Any other
// argument is unknown: the program refuses it rather than run the worker by mistake.
struct TServiceSwitches {
    bool Install = false;
    bool Uninstall = false;
    bool Silent = false;
    std::vector<std::string> Unknown;
};
TServiceSwitches ParseServiceSwitches(const std::vector<std::string>& args);

// Where the unit goes and which systemctl is called; PENDRIX_UNIT_DIR and PENDRIX_SYSTEMCTL override the
// defaults (/etc/systemd/system and systemctl from PATH).
struct TServiceSetup {
    std::filesystem::path UnitDir = "/etc/systemd/system";
    std::string Systemctl = "systemctl";
    std::string ExecPath; // the program that the unit starts
    std::filesystem::path UnitPath() const;
};
TServiceSetup ServiceSetupFromEnvironment();

// The unit file's text for a program path (quoted for systemd, so any path stays one argument).
std::string ServiceUnitText(const std::string& execPath);

// Writes the unit, reloads systemd and enables the service (automatic start). Raises with a message on
// failure, leaving no unit behind.
void RegisterService(const TServiceSetup& setup);
// Disables the service, removes the unit and reloads systemd. Raises when the service is not installed.
void UnregisterService(const TServiceSetup& setup);

// Runs a program with arguments (no shell) and waits for it; returns its exit status (-1 when it could
// not be run or ended by a signal).
int RunProgram(const std::string& program, const std::vector<std::string>& args);
