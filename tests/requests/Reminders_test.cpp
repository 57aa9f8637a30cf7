#include "MailFixture.h"

#include "engine/outgoing/LineLayout.h"

#include <set>

namespace {
const std::string kA = "{A1000000-0000-4000-8000-00000000000A}";
const std::string kB = "{B1000000-0000-4000-8000-00000000000B}";
const std::string kC = "{C1000000-0000-4000-8000-00000000000C}";
const std::string kDivider(80, '-');
} // namespace

class RemindersTest : public MailRunTest {
protected:
    void SetUpCompanies() {
        Open({{kA, "Elektro AB", "{MAIL-A}", "N", "svar-a@example.test"},
              {kB, "Bygg AB", "{MAIL-B}", "N", "svar-b@example.test", {{"config", "valuta", "j"}}},
              {kC, "Café AB", "", "N", ""}});
        Setting("rembody", "", "Hej!\r\nDessa fakturor väntar.");
        for (const auto& company : {kA, kB})
            Exec(company, "INSERT INTO leverantorer (LEVNR, NAMN) VALUES ('L1', 'Acme AB')");
        Invoice(kA, 11, 1234567.5, "SEK");
        Invoice(kA, 12, 0.004, "SEK");
        Invoice(kB, 21, 99.5, "EUR");
        Queue(kA, "{R1}", Address("x"), 11);
        Queue(kA, "{R2}", Address("x"), 12, "7");
        Queue(kA, "{R3}", Address("y"), 11);
        Queue(kA, "{R4}", Address("x"), 999); // its invoice is missing
        Exec(kA, "INSERT INTO epost (GUID, TYP, EPOST, FAKTSYSTEMNR) VALUES ('{R0}', 0, ?, 11)",
             {Address("x")});
        Queue(kB, "{R5}", Address("x"), 21);
    }
    void Invoice(const std::string& company, int nr, double belopp, const std::string& valuta) {
        Exec(company,
             "INSERT INTO levfakturor (SYSTEMNR, ID, DATUM, DUEDATUM, BELOPP, VALUTA, STATUS) "
             "VALUES (?, 'L1', '2024-03-05', '2024-04-04 08:30:00', ?, ?, 'psAttest')",
             {std::to_string(nr), std::to_string(belopp), valuta});
    }
    // The main application's queued rows may leave EPOSTTYP NULL.
    void Queue(const std::string& company, const std::string& guid, const std::string& address, int invoice,
               const std::string& epostTyp = "NULL") {
        Exec(company,
             "INSERT INTO epost (GUID, EPOSTTYP, TYP, EPOST, FAKTSYSTEMNR) VALUES (?, " + epostTyp +
                 ", 4, ?, ?)",
             {guid, address, std::to_string(invoice)});
    }
    void SendReminders() {
        Run([](TdmEPost& ep) { ep.SendReminders(); });
    }
    std::vector<std::vector<std::string>> Types(const std::string& company) {
        return Query(company, "SELECT GUID, TYP FROM epost ORDER BY GUID");
    }
    static GMimeObject* Alternative(const TReceived& r, int i) {
        return g_mime_multipart_get_part(GMIME_MULTIPART(g_mime_message_get_mime_part(r.Message.get())), i);
    }
};

