// A thread's stop request as its network waits see it. The owner of a worker thread asks for a stop; a
// transfer of that thread that is under way (or starts later) gets a short grace to finish, so that a
// quick goodbye or commit still completes, and is aborted after it. Time-outs stay for a peer that is
// slow but alive; this only ends waits early once a stop is asked.
#pragma once

#include <atomic>
#include <chrono>

class TStopRequest {
public:
    using Clock = std::chrono::steady_clock;
    // The time a transfer may go on once the stop is asked (or from its start, when it starts later).
    static constexpr std::chrono::milliseconds Grace{1000};

    // Asks for the stop; the first call's time counts.
    void Request();
    bool Requested() const { return requested_.load(); }
    // True when a transfer that started at `start` should end now.
    bool TransferDue(Clock::time_point start) const;

private:
    std::atomic<bool> requested_{false};
    std::atomic<Clock::rep> at_{0};
};

// Makes `request` the one that the calling thread's network waits honour, for the life of the scope.
class TThreadStopScope {
public:
    explicit TThreadStopScope(const TStopRequest& request);
    ~TThreadStopScope();
    TThreadStopScope(const TThreadStopScope&) = delete;
    TThreadStopScope& operator=(const TThreadStopScope&) = delete;

private:
    const TStopRequest* previous_;
};

// True when the calling thread's stop request says a transfer that started at `start` should end now;
// false on a thread without one.
bool NetworkWaitAborted(TStopRequest::Clock::time_point start);
// True once the calling thread's stop request has been asked (no grace); false on a thread without one. Work
// that can be thrown away (a conversion in a process of its own) ends at once.
bool ThreadStopRequested();
