/*
 * Writes crash reports for fatal signals and uncaught C++ exceptions into a size-capped text file,
 * and picks the folder that file lives in. InstallCrashHandlers must run first: it copies the
 * report path, head line, program path and module ranges into static buffers, so the signal path
 * only formats into fixed buffers with plain system calls. Each report holds a head line, time,
 * version, ids, the failure, and for signals the registers, threads and modules, then a call
 * stack. AppendKeeping drops the oldest whole reports when the cap would be exceeded. A crash also
 * turns an armed fault mark from 'H' to 'F'.
 */
#include "engine/CrashReport.h"

#include "Version.h"
#include "support/brFunc.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <exception>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <mutex>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <typeinfo>
#include <ucontext.h>
#include <unistd.h>
#include <vector>

namespace {
// The file name that CrashReportPath and UserCrashReportPath put under whichever folder they
// choose.
constexpr const char* ReportName = "bugreport.txt";
constexpr std::string_view headPrefix = "==== ", headSuffix = " crash report ====";

// Whether the text (avail bytes) begins with a report's head line, "==== <program> crash report ====".
bool IsReportHead(const char* text, size_t avail) {
    // The line ends at the first newline or at avail; "==== X crash report ====" is 24 bytes, the
    // minimum of 5 + 1 + 18, so a head with an empty program name (23 bytes) is not recognised.
    if (avail < headPrefix.size() || std::memcmp(text, headPrefix.data(), headPrefix.size()) != 0)
        return false;
    const void* nl = std::memchr(text, '\n', avail);
    const size_t line = nl ? static_cast<size_t>(static_cast<const char*>(nl) - text) : avail;
    return line >= headPrefix.size() + 1 + headSuffix.size() &&
           std::memcmp(text + line - headSuffix.size(), headSuffix.data(), headSuffix.size()) == 0;
}

} // namespace

std::optional<std::filesystem::path> ConfiguredStateFolder() {
    // PENDRIX_STATE_DIR wins over STATE_DIRECTORY; an empty value counts as unset, and with
    // neither set the callers fall back to folders of their own.
    if (const char* d = std::getenv("PENDRIX_STATE_DIR"); d && *d)
        return std::filesystem::path(d);
    if (const char* s = std::getenv("STATE_DIRECTORY"); s && *s) {
        // systemd lists one folder per StateDirectory= entry, separated by colons.
        const std::string all = s;
        // For "a:b" this gives "a"; without a colon, find returns npos and the whole value is
        // kept.
        return std::filesystem::path(all.substr(0, all.find(':')));
    }
    return std::nullopt;
}