TEST_F(RemindersTest, OneDigestPerCompanyAndAddressOverOneConnection) {
    SetUpCompanies();
    SendReminders();

    const auto x = Received(Address("x"));
    const auto y = Received(Address("y"));
    ASSERT_EQ(x.size(), 2u);
    ASSERT_EQ(y.size(), 1u);
    EXPECT_EQ((std::set<std::string>{x[0].Connection, x[1].Connection, y[0].Connection}).size(), 1u);

    // Tell the two digests of x apart by their reply address.
    const TReceived& fromA =
        Header(x[0].Message.get(), "Reply-To").find("svar-a") != std::string::npos ? x[0] : x[1];
    const TReceived& fromB = &fromA == &x[0] ? x[1] : x[0];
    EXPECT_NE(Header(fromB.Message.get(), "Reply-To").find("svar-b@example.test"), std::string::npos);
    for (const TReceived* r : {&fromA, &fromB}) {
        EXPECT_EQ(Subject(r->Message.get()), "Påminnelse fakturor att attestera");
        EXPECT_EQ(ContentType(g_mime_message_get_mime_part(r->Message.get())), "multipart/alternative");
    }

    const auto a = SplitLines(Content(Alternative(fromA, 0)));
    ASSERT_EQ(a.size(), 8u);
    EXPECT_EQ(a[0], "Hej!");
    EXPECT_EQ(a[1], "Dessa fakturor väntar.");
    EXPECT_EQ(a[2], "");
    EXPECT_EQ(a[4].find("Valuta"), std::string::npos);
    EXPECT_EQ(a[5], std::string(125, '-'));
    const std::set<std::string> rowsA(a.begin() + 6, a.end());
    const std::string row11 = TLayoutLine(125)
                                  .Place(1, "11")
                                  .Place(10, "Acme AB")
                                  .Place(50, "11")
                                  .Place(75, "2024-03-05")
                                  .Place(88, "2024-04-04 08:30:00")
                                  .PlaceRight(125, "1 234 567,50")
                                  .Text();
    const std::string row12 = TLayoutLine(125)
                                  .Place(1, "12")
                                  .Place(10, "Acme AB")
                                  .Place(50, "12")
                                  .Place(75, "2024-03-05")
                                  .Place(88, "2024-04-04 08:30:00")
                                  .Text();
    EXPECT_EQ(rowsA, (std::set<std::string>{row11, row12}));

    const auto b = SplitLines(Content(Alternative(fromB, 0)));
    ASSERT_EQ(b.size(), 7u);
    EXPECT_EQ(ColumnOf(b[4], "Valuta"), 103u);
    EXPECT_EQ(ColumnOf(b[6], "EUR"), 103u);
    EXPECT_EQ(ColumnOf(b[6], "99,50"), 121u);

    const std::string html = Content(Alternative(fromA, 1));
    EXPECT_EQ(
        html.rfind(
            "<body style='font-family:Courier'><BR>Hej!<BR>Dessa&nbsp;fakturor&nbsp;väntar.<BR><BR><BR><BR>",
            0),
        0u);
    EXPECT_EQ(html.find('\n'), std::string::npos);

    // Listed rows are sent reminders; the row without its invoice and the request row stay as they were.
    EXPECT_EQ(Types(kA), (std::vector<std::vector<std::string>>{
                             {"{R0}", "0"}, {"{R1}", "3"}, {"{R2}", "3"}, {"{R3}", "3"}, {"{R4}", "4"}}));
    EXPECT_EQ(Types(kB), (std::vector<std::vector<std::string>>{{"{R5}", "3"}}));

    // A divider before the run's first address and after every company from then on.
    const std::set<std::string> addressesA{Address("x"), Address("y")};
    const auto lines = RunLines();
    ASSERT_EQ(lines.size(), 8u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0], "Skickar påminnelser");
    EXPECT_EQ(lines[1], kDivider);
    EXPECT_EQ((std::set<std::string>{lines[2], lines[3]}), addressesA);
    EXPECT_EQ((std::vector<std::string>(lines.begin() + 4, lines.end())),
              (std::vector<std::string>{kDivider, Address("x"), kDivider, kDivider}));

    // The row without its invoice keeps x's digest of company A coming, with an empty table.
    SendReminders();
    const auto again = Received(Address("x"));
    ASSERT_EQ(again.size(), 3u);
    EXPECT_EQ(SplitLines(Content(Alternative(again[2], 0))).size(), 6u);
    EXPECT_EQ(Received(Address("y")).size(), 1u);
}

TEST_F(RemindersTest, FailingServerLeavesTheRowsQueuedAndEachCompanyTriesAgain) {
    SetUpCompanies();
    Setting("smtp_password", "", dm->EncodeString("not-the-password"));
    SendReminders();

    EXPECT_TRUE(Received(Address("x")).empty());
    EXPECT_TRUE(Received(Address("y")).empty());
    for (const auto& company : {kA, kB})
        for (const auto& row : Types(company))
            EXPECT_EQ(row[1], row[0] == "{R0}" ? "0" : "4") << row[0];
    // Each company with receivers reports its failure once and the run goes on.
    const auto lines = RunLines();
    // A: divider, its first address, the failure; B: x, the failure; C (no receivers): a divider.
    ASSERT_EQ(lines.size(), 7u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[1], kDivider);
    EXPECT_FALSE(IsBlank(lines[3]));
    EXPECT_NE(lines[3], kDivider);
    EXPECT_EQ(lines[4], Address("x"));
    EXPECT_EQ(lines[5], lines[3]);
    EXPECT_EQ(lines[6], kDivider);

    Setting("smtp_password", "", dm->EncodeString(testenv::Require("PENDRIX_MAIL_PASSWORD")));
    SendReminders();
    EXPECT_EQ(Received(Address("x")).size(), 2u);
    EXPECT_EQ(Received(Address("y")).size(), 1u);
}

TEST_F(RemindersTest, AnAddressThatCannotTakeMailIsSkippedAndReportedOncePerRun) {
    SetUpCompanies();
    // Before, between and after A's good addresses (x and y) in the order the database gives them.
    Exec(kA, "INSERT INTO epost (GUID, EPOSTTYP, TYP, EPOST, FAKTSYSTEMNR) VALUES ('{N1}', 0, 4, NULL, 11)");
    Queue(kA, "{N2}", "", 12);
    Queue(kA, "{N3}", "   ", 11);
    Queue(kA, "{N4}", "nobody", 12);
    Queue(kA, "{N5}", "zz@", 11);
    const std::vector<std::string> reports = {
        "Påminnelser till \"\" (Elektro AB) skickades inte: Felaktig e-postadress \"\".",
        "Påminnelser till \"nobody\" (Elektro AB) skickades inte: Felaktig e-postadress \"nobody\".",
        "Påminnelser till \"zz@\" (Elektro AB) skickades inte: Felaktig e-postadress \"zz@\".",
    };
    for (size_t run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        SendReminders();
        // A's and B's digests; A's x keeps a row whose invoice is missing, so A mails x at every run.
        EXPECT_EQ(Received(Address("x")).size(), 1 + run);
        EXPECT_EQ(Received(Address("y")).size(), 1u);
        for (const auto& row : Types(kA)) {
            if (row[0][1] == 'N') {
                EXPECT_EQ(row[1], "4") << row[0];
            }
        }
        for (const auto& report : reports)
            ASSERT_TRUE(log.waitFor(std::string(MsgCatError) + "|" + report)) << report;
        const auto errors = Lines(MsgCatError);
        EXPECT_EQ(errors.size(), reports.size() * run) << ::testing::PrintToString(errors);
        for (const auto& report : reports)
            EXPECT_EQ(std::count(errors.begin(), errors.end(), report), static_cast<long>(run)) << report;
    }
}

