/*
 * Runs a piece of work in a forked child and collects what it returns through a pipe. The parent
 * reads the pipe until the child closes it or the deadline passes, killing the child on a timeout.
 * It then reaps the child and maps the wait status to an outcome. The child resets the fatal
 * signals, silences stderr, caps its address space and turns a bad_alloc into status 3 and any
 * other exception into status 4. Bytes are kept only when the child exits with status 0.
 */
#include "IsolatedRun.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <exception>
#include <fcntl.h>
#include <new>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitizers reserve huge address ranges, so the address-space limit is left out in such builds.
#define PENDRIX_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define PENDRIX_SANITIZED 1
#endif
#endif

namespace {

// Exit statuses of the child besides 0 (done).
constexpr int kExitOutOfMemory = 3;
constexpr int kExitFailed = 4;

// Retries after an interrupted call and after short writes; any other failure ends the child with
// kExitFailed, so its partial bytes are discarded by the parent.
void WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            ::_exit(kExitFailed);
        data += n;
        size -= static_cast<size_t>(n);
    }
}

// The program's address space in bytes (first field of /proc/self/statm, in pages).
std::uint64_t AddressSpace() {
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f)
        return 0;
    unsigned long long pages = 0;
    if (std::fscanf(f, "%llu", &pages) != 1)
        pages = 0;
    std::fclose(f);
    // For example, 50000 pages of 4096 bytes give 204800000 bytes; an unreadable file gives 0, and
    // the limit is then memoryLimit alone.
    return pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

[[noreturn]] void RunChild(int out, const std::function<std::string()>& work, std::uint64_t memoryLimit) {
    // Ends with the program; fatal signals end the child as they come, past any handler of the program.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS, SIGTERM, SIGINT, SIGPIPE})
        std::signal(sig, SIG_DFL);
    // Without this, an uncaught exception would abort and be reported as a signal rather than as a
    // failure status.
    std::set_terminate([] { ::_exit(kExitFailed); });
    // What the work's libraries print goes nowhere: the outcome is what the program reports.
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0)
        ::dup2(null, STDERR_FILENO);
#ifndef PENDRIX_SANITIZED
    if (memoryLimit > 0) {
        // The limit is counted from the child's present size: with 200 MB already mapped and a 512
        // MB limit, the cap is 712 MB.
        const rlim_t limit = AddressSpace() + memoryLimit;
        const struct rlimit rl { limit, limit };
        ::setrlimit(RLIMIT_AS, &rl);
    }
#else
    (void)memoryLimit;
#endif
    int status = 0;
    try {
        const std::string bytes = work();
        WriteAll(out, bytes.data(), bytes.size());
    } catch (const std::bad_alloc&) {
        status = kExitOutOfMemory;
    } catch (...) {
        status = kExitFailed;
    }
    ::_exit(status);
}

// Waits for the child to end; its wait status.
int Reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

} // namespace

void EndIsolatedOutOfMemory() {
    ::_exit(kExitOutOfMemory);
}

TIsolatedResult RunIsolated(const std::function<std::string()>& work, std::chrono::milliseconds timeLimit,
                            std::uint64_t memoryLimit) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category(), "pipe");
    const pid_t pid = ::fork();
    if (pid < 0) {
        const int error = errno;
        ::close(fds[0]);
        ::close(fds[1]);
        throw std::system_error(error, std::generic_category(), "fork");
    }
    if (pid == 0) {
        ::close(fds[0]);
        // RunChild never returns, so the child never reaches the parent's code below.
        RunChild(fds[1], work, memoryLimit);
    }
    ::close(fds[1]);

    TIsolatedResult result;
    const auto deadline = std::chrono::steady_clock::now() + timeLimit;
    bool timedOut = false;
    char buffer[65536];
    for (;;) {
        int wait = -1;
        // Without a time limit, poll waits with no bound (-1).
        if (timeLimit.count() > 0) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                timedOut = true;
                break;
            }
            // Rounding up keeps a few microseconds left from becoming a 0 ms busy poll; the cap
            // keeps the value within int.
            wait = static_cast<int>(std::min<long long>(left.count(), 1 << 30));
        }
        pollfd p{fds[0], POLLIN, 0};
        const int ready = ::poll(&p, 1, wait);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0)
            continue; // the deadline is checked above
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break; // the child closed its end: it has ended (or is ending)
        result.Bytes.append(buffer, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    if (timedOut)
        ::kill(pid, SIGKILL);
    // On a timeout, the child is reaped after the SIGKILL; otherwise it is reaped after it closed
    // the pipe.
    const int status = Reap(pid);
    if (timedOut) {
        result.Outcome = TIsolatedResult::TOutcome::TimedOut;
        result.Bytes.clear();
    } else if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        result.Outcome = TIsolatedResult::TOutcome::Done;
    } else {
        // Status 3 marks OutOfMemory; any other exit status or a signal is Died, with the signal
        // or the status recorded.
        result.Outcome = WIFEXITED(status) && WEXITSTATUS(status) == kExitOutOfMemory
                             ? TIsolatedResult::TOutcome::OutOfMemory
                             : TIsolatedResult::TOutcome::Died;
        result.Signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        result.Status = WIFEXITED(status) ? WEXITSTATUS(status) : 0;
        result.Bytes.clear();
    }
    return result;
}