namespace {

// Everything the handlers need is prepared here at installation, so that they neither allocate nor
// call anything that is not async-signal-safe.
char reportPath[4096];
char programPath[1024];
char reportHead[256];
char crashedLine[160]; // "<2>Kelmora crashed (" or "Torvane crashed ("
// Holds the kept tail of the old report file during an append started from a handler; it has
// CrashReportCap + 1 bytes because one byte in front of the kept part is read as well.
char keepBuffer[CrashReportCap + 1];
char reportBuffer[32768];
// Set by the first thread that starts a report; a later failure on any thread sees true and writes
// no second report.
std::atomic<bool> reporting{false};
// The fault mark: a file and the offset of its 'H' byte; -1 while none is armed (or while the path changes).
char faultMarkPath[4096];
std::atomic<long long> faultMarkOffset{-1};
// The signal handler reads the offset with a plain atomic load, which is usable there only when
// the atomic needs no lock.
static_assert(std::atomic<long long>::is_always_lock_free);
// The program that shows a fatal signal's report (argv, null-terminated), or none.
char viewerArgs[4][4096];
// Five slots for at most four arguments, so the list handed to execv always ends with a null
// pointer.
char* viewerArgv[5] = {};

struct Module {
    uintptr_t begin = 0, end = 0;
    char name[128] = {};
};
// Filled once at installation, and addresses in the call stack are matched against these ranges;
// modules past the 64th are not recorded.
Module modules[64];
int moduleCount = 0;

// A fixed buffer with append helpers that never allocate.
struct Text {
    char* buf;
    size_t cap;
    size_t len = 0;
    // Bytes past cap are dropped silently, so an oversized report is cut rather than overrunning
    // the buffer; buf is never null-terminated.
    void add(const char* s, size_t n) {
        for (size_t i = 0; i < n && len < cap; ++i)
            buf[len++] = s[i];
    }
    void add(const char* s) { add(s, std::strlen(s)); }
    // Digits are collected lowest first and emitted in reverse, and width pads with leading zeros:
    // dec(7, 2) gives "07", while dec(123, 2) gives "123".
    void dec(unsigned long long v, int width = 0) {
        char d[24];
        int n = 0;
        do {
            d[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v);
        for (; n < width; ++n)
            d[n] = '0';
        while (n)
            add(&d[--n], 1);
    }
    // No padding: hex(255) gives "0xff" and hex(0) gives "0x0".
    void hex(uintptr_t v) {
        add("0x");
        char d[2 * sizeof v];
        int n = 0;
        do {
            d[n++] = "0123456789abcdef"[v & 15];
            v >>= 4;
        } while (v);
        while (n)
            add(&d[--n], 1);
    }
};

// Loops over partial writes and retries when a signal interrupts the call; any other error, or a
// write of zero bytes, gives false with part of the data possibly written.
bool WriteAll(int fd, const char* data, size_t length) {
    while (length) {
        const ssize_t n = ::write(fd, data, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// Cuts the text to cap - 1 bytes and always terminates it, so cap must be at least 1.
void CopyText(char* to, size_t cap, const char* from) {
    size_t n = std::strlen(from);
    if (n >= cap)
        n = cap - 1;
    std::memcpy(to, from, n);
    to[n] = '\0';
}

// Returning 1 stops dl_iterate_phdr once the table is full. A module's range runs from its lowest
// loaded segment start to its highest segment end. The main program reports an empty name, so it
// is named after programPath, which must already be filled.
int CollectModule(dl_phdr_info* info, size_t, void*) {
    if (moduleCount >= static_cast<int>(std::size(modules)))
        return 1;
    Module& m = modules[moduleCount];
    m.begin = UINTPTR_MAX;
    m.end = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const auto& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD)
            continue;
        const uintptr_t b = info->dlpi_addr + ph.p_vaddr;
        m.begin = std::min(m.begin, b);
        m.end = std::max(m.end, static_cast<uintptr_t>(b + ph.p_memsz));
    }
    const char* name = info->dlpi_name && *info->dlpi_name ? info->dlpi_name : programPath;
    const char* slash = std::strrchr(name, '/');
    CopyText(m.name, sizeof m.name, slash ? slash + 1 : name);
    // A module without loadable segments keeps begin above end and is not counted, so the next
    // module reuses its slot.
    if (m.begin < m.end)
        ++moduleCount;
    return 0;
}

// The report's head, up to and including the "exception" label.
void BeginReport(Text& t) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // rest is the number of seconds into the UTC day; for example, 3725 prints below as 01:02:05.
    const long long secs = ts.tv_sec, days = secs / 86400, rest = secs % 86400;
    // Civil date from days since 1970-01-01.
    const long long z = days + 719468, era = z / 146097, doe = z - era * 146097;
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100), mp = (5 * doy + 2) / 153;
    const long long day = doy - (153 * mp + 2) / 5 + 1, month = mp < 10 ? mp + 3 : mp - 9;
    const long long year = yoe + era * 400 + (month <= 2);

