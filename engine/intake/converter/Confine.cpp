#include "Confine.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PENDRIX_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define PENDRIX_SANITIZED 1
#endif
#endif

#if defined(__x86_64__)
#define PENDRIX_AUDIT_ARCH AUDIT_ARCH_X86_64
#elif defined(__aarch64__)
#define PENDRIX_AUDIT_ARCH AUDIT_ARCH_AARCH64
#else
#error "the converter's system call filter knows no architecture but x86-64 and AArch64"
#endif

namespace {

std::string Failed(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

// Sets a limit, never above the one the process has already (a bound only tightens), and reads it back.
std::string SetLimit(int resource, rlim_t soft, rlim_t hard, const char* what) {
    rlimit now{};
    if (::getrlimit(resource, &now) != 0)
        return Failed(what);
    const rlimit rl{std::min(soft, now.rlim_max), std::min(hard, now.rlim_max)};
    if (::setrlimit(resource, &rl) != 0)
        return Failed(what);
    rlimit back{};
    if (::getrlimit(resource, &back) != 0 || back.rlim_cur != rl.rlim_cur || back.rlim_max != rl.rlim_max)
        return std::string(what) + ": gränsen sattes inte";
    return {};
}

// The refused calls fail with EPERM; everything else is allowed. A call made through another architecture's
// numbers (i386 or x32 on x86-64) kills the process, as the numbers above would not hold for it.
std::string InstallFilter() {
    const unsigned refused[] = {__NR_socket, __NR_socketpair, __NR_execve, __NR_execveat, __NR_ptrace};
    const unsigned n = sizeof refused / sizeof refused[0];
    std::vector<sock_filter> f;
    f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
    f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, PENDRIX_AUDIT_ARCH, 1, 0));
    f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
    f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
#if defined(__x86_64__)
    f.push_back(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000u /* __X32_SYSCALL_BIT */, 0, 1));
    f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
#endif
    for (unsigned i = 0; i < n; ++i)
        // Matched: past the other comparisons and the allowing return, to the refusing one.
        f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, refused[i], static_cast<unsigned char>(n - i), 0));
    f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)));
    const sock_fprog program{static_cast<unsigned short>(f.size()), f.data()};
    if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) != 0)
        return Failed("seccomp");
    return {};
}

} // namespace

std::string Confine(const TConfinement& c) {
    // Ends with the program that started it; if that has ended already, it ends now.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0)
        return Failed("PR_SET_PDEATHSIG");
    if (c.Parent > 0 && ::getppid() != c.Parent)
        return "föräldern har redan avslutats";
    std::string failed;
#ifndef PENDRIX_SANITIZED
    if (c.Memory > 0 && !(failed = SetLimit(RLIMIT_AS, c.Memory, c.Memory, "RLIMIT_AS")).empty())
        return failed;
#endif
    // SIGXCPU at the limit; should it be caught or ignored, SIGKILL a little later.
    if (c.CpuSeconds > 0 &&
        !(failed = SetLimit(RLIMIT_CPU, c.CpuSeconds, c.CpuSeconds + 2, "RLIMIT_CPU")).empty())
        return failed;
    if (!(failed = SetLimit(RLIMIT_CORE, 0, 0, "RLIMIT_CORE")).empty())
        return failed;
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) != 1)
        return Failed("PR_SET_NO_NEW_PRIVS");
    return InstallFilter();
}

std::string ConfinementReport() {
    auto outcome = [](long r) {
        return r >= 0 ? std::string("allowed") : std::string(::strerrorname_np(errno));
    };
    std::string out;
    auto line = [&](const char* name, const std::string& value) {
        out += std::string(name) + "=" + value + "\n";
    };
    int fds[2];
    line("socket", outcome(::socket(AF_INET, SOCK_STREAM, 0)));
    line("unix-socket", outcome(::socket(AF_UNIX, SOCK_STREAM, 0)));
    line("socketpair", outcome(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds)));
    char* const argv[] = {const_cast<char*>("/bin/true"), nullptr};
    char* const envp[] = {nullptr};
    line("execve", outcome(::execve("/bin/true", argv, envp)));
    line("execveat", outcome(::syscall(SYS_execveat, AT_FDCWD, "/bin/true", argv, envp, 0)));
    line("ptrace", outcome(::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr)));
    // An allowed call still works.
    line("pipe", outcome(::pipe(fds)));
    auto limit = [](int resource) {
        rlimit rl{};
        ::getrlimit(resource, &rl);
        return rl.rlim_cur == RLIM_INFINITY ? std::string("unlimited") : std::to_string(rl.rlim_cur);
    };
    line("as", limit(RLIMIT_AS));
    line("cpu", limit(RLIMIT_CPU));
    line("core", limit(RLIMIT_CORE));
    line("no_new_privs", std::to_string(::prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0)));
    int deathSignal = 0;
    ::prctl(PR_GET_PDEATHSIG, &deathSignal, 0, 0, 0);
    line("pdeathsig", std::to_string(deathSignal));
    return out;
}
