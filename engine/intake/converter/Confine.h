// The bounds the converter program sets on itself before it reads a byte of an attachment.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>

struct TConfinement {
    std::uint64_t Memory = 0; // address space in bytes; 0: none
    std::uint64_t CpuSeconds = 0;
    pid_t Parent = 0; // the program that started it: the converter ends with it
};

// Sets every bound (a limit never above the one it inherited): the address space (skipped under the address
// sanitiser), CPU time (SIGXCPU at the limit, SIGKILL a few seconds later), no core file, death with the
// parent, no new privileges, and a seccomp filter under which socket, socketpair, execve, execveat and ptrace
// fail with EPERM (and any call of another architecture kills the process). Returns why a bound could not be
// set; empty when every one is set.
std::string Confine(const TConfinement& c);

// Tries from inside what the bounds refuse, and reads back the limits: "name=value" lines.
std::string ConfinementReport();