    t.add(reportHead);
    t.add("\ndate/time    : ");
    t.dec(static_cast<unsigned long long>(year), 4);
    t.add("-");
    t.dec(static_cast<unsigned long long>(month), 2);
    t.add("-");
    t.dec(static_cast<unsigned long long>(day), 2);
    t.add(" ");
    t.dec(static_cast<unsigned long long>(rest / 3600), 2);
    t.add(":");
    t.dec(static_cast<unsigned long long>(rest / 60 % 60), 2);
    t.add(":");
    t.dec(static_cast<unsigned long long>(rest % 60), 2);
    t.add(" UTC\nprogram      : ");
    t.add(programPath);
    t.add("\nversion      : ");
    t.dec(PENDRIX_VERSION_MAJOR);
    t.add(".");
    t.dec(PENDRIX_VERSION_MINOR);
    t.add(".");
    t.dec(PENDRIX_VERSION_PATCH);
    t.add(" build ");
    t.dec(PENDRIX_VERSION_BUILD);
    t.add("\nprocess id   : ");
    t.dec(static_cast<unsigned long long>(::getpid()));
    t.add("\nthread id    : ");
    // The thread id is read through the syscall, so it matches the ids that AddThreads lists from
    // /proc.
    t.dec(static_cast<unsigned long long>(::syscall(SYS_gettid)));
    t.add("\nexception    : ");
}

// Captures up to 48 return addresses of the current thread, the first ones inside the handler
// itself. An address inside a collected module is followed by that module's name and the offset
// from its start: 0x7f0000001234 in a module starting at 0x7f0000000000 prints as name+0x1234.
void EndReport(Text& t) {
    t.add("\ncall stack   :\n");
    void* frames[48];
    const int n = ::backtrace(frames, static_cast<int>(std::size(frames)));
    for (int i = 0; i < n; ++i) {
        const auto a = reinterpret_cast<uintptr_t>(frames[i]);
        t.add("  ");
        t.hex(a);
        for (int m = 0; m < moduleCount; ++m)
            if (a >= modules[m].begin && a < modules[m].end) {
                t.add(" ");
                t.add(modules[m].name);
                t.add("+");
                t.hex(a - modules[m].begin);
                break;
            }
        t.add("\n");
    }
    t.add("\n");
}

// Appends using AppendCrashReport's default cap and the shared keep buffer, then writes one stderr
// line such as "<program> crashed (SIGSEGV, segmentation fault); report appended to <path>", or
// the could-not-be-written form.
void SaveReport(const Text& t, const char* what) {
    const bool saved = AppendCrashReport(reportPath, t.buf, t.len);
    char line[4096 + 256];
    Text msg{line, sizeof line};
    msg.add(crashedLine);
    msg.add(what);
    msg.add(saved ? "); report appended to " : "); the report could not be written to ");
    msg.add(reportPath);
    msg.add("\n");
    WriteAll(STDERR_FILENO, msg.buf, msg.len);
}

// Also used as the failure text on the stderr line; any signal not listed here gets the generic
// text.
const char* SignalName(int sig) {
    switch (sig) {
    case SIGSEGV:
        return "SIGSEGV, segmentation fault";
    case SIGABRT:
        return "SIGABRT, abort";
    case SIGBUS:
        return "SIGBUS, bus error";
    case SIGFPE:
        return "SIGFPE, arithmetic error";
    case SIGILL:
        return "SIGILL, illegal instruction";
    default:
        return "fatal signal";
    }
}

// The CPU registers at the failure, from the signal's context.
void AddRegisters(Text& t, const void* context) {
    if (!context)
        return;
    const auto* uc = static_cast<const ucontext_t*>(context);
    t.add("\nregisters    :");
#if defined(__x86_64__)
    static const std::pair<const char*, int> regs[] = {
        {"rip", REG_RIP}, {"rsp", REG_RSP}, {"rbp", REG_RBP}, {"rax", REG_RAX}, {"rbx", REG_RBX},
        {"rcx", REG_RCX}, {"rdx", REG_RDX}, {"rsi", REG_RSI}, {"rdi", REG_RDI}, {"r8", REG_R8},
        {"r9", REG_R9},   {"r10", REG_R10}, {"r11", REG_R11}, {"r12", REG_R12}, {"r13", REG_R13},
        {"r14", REG_R14}, {"r15", REG_R15}, {"efl", REG_EFL}};
    // Eighteen registers, six per line, so three lines.
    for (size_t i = 0; i < std::size(regs); ++i) {
        t.add(i % 6 == 0 ? "\n  " : "  ");
        t.add(regs[i].first);
        t.add("=");
        t.hex(static_cast<uintptr_t>(uc->uc_mcontext.gregs[regs[i].second]));
    }
#elif defined(__aarch64__)
    // x0 to x30 six per line, then the stack pointer and program counter.
    for (int i = 0; i < 31; ++i) {
        t.add(i % 6 == 0 ? "\n  x" : "  x");
        t.dec(static_cast<unsigned long long>(i));
        t.add("=");
        t.hex(static_cast<uintptr_t>(uc->uc_mcontext.regs[i]));
    }
    t.add("\n  sp=");
    t.hex(static_cast<uintptr_t>(uc->uc_mcontext.sp));
    t.add("  pc=");
    t.hex(static_cast<uintptr_t>(uc->uc_mcontext.pc));
#else
    t.add(" (not recorded on this processor)");
#endif
}

// The process's threads: id and name, read from /proc with plain system calls.
void AddThreads(Text& t) {
    t.add("\nthreads      :");
    // When the folder cannot be opened, only the label is written.
    const int dir = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return;
    alignas(8) char entries[4096];
    long n;
    // getdents64 is called directly rather than through readdir, which may allocate; each call
    // fills entries with whole records, and 0 marks the end of the folder.
    while ((n = ::syscall(SYS_getdents64, dir, entries, sizeof entries)) > 0) {
        for (long at = 0; at < n;) {
            // struct linux_dirent64: ino (8), off (8), reclen (2), type (1), name.
            unsigned short reclen;
            // reclen is copied out with memcpy because it may sit at an unaligned offset, and at
            // moves past the record before any skip.
            std::memcpy(&reclen, entries + at + 16, sizeof reclen);
            const char* name = entries + at + 19;
            at += reclen;
            // Skips "." and ".."; each thread entry is named by its numeric id.
            if (name[0] < '0' || name[0] > '9')
                continue;
            t.add("\n  ");
            t.add(name);
            char path[64];
            Text p{path, sizeof path};
            p.add("/proc/self/task/");
            p.add(name);
            p.add("/comm");
            // Terminates the path for open; an over-long path would be cut at 63 bytes.
            path[std::min(p.len, sizeof path - 1)] = '\0';
            const int comm = ::open(path, O_RDONLY | O_CLOEXEC);
            if (comm >= 0) {
                char thread[32];
                const ssize_t got = ::read(comm, thread, sizeof thread);
                ::close(comm);
                if (got > 0) {
                    t.add(" ");
                    // The trailing newline that comm ends with is dropped.
                    t.add(thread, static_cast<size_t>(got > 0 && thread[got - 1] == '\n' ? got - 1 : got));
                }
            }
        }
    }
    ::close(dir);
}

// The modules loaded at installation, with their address ranges.
void AddModules(Text& t) {
    t.add("\nmodules      :");
    for (int m = 0; m < moduleCount; ++m) {
        t.add("\n  ");
        t.hex(modules[m].begin);
        t.add("-");
        t.hex(modules[m].end);
        t.add(" ");
        t.add(modules[m].name);
    }
}

// Turns the armed mark's 'H' into 'F' with plain system calls.
void WriteFaultMark() {
    // ArmFaultMark stores -1 before it copies a new path, so a non-negative offset seen here
    // belongs to a complete path.
    const long long offset = faultMarkOffset.load();
    if (offset < 0)
        return;
    const int fd = ::open(faultMarkPath, O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return;
    char mark = 0;
    // Only a byte that still reads 'H' is replaced, so a mark that was already turned is left
    // alone; fsync pushes the 'F' to disk before the process ends.
    if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(offset) &&
        ::read(fd, &mark, 1) == 1 && mark == 'H' &&
        ::lseek(fd, static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(offset) &&
        WriteAll(fd, "F", 1))
        ::fsync(fd);
    ::close(fd);
}

// Starts the report viewer (when one is set) in a process of its own; the failing process then ends.
// _Fork, not fork: fork runs the at-fork handlers, and the allocator's take its locks, which a crash
// inside the allocator leaves held. The viewer starts with no signal blocked (the handler blocks its own).
void StartViewer() {
    if (!viewerArgv[0])
        return;
    // The parent does not wait for the child. If execv fails, the child ends with status 127
    // without running exit handlers.
    const pid_t child = ::_Fork();
    if (child == 0) {
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execv(viewerArgv[0], viewerArgv);
        ::_exit(127);
    }
}

void OnFatalSignal(int sig, siginfo_t* info, void* context) {
    // The exchange lets only the first failing thread write a report; any later one parks in pause
    // until the first thread's raise ends the process.
    if (!reporting.exchange(true)) {
        // errno is saved and restored because the system calls below may change it under the
        // interrupted code.
        const int savedErrno = errno;
        WriteFaultMark();
        Text t{reportBuffer, sizeof reportBuffer};
        BeginReport(t);
        t.add("signal ");
        t.dec(static_cast<unsigned long long>(sig));
        t.add(" (");
        t.add(SignalName(sig));
        t.add(")");
        // A positive si_code marks a signal raised by the kernel, where si_addr is the faulting
        // address; for abort, or a signal sent by a process, no address is printed.
        if (info && info->si_code > 0 && sig != SIGABRT) {
            t.add(", address ");
            t.hex(reinterpret_cast<uintptr_t>(info->si_addr));
        }
        AddRegisters(t, context);
        AddThreads(t);
        AddModules(t);
        EndReport(t);
        SaveReport(t, SignalName(sig));
        // The viewer is started only after the report is saved, so it opens the finished file.
        StartViewer();
        errno = savedErrno;
    } else {
        // Another thread is writing its report; it ends the process.
        for (;;)
            ::pause();
    }
    // The action is back at its default (SA_RESETHAND): the signal ends the process once this returns.
    ::raise(sig);
}

// Installed with set_terminate. It names the uncaught exception's type, demangled when possible,
// and adds its what() text cut to 2000 bytes.
void OnTerminate() {
    if (!reporting.exchange(true)) {
        WriteFaultMark();
        Text t{reportBuffer, sizeof reportBuffer};
        BeginReport(t);
        if (std::exception_ptr e = std::current_exception()) {
            t.add("uncaught exception");
            if (std::type_info* type = abi::__cxa_current_exception_type()) {
                int status = 0;
                char* name = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
                t.add(" of type ");
                t.add(status == 0 && name ? name : type->name());
                std::free(name);
            }
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& x) {
                t.add(": ");
                t.add(x.what(), std::min<size_t>(std::strlen(x.what()), 2000));
            } catch (...) {
            }
        } else {
            t.add("std::terminate called without an active exception");
        }
        EndReport(t);
        SaveReport(t, "uncaught exception");
    }
    // reporting is already true at this point, so an abort caught by OnFatalSignal would pause
    // forever; restoring the default action lets abort end the process at once.
    std::signal(SIGABRT, SIG_DFL);
    std::abort();
}
} // namespace

