/*
 * Tests the e-mail worker thread against a fake clock. Harness gives the worker hooks whose wall
 * and monotonic times both read one counter, and a one-second wait that only moves that counter
 * on. It also gives a factory that builds a FakeCycle per cycle from a Script that the test picks
 * by cycle number. Each FakeCycle writes its stage runs, reads, saves and destruction to the
 * journal of its cycle, and the worker's log lines reach a LogListener over TCP. Tests stop the
 * worker by calling Terminate from a wait, a stage action or creation, then compare cycle counts,
 * wait counts, the interval and the log lines.
 */
#include "LogListener.h"
#include "engine/Defines.h"
#include "engine/myTCPClient.h"
#include "engine/worker/EmailThread.h"
#include "support/SwedishFormat.h"
#include "support/brFunc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <map>
#include <mutex>
#include <thread>

using namespace std::chrono;

namespace {
// Each log line arrives as its category followed by "|", so these prefixes match whole lines.
const std::string P = std::string(MsgCatProgress) + "|";
const std::string E = std::string(MsgCatError) + "|";
const std::string Divider = std::string(80, '-');
const std::string ProgressDivider = P + Divider;
const std::string ProtocolDivider = std::string(MsgCatProtocol) + "|" + Divider;

// Fixed bases keep every expected timestamp the same on every run; At(4) is the wall time four
// fake seconds after Wall0.
const system_clock::time_point Wall0 = system_clock::from_time_t(1'700'000'000);
const steady_clock::time_point Mono0 = steady_clock::time_point{} + hours(1000);

std::string At(long long second) {
    return SwedishFormat::DateTime(Wall0 + seconds(second));
}

// What one cycle does: its stages (each may move the clock on or act on the worker), the stored interval,
// and where it fails.
struct Script {
    // Where a scripted failure is thrown: Factory in make, Stage at the end of each stage, Save in
    // SaveDefault, Interval in GetDefault.
    enum class Fail { None, Factory, Stage, Save, Interval };
    // The text GetDefault returns for "intervall"; a blank one falls back to the caller's default.
    std::string intervall = "10";
    std::vector<std::string> stages = {"A"};
    Fail fail = Fail::None;
    long long stageSeconds = 0;                                // each stage takes this long
    // Keyed by stage name and run after that stage has moved the clock on.
    std::map<std::string, std::function<void()>> stageActions; // extra work of a stage
    // Runs in make before the Factory failure check, so a stop here comes before any stage.
    std::function<void()> onCreate;
};

// A worker on a fake clock: the wait moves the clock on by one second and returns at once.
class Harness {
public:
    LogListener log;
    // Moved on by both the waits and the stage durations; both clock hooks read it, so wall and
    // monotonic time move together.
    std::atomic<long long> now{0}; // seconds since Wall0 / Mono0
    std::atomic<int> waits{0};
    // Runs on the worker's thread after the clock has moved, which lets a test stop the worker at
    // its nth wait.
    std::function<void(int)> onWait; // called with the number of waits so far
    // Called under the mutex with the one-based number of the cycle being created.
    std::function<Script(int cycleNo)> script;
    std::unique_ptr<TEMailThread> worker;

    // created and waitsBefore are the fake second and the wait count at the moment the factory was
    // called; waitsBefore is cumulative over the run.
    struct Cycle {
        long long created = 0;
        int waitsBefore = 0;
        std::vector<std::string> journal;
    };
    std::vector<Cycle> cycles;
    // Guards cycles and lastContext, which the worker thread writes through make and note.
    std::mutex mutex;
    // A copy of the context passed to the latest factory call, so a stage action can call its stop
    // check and pause.
    TCycleContext lastContext;

    Harness() {
        TWorkerHooks hooks;
        hooks.WallNow = [this] { return Wall0 + seconds(now.load()); };
        hooks.MonoNow = [this] { return Mono0 + seconds(now.load()); };
        // No real sleep happens, so an interval of 600 waits runs at once.
        hooks.WaitOneSecond = [this] {
            ++now;
            const int n = ++waits;
            if (onWait)
                onWait(n);
        };
        hooks.LogPort = log.port();
        // The worker is built last, after the hooks that capture this are complete.
        worker = std::make_unique<TEMailThread>([this](const TCycleContext& c) { return make(c); }, hooks);
    }

    void run() {
        worker->Start();
        // If the worker does not end within 20 real seconds, the test stops here rather than
        // reading state the thread still writes.
        ASSERT_TRUE(worker->WaitFor(seconds(20))) << "the worker did not stop";
        EXPECT_TRUE(worker->isTerminated);
    }
    void note(size_t cycle, const std::string& what) {
        std::lock_guard lock(mutex);
        cycles[cycle].journal.push_back(what);
    }
    // The lines of the log after the given number of lines.
    std::vector<std::string> lines(size_t from = 0) {
        auto all = log.lines();
        // The start is clamped, so a count beyond the log gives an empty list.
        return {all.begin() + static_cast<long>(std::min(from, all.size())), all.end()};
    }
    // Lines arrive over TCP in order; wait for the last line that a finished worker sent (the checks
    // that follow say what is missing).
    void settle(size_t count) { log.waitForCount(count, seconds(60)); }

private:
    // Every call is written to the journal of its cycle index, and the destructor adds "destroy"
    // so tests can see the worker freed the cycle.
    class FakeCycle : public TWorkerCycle {
    public:
        FakeCycle(Harness& h, size_t no, Script s) : h(h), no(no), s(std::move(s)) {}
        ~FakeCycle() override { h.note(no, "destroy"); }
        std::vector<TCycleStage> Stages() override {
            std::vector<TCycleStage> out;
            for (const auto& name : s.stages)
                out.push_back({name, [this, name] {
                                   h.note(no, "stage " + name);
                                   // The clock moves before the action and the scripted throw, so
                                   // a failing stage still counts its stageSeconds.
                                   h.now += s.stageSeconds;
                                   if (auto it = s.stageActions.find(name); it != s.stageActions.end())
                                       it->second();
                                   if (s.fail == Script::Fail::Stage)
                                       throw EmyException("Databasen kan inte nås");
                               }});
            return out;
        }
        std::string GetDefault(const std::string& id, const std::string& def) override {
            h.note(no, "get " + id);
            if (s.fail == Script::Fail::Interval)
                throw EmyException("Inställningen kan inte läsas");
            // Only "intervall" takes the scripted value; any other id, or a blank script value,
            // returns the caller's default.
            return id == "intervall" && !IsBlank(s.intervall) ? s.intervall : def;
        }
        void SaveDefault(const std::string& id, const std::string& value) override {
            // The throw comes before the journal entry, so a failed save leaves no "save" line.
            if (s.fail == Script::Fail::Save)
                throw EmyException("Inställningen kan inte sparas");
            h.note(no, "save " + id + "=" + value);
        }

    private:
        Harness& h;
        size_t no;
        Script s;
    };

    // The cycle is recorded before onCreate and the factory failure run, so a cycle whose creation
    // throws still counts in cycles.
    std::unique_ptr<TWorkerCycle> make(const TCycleContext& context) {
        size_t no;
        Script s;
        {
            std::lock_guard lock(mutex);
            lastContext = context;
            no = cycles.size();
            cycles.push_back({now.load(), waits.load(), {}});
            s = script(static_cast<int>(no) + 1);
        }
        if (s.onCreate)
            s.onCreate();
        if (s.fail == Script::Fail::Factory)
            throw EmyException("Databasens plats saknas");
        return std::make_unique<FakeCycle>(*this, no, std::move(s));
    }
};

// The five lines of one cycle; the next time is the end plus the interval in minutes, for example
// CycleLines(2, 5, 10) announces At(605).
std::vector<std::string> CycleLines(long long start, long long end, int interval) {
    return {ProgressDivider, P + "Startar e-posthantering " + At(start),
            P + "Nästa e-post " + At(end + interval * 60LL), ProgressDivider, ProtocolDivider};
}
} // namespace

TEST(EmailThread, FirstCycleRunsAtOnceWithItsLinesAndStopDuringTheWait) {
    Harness h;
    // Two stages of 2 seconds each, so the cycle ends and saves lastrun at second 4.
    h.script = [](int) {
        Script s;
        s.stages = {"A", "B"};
        s.stageSeconds = 2;
        return s;
    };
    h.onWait = [&](int n) {
        if (n == 3)
            h.worker->Terminate();
    };
    h.run();

    ASSERT_EQ(h.cycles.size(), 1u) << "a stop while the next cycle is not due starts no cycle";
    EXPECT_EQ(h.cycles[0].created, 0);
    EXPECT_EQ(h.cycles[0].waitsBefore, 0);
    // The stop comes at the third wait, and the worker makes no further one.
    EXPECT_EQ(h.waits, 3) << "the wait ends at the stop";
    EXPECT_EQ(h.cycles[0].journal, (std::vector<std::string>{"stage A", "stage B", "save lastrun=" + At(4),
                                                             "get intervall", "destroy"}));
    // The first cycle reports its own end time as the next one.
    h.settle(5);
    EXPECT_EQ(h.lines(), CycleLines(0, 4, 0));
    // The default script's "10" is what the cycle read after saving.
    EXPECT_EQ(h.worker->GetDeltaRun(), 10);
    EXPECT_EQ(h.worker->GetLastRun(), Wall0 + seconds(4));
}

TEST(EmailThread, NextCycleFollowsTheIntervalWithinTenSeconds) {
    Harness h;
    h.script = [&](int no) {
        Script s;
        s.stageSeconds = 3;
        if (no == 2)
            s.stageActions["A"] = [&] { h.worker->Terminate(); };
        return s;
    };
    h.run();

    ASSERT_EQ(h.cycles.size(), 2u);
    // One stage of 3 seconds ends the first cycle at second 3; the ten-minute interval is 600 fake
    // seconds, with a 10-second tolerance.
    const long long end1 = 3, start2 = h.cycles[1].created;
    EXPECT_GE(start2 - end1, 600);
    EXPECT_LE(start2 - end1, 610);
    h.settle(10);
    auto expected = CycleLines(0, end1, 0);
    // The second cycle is stopped inside stage A, yet it still ends normally and announces its
    // start plus 3 plus 600 seconds.
    for (auto& l : CycleLines(start2, start2 + 3, 10))
        expected.push_back(l);
    EXPECT_EQ(h.lines(), expected);
}

// An interval of 0 or one without a number runs the cycles without a pause, and says so on the error
// channel once per start however many cycles read it; a negative one waits the ten seconds.
TEST(EmailThread, IntervalWithoutPositiveValue) {
    const std::string zero =
        "Intervallet i e-postinställningarna är 0 minuter: e-posthanteringen körs utan "
        "paus mellan körningarna tills ett intervall större än 0 sparas i fältet Intervall.";
    const auto noNumber = [](const std::string& text) {
        return "Intervallet \"" + text +
               "\" i e-postinställningarna är inget tal: e-posthanteringen körs utan paus mellan "
               "körningarna tills ett tal sparas i fältet Intervall.";
    };
    struct Case {
        std::string intervall;
        int waitsBetween;
        std::string errorLine; // blank: none
    };
    // " 00" parses to zero; "-5" gives no message and the 10-second pause, seen as 10 waits
    // between cycles.
    for (const Case& c : {Case{"0", 0, zero}, Case{" 00", 0, zero}, Case{"abc", 0, noNumber("abc")},
                          Case{"x", 0, noNumber("x")}, Case{"-5", 10, ""}}) {
        SCOPED_TRACE(c.intervall);
        Harness h;
        h.script = [&](int no) {
            Script s;
            s.intervall = c.intervall;
            s.stageSeconds = 1;
            if (no == 3)
                s.stageActions["A"] = [&] { h.worker->Terminate(); };
            return s;
        };
        h.run();
        ASSERT_EQ(h.cycles.size(), 3u);
        EXPECT_EQ(h.cycles[1].waitsBefore, c.waitsBetween);
        // waitsBefore counts from the start of the run, so the third cycle sees twice the gap.
        EXPECT_EQ(h.cycles[2].waitsBefore, 2 * c.waitsBetween);
        // The stored interval is the parsed value itself, so "-5" stays -5 rather than becoming
        // the pause.
        EXPECT_EQ(h.worker->GetDeltaRun(), TEMailThread::IntervalFromText(c.intervall));
        // Five lines for each of the three cycles, plus at most one error line for the whole run.
        h.settle(3 * 5 + (c.errorLine.empty() ? 0 : 1));
        std::vector<std::string> errors;
        for (const auto& l : h.lines())
            if (l.rfind(E, 0) == 0)
                errors.push_back(l.substr(E.size()));
        EXPECT_EQ(errors, c.errorLine.empty() ? std::vector<std::string>{} : std::vector{c.errorLine});
    }
}

TEST(EmailThread, IntervalFromText) {
    // Leading blanks and one sign are accepted; "$", "x", "X" and "0x" start hexadecimal; parsing
    // stops at the first character that is not a digit; no digits gives 0; out-of-range values
    // clamp to the int limits, as "$1G" gives 1 and "- 5" gives 0.
    const std::vector<std::pair<std::string, int>> cases = {
        {"15", 15},
        {"15 minuter", 15},
        {"   7", 7},
        {"\t8", 8},
        {"+9", 9},
        {"-5", -5},
        {"08", 8},
        {"abc", 0},
        {"", 0},
        {"   ", 0},
        {"- 5", 0},
        {"$1F", 31},
        {"x10", 16},
        {"X10", 16},
        {"0x1f", 31},
        {"0X10z", 16},
        {"-$10", -16},
        {"$", 0},
        {"0x", 0},
        {"12abc", 12},
        {"1.5", 1},
        {"1e3", 1},
        {"$1G", 1},
        {"99999999999", INT_MAX},
        {"-99999999999", INT_MIN},
    };
    for (const auto& [text, value] : cases)
        EXPECT_EQ(TEMailThread::IntervalFromText(text), value) << '"' << text << '"';
}

TEST(EmailThread, StopBeforeOrDuringTheStagesSkipsTheRestButEndsTheCycle) {
    struct Case {
        const char* name;
        bool stopAtCreation;
        std::vector<std::string> journal;
    };
    const std::vector<Case> cases = {
        {"during stage B", false, {"stage A", "stage B", "save lastrun=" + At(0), "destroy"}},
        {"before the first stage", true, {"save lastrun=" + At(0), "destroy"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.script = [&](int) {
            Script s;
            s.stages = {"A", "B", "C"};
            if (c.stopAtCreation)
                s.onCreate = [&] { h.worker->Terminate(); };
            else
                s.stageActions["B"] = [&] { h.worker->Terminate(); };
            return s;
        };
        h.run();
        ASSERT_EQ(h.cycles.size(), 1u);
        EXPECT_EQ(h.cycles[0].journal, c.journal) << "the interval is not read after a stop";
        // After a stop the worker neither reads the interval nor waits.
        EXPECT_EQ(h.waits, 0);
        h.settle(5);
        EXPECT_EQ(h.lines(), CycleLines(0, 0, 0));
    }
}

TEST(EmailThread, FailedCycleIsReportedAndWaitsTheIntervalItCanRead) {
    using F = Script::Fail;
    struct Case {
        F fail;
        std::string error;
        bool started; // the modules were created and the cycle reported its start
        int deltaRun; // the interval read after the failure ("10"), else none (0)
        int waits;    // before the next cycle: the interval, at least the ten-second pause
    };
    const std::vector<Case> cases = {
        {F::Factory, "Databasens plats saknas", false, 0, 10},
        {F::Stage, "Databasen kan inte nås", true, 10, 600},
        {F::Save, "Inställningen kan inte sparas", true, 10, 600},
        {F::Interval, "Inställningen kan inte läsas", true, 0, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        Harness h;
        h.script = [&](int no) {
            Script s;
            s.stageSeconds = 1;
            if (no == 1)
                s.fail = c.fail;
            else
                s.stageActions["A"] = [&] { h.worker->Terminate(); };
            return s;
        };
        h.run();
        ASSERT_EQ(h.cycles.size(), 2u);
        EXPECT_EQ(h.worker->GetDeltaRun(), c.deltaRun);
        EXPECT_EQ(h.cycles[1].waitsBefore, c.waits);

        // The single 1-second stage ends the first cycle at second 1 when it ran.
        const long long end1 = c.started ? 1 : 0;
        std::vector<std::string> first;
        if (c.started) {
            first = CycleLines(0, end1, 0);
            // A Stage or Save error comes right after the start line, ahead of "Nästa e-post"; an
            // Interval error comes after all five cycle lines.
            const auto errorAt = c.fail == F::Interval ? first.end() : first.begin() + 2;
            first.insert(errorAt, E + c.error);
        } else {
            first = {E + c.error};
        }
        // The second cycle adds its five normal lines after the first cycle's.
        h.settle(first.size() + 5);
        auto got = h.lines();
        ASSERT_GE(got.size(), first.size());
        EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + static_cast<long>(first.size())),
                  first);
        EXPECT_EQ(got.size(), first.size() + 5) << "the next cycle runs normally";
        if (c.started) {
            ASSERT_FALSE(h.cycles[0].journal.empty());
            // The cycle is destroyed even when it fails.
            EXPECT_EQ(h.cycles[0].journal.back(), "destroy") << "the modules are freed";
        }
    }
}

TEST(EmailThread, FailedCycleWaitsTheIntervalReadAfreshOrTheLastOneRead) {
    using F = Script::Fail;
    struct Case {
        F fail;                  // of the second cycle, after a first one that read "10"
        std::string intervall;   // stored when the second cycle ends
        long long gap, deltaRun; // seconds from the second cycle's start to the third's; the interval
    };
    const std::vector<Case> cases = {
        {F::Stage, "1", 60, 1},      {F::Save, "1", 60, 1},
        {F::Interval, "1", 600, 10}, // it cannot be read: the last one read
        {F::Stage, "0", 10, 0},      // at least the ten-second pause
        {F::Stage, "-5", 10, -5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.intervall + " " + std::to_string(static_cast<int>(c.fail)));
        Harness h;
        h.script = [&](int no) {
            Script s;
            s.intervall = no == 1 ? "10" : c.intervall;
            if (no == 2)
                s.fail = c.fail;
            if (no == 3)
                s.stageActions["A"] = [&] { h.worker->Terminate(); };
            return s;
        };
        h.run();
        ASSERT_EQ(h.cycles.size(), 3u);
        const long long start2 = h.cycles[1].created, start3 = h.cycles[2].created;
        EXPECT_GE(start3 - start2, c.gap);
        EXPECT_LE(start3 - start2, c.gap + 10);
        EXPECT_EQ(h.worker->GetDeltaRun(), c.deltaRun);
        // An interval of 0 is named once, after the cycle that read it.
        const size_t named = c.deltaRun == 0 ? 1 : 0;
        // Three cycles of five lines plus the second cycle's error line make 16.
        h.settle(16 + named);
        const auto got = h.lines();
        ASSERT_EQ(got.size(), 16u + named);
        if (named) {
            EXPECT_EQ(got[11].rfind(E + "Intervallet i e-postinställningarna är 0 minuter", 0), 0u)
                << got[11];
        }
        EXPECT_EQ(got[c.fail == F::Interval ? 10 : 7].substr(0, E.size()), E);
        // With no stage time the second cycle ends at start2, so its next time is start2 plus 600
        // in every case, whatever that cycle stored.
        EXPECT_EQ(got[c.fail == F::Interval ? 7 : 8], P + "Nästa e-post " + At(start2 + 600))
            << "the line shows the interval of the cycle that ended";
    }
}

TEST(EmailThread, CycleContextCarriesTheLogSwitchStopCheckAndPause) {
    Harness h;
    // The switch set on the worker must reach the context that the factory receives.
    h.worker->DetaljeradLog = true;
    bool before = true, after = false;
    int waitsInPause = -1;
    h.onWait = [&](int n) {
        if (n == 2)
            h.worker->Terminate();
    };
    h.script = [&](int) {
        Script s;
        s.stageActions["A"] = [&] {
            // The second argument receives whether a stop was asked for.
            h.lastContext.AvbrytEvent(nullptr, before);
            // The pause uses the wait hook, so the stop at the second wait ends it early.
            h.lastContext.Pause(10);
            waitsInPause = h.waits;
            h.lastContext.AvbrytEvent(nullptr, after);
        };
        return s;
    };
    h.run();
    EXPECT_TRUE(h.lastContext.DetaljeradLog);
    EXPECT_FALSE(before);
    EXPECT_EQ(waitsInPause, 2) << "the pause ends at the stop";
    EXPECT_TRUE(after);
    EXPECT_EQ(h.cycles.size(), 1u);
}

// Uses no fake clock: with a ten-minute interval the worker must still end within 5 real seconds
// of the stop, and no second cycle is made.
TEST(EmailThread, RealWaitWakesOnStop) {
    LogListener log;
    TWorkerHooks hooks;
    hooks.LogPort = log.port();
    std::atomic<int> made{0};
    struct Cycle : TWorkerCycle {
        std::vector<TCycleStage> Stages() override { return {}; }
        std::string GetDefault(const std::string&, const std::string&) override { return "10"; }
        void SaveDefault(const std::string&, const std::string&) override {}
    };
    TEMailThread worker(
        [&](const TCycleContext&) {
            ++made;
            return std::make_unique<Cycle>();
        },
        hooks);
    worker.Start();
    ASSERT_TRUE(log.waitFor("Nästa e-post "));
    worker.Terminate();
    EXPECT_TRUE(worker.WaitFor(seconds(5)));
    EXPECT_TRUE(worker.isTerminated);
    EXPECT_EQ(made, 1);
}

TEST(EmailThread, ACycleAndItsStopDoNotWaitOnAConsoleThatNeverAccepts) {
    // The listener does not accept connections until Accept is called.
    LogListener console(LogListener::Held);
    TWorkerHooks hooks;
    hooks.LogPort = console.port();
    std::atomic<bool> saved{false};
    struct Cycle : TWorkerCycle {
        std::atomic<bool>& saved;
        int port;
        Cycle(std::atomic<bool>& saved, int port) : saved(saved), port(port) {}
        std::vector<TCycleStage> Stages() override {
            return {{"A", [this] {
                         // The stage sends 50 lines over its own client to the same port while the
                         // console holds.
                         TmyTCPClient client;
                         client.IpPort = port;
                         for (int i = 0; i < 50; ++i)
                             client.SendMessage(MsgCatProgress, "Del " + std::to_string(i));
                     }}};
        }
        std::string GetDefault(const std::string&, const std::string&) override { return "10"; }
        void SaveDefault(const std::string&, const std::string&) override { saved = true; }
    };
    TEMailThread worker([&](const TCycleContext&) { return std::make_unique<Cycle>(saved, console.port()); },
                        hooks);
    const auto start = steady_clock::now();
    worker.Start();
    // Real-time polling for up to 30 seconds, because SaveDefault runs only after the stages.
    while (!saved && steady_clock::now() - start < seconds(30))
        std::this_thread::sleep_for(milliseconds(5));
    ASSERT_TRUE(saved);
    worker.Terminate();
    EXPECT_TRUE(worker.WaitFor(seconds(5)));
    // Waiting on each of its 55 lines would take the cycle minutes.
    EXPECT_LT(steady_clock::now() - start, seconds(10));

    // The lines were queued, not lost: they reach the console once it takes them, in order.
    console.Accept();
    ASSERT_TRUE(console.waitFor("Nästa e-post ", seconds(60)));
    const auto got = console.lines();
    std::vector<size_t> at;
    // The indices of the start line, the first and last stage lines, and the next-time line should
    // appear in this order.
    for (const std::string text : {"Startar e-posthantering ", "Del 0", "Del 49", "Nästa e-post "})
        for (size_t i = 0; i < got.size(); ++i)
            if (got[i].find(text) != std::string::npos)
                at.push_back(i);
    EXPECT_GE(at.size(), 3u) << "only the line being delivered while the console held may be given up";
    EXPECT_TRUE(std::is_sorted(at.begin(), at.end()));
}
