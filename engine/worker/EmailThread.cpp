/*
 * Runs the mail worker on its own thread: Execute loops, pausing and checking whether the interval
 * since the last cycle has passed, and RunCycle builds one cycle's modules through the factory,
 * runs their stages in order, reports on the log channel and rereads the interval. Stopping is
 * cooperative: Terminate sets the request, wakes every waiter and starts a watcher thread that
 * keeps cancelling due database calls until Execute marks itself finished. The hooks can replace
 * the wall clock, the steady clock, the one-second wait and the log port.
 */
#include "engine/worker/EmailThread.h"

#include "engine/CentralHandler.h"
#include "engine/Defines.h"
#include "engine/myTCPClient.h"
#include "support/SwedishFormat.h"
#include "support/brFunc.h"

#include <algorithm>
#include <climits>
#include <stdexcept>

using namespace std::chrono;

namespace {
// t plus the given minutes, held inside what the clock can represent (an absurd interval setting must
// not overflow the arithmetic).
system_clock::time_point AddMinutes(system_clock::time_point t, int minutes) {
    // The bound works in whole seconds just under the clock's maximum, so from + minutes * 60 is
    // clamped before it is turned back into a time point; with minutes 10 the result is t plus 600
    // seconds.
    const long long limit =
        duration_cast<seconds>(system_clock::time_point::max().time_since_epoch()).count() - 1;
    const long long from = duration_cast<seconds>(t.time_since_epoch()).count();
    const long long to = std::clamp(from + minutes * 60LL, -limit, limit);
    return t + seconds(to - from);
}

int DigitValue(char c, int base) {
    int d = -1;
    if (c >= '0' && c <= '9')
        d = c - '0';
    else if (c >= 'a' && c <= 'f')
        d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
        d = c - 'A' + 10;
    // Digits beyond the base end the number: in base 10, 'a' gives -1.
    return d < base ? d : -1;
}

// A database call that a stop cancelled is no failure: the stop is told on the progress channel.
void ReportFailure(TmyTCPClient& log, std::exception_ptr failure) {
    // Exceptions not derived from std::exception are never taken as cancelled and are reported as
    // errors.
    bool cancelled = false;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        cancelled = fb::IsCancelled(e);
    } catch (...) {
    }
    log.SendMessage(cancelled ? MsgCatProgress : MsgCatError, ExceptionMessage(failure));
}
} // namespace

TEMailThread::TEMailThread(TCycleFactory factory, TWorkerHooks hooks)
    : factory(std::move(factory)), hooks(std::move(hooks)) {}

TEMailThread::~TEMailThread() {
    // Terminate may start the stop watcher, so it is joined after the worker.
    if (thread.joinable()) {
        Terminate();
        thread.join();
    }
    JoinStopWatch();
}

void TEMailThread::Start() {
    // isTerminated is set at the end of Execute, so a finished worker cannot be started again
    // either.
    if (thread.joinable() || isTerminated)
        throw std::logic_error("The worker thread has already been started");
    thread = std::thread([this] { Execute(); });
}

void TEMailThread::Terminate() {
    {
        std::lock_guard lock(waitMutex);
        // exchange makes only the first call start the watcher; later calls only repeat the stop
        // request and the wake-up.
        const bool first = !terminateRequest.exchange(true);
        networkStop.Request();
        if (first && thread.joinable() && !isTerminated)
            stopWatch = std::thread([this] { WatchStop(); });
    }
    waitEvent.notify_all();
}

void TEMailThread::WatchStop() {
    std::unique_lock lock(waitMutex);
    while (!isTerminated) {
        // The mutex is released around the cancelling, so Execute can take it to set isTerminated;
        // the loop rechecks every 50 ms.
        lock.unlock();
        databaseCalls.CancelDue([this](auto start) { return networkStop.TransferDue(start); });
        lock.lock();
        waitEvent.wait_for(lock, std::chrono::milliseconds(50), [this] { return isTerminated.load(); });
    }
}

