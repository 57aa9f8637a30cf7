// The fetch stage of a real cycle (the production modules against Firebird and dovecot): the shared
// mailbox once, or with separate mailboxes each served company's own, in list order, with a pause after
// each and a stop that ends the walk.
#include "../requests/MailFixture.h"
#include "engine/worker/CycleFactory.h"
#include "engine/worker/EmailThread.h"

#include <atomic>
#include <cstdio>

namespace {
// Fills the printf-style pattern from the environment with `n` to get a mailbox user name; a name
// longer than 63 characters is cut off by `snprintf`.
std::string MailUser(int n) {
    char name[64];
    std::snprintf(name, sizeof name, testenv::Require("PENDRIX_MAIL_USER_PATTERN").c_str(), n);
    return name;
}
} // namespace

class CycleStagesTest : public MailRunTest {};

TEST_F(CycleStagesTest, FetchWalksTheSeparateMailboxesOrTheSharedOne) {
    // Four distinct mailboxes: `a`, `b` and `c` belong to companies, and `shared` is the mailbox
    // fetched when separate mailboxes are off.
    const std::string a = MailUser(47), b = MailUser(48), c = MailUser(49), shared = MailUser(50);
    // In list order: A served, B not mail-enabled, C served ("j"), D without a receiving address.
    Open({{"{5A000000-0000-4000-8000-00000000000A}", "Alfa AB", "{MAIL-A}", "J"},
          {"{5B000000-0000-4000-8000-00000000000B}", "Beta AB", "{MAIL-B}", "N"},
          {"{5C000000-0000-4000-8000-00000000000C}", "Ceta AB", "{MAIL-C}", "j"},
          {"{5D000000-0000-4000-8000-00000000000D}", "Delta AB", "{MAIL-D}", "J"}});
    // Gives A, B and C their mailbox as the company address, each in its own committed
    // transaction. D keeps none, so it is skipped although served. B has an address but is not
    // mail-enabled, so `b` must never be logged into.
    for (const auto& [guid, address] : {std::pair{"{5A000000-0000-4000-8000-00000000000A}", a},
                                        {"{5B000000-0000-4000-8000-00000000000B}", b},
                                        {"{5C000000-0000-4000-8000-00000000000C}", c}}) {
        fb::Transaction tr(dm->Licenser());
        fb::Statement st(tr, "UPDATE companies SET EPOSTADRESS = ? WHERE GUID = ?");
        st.SetText(0, address);
        st.SetText(1, guid);
        st.Execute();
        tr.Commit();
    }
    // The settings the cases share; `pop_username` is used only on the shared-mailbox path.
    Setting("pop_server", testenv::Require("PENDRIX_MAIL_HOST"));
    Setting("pop_port", testenv::Require("PENDRIX_MAIL_POP3_PORT"));
    Setting("pop_ssl", "J");
    Setting("pop_tls", "2");
    Setting("pop_username", shared);

    // Traced cases: "J" fetches `a` then `c` with a pause after each, so two pauses. "j" is read
    // like "J", but its first pause sets the stop, so only `a` and one pause. "N" and the empty
    // setting fetch `shared` once with no pause.
    struct Case {
        const char* separatakonto;
        bool stopInFirstPause;
        std::vector<std::string> fetched;
        size_t pauses;
    } cases[] = {
        {"J", false, {a, c}, 2},
        {"j", true, {a}, 1},
        {"N", false, {shared}, 0},
        {"", false, {shared}, 0},
    };
    for (const Case& k : cases) {
        Setting("separatakonto", k.separatakonto);
        // Only the progress lines this case adds are examined.
        const size_t before = Lines(MsgCatProgress).size();
        bool stop = false;
        std::vector<int> pauses;
        TCycleContext context;
        // The stop is polled through `AvbrytEvent`, and `Pause` records its seconds instead of
        // sleeping.
        context.AvbrytEvent = [&](void*, bool& isTerminated) { isTerminated = stop; };
        context.Pause = [&](int seconds) {
            pauses.push_back(seconds);
            stop = stop || k.stopInFirstPause;
        };
        {
            // Only the company and mail stages run; the braces end the cycle before its log lines
            // are read.
            auto cycle = MakeCycleFactory()(context);
            for (const TCycleStage& stage : cycle->Stages())
                if (stage.Name == "GetCompanies" || stage.Name == "GetEMails")
                    stage.Run();
        }

        // Each fetch logs in with its mailbox and reports how many messages it found.
        std::vector<std::string> logins;
        size_t listed = 0;
        const auto lines = Lines(MsgCatProgress);
        // The login name is the text after the prefix up to the next space. Each fetch of an empty
        // mailbox logs one "Hämtar 0 meddelande" line.
        for (size_t n = before; n < lines.size(); ++n) {
            const std::string login = "Loggar in med POP3 som ";
            if (lines[n].rfind(login, 0) == 0)
                logins.push_back(
                    lines[n].substr(login.size(), lines[n].find(' ', login.size()) - login.size()));
            listed += lines[n].rfind("Hämtar 0 meddelande", 0) == 0;
        }
        EXPECT_EQ(logins, k.fetched) << "separatakonto \"" << k.separatakonto << "\"";
        EXPECT_EQ(listed, k.fetched.size()) << "separatakonto \"" << k.separatakonto << "\"";
        // Every pause is expected to ask for 10 seconds.
        EXPECT_EQ(pauses, std::vector<int>(k.pauses, 10)) << "separatakonto \"" << k.separatakonto << "\"";
    }
}

