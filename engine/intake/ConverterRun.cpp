#include "engine/intake/ConverterRun.h"

#include "engine/intake/ConverterPath.h"
#include "engine/intake/ConverterProtocol.h"
#include "support/StopRequest.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <spawn.h>
#include <string_view>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* kAborted = "Konverteringen avbröts: ";

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { Close(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void Close() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

std::string ErrorText(int error) {
    return std::strerror(error);
}

// How the converter process ended.
struct TExit {
    enum class TOutcome { Exited, Signalled, TimedOut, Stopped, AnswerTooLarge };
    TOutcome Outcome = TOutcome::Exited;
    int Code = 0; // the exit status, or the signal
    double CpuSeconds = 0;
    std::string ErrorTail; // the end of what it wrote to its standard error
};

constexpr size_t kErrorTail = 4096;

// The converter process, killed and reaped when it is let go of before it ended.
class TChild {
public:
    explicit TChild(pid_t pid) : pid_(pid), ended_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
    ~TChild() {
        if (pid_ > 0)
            Kill();
    }
    // Waits at most wait for it to end (without a process descriptor, a few milliseconds at a time).
    void WaitForEnd(milliseconds wait) {
        if (!ended_) {
            std::this_thread::sleep_for(std::min(wait, milliseconds(5)));
            return;
        }
        pollfd fd{ended_.get(), POLLIN, 0};
        ::poll(&fd, 1, static_cast<int>(wait.count()));
    }
    TChild(const TChild&) = delete;
    TChild& operator=(const TChild&) = delete;

    // Kills it (and whatever it started in its process group) and waits for it.
    void Kill() {
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }
    // Reaps it when it has ended: true then, with status and usage.
    bool Reaped(int& status, rusage& usage) {
        if (::wait4(pid_, &status, WNOHANG, &usage) != pid_)
            return false;
        pid_ = -1;
        return true;
    }

private:
    pid_t pid_;
    Fd ended_; // readable once the process has ended
};

std::string Seconds(milliseconds t) {
    return t.count() % 1000 == 0 ? std::to_string(t.count() / 1000) + " s"
                                 : std::to_string(t.count()) + " ms";
}

std::string Megabytes(std::uint64_t bytes) {
    return std::to_string(bytes >> 20) + " MB";
}

// This program's environment, with the converter's heap in huge pages where the system gives them on request
// (transparent huge pages set to "madvise"): its pages and pictures are megabytes each, and faulting them in
// 4 KiB at a time took a third of a conversion.
std::vector<std::string> ConverterEnvironment() {
    constexpr std::string_view kTunables = "GLIBC_TUNABLES=", kHugePages = "glibc.malloc.hugetlb=1";
    std::vector<std::string> env;
    bool tuned = false;
    for (char** e = environ; e && *e; ++e) {
        std::string entry = *e;
        if (entry.starts_with(kTunables)) {
            tuned = true;
            if (entry.find("glibc.malloc.hugetlb=") == std::string::npos)
                entry += (entry.size() > kTunables.size() ? ":" : "") + std::string(kHugePages);
        }
        env.push_back(std::move(entry));
    }
    if (!tuned)
        env.push_back(std::string(kTunables) + std::string(kHugePages));
    return env;
}

// Runs the converter with args, writes input to it and hands what it writes to take, within the bounds; take
// answers false when the answer grows larger than any conversion makes.
TExit RunConverter(const std::vector<std::string>& args, const std::vector<std::string_view>& input,
                   const TConversionBounds& bounds, const std::function<bool(std::string_view)>& take) {
    const std::string program = ImageConverterPath();
    if (::access(program.c_str(), X_OK) != 0)
        throw EConversionNotDone("Bildkonverteraren saknas: " + program + " (" + ErrorText(errno) + ")");

    // The input goes over a socket (written without SIGPIPE when the converter has gone), the answer over a
    // pipe.
    int in[2], out[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0)
        throw EConversionNotDone("Bildkonverteraren kunde inte startas: " + ErrorText(errno));
    Fd inParent(in[0]), inChild(in[1]);
    if (::pipe2(out, O_CLOEXEC) != 0)
        throw EConversionNotDone("Bildkonverteraren kunde inte startas: " + ErrorText(errno));
    Fd outParent(out[0]), outChild(out[1]);
    if (::pipe2(out, O_CLOEXEC) != 0)
        throw EConversionNotDone("Bildkonverteraren kunde inte startas: " + ErrorText(errno));
    Fd errParent(out[0]), errChild(out[1]);

    std::vector<std::string> argStrings{program, "--memory=" + std::to_string(bounds.Memory),
                                        "--cpu=" + std::to_string(bounds.CpuTime.count()),
                                        "--parent=" + std::to_string(::getpid())};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argStrings)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStrings = ConverterEnvironment();
    std::vector<char*> envp;
    for (auto& e : envStrings)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_adddup2(&actions, inChild.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, outChild.get(), STDOUT_FILENO);
    // What its libraries print is only looked at for why it died (a library that aborts when memory runs
    // out).
    posix_spawn_file_actions_adddup2(&actions, errChild.get(), STDERR_FILENO);
    // Nothing else of this program (its lock, its connections) reaches the converter.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    // Every signal unblocked and handled by default (the service blocks its stop signals in its threads); a
    // process group of its own, so that a terminal's Ctrl-C meant for the program does not end it.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (spawned != 0)
        throw EConversionNotDone("Bildkonverteraren kunde inte startas: " + program + " (" +
                                 ErrorText(spawned) + ")");
    TChild child(pid);
    inChild.Close();
    outChild.Close();
    errChild.Close();
    for (const Fd* fd : {&inParent, &outParent, &errParent})
        ::fcntl(fd->get(), F_SETFL, O_NONBLOCK);

    TExit result;
    const auto deadline = Clock::now() + bounds.WallTime;
    // Ends the run early: stopped, out of time, or an answer larger than any conversion makes.
    auto endEarly = [&](TExit::TOutcome outcome) {
        child.Kill();
        result.Outcome = outcome;
        return result;
    };
    size_t piece = 0, offset = 0;
    auto skipEmpty = [&] {
        while (piece < input.size() && offset == input[piece].size())
            ++piece, offset = 0;
    };
    skipEmpty();
    if (piece == input.size())
        inParent.Close();
    std::array<char, 1 << 16> buffer;
    // Reads what its standard error holds now, keeping the end of it.
    auto readErrors = [&] {
        ssize_t n = -1;
        while (errParent && (n = ::read(errParent.get(), buffer.data(), buffer.size())) != 0) {
            if (n < 0) {
                if (errno != EINTR)
                    break;
                continue;
            }
            result.ErrorTail.append(buffer.data(), static_cast<size_t>(n));
            if (result.ErrorTail.size() > kErrorTail)
                result.ErrorTail.erase(0, result.ErrorTail.size() - kErrorTail);
        }
        if (errParent && n == 0)
            errParent.Close();
    };
    for (;;) {
        if (ThreadStopRequested())
            return endEarly(TExit::TOutcome::Stopped);
        const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return endEarly(TExit::TOutcome::TimedOut);
        // A stop is seen within 50 ms.
        const int wait = static_cast<int>(std::min<long long>(left.count(), 50));
        if (!outParent) {
            // The converter closed its answer: it has ended, or is ending.
            int status = 0;
            rusage usage{};
            readErrors();
            if (child.Reaped(status, usage)) {
                readErrors();
                result.CpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                                    (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
                if (WIFSIGNALED(status)) {
                    result.Outcome = TExit::TOutcome::Signalled;
                    result.Code = WTERMSIG(status);
                } else {
                    result.Code = WEXITSTATUS(status);
                }
                return result;
            }
            child.WaitForEnd(milliseconds(wait));
            continue;
        }
        pollfd fds[3] = {
            {outParent.get(), POLLIN, 0}, {errParent.get(), POLLIN, 0}, {inParent.get(), POLLOUT, 0}};
        const int ready = ::poll(fds, inParent ? 3 : 2, wait);
        if (ready < 0 && errno != EINTR)
            throw EConversionNotDone("Bildkonverteraren kunde inte nås: " + ErrorText(errno));
        if (ready <= 0)
            continue;
        if (fds[1].revents != 0)
            readErrors();
        if (inParent && fds[2].revents != 0) {
            const std::string_view rest = input[piece].substr(offset);
            const ssize_t n = ::send(inParent.get(), rest.data(), std::min<size_t>(rest.size(), 1 << 20),
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                offset += static_cast<size_t>(n);
                skipEmpty();
                if (piece == input.size())
                    inParent.Close();
            } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                inParent.Close(); // it reads no more: what it answers tells why
            }
        }
        if (fds[0].revents != 0) {
            const ssize_t n = ::read(outParent.get(), buffer.data(), buffer.size());
            if (n > 0) {
                if (!take(std::string_view(buffer.data(), static_cast<size_t>(n))))
                    return endEarly(TExit::TOutcome::AnswerTooLarge);
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                outParent.Close();
                inParent.Close();
            }
        }
    }
}

std::string MemoryReason(const TConversionBounds& bounds) {
    return kAborted + std::string("minnet räckte inte") +
           (bounds.Memory > 0 ? " (högst " + Megabytes(bounds.Memory) + ")" : std::string());
}

std::vector<std::string> NoArguments() {
    return {};
}

// One request run in the converter: its whole answer, or the failure raised as ConvertApart says.
converter::TAnswer RunRequest(converter::TRequestKind kind, const std::string& image, const std::string& pdf,
                              const TConversionBounds& bounds) {
    const std::string header = converter::RequestHeader(image.size(), pdf.size(), kind);
    // The answer holds the page image and the stored document, which the converter held at once: never more
    // than its memory.
    const size_t maxOutput = bounds.Memory > 0 ? bounds.Memory : 1ull << 30;
    converter::TAnswerReader reader(maxOutput);
    TExit run = RunConverter(NoArguments(), {header, image, pdf}, bounds,
                             [&](std::string_view bytes) { return reader.Feed(bytes); });
    using TOutcome = TExit::TOutcome;
    switch (run.Outcome) {
    case TOutcome::Stopped:
        throw EConversionNotDone(std::string(kAborted) + "arbetet stoppas");
    case TOutcome::TimedOut:
        throw EmyException(kAborted + std::string("tiden (") + Seconds(bounds.WallTime) + ") tog slut");
    case TOutcome::AnswerTooLarge:
        throw EmyException(kAborted + std::string("svaret blev större än ") + Megabytes(maxOutput));
    case TOutcome::Signalled: {
        // Ended with the work (a stop signal of the terminal reaches the whole program): not the attachment.
        if (ThreadStopRequested())
            throw EConversionNotDone(std::string(kAborted) + "arbetet stoppas");
        const bool cpuSpent =
            run.Code == SIGXCPU ||
            (run.Code == SIGKILL && run.CpuSeconds >= static_cast<double>(bounds.CpuTime.count()));
        if (cpuSpent)
            throw EmyException(kAborted + std::string("processortiden (") +
                               std::to_string(bounds.CpuTime.count()) + " s) tog slut");
        // A library that aborts when an allocation fails says so first.
        const bool outOfMemory =
            run.Code == SIGABRT && (run.ErrorTail.find("Out of memory") != std::string::npos ||
                                    run.ErrorTail.find("bad_alloc") != std::string::npos);
        if (outOfMemory)
            throw EmyException(MemoryReason(bounds));
        if (run.Code == SIGSYS)
            throw EmyException(kAborted + std::string("konverteraren gjorde ett otillåtet systemanrop"));
        const char* name = ::sigabbrev_np(run.Code);
        throw EmyException(kAborted + std::string("konverteraren dog av signal ") + std::to_string(run.Code) +
                           (name ? std::string(" (SIG") + name + ")" : std::string()));
    }
    case TOutcome::Exited:
        break;
    }
    if (run.Code == converter::kExitOutOfMemory)
        throw EmyException(MemoryReason(bounds));
    auto answer = reader.Finish();
    if (run.Code == converter::kExitUnbound)
        throw EConversionNotDone("Bildkonverteraren kunde inte begränsas: " +
                                 (answer && answer->Unbound ? *answer->Unbound : std::string("okänt fel")));
    // An incomplete installation is not the attachment's fault: it waits for the converter to be whole.
    if (run.Code == converter::kExitIncomplete)
        throw EConversionNotDone(
            answer && answer->Refused ? *answer->Refused : std::string("Bildkonverteraren är ofullständig"));
    if (run.Code != 0)
        throw EmyException(kAborted + std::string("konverteraren slutade med status ") +
                           std::to_string(run.Code));
    if (answer && answer->Refused)
        throw EmyException(*answer->Refused);
    if (!answer || !answer->Image || !answer->Pdf || !answer->Pages)
        throw EmyException(kAborted + std::string("konverterarens svar var ofullständigt"));
    return std::move(*answer);
}
} // namespace

int ConvertApart(std::string& image, std::string& pdf, const TConversionBounds& bounds) {
    converter::TAnswer answer = RunRequest(converter::TRequestKind::Convert, image, pdf, bounds);
    image = std::move(*answer.Image);
    pdf = std::move(*answer.Pdf);
    return *answer.Pages;
}

std::string PictureToJpegApart(const std::string& picture, const TConversionBounds& bounds) {
    return std::move(*RunRequest(converter::TRequestKind::Jpeg, picture, std::string(), bounds).Image);
}

std::string ConverterSelfCheck(const TConversionBounds& bounds) {
    std::string report;
    TExit run = RunConverter({"--self-check"}, {}, bounds, [&](std::string_view bytes) {
        report.append(bytes);
        return report.size() <= 1 << 20;
    });
    if (run.Outcome != TExit::TOutcome::Exited || run.Code != 0)
        throw EmyException("Bildkonverterarens självtest misslyckades (" + std::to_string(run.Code) + ")");
    return report;
}
