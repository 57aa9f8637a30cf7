/*
 * Tests the systemd-backed service control. A fake systemctl, built in each case with a starting
 * state and the state that a start or stop leads to, stands behind a TSystemctlServiceManager.
 * That manager is handed to GetWinServiceState, StartWinService and StopWinService. Each case
 * checks the answer and the start or stop lines the fake recorded. The last test covers how the
 * systemctl to run is taken from PENDRIX_SYSTEMCTL.
 */
#include "FakeSystemctl.h"
#include "FunkVCL.h"
#include "support/brFunc.h"

#include <chrono>
#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {
// A short wait keeps the cases that stay pending brief, well inside the ten-second bound the start
// test checks.
const TServiceWait kShortWait{600ms, 50ms};
const std::string kUnit = std::string(SyncServiceName) + ".service";
} // namespace

TEST(ServiceControl, StateOfEverySystemdState) {
    // Both "inactive" and "failed" count as stopped and "reloading" counts as running. Any state
    // not listed, such as "odd-state", is unknown.
    const std::pair<const char*, int> cases[] = {
        {"not-found", ssUnknown},       {"inactive", ssStopped},         {"failed", ssStopped},
        {"activating", ssStartPending}, {"deactivating", ssStopPending}, {"active", ssRunning},
        {"reloading", ssRunning},       {"odd-state", ssUnknown},
    };
    for (const auto& [state, expected] : cases) {
        FakeSystemctl ctl(state);
        TSystemctlServiceManager manager(ctl.path());
        EXPECT_EQ(GetWinServiceState(manager, GetComputerNameText(), SyncServiceName), expected) << state;
    }
    // A systemctl that cannot be run, and another computer, cannot be queried.
    TSystemctlServiceManager missing("/nonexistent/systemctl");
    EXPECT_EQ(GetWinServiceState(missing, "", SyncServiceName), ssUnknown);
    FakeSystemctl ctl("active");
    TSystemctlServiceManager manager(ctl.path());
    // Even a running service reads as unknown when it is asked for under another computer's name.
    EXPECT_EQ(GetWinServiceState(manager, "annan-dator", SyncServiceName), ssUnknown);
}

TEST(ServiceControl, StartAnswersWhetherTheServiceRuns) {
    struct Case {
        const char* name;
        const char* state;
        const char* afterStart;
        bool started;
        bool asked;
    };
    // A start is asked only of a stopped or failed service. "not installed" and "already running"
    // return false without asking. A start that is refused, fails at once or stays activating past
    // the wait also returns false.
    const Case cases[] = {
        {"stopped service starts", "inactive", "active", true, true},
        {"failed service starts again", "failed", "active", true, true},
        {"not installed", "not-found", "active", false, false},
        {"already running", "active", "active", false, false},
        {"start refused", "inactive", "refuse", false, true},
        {"ends at once", "inactive", "failed", false, true},
        {"stays pending past the limit", "inactive", "activating", false, true},
    };
    for (const auto& c : cases) {
        FakeSystemctl ctl(c.state, c.afterStart);
        TSystemctlServiceManager manager(ctl.path());
        const auto begin = std::chrono::steady_clock::now();
        EXPECT_EQ(StartWinService(manager, GetComputerNameText(), SyncServiceName, kShortWait), c.started)
            << c.name;
        EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s) << c.name;
        EXPECT_EQ(ctl.requests(), c.asked ? "start -- " + kUnit + "\n" : "") << c.name;
    }
}

TEST(ServiceControl, StopAnswersWhetherTheServiceStopped) {
    struct Case {
        const char* name;
        const char* state;
        const char* afterStop;
        bool stopped;
        bool asked;
    };
    // A stop is asked of a running or stop-pending service, and an inactive or uninstalled one
    // returns false without asking. The empty computer name works as the local computer here.
    const Case cases[] = {
        {"running service stops", "active", "inactive", true, true},
        {"stop pending service stops", "deactivating", "inactive", true, true},
        {"not running", "inactive", "inactive", false, false},
        {"not installed", "not-found", "inactive", false, false},
        {"stop refused", "active", "refuse", false, true},
        {"stays pending past the limit", "active", "deactivating", false, true},
    };
    for (const auto& c : cases) {
        FakeSystemctl ctl(c.state, "active", c.afterStop);
        TSystemctlServiceManager manager(ctl.path());
        EXPECT_EQ(StopWinService(manager, "", SyncServiceName, kShortWait), c.stopped) << c.name;
        EXPECT_EQ(ctl.requests(), c.asked ? "stop -- " + kUnit + "\n" : "") << c.name;
    }
}

TEST(ServiceControl, SystemctlComesFromTheEnvironment) {
    setenv("PENDRIX_SYSTEMCTL", "/opt/test/systemctl", 1);
    EXPECT_EQ(TSystemctlServiceManager::SystemctlFromEnvironment(), "/opt/test/systemctl");
    // An empty value counts as no setting and falls back to plain "systemctl".
    setenv("PENDRIX_SYSTEMCTL", "", 1);
    EXPECT_EQ(TSystemctlServiceManager::SystemctlFromEnvironment(), "systemctl");
    // Unset so that later tests see no override.
    unsetenv("PENDRIX_SYSTEMCTL");
}
