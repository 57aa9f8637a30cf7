// A user of the main application holds an invoice row (an uncommitted update in a connection of its
// own) while Kelmora books a reply to it: the booking waits for the lock at most its time-out, names the
// invoice on the error channel and leaves the reply in the mailbox, and the cycle goes on with the other
// mails. A stop during the wait ends the service within two seconds with exit code 0, and neither counts
// against the reply. Once the row is free, the next cycle books it.
#include "ServiceRun.h"
#include "engine/DatabaseLocation.h"
#include "engine/incoming/HandlingState.h"

namespace {
const std::string kGuid = "{E2E00000-0000-4000-8000-0000000000D1}";
const std::string kMailGuid = "{E2E00000-AAAA-4000-8000-0000000000D1}";
const std::string kRequestGuid = "{E2E00000-BBBB-4000-8000-0000000000D1}";
constexpr int kInvoice = 24;
constexpr const char* kBox = "user93";
constexpr const char* kReturnBox = "user94";

std::string ReplyMail() {
    return "From: anna@example.test\r\nTo: faktura@e2e.test\r\nSubject: SV: Faktura 24\r\n"
           "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nOk!\r\n\r\n"
           "> Faktura att godkänna\r\n>\r\n> " +
           kMailGuid + "\r\n> " + kRequestGuid + "\r\n";
}
} // namespace

class LockTest : public InstallationTest {
protected:
    void SetUp() override {
        InstallationTest::SetUp();
        inst_ = MakeInstallation();
        inst_.Companies = {{kGuid, "lock.fdb", "Lås AB", kMailGuid, "faktura@e2e.test", "J", "", {}}};
        Install(inst_);
        MachineSettings().WriteString("Mail", "CaFile", testenv::Require("PENDRIX_MAIL_CA_FILE"));
        setenv("PENDRIX_STATE_DIR", state_.str().c_str(), 1);
        e2e::ClearSpool(returnAddress_);
        e2e::WriteMailSettings(true, kBox, returnAddress_);

        // The invoice and the approval request that the reply answers.
        fb::Connection company;
        Connect(company);
        fb::Transaction tr(company);
        fb::Statement inv(tr, "INSERT INTO levfakturor (SYSTEMNR, BELOPP, MOMS, KREDIT, STATUS, EPOSTDISTR) "
                              "VALUES (?, 125, 25, 'N', 'psReceived', 1)");
        inv.SetInt(0, kInvoice);
        inv.Execute();
        fb::Statement att(tr, "INSERT INTO attest (USERID, TIDPUNKT, INVOICEID, TYP, KEYCODE) "
                              "VALUES ('ANNA', TIMESTAMP '2026-01-02 03:04:05', ?, 1001, 'fixture')");
        att.SetInt(0, kInvoice);
        att.Execute();
        fb::Statement req(tr, "INSERT INTO epost (GUID, FAKTSYSTEMNR, SKICKAT, TYP, USERID, EPOST, BODY, "
                              "SUBJECT, STATUS) VALUES (?, ?, CURRENT_TIMESTAMP, 0, 'ANNA', "
                              "'anna@example.test', 'Faktura att godkänna', 'Faktura 24', 'psReceived')");
        req.SetText(0, kRequestGuid);
        req.SetInt(1, kInvoice);
        req.Execute();
        tr.Commit();
    }

    void Connect(fb::Connection& c) const {
        c.Open(ConnectionString(inst_.Server, inst_.DataFolder + "lock.fdb"), "SYSDBA", inst_.Password);
    }

    // The invoice's status and whether the request row is booked, as committed.
    std::pair<std::string, bool> Booking() const {
        fb::Connection c;
        Connect(c);
        fb::Transaction tr(c);
        fb::Statement st(tr, "SELECT f.STATUS, e.MOTTAGET FROM levfakturor f JOIN epost e ON "
                             "e.FAKTSYSTEMNR = f.SYSTEMNR WHERE f.SYSTEMNR = ?");
        st.SetInt(0, kInvoice);
        st.Execute();
        EXPECT_TRUE(st.Fetch());
        return {st.GetText(0), !st.IsNull(1)};
    }

