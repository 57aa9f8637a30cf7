// Another user of the main application holds an invoice row (an uncommitted update in a connection of
// its own) in a database whose mail log marks the invoice when a mail is recorded (a trigger). Sending
// an approval request or a reminder digest of that invoice then fails before the mail goes out: the
// invoice is named on the error channel, the request or reminder stays pending and the run goes on with
// the others. Once the row is free the next run sends it, once.
#include "MailFixture.h"

namespace {
const std::string kGuid = "{D0000000-0000-4000-8000-00000000000D}";
}

class HeldInvoiceTest : public MailRunTest {
protected:
    void SetUp() override {
        MailRunTest::SetUp();
        Open({{kGuid, "Lås AB", "{MAIL-D}", "J", "svar-d@example.test"}});
        Exec(kGuid, "INSERT INTO leverantorer (LEVNR, NAMN) VALUES ('L1', 'Acme AB')");
        Exec(kGuid,
             "CREATE TRIGGER epost_marks_invoice FOR epost AFTER INSERT OR UPDATE AS BEGIN "
             "UPDATE levfakturor SET EXTRASTATUS = EXTRASTATUS WHERE SYSTEMNR = NEW.FAKTSYSTEMNR; END");
        for (const int nr : {kHeld, kFree})
            Exec(kGuid,
                 "INSERT INTO levfakturor (SYSTEMNR, ID, LEVFAKTNR, DATUM, DUEDATUM, BELOPP, MOMS, VALUTA, "
                 "VALUTAKURS, KREDIT, STATUS, EPOSTDISTR) VALUES (?, 'L1', 'F-1', '2024-03-05', "
                 "'2024-04-04', 100, 25, 'SEK', 1, 'N', 'psReceived', 1)",
                 {std::to_string(nr)});
    }
    void TearDown() override {
        fb::Transaction::LockTimeout = fb::Transaction::DefaultLockTimeout;
        MailRunTest::TearDown();
    }

    // A connection of another user that holds the invoice's row.
    struct Holder {
        fb::Connection connection;
        std::unique_ptr<fb::Transaction> held;
    };
    std::unique_ptr<Holder> Hold(int invoice) {
        auto h = std::make_unique<Holder>();
        h->connection.Open(testenv::Require("PENDRIX_FB_HOST") + "/" + testenv::Require("PENDRIX_FB_PORT") +
                               ":" + dataFolder + "/c0.fdb",
                           TdmData::DatabaseUser, testenv::Require("PENDRIX_FB_PASSWORD"));
        h->held = std::make_unique<fb::Transaction>(h->connection);
        fb::Statement st(*h->held, "UPDATE levfakturor SET EPOSTDISTR = 1 WHERE SYSTEMNR = ?");
        st.SetInt(0, invoice);
        st.Execute();
        return h;
    }

    static constexpr int kHeld = 31, kFree = 32;
};

TEST_F(HeldInvoiceTest, AMailWhoseInvoiceAnotherUserHoldsWaitsForALaterRunAndGoesOutOnce) {
    struct Case {
        const char* name;
        // Makes the held and the free invoice's pending mail, to the two addresses.
        std::function<void()> pend;
        std::function<void(TdmEPost&)> run;
        std::string heldAddress, freeAddress;
        std::string named;
        // The held invoice's mail is recorded as sent.
        std::function<bool()> recorded;
    };
    const std::string anna = Address("anna"), bo = Address("bo");
    const std::string company = "Lås AB";
    const Case cases[] = {
        {"request",
         [&] {
             for (const auto& [user, address, nr] :
                  {std::tuple{"ANNA", anna, kHeld}, std::tuple{"BO", bo, kFree}}) {
                 Exec(kGuid, "INSERT INTO users (USERID, NAMN, EPOST, EPOSTATTEST) VALUES (?, ?, ?, 'J')",
                      {user, user, address});
                 Exec(
                     kGuid,
                     "INSERT INTO attest (USERID, TIDPUNKT, INVOICEID, TYP) VALUES (?, CURRENT_TIMESTAMP, ?, "
                     "1001)",
                     {user, std::to_string(nr)});
             }
         },
         [](TdmEPost& ep) { ep.SendEmails(); }, anna, bo,
         "Fakturan 31 är låst av en annan användare, så e-postet till ANNA (" + company +
             ") kan inte skickas nu. Det görs vid en senare körning.",
         [&] { return !Query(kGuid, "SELECT 1 FROM epost WHERE TYP = 0 AND FAKTSYSTEMNR = 31").empty(); }},
        {"reminder",
         [&] {
             for (const auto& [address, nr] : {std::pair{anna, kHeld}, std::pair{bo, kFree}})
                 Exec(kGuid, "INSERT INTO epost (GUID, TYP, EPOST, FAKTSYSTEMNR) VALUES (?, 4, ?, ?)",
                      {NewGuidText(), address, std::to_string(nr)});
         },
         [](TdmEPost& ep) { ep.SendReminders(); }, anna, bo,
         "Fakturan 31 är låst av en annan användare, så påminnelserna till " + anna + " (" + company +
             ") kan inte skickas nu. Det görs vid en senare körning.",
         [&] { return !Query(kGuid, "SELECT 1 FROM epost WHERE TYP = 3 AND FAKTSYSTEMNR = 31").empty(); }},
    };
    fb::Transaction::LockTimeout = std::chrono::seconds(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.pend();
        const size_t heldBefore = Received(c.heldAddress).size();
        const size_t freeBefore = Received(c.freeAddress).size();
        ASSERT_TRUE(Settled());
        const size_t errorsBefore = Lines(MsgCatError).size();

        // The held invoice's mail stays pending and is named once; the other goes out.
        auto holder = Hold(kHeld);
        Run(c.run);
        ASSERT_TRUE(Settled());
        auto errors = Lines(MsgCatError);
        errors.erase(errors.begin(), errors.begin() + static_cast<long>(errorsBefore));
        EXPECT_EQ(errors, std::vector<std::string>{c.named});
        EXPECT_EQ(Received(c.heldAddress).size(), heldBefore) << "it went out although it was not recorded";
        EXPECT_EQ(Received(c.freeAddress).size(), freeBefore + 1) << "the run did not go on";
        EXPECT_FALSE(c.recorded());

        // The row is free: the next run sends it, and the one after sends nothing again.
        holder->held->Rollback();
        holder.reset();
        for (int run = 0; run < 2; ++run)
            Run(c.run);
        EXPECT_EQ(Received(c.heldAddress).size(), heldBefore + 1);
        EXPECT_EQ(Received(c.freeAddress).size(), freeBefore + 1);
        EXPECT_TRUE(c.recorded());
        EXPECT_EQ(Lines(MsgCatError).size(), errorsBefore + 1);
    }
}