TEST_F(CycleStagesTest, AFailedCycleWaitsTheIntervalBeforeTheNext) {
    // The company database cannot be opened, so every cycle fails in its reminder stage.
    Open({{"{5E000000-0000-4000-8000-00000000000E}", "Epsilon AB", "{MAIL-E}", "J"}});
    {
        // Points the company at a database file that does not exist, so opening it fails.
        fb::Transaction tr(dm->Licenser());
        fb::Statement(tr, "UPDATE companies SET DATABAS = 'saknas.fdb'").Execute();
        tr.Commit();
    }
    // An interval of 3, which the check below expects as at least 180 seconds between starts.
    Setting("intervall", "3");

    // `now` is a fake clock in seconds that both time hooks read. `WaitOneSecond` only advances
    // it, so three minutes of waiting pass at once.
    std::atomic<long long> now{0};
    std::vector<long long> starts;
    std::unique_ptr<TEMailThread> worker;
    TWorkerHooks hooks;
    hooks.WallNow = [&] {
        return std::chrono::system_clock::time_point{} + std::chrono::hours(500000) +
               std::chrono::seconds(now.load());
    };
    hooks.MonoNow = [&] {
        return std::chrono::steady_clock::time_point{} + std::chrono::seconds(now.load());
    };
    hooks.WaitOneSecond = [&] { ++now; };
    hooks.LogPort = log.port();
    // The factory records each start's time and terminates the worker at the second start, so the
    // run ends after two cycles.
    worker = std::make_unique<TEMailThread>(
        [&](const TCycleContext& context) {
            starts.push_back(now.load());
            if (starts.size() == 2)
                worker->Terminate();
            return MakeCycleFactory()(context);
        },
        hooks);
    worker->Start();
    ASSERT_TRUE(worker->WaitFor(std::chrono::seconds(60)));
    ASSERT_EQ(starts.size(), 2u);
    // 180 to 190 seconds: the three-minute interval with a little slack, well above a 10-second
    // pause.
    EXPECT_GE(starts[1] - starts[0], 180) << "three minutes, not the ten-second pause";
    EXPECT_LE(starts[1] - starts[0], 190);
    EXPECT_TRUE(log.waitFor(std::string(MsgCatError) + "|")) << "the failed cycle is reported";
}
