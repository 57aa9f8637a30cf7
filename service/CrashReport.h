// Kelmora's crash reports: the shared report file handling, with Kelmora's name and journal priority.
#pragma once

#include "engine/CrashReport.h"

inline constexpr const char* KelmoraReportProgram = "Kelmora";

// Kelmora's terminate and fatal-signal handlers: its reports, and a critical line for the journal.
inline void InstallCrashHandlers(const std::filesystem::path& reportFile) {
    InstallCrashHandlers(reportFile, KelmoraReportProgram, true);
}