// The SMTP server refuses an address: for good (5xx), only its digest is held back and reported once per
// run; for now (4xx), the company's turn ends there as on any other failure.
TEST_F(RemindersTest, AnAddressTheServerRefusesIsSkippedUnlessTheRefusalIsTemporary) {
    SetUpCompanies();
    // Between A's x and y, and before B's x, in the order the database gives them.
    const std::string refused = Address("xy", "refused.invalid");
    Queue(kA, "{N1}", refused, 11);
    Queue(kA, "{N2}", refused, 12);
    Queue(kB, "{N3}", Address("w", "deferred.invalid"), 21);
    const std::string report =
        "Påminnelser till \"" + refused + "\" (Elektro AB) skickades inte: " + RefusedText(refused);
    for (long run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        SendReminders();
        // Only A's digest of x: it keeps a row whose invoice is missing, so A mails x at every run.
        EXPECT_EQ(Received(Address("x")).size(), static_cast<size_t>(run));
        EXPECT_EQ(Received(Address("y")).size(), 1u);
        EXPECT_EQ(Types(kA), (std::vector<std::vector<std::string>>{{"{N1}", "4"},
                                                                    {"{N2}", "4"},
                                                                    {"{R0}", "0"},
                                                                    {"{R1}", "3"},
                                                                    {"{R2}", "3"},
                                                                    {"{R3}", "3"},
                                                                    {"{R4}", "4"}}));
        EXPECT_EQ(Types(kB), (std::vector<std::vector<std::string>>{{"{N3}", "4"}, {"{R5}", "4"}}));
        ExpectRefusalReports(run, report);
    }
}

TEST_F(RemindersTest, ARollbackOnADroppedConnectionIsReportedAndTheNextCompanyIsServed) {
    SetUpCompanies();
    {
        TConnectionDrop drop(*this, 0);
        EXPECT_NO_THROW(SendReminders());
        ASSERT_TRUE(drop.Join()) << "no update of A's rows waited";
    }
    // A's rows could not be marked, so its digest did not go out; B's did.
    const auto x = Received(Address("x"));
    ASSERT_EQ(x.size(), 1u);
    EXPECT_NE(Header(x[0].Message.get(), "Reply-To").find("svar-b@example.test"), std::string::npos);
    for (const auto& row : Types(kA))
        EXPECT_EQ(row[1], row[0] == "{R0}" ? "0" : "4") << row[0];
    EXPECT_EQ(Types(kB), (std::vector<std::vector<std::string>>{{"{R5}", "3"}}));
    // A: divider, its first address, the failed update and, when the server ended the connection before
    // it, the failed rollback; then B.
    ASSERT_TRUE(Settled());
    const auto lines = RunLines();
    ASSERT_GE(lines.size(), 5u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[1], kDivider);
    EXPECT_FALSE(IsBlank(lines[3]));
    EXPECT_NE(lines[3], kDivider);
    EXPECT_NE(std::find(lines.begin() + 4, lines.end(), Address("x")), lines.end())
        << "B was served" << ::testing::PrintToString(lines);
}

// A digest marks the rows it listed and no other: a request row that shares a queued reminder's GUID stays
// a request, and another address's reminder of the same GUID stays queued until its own digest goes out.
TEST_F(RemindersTest, ADigestMarksOnlyTheRowsItListed) {
    SetUpCompanies();
    const std::string refused = Address("xy", "refused.invalid");
    Exec(kA,
         "INSERT INTO epost (GUID, TYP, USERID, EPOST, FAKTSYSTEMNR, STATUS) VALUES ('{S1}', 0, 'ANNA', ?, "
         "11, 'psReceived')",
         {Address("x")});
    Queue(kA, "{S1}", Address("x"), 11);
    Queue(kA, "{S1}", refused, 11);
    Queue(kA, "{S1}", Address("y"), 12);
    SendReminders();

    EXPECT_EQ(Received(Address("x")).size(), 2u);
    EXPECT_EQ(Received(Address("y")).size(), 1u);
    const auto rows = Query(kA, "SELECT EPOST, TYP FROM epost WHERE GUID = '{S1}' ORDER BY TYP, EPOST");
    EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{
                        {Address("x"), "0"}, {Address("x"), "3"}, {Address("y"), "3"}, {refused, "4"}}));
}