    // Kelmora runs one whole cycle and is stopped; it ends with exit code 0.
    void RunOneCycle() {
        const size_t cycles = e2e::Count(log.lines(), "|Nästa e-post ");
        const pid_t pid = e2e::StartKelmora();
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        while (e2e::Count(log.lines(), "|Nästa e-post ") <= cycles && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const int status = e2e::StopKelmora(pid, SIGTERM);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        ASSERT_GT(e2e::Count(log.lines(), "|Nästa e-post "), cycles) << "the cycle did not end";
    }

    bool NoMessageRecord() const {
        return !std::filesystem::exists(state_.path() / THandlingState::FileName);
    }

    TInstallation inst_;
    testenv::TempDir state_{"kelmora-lock-state"};
    const std::string returnAddress_ = std::string(kReturnBox) + "@e2e.test";
};

TEST_F(LockTest, AReplyToAHeldInvoiceWaitsForALaterRunAndAStopEndsTheWaitAtOnce) {
    testenv::FillMailbox(kBox, {ReplyMail(), e2e::UnknownMail("Bara en fraga")});
    // Another user's uncommitted change of the invoice holds its row.
    fb::Connection holder;
    Connect(holder);
    auto held = std::make_unique<fb::Transaction>(holder);
    fb::Statement(*held, "UPDATE levfakturor SET EPOSTDISTR = 2 WHERE SYSTEMNR = 24").Execute();

    // A whole cycle: the reply waits its bound, is named, and stays; the other mail goes back.
    const auto cycleStart = std::chrono::steady_clock::now();
    ASSERT_NO_FATAL_FAILURE(RunOneCycle());
    const auto cycleTook = std::chrono::steady_clock::now() - cycleStart;
    ASSERT_TRUE(Settled());
    const auto errors = Lines(MsgCatError);
    EXPECT_EQ(e2e::Count(errors, "Fakturan 24 är låst av en annan användare, så svaret på utskicket " +
                                     kRequestGuid + " kan inte bokas nu."),
              1u);
    // The server counts the time-out in whole seconds of its clock.
    EXPECT_GE(cycleTook, fb::Transaction::DefaultLockTimeout - std::chrono::seconds(1));
    EXPECT_EQ(e2e::Spool(returnAddress_).size(), 1u) << "the cycle went on with the other mail";
    EXPECT_EQ(testenv::MailboxCount(kBox), 1u);
    EXPECT_EQ(Booking(), std::make_pair(std::string("psReceived"), false));
    EXPECT_TRUE(NoMessageRecord()) << "counted as a fault or an interruption";

    // A stop while the booking waits: the service ends within two seconds, exit code 0, quietly.
    const size_t errorsBefore = Lines(MsgCatError).size();
    const size_t fetched = e2e::Count(log.lines(), "|Hämtar: ");
    const pid_t pid = e2e::StartKelmora();
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (e2e::Count(log.lines(), "|Hämtar: ") == fetched && std::chrono::steady_clock::now() < bound)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500)); // the booking waits for the row
    const auto stopAt = std::chrono::steady_clock::now();
    const int status = e2e::StopKelmora(pid, SIGTERM);
    const auto stopTook = std::chrono::steady_clock::now() - stopAt;
    ASSERT_GT(e2e::Count(log.lines(), "|Hämtar: "), fetched) << "the reply was not fetched";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_LT(stopTook, std::chrono::seconds(2));
    ASSERT_TRUE(Settled());
    const auto after = Lines(MsgCatError);
    EXPECT_EQ(after.size(), errorsBefore) << after.back();
    EXPECT_EQ(testenv::MailboxCount(kBox), 1u);
    EXPECT_TRUE(NoMessageRecord()) << "the stop counted as an interruption";

    // The row is free again: the next cycle books the reply.
    held->Rollback();
    held.reset();
    ASSERT_NO_FATAL_FAILURE(RunOneCycle());
    EXPECT_EQ(testenv::MailboxCount(kBox), 0u);
    EXPECT_TRUE(Booking().second);
    EXPECT_NE(Booking().first, "psReceived");
}