void TEMailThread::JoinStopWatch() {
    if (stopWatch.joinable())
        stopWatch.join();
}

void TEMailThread::WaitFor() {
    if (thread.joinable())
        thread.join();
    JoinStopWatch();
}

bool TEMailThread::WaitFor(std::chrono::milliseconds bound) {
    if (!thread.joinable())
        return true;
    {
        std::unique_lock lock(waitMutex);
        // When the bound runs out the thread is still running and is not joined; the caller may
        // wait again.
        if (!waitEvent.wait_for(lock, bound, [this] { return isTerminated.load(); }))
            return false;
    }
    thread.join();
    JoinStopWatch();
    return true;
}

int TEMailThread::IntervalFromText(const std::string& text) {
    size_t i = 0;
    const size_t n = text.size();
    // Leading control characters and blanks are skipped, as are a sign and a hex prefix of '$',
    // 'x' or "0x": "$1A" gives 26, "-5" gives -5, "10 min" gives 10 and "abc" gives 0.
    while (i < n && static_cast<unsigned char>(text[i]) <= ' ' && text[i] != '\0')
        ++i;
    bool negative = false;
    if (i < n && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    int base = 10;
    if (i < n && (text[i] == '$' || text[i] == 'x' || text[i] == 'X')) {
        base = 16;
        ++i;
    } else if (i + 1 < n && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    // Held at 2^31 at most, so that the sign can still give INT_MIN and nothing overflows.
    const long long cap = static_cast<long long>(INT_MAX) + 1;
    long long value = 0;
    for (int d; i < n && (d = DigitValue(text[i], base)) >= 0; ++i)
        value = std::min(value * base + d, cap);
    // Example: "99999999999" stops at 2^31 and becomes INT_MAX, while "-99999999999" gives
    // INT_MIN.
    return static_cast<int>(negative ? -value : std::min(value, static_cast<long long>(INT_MAX)));
}

system_clock::time_point TEMailThread::wallNow() const {
    return hooks.WallNow ? hooks.WallNow() : system_clock::now();
}

steady_clock::time_point TEMailThread::monoNow() const {
    return hooks.MonoNow ? hooks.MonoNow() : steady_clock::now();
}

void TEMailThread::CheckTerminated(void* /*sender*/, bool& isTerminated) {
    isTerminated = Terminated();
}

void TEMailThread::Pause(int seconds) {
    // Each second the stop is checked again, so a stop ends the pause within about a second;
    // WaitOneSecond, when given, replaces the real wait.
    for (int i = 0; i < seconds && !Terminated(); ++i) {
        if (hooks.WaitOneSecond) {
            hooks.WaitOneSecond();
        } else {
            std::unique_lock lock(waitMutex);
            waitEvent.wait_for(lock, std::chrono::seconds(1), [this] { return Terminated(); });
        }
    }
}

void TEMailThread::WaitBetweenCycles() {
    Pause(10);
}

bool TEMailThread::IsDue() const {
    if (!lastRunMono)
        return true;
    // The steady clock makes the interval immune to changes of the wall clock; DeltaRun 10 needs
    // 600000 ms, and at 0 or below every turn is due.
    const long long elapsedMs = duration_cast<milliseconds>(monoNow() - *lastRunMono).count();
    return elapsedMs >= DeltaRun * 60000LL;
}

int TEMailThread::GetInterval(TWorkerCycle& cycle, TmyTCPClient& log) {
    const std::string text = cycle.GetDefault("intervall", "10");
    const int interval = IntervalFromText(text);
    // noPauseNamed makes the message appear once per worker. Example: " +0" counts as a number,
    // "abc" does not.
    if (interval == 0 && !noPauseNamed) {
        noPauseNamed = true;
        // A number is a digit after the blanks and the sign.
        const size_t first = text.find_first_not_of(" \t+-");
        const bool number = first != std::string::npos && text[first] >= '0' && text[first] <= '9';
        log.SendMessage(MsgCatError,
                        number
                            ? "Intervallet i e-postinställningarna är 0 minuter: e-posthanteringen körs utan "
                              "paus mellan körningarna tills ett intervall större än 0 sparas i fältet "
                              "Intervall."
                            : FormatText("Intervallet \"%s\" i e-postinställningarna är inget tal: "
                                         "e-posthanteringen körs utan paus mellan körningarna tills ett tal "
                                         "sparas i fältet Intervall.",
                                         {text}));
    }
    return interval;
}

void TEMailThread::Execute() {
    const TThreadStopScope stopScope(networkStop);
    const fb::CallScope databaseScope(databaseCalls);
    TmyTCPClient log;
    log.IpPort = hooks.LogPort > 0 ? hooks.LogPort : LogChannelPort();
    bool lastFailed = false;
    do {
        // After a failure the worker pauses at least this long, also at an interval of 0 or below.
        if (DeltaRun != 0 || lastFailed)
            WaitBetweenCycles();
        lastFailed = false;
        // lastFailed is cleared before the due check, so a turn that is not due does not force
        // another pause for the same failure.
        if (!IsDue())
            continue;
        lastFailed = !RunCycle(log);
    } while (!Terminated());
    {
        // Setting the flag under the mutex before notify_all lets WaitFor and WatchStop, whose
        // predicates are checked under the same mutex, not miss the wake-up.
        std::lock_guard lock(waitMutex);
        isTerminated = true;
    }
    waitEvent.notify_all();
}

bool TEMailThread::RunCycle(TmyTCPClient& log) {
    std::unique_ptr<TWorkerCycle> cycle;
    try {
        TCycleContext context;
        context.DetaljeradLog = DetaljeradLog;
        context.AvbrytEvent = [this](void* sender, bool& stop) { CheckTerminated(sender, stop); };
        context.Pause = [this](int seconds) { Pause(seconds); };
        cycle = factory(context);
        if (!cycle)
            throw std::runtime_error("The cycle's modules were not created");
    } catch (...) {
        // LastRun stays as it was, so the cycle is due again at the next turn.
        ReportFailure(log, std::current_exception());
        return false;
    }

    bool ok = true;
    log.SendDivider(MsgCatProgress);
    log.SendMessage(MsgCatProgress, "Startar e-posthantering " + SwedishFormat::DateTime(wallNow()));
    try {
        // After a stop the remaining stages are skipped, but lastrun is still saved when nothing
        // raised.
        for (const TCycleStage& stage : cycle->Stages())
            if (!Terminated() && stage.Run)
                stage.Run();
        cycle->SaveDefault("lastrun", SwedishFormat::DateTime(wallNow()));
    } catch (...) {
        ok = false;
        ReportFailure(log, std::current_exception());
    }

    // LastRun and lastRunMono move on also after a failed stage, so the next cycle waits a full
    // interval.
    const system_clock::time_point end = wallNow();
    LastRun = end;
    lastRunMono = monoNow();
    // The announced time uses the interval in force before GetInterval below reads it again.
    log.SendMessage(MsgCatProgress, "Nästa e-post " + SwedishFormat::DateTime(AddMinutes(end, DeltaRun)));
    log.SendDivider(MsgCatProgress);
    log.SendDivider(MsgCatProtocol);

    // Also after a failed cycle: a lasting fault (a company database that cannot be opened) must not
    // make the worker poll at the shortest pause. When the setting cannot be read, the last one read
    // stays; a failure is reported only when it is the cycle's first.
    if (!Terminated()) {
        try {
            DeltaRun = GetInterval(*cycle, log);
        } catch (...) {
            if (ok)
                ReportFailure(log, std::current_exception());
            ok = false;
        }
    }
    // The cycle's modules are freed here, while log is still alive.
    cycle.reset();
    return ok;
}