std::string CrashReportHead(std::string_view program) {
    // Program "X" gives "==== X crash report ====", the line that IsReportHead looks for when old
    // reports are trimmed.
    return std::string(headPrefix) + std::string(program) + std::string(headSuffix);
}

std::filesystem::path CrashReportPath() {
    // Without a configured state folder, the report sits next to the program.
    return ConfiguredStateFolder().value_or(std::filesystem::path(ProgramPath()).parent_path()) / ReportName;
}

std::filesystem::path UserCrashReportPath(const std::filesystem::path& programFolder) {
    if (auto dir = ConfiguredStateFolder())
        return *dir / ReportName;
    const std::filesystem::path inProgramFolder = programFolder / ReportName;
    // The program folder is chosen only when a file can be created there and the report either
    // does not exist yet or is writable.
    if (::access(programFolder.c_str(), W_OK | X_OK) == 0 &&
        (::access(inProgramFolder.c_str(), F_OK) != 0 || ::access(inProgramFolder.c_str(), W_OK) == 0))
        return inProgramFolder;
    std::filesystem::path state;
    // XDG_STATE_HOME counts only when it is an absolute path; otherwise HOME's .local/state is
    // used, and with no HOME the temporary folder.
    if (const char* x = std::getenv("XDG_STATE_HOME"); x && *x == '/')
        state = x;
    else if (const char* home = std::getenv("HOME"); home && *home)
        state = std::filesystem::path(home) / ".local" / "state";
    else
        state = std::filesystem::temp_directory_path();
    const std::filesystem::path dir = state / "pendrix";
    // The result is ignored: the path is returned even when the folder could not be created, and
    // the later append then fails.
    CreateStateFolder(dir);
    return dir / ReportName;
}

