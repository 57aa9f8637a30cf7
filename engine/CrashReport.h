// Crash reports of the programs: a report is appended to bugreport.txt, which is kept at most CrashReportCap
// bytes by dropping its oldest reports. An uncaught exception (std::terminate) or a fatal signal writes an
// English report of its own once the handlers are installed.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

inline constexpr size_t CrashReportCap = 100000;

// The first line of every report of a program: "==== <program> crash report ====". The file is only ever
// cut in front of such a line, whichever program wrote it.
std::string CrashReportHead(std::string_view program);

// The state folder named by the environment: PENDRIX_STATE_DIR, else systemd's STATE_DIRECTORY (its first
// folder); none when neither is set.
std::optional<std::filesystem::path> ConfiguredStateFolder();

// The report file: in PENDRIX_STATE_DIR, else in systemd's STATE_DIRECTORY, else beside the program.
std::filesystem::path CrashReportPath();
// The report file of a program run by a user: as CrashReportPath, with programFolder as the program's
// folder; when the user cannot write there, the user's state folder ($XDG_STATE_HOME/pendrix, else
// ~/.local/state/pendrix, created with mode 0700 when missing) instead.
std::filesystem::path UserCrashReportPath(const std::filesystem::path& programFolder);

// Creates a state folder that is missing with mode 0700 (it may hold crash reports), and its missing
// parents with mode 0755. True when the folder exists afterwards.
bool CreateStateFolder(const std::filesystem::path& folder);

// Installs the terminate handler and the handlers of SIGSEGV, SIGABRT, SIGBUS, SIGFPE and SIGILL (on an
// alternate stack, so a stack overflow is reported too). The report file's folder is created when it is
// missing (CreateStateFolder); when it cannot be, the reports go beside the program. Each handler writes
// one report of the program, names the report file in a line on stderr ("<2>" in front for the journal
// with journalPriority), then the process ends as it would have without it.
void InstallCrashHandlers(const std::filesystem::path& reportFile, std::string_view program,
                          bool journalPriority);

// A program that shows the report of a fatal signal: after the report is written, argv (the program's path
// first, at most four items) is started in a process of its own, and the failing process ends. An empty
// argv starts nothing.
void SetCrashReportViewer(const std::vector<std::string>& argv);

// The mark of the work in hand: while one is armed, a fatal signal or an uncaught exception (the handlers of
// InstallCrashHandlers) turns the byte at offset of the file from 'H' into 'F' before its report, so that
// the next start can tell a fault of the work from a process that was killed. Arming replaces the mark
// armed before; the file is opened by its path when the fault comes.
void ArmFaultMark(const std::filesystem::path& file, long long offset);
void DisarmFaultMark();

// Appends a report to the file, keeping the file within cap bytes: when it would grow beyond, the oldest
// reports are dropped (a report longer than cap is cut). Async-signal-safe: no allocation, only system
// calls and static buffers. Returns false when the file could not be written.
bool AppendCrashReport(const char* path, const char* report, size_t length, size_t cap = CrashReportCap);

// Appends the program's report (its head line, the text, an empty line) to the file, creating the file's
// folder when missing. Not for signal handlers. Returns false when the report could not be written.
bool SaveCrashReport(const std::filesystem::path& file, std::string_view program, std::string_view text);
