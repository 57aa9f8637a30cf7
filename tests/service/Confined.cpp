// Runs a program under the system call rules that the service's unit asks systemd for and that a test
// can set without systemd: memory never writable and executable at once and never made executable later
// (MemoryDenyWriteExecute), the personality locked (LockPersonality), native system calls only
// (SystemCallArchitectures). A refused call fails with EPERM, as under the unit.
//
//   confined PROGRAM [ARGUMENT...]
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/shm.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__x86_64__)
#define NATIVE_ARCH AUDIT_ARCH_X86_64
#elif defined(__aarch64__)
#define NATIVE_ARCH AUDIT_ARCH_AARCH64
#else
#error "no native architecture known for this build"
#endif

namespace {
constexpr unsigned ArgLow(int n) {
    // The low 32 bits of an argument (little-endian).
    return static_cast<unsigned>(offsetof(seccomp_data, args) + 8 * n);
}
} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: confined PROGRAM [ARGUMENT...]\n");
        return 2;
    }
    constexpr unsigned kEperm = SECCOMP_RET_ERRNO | EPERM;
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, NATIVE_ARCH, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_mmap, 5, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_mprotect, 7, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_pkey_mprotect, 6, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_shmat, 7, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_personality, 8, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        // 10: mmap, writable and executable together
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, ArgLow(2)),
        BPF_STMT(BPF_ALU | BPF_AND | BPF_K, PROT_WRITE | PROT_EXEC),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, PROT_WRITE | PROT_EXEC, 8, 7),
        // 13: mprotect, pkey_mprotect: made executable
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, ArgLow(2)),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, PROT_EXEC, 6, 5),
        // 15: shmat, attached executable
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, ArgLow(2)),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, SHM_EXEC, 4, 3),
        // 17: personality, only asked or set to what it is (PER_LINUX)
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, ArgLow(0)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0xffffffffu, 1, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 1),
        // 20, 21
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, kEperm),
    };
    const sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0) {
        std::fprintf(stderr, "confined: the system call rules could not be set: %s\n", std::strerror(errno));
        return 126;
    }
    ::execvp(argv[1], argv + 1);
    std::fprintf(stderr, "confined: %s: %s\n", argv[1], std::strerror(errno));
    return 127;
}