namespace {
// Creates missing parents first with mode 0755 and only the last folder with the given mode; an
// empty path gives false, and an existing folder gives true.
bool CreateFolder(const std::filesystem::path& folder, mode_t mode) {
    std::error_code ec;
    if (folder.empty() || std::filesystem::is_directory(folder, ec))
        return !folder.empty();
    // The parent_path of a root is the root itself, which ends the recursion.
    if (folder.has_parent_path() && folder.parent_path() != folder &&
        !CreateFolder(folder.parent_path(), 0755))
        return false;
    // EEXIST is accepted because another process may create the folder in the meantime; the final
    // check still requires a folder rather than a file.
    if (::mkdir(folder.c_str(), mode) != 0 && errno != EEXIST)
        return false;
    return std::filesystem::is_directory(folder, ec);
}
} // namespace

bool CreateStateFolder(const std::filesystem::path& folder) {
    // Mode 0700 makes the state folder accessible to its owner only.
    return CreateFolder(folder, 0700);
}

void ArmFaultMark(const std::filesystem::path& file, long long offset) {
    // Disarms first, so a handler never pairs an offset with a half-copied path; a path that does
    // not fit the buffer leaves the mark disarmed.
    faultMarkOffset.store(-1);
    CopyText(faultMarkPath, sizeof faultMarkPath, file.c_str());
    faultMarkOffset.store(file.native().size() < sizeof faultMarkPath ? offset : -1);
}

