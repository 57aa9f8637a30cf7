// The worker thread: runs one synchronisation cycle after another until its owner asks it to stop.
#pragma once

#include "engine/db/Firebird.h"
#include "engine/worker/WorkerCycle.h"
#include "support/StopRequest.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

class TmyTCPClient;

// The clocks and the wait of the worker; each empty member falls back to the real one. Tests replace them
// so that cycles run on a fake clock without sleeping.
struct TWorkerHooks {
    // Wall clock: the date and time texts and the setting "lastrun".
    std::function<std::chrono::system_clock::time_point()> WallNow;
    // Monotonic clock: whether the next cycle is due.
    std::function<std::chrono::steady_clock::time_point()> MonoNow;
    // One step of the wait between cycles: returns after one second, or earlier once a stop is asked.
    std::function<void()> WaitOneSecond;
    // Port of the log console; 0 takes LogChannelPort().
    int LogPort = 0;
};

class TEMailThread {
public:
    explicit TEMailThread(TCycleFactory factory, TWorkerHooks hooks = {});
    // Asks a running thread to stop and waits for it.
    ~TEMailThread();
    TEMailThread(const TEMailThread&) = delete;
    TEMailThread& operator=(const TEMailThread&) = delete;

    // Log the mail protocol traffic; set before Start.
    bool DetaljeradLog = false;
    // True once the thread procedure has left its loop.
    std::atomic<bool> isTerminated{false};

    // Starts the thread procedure (once).
    void Start();
    // Sets the stop request; a wait wakes at once, a cycle stops at its next stage boundary. A database
    // call of the worker that is still under way after the stop's grace (TStopRequest::Grace) is
    // cancelled: a lock wait ends as a stop.
    void Terminate();
    bool Terminated() const { return terminateRequest.load(); }
    // Waits for the thread procedure to end. With a bound: false when it is still running afterwards.
    void WaitFor();
    bool WaitFor(std::chrono::milliseconds bound);

    // Time at which the last cycle ended (the zero date-time before the first) and the interval in minutes.
    std::chrono::system_clock::time_point GetLastRun() const { return LastRun.load(); }
    int GetDeltaRun() const { return DeltaRun.load(); }

    // The integer conversion of the interval text: leading blanks, an optional sign, decimal digits or
    // hexadecimal digits after "$", "x" or "0x"; the value of the leading part that fits, 0 when none.
    static int IntervalFromText(const std::string& text);

private:
    void Execute();
    bool RunCycle(TmyTCPClient& log);
    void WaitBetweenCycles();
    bool IsDue() const;
    // The interval setting as a number; one that makes the worker run without a pause (0, or a text
    // without a number) is named on the error channel, once per start.
    int GetInterval(TWorkerCycle& cycle, TmyTCPClient& log);
    void CheckTerminated(void* sender, bool& isTerminated);
    void Pause(int seconds);
    // Runs from the stop until the thread procedure has ended: cancels the database calls that outlast
    // the grace.
    void WatchStop();
    void JoinStopWatch();

    std::chrono::system_clock::time_point wallNow() const;
    std::chrono::steady_clock::time_point monoNow() const;

    TCycleFactory factory;
    TWorkerHooks hooks;

    std::atomic<std::chrono::system_clock::time_point> LastRun{std::chrono::system_clock::time_point{}};
    std::atomic<int> DeltaRun{0};
    // LastRun on the monotonic clock; none before the first cycle ended.
    std::optional<std::chrono::steady_clock::time_point> lastRunMono;
    // The interval that runs the worker without a pause has been named since the start.
    bool noPauseNamed = false;

    std::atomic<bool> terminateRequest{false};
    // The same request as the worker thread's network waits see it: a stop ends them within seconds.
    TStopRequest networkStop;
    // The worker thread's database calls, which the stop watch may cancel.
    fb::CallGroup databaseCalls;
    std::thread stopWatch;
    std::mutex waitMutex;
    std::condition_variable waitEvent;
    std::thread thread;
};
