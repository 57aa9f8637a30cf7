// Crash reports: an uncaught exception (std::terminate) or a fatal signal appends an English report to
// bugreport.txt, which is kept at most CrashReportCap bytes by dropping its oldest reports.
#pragma once

#include <cstddef>
#include <filesystem>

inline constexpr size_t CrashReportCap = 100000;
// The first line of every report; the file is only ever cut in front of one.
inline constexpr const char* CrashReportMarker = "==== Kelmora crash report ====";

// The report file: in PENDRIX_STATE_DIR, else in systemd's STATE_DIRECTORY, else beside the program.
std::filesystem::path CrashReportPath();

// Installs the terminate handler and the handlers of SIGSEGV, SIGABRT, SIGBUS, SIGFPE and SIGILL (on an
// alternate stack, so a stack overflow is reported too). Each handler writes one report, then the
// process ends as it would have without it.
void InstallCrashHandlers(const std::filesystem::path& reportFile);

// Appends a report to the file, keeping the file within cap bytes: when it would grow beyond, the oldest
// reports are dropped (a report longer than cap is cut). Async-signal-safe: no allocation, only system
// calls and static buffers. Returns false when the file could not be written.
bool AppendCrashReport(const char* path, const char* report, size_t length, size_t cap = CrashReportCap);