void DisarmFaultMark() {
    faultMarkOffset.store(-1);
}

void SetCrashReportViewer(const std::vector<std::string>& argv) {
    // Clears the previous list first; arguments past the fourth are dropped, each one is cut to
    // 4095 bytes, and an empty vector leaves no viewer.
    std::fill(std::begin(viewerArgv), std::end(viewerArgv), nullptr);
    for (size_t i = 0; i < argv.size() && i < std::size(viewerArgs); ++i) {
        CopyText(viewerArgs[i], sizeof viewerArgs[i], argv[i].c_str());
        viewerArgv[i] = viewerArgs[i];
    }
}

void InstallCrashHandlers(const std::filesystem::path& reportFile, std::string_view program,
                          bool journalPriority) {
    // A report file whose folder cannot be created is moved next to the program; a bare file name
    // is used as given.
    const std::filesystem::path file =
        !reportFile.has_parent_path() || CreateStateFolder(reportFile.parent_path())
            ? reportFile
            : std::filesystem::path(ProgramPath()).parent_path() / reportFile.filename();
    CopyText(reportPath, sizeof reportPath, file.c_str());
    CopyText(reportHead, sizeof reportHead, CrashReportHead(program).c_str());
    CopyText(crashedLine, sizeof crashedLine,
             ((journalPriority ? "<2>" : "") + std::string(program) + " crashed (").c_str());
    // programPath must be filled before dl_iterate_phdr runs, since CollectModule names the main
    // program after it.
    CopyText(programPath, sizeof programPath, ProgramPath().c_str());
    moduleCount = 0;
    dl_iterate_phdr(CollectModule, nullptr);
    // The first call of backtrace loads the unwinder; done here, later calls do not allocate.
    void* warmUp[2];
    ::backtrace(warmUp, 2);

    // An alternate stack for the installing thread, so that its stack overflow is reported too.
    static std::vector<char> altStack(64 * 1024);
    // Static so the stack outlives this call; sigaltstack applies to the calling thread only.
    stack_t ss{};
    ss.ss_sp = altStack.data();
    ss.ss_size = altStack.size();
    ::sigaltstack(&ss, nullptr);

    struct sigaction sa {};
    sa.sa_sigaction = OnFatalSignal;
    // SA_ONSTACK runs the handler on the alternate stack where one is set, and SA_RESETHAND
    // restores the default action on entry, which the handler's final raise relies on.
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL})
        ::sigaction(sig, &sa, nullptr);
    std::set_terminate(OnTerminate);
}

