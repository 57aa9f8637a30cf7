// Work on outside data (a page of a received PDF) run in a child process of its own, bounded in wall time and
// memory: a loop that never ends, a decoder that asks for gigabytes or a crash costs the child, never the
// program, and the caller gets a clear outcome.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

struct TIsolatedResult {
    enum class TOutcome {
        Done,        // the work ended and gave Bytes
        TimedOut,    // the time limit passed: the child was ended
        OutOfMemory, // the work ran out of memory (within the limit)
        Died,        // the child ended otherwise: Signal, or its exit status in Status
    };
    TOutcome Outcome = TOutcome::Died;
    std::string Bytes;
    int Signal = 0;
    int Status = 0;
};

// Runs work in a forked child of this process, with an address-space limit of memoryLimit above the
// program's size (not under the address sanitiser, which reserves terabytes), and waits at most timeLimit
// for it. 0 switches a limit off. The child sees a copy of the program's memory; it gives back only the
// bytes that work returns. It runs with the default handling of fatal signals, so that a crash in it never
// reaches the program's own crash report. Raises std::system_error when no child can be started.
TIsolatedResult RunIsolated(const std::function<std::string()>& work, std::chrono::milliseconds timeLimit,
                            std::uint64_t memoryLimit);

// Ends the child as out of memory, whatever the work is doing: a new_handler for work whose libraries would
// take a failed allocation for a damaged file and go on. Call only inside work.
[[noreturn]] void EndIsolatedOutOfMemory();
