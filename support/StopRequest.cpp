/*
 * Keeps, per thread, a pointer to the stop request that its network waits consult;
 * TThreadStopScope sets it and puts the previous one back, so scopes nest.
 */
#include "StopRequest.h"

#include <algorithm>

namespace {
thread_local const TStopRequest* threadRequest = nullptr;
}

void TStopRequest::Request() {
    Clock::rep expected = 0;
    // Stores the time only while at_ is still 0, so later calls keep the first time; requested_ is
    // set after it, so a reader that sees the flag also sees the time.
    at_.compare_exchange_strong(expected, Clock::now().time_since_epoch().count());
    requested_ = true;
}

bool TStopRequest::TransferDue(Clock::time_point start) const {
    if (!requested_)
        return false;
    const Clock::time_point asked{Clock::duration(at_.load())};
    // Grace runs from the later of the stop and the start: with a stop at 10 s, a transfer begun
    // at 9 s is due at 11 s and one begun at 12 s at 13 s.
    return Clock::now() - std::max(asked, start) >= Grace;
}

TThreadStopScope::TThreadStopScope(const TStopRequest& request) : previous_(threadRequest) {
    threadRequest = &request;
}

TThreadStopScope::~TThreadStopScope() {
    threadRequest = previous_;
}

bool NetworkWaitAborted(TStopRequest::Clock::time_point start) {
    return threadRequest && threadRequest->TransferDue(start);
}

bool ThreadStopRequested() {
    return threadRequest && threadRequest->Requested();
}