namespace {
// The append, with keep (cap + 1 bytes) holding the part of the old file that stays.
bool AppendKeeping(char* keep, const char* path, const char* report, size_t length, size_t cap) {
    // With a cap of 100, a 30-byte report and a 60-byte file fit (90 ≤ 100) and are appended
    // directly. With a 90-byte file they do not, so want is 71 and the file's last 71 bytes are
    // read.
    if (cap > CrashReportCap)
        cap = CrashReportCap;
    if (length > cap)
        length = cap;
    off_t old = 0;
    const int in = ::open(path, O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (in >= 0 && ::fstat(in, &st) == 0)
        old = st.st_size;

    if (static_cast<size_t>(old) + length <= cap) {
        if (in >= 0)
            ::close(in);
        const int out = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
        if (out < 0)
            return false;
        const bool ok = WriteAll(out, report, length);
        return ::close(out) == 0 && ok;
    }

    // Keep the newest reports that leave room for this one, starting at a report's first line. One byte
    // more is read in front of that part, to see whether it begins at a line.
    const size_t want = cap - length + 1; // old > cap - length here
    size_t got = 0;
    while (in >= 0 && got < want) {
        // Each read starts at the file end minus the bytes still missing, so keep fills in file
        // order even after a short read.
        const ssize_t n = ::pread(in, keep + got, want - got, old - static_cast<off_t>(want - got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    if (in >= 0)
        ::close(in);
    // start begins at got, so when no head follows a newline, or the read came up short, none of
    // the old file is kept.
    size_t start = got;
    // p starts at 1 so that keep[0], the extra byte, can show whether the part's first byte begins
    // a line.
    for (size_t p = 1; got == want && p < got; ++p)
        if (keep[p - 1] == '\n' && IsReportHead(keep + p, got - p)) {
            start = p;
            break;
        }

    const size_t pathLength = std::strlen(path);
    // The data goes to path + ".tmp" and is then renamed over the report, so a failed write leaves
    // the old file whole.
    char tmp[sizeof reportPath + 8];
    // Five bytes for ".tmp" and its terminator.
    if (pathLength + 5 > sizeof tmp)
        return false;
    std::memcpy(tmp, path, pathLength);
    std::memcpy(tmp + pathLength, ".tmp", 5);
    const int out = ::open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
    if (out < 0)
        return false;
    bool ok = WriteAll(out, keep + start, got - start) && WriteAll(out, report, length);
    // fsync and close run even after a failed write, and any failure removes the temporary file.
    ok = ::fsync(out) == 0 && ok;
    ok = ::close(out) == 0 && ok;
    if (ok && ::rename(tmp, path) == 0)
        return true;
    ::unlink(tmp);
    return false;
}
} // namespace

// Uses the handlers' static keepBuffer, so two calls must not overlap; SaveCrashReport passes a
// buffer of its own for that reason.
bool AppendCrashReport(const char* path, const char* report, size_t length, size_t cap) {
    return AppendKeeping(keepBuffer, path, report, length, cap);
}

bool SaveCrashReport(const std::filesystem::path& file, std::string_view program, std::string_view text) {
    if (file.has_parent_path())
        CreateStateFolder(file.parent_path());
    // The report is the head line, then the text ending in a newline, then one blank line that
    // separates it from the next report.
    std::string report = CrashReportHead(program) + "\n";
    report += text;
    if (!report.ends_with('\n'))
        report += '\n';
    report += '\n';
    // Its own buffer: a fatal signal of another thread may be using the handlers' one.
    static std::mutex saving;
    // Serializes the callers of this function, which share the same ".tmp" name for a given report
    // file.
    const std::lock_guard lock(saving);
    std::vector<char> keep(CrashReportCap + 1);
    return AppendKeeping(keep.data(), file.c_str(), report.data(), report.size(), CrashReportCap);
}
