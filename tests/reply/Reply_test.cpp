// Booking replies to approval requests against a real company database.
#include "../datamodule/Fixture.h"
#include "engine/DataModule.h"
#include "engine/db/Firebird.h"
#include "engine/incoming/ReplyMessage.h"
#include "support/brFunc.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <thread>

namespace {
// Company GUID of the one installed company; the tests reach it through kMail, and only the
// lower-casing test uses kMail in another form.
const std::string kCompany = "{5E000000-0000-4000-8000-000000000001}";
// Mail GUID that SetUp installs for the company; UpdateInvoice and OpenCompany select the company
// by it, and Request writes it into each request body.
const std::string kMail = "{5E000000-AAAA-4000-8000-000000000001}";
// Company registered only in the licenser database by CompanyFailuresPassToTheCaller, with a
// database file that SetUp never installs.
const std::string kGoneCompany = "{5E000000-0000-4000-8000-000000000002}";
const std::string kGoneMail = "{5E000000-AAAA-4000-8000-000000000002}";
// Invoice number that Request never inserts into levfakturor, so its request and approval rows
// point at a missing invoice.
constexpr int kNoInvoice = 999;

// A user and approval-row type pair; operator< orders by user, then type, so expected and fetched
// lists can be sorted into the same order before comparing.
struct Attest {
    std::string user;
    int typ;
    bool operator<(const Attest& o) const { return std::tie(user, typ) < std::tie(o.user, o.typ); }
    bool operator==(const Attest&) const = default;
};

// One attest row as Read fetches it; keycode and tidpunkt let a test tell rows the booking wrote
// from rows Request inserted.
struct AttestRow {
    std::string user;
    int typ;
    std::string keycode;
    fb::DateTime tidpunkt;
    bool operator==(const AttestRow&) const = default;
};

// What a booking may change: the invoice, the request row and the invoice's approval rows.
struct State {
    // Invoice status text; stays empty when Read finds no invoice row, as for kNoInvoice.
    std::string status;
    int extrastatus = 0;
    int epostTyp = 0;
    // Empty when MOTTAGET is null, i.e. before a reply is booked; RepliesMoveTheInvoiceStatus
    // requires it to be set afterwards.
    std::optional<fb::DateTime> mottaget;
    std::string subject, body, header;
    // Filled in USERID, TYP order because Read's query sorts that way, so two States compare equal
    // only if the rows match in that order.
    std::vector<AttestRow> attest;
    bool operator==(const State&) const = default;
};

// Invoice amount, VAT, credit flag and accounting-row amounts. In the cases, an invoice counts as
// balanced when belopp minus moms equals the row sum, with rows negated for a credit invoice: 125
// - 25 = 60 + 40.
struct Money {
    double belopp, moms;
    const char* kredit;
    std::vector<double> rows;
};

// Builds the plain text the booking must seal into KEYCODE, "invoice;typ;user;" then the time as
// zero-padded year-month-day hour:minute:second. For example, invoice 101, typ 1, ANNA gives
// "101;1;ANNA;" followed by that time.
std::string sealText(int invoice, int typ, const std::string& user, const fb::DateTime& t) {
    char when[32];
    std::snprintf(when, sizeof when, "%04d-%02d-%02d %02d:%02d:%02d", t.Year, t.Month, t.Day, t.Hour,
                  t.Minute, t.Second);
    return std::to_string(invoice) + ";" + std::to_string(typ) + ";" + user + ";" + when;
}

bool within(const fb::DateTime& t, std::chrono::system_clock::time_point from,
            std::chrono::system_clock::time_point to) {
    // Widens the measured interval by one second on each side, so a stored timestamp with only
    // whole-second precision still falls inside the window taken around the call.
    const auto tp = t.ToTimePoint();
    return tp >= from - std::chrono::seconds(1) && tp <= to + std::chrono::seconds(1);
}

// A reply with two header lines and a subject; RepliesMoveTheInvoiceStatus expects HEADER to hold
// those lines joined with CRLF.
TReplyMessage replyTo(int invoice) {
    return {{"From: Anna <anna@example.test>", "Subject: SV: Faktura " + std::to_string(invoice)},
            "SV: Faktura " + std::to_string(invoice)};
}
} // namespace

class ReplyTest : public InstallationTest {
protected:
    // Installs one company, opens it through its mail GUID and adds three users who may approve by
    // mail; STOPP is the one whose booked rows a trigger later refuses.
    void SetUp() override {
        InstallationTest::SetUp();
        TInstallation inst = MakeInstallation();
        inst.Companies = {{kCompany, "reply.fdb", "Svar AB", kMail, "svar@example.test", "J", "", {}}};
        Install(inst);
        dm = std::make_unique<TdmData>();
        dm->OpenCompany(kMail);
        fb::Transaction& tr = dm->CompanyTransaction();
        // A new statement for each user, bound and executed once; the inserts are committed
        // together at the end.
        for (const char* user : {"ANNA", "BO", "STOPP"}) {
            fb::Statement st(tr,
                             "INSERT INTO users (USERID, NAMN, EPOST, EPOSTATTEST) VALUES (?, ?, ?, 'J')");
            st.SetText(0, user);
            st.SetText(1, user);
            st.SetText(2, std::string(user) + "@example.test");
            st.Execute();
        }
        dm->Commit();
    }

    // An invoice with its accounting rows and approval rows, and the request mail sent to the user while
    // the invoice had the status sentAs. Returns the request's mail GUID.
    std::string Request(int invoice, const Money& money, const std::vector<Attest>& attest,
                        const std::string& user, const std::string& sentAs, const std::string& statusNow) {
        // Everything is written in the fixture's company transaction and committed at the end, so
        // the booking and Read both see it.
        fb::Transaction& tr = dm->CompanyTransaction();
        fb::Statement inv(tr, "INSERT INTO levfakturor (SYSTEMNR, BELOPP, MOMS, KREDIT, STATUS, EPOSTDISTR) "
                              "VALUES (?, ?, ?, ?, ?, 1)");
        inv.SetInt(0, invoice);
        inv.SetDouble(1, money.belopp);
        inv.SetDouble(2, money.moms);
        inv.SetText(3, money.kredit);
        inv.SetText(4, statusNow);
        // For kNoInvoice the invoice insert is skipped, but the accounting, approval and mail rows
        // are still written, giving a request whose invoice is missing.
        if (invoice != kNoInvoice)
            inv.Execute();
        for (double b : money.rows) {
            fb::Statement st(tr,
                             "INSERT INTO levtransar (FAKTURASYSTEM, KONTO, BELOPP) VALUES (?, '4010', ?)");
            st.SetInt(0, invoice);
            st.SetDouble(1, b);
            st.Execute();
        }
        for (const auto& a : attest) {
            // The fixed time and the keycode 'fixture' mark rows the booking has not rewritten;
            // RepliesMoveTheInvoiceStatus checks that untouched rows keep this keycode.
            fb::Statement st(tr, "INSERT INTO attest (USERID, TIDPUNKT, INVOICEID, TYP, KEYCODE) "
                                 "VALUES (?, TIMESTAMP '2026-01-02 03:04:05', ?, ?, 'fixture')");
            st.SetText(0, a.user);
            st.SetInt(1, invoice);
            st.SetInt(2, a.typ);
            st.Execute();
        }
        // A fresh GUID per request keeps requests from earlier cases from matching a later reply.
        const std::string guid = NewGuidText();
        fb::Statement st(tr,
                         "INSERT INTO epost (GUID, FAKTSYSTEMNR, SKICKAT, TYP, USERID, EPOST, BODY, SUBJECT, "
                         "STATUS) VALUES (?, ?, ?, 0, ?, ?, ?, ?, ?)");
        st.SetText(0, guid);
        st.SetInt(1, invoice);
        st.SetTimestamp(2, fb::DateTime::Now());
        st.SetText(3, user);
        st.SetText(4, user + "@example.test");
        // The body carries the company's mail GUID and the request GUID on their own lines; TYP 0
        // and a null MOTTAGET make it an unanswered request.
        st.SetText(5, "Faktura att godkänna\r\n\r\n" + kMail + "\r\n" + guid + "\r\n");
        st.SetText(6, "Faktura " + std::to_string(invoice));
        // STATUS records which invoice status the request was sent under; the booking reads it to
        // decide whether the reply approves or attests.
        st.SetText(7, sentAs);
        st.Execute();
        dm->Commit();
        return guid;
    }

    // The state as another connection sees it.
    State Read(int invoice, const std::string& guid) {
        // A second connection sees only committed data, so a result here shows what the booking
        // committed rather than what dm still holds.
        TdmData other;
        other.OpenCompany(kMail);
        fb::Transaction& tr = other.CompanyTransaction();
        State s;
        fb::Statement inv(tr, "SELECT STATUS, EXTRASTATUS FROM levfakturor WHERE SYSTEMNR = ?");
        inv.SetInt(0, invoice);
        inv.Execute();
        if (inv.Fetch()) {
            s.status = inv.GetText(0);
            s.extrastatus = inv.GetInt(1);
        }
        fb::Statement ep(tr, "SELECT TYP, MOTTAGET, SUBJECT, BODY, HEADER FROM epost WHERE GUID = ?");
        ep.SetText(0, guid);
        ep.Execute();
        if (ep.Fetch()) {
            s.epostTyp = ep.GetInt(0);
            if (!ep.IsNull(1))
                s.mottaget = ep.GetTimestamp(1);
            s.subject = ep.GetText(2);
            s.body = ep.GetText(3);
            s.header = ep.GetText(4);
        }
        fb::Statement at(tr, "SELECT USERID, TYP, KEYCODE, TIDPUNKT FROM attest WHERE INVOICEID = ? "
                             "ORDER BY USERID, TYP");
        at.SetInt(0, invoice);
        at.Execute();
        while (at.Fetch())
            s.attest.push_back({at.GetText(0), at.GetInt(1), at.GetText(2), at.GetTimestamp(3)});
        // Rolled back because it only reads, ending the snapshot before the next case changes the
        // tables.
        other.Rollback();
        return s;
    }

    // The connection that both the fixture writes and the bookings under test use.
    std::unique_ptr<TdmData> dm;
};

// Every reply books the user's approval (request sent while the invoice waited for approval) or
// attestation (sent later), removes the user's requests and moves the invoice to the status that the
// remaining rows and, once attested, the accounting give.
TEST_F(ReplyTest, RepliesMoveTheInvoiceStatus) {
    // One reply scenario. before and after are ANNA's and others' attest rows around the booking;
    // status, epostTyp and extrastatus are the values expected afterwards.
    struct Case {
        const char* name;
        const char* sentAs;
        std::vector<Attest> before, after;
        const char* status;
        int epostTyp;
        Money money = {125, 25, "N", {60, 40}};
        const char* statusNow = nullptr; // the invoice's status now, when it differs from sentAs
        int extrastatus = 0;
    };
    // Rows sum to 99.99 against 125 - 25 = 100, so attestation leaves the invoice in psAttest.
    const Money unbalanced{125, 25, "N", {60, 39.99}};
    const Case cases[] = {
        {"last approver", "psReceived", {{"ANNA", 1001}}, {{"ANNA", 1}}, "psGodkand", 1},
        {"another approver waits",
         "psReceived",
         {{"ANNA", 1001}, {"BO", 1001}},
         {{"ANNA", 1}, {"BO", 1001}},
         "psReceived",
         1},
        {"attestation requested of another",
         "psReceived",
         {{"ANNA", 1001}, {"BO", 1002}},
         {{"ANNA", 1}, {"BO", 1002}},
         "psGodkand",
         1},
        {"approval after an attestation",
         "psReceived",
         {{"ANNA", 1001}, {"BO", 2}},
         {{"ANNA", 1}, {"BO", 2}},
         "psAttest",
         1},
        {"attestation balances",
         "psGodkand",
         {{"BO", 1}, {"ANNA", 1002}},
         {{"ANNA", 2}, {"BO", 1}},
         "psReady",
         2},
        {"attestation does not balance",
         "psGodkand",
         {{"ANNA", 1002}},
         {{"ANNA", 2}},
         "psAttest",
         2,
         unbalanced},
        {"credit invoice balances",
         "psGodkand",
         {{"ANNA", 1002}},
         {{"ANNA", 2}},
         "psReady",
         2,
         {125, 25, "j", {-60, -40}}},
        {"credit invoice with debit rows",
         "psGodkand",
         {{"ANNA", 1002}},
         {{"ANNA", 2}},
         "psAttest",
         2,
         {125, 25, "J", {60, 40}}},
        {"cent remainders round away",
         "psGodkand",
         {{"ANNA", 1002}},
         {{"ANNA", 2}},
         "psReady",
         2,
         {0.30, 0, "N", {0.10, 0.20}}},
        {"another attestor waits",
         "psGodkand",
         {{"ANNA", 1002}, {"BO", 1002}},
         {{"ANNA", 2}, {"BO", 1002}},
         "psGodkand",
         2},
        {"approval requested since the attestation request",
         "psGodkand",
         {{"ANNA", 1002}, {"BO", 1001}},
         {{"ANNA", 2}, {"BO", 1001}},
         "psGodkand",
         2},
        {"only approver also attests",
         "psReceived",
         {{"ANNA", 1001}, {"ANNA", 1002}},
         {{"ANNA", 1}, {"ANNA", 2}},
         "psReady",
         2},
        {"only approver also attests, unbalanced",
         "psReceived",
         {{"ANNA", 1001}, {"ANNA", 1002}},
         {{"ANNA", 1}, {"ANNA", 2}},
         "psAttest",
         2,
         unbalanced},
        {"only approver also attests, another attestor waits",
         "psReceived",
         {{"ANNA", 1001}, {"ANNA", 1002}, {"BO", 1002}},
         {{"ANNA", 1}, {"ANNA", 2}, {"BO", 1002}},
         "psGodkand",
         2},
        {"one of two approvers also attests",
         "psReceived",
         {{"ANNA", 1001}, {"ANNA", 1002}, {"BO", 1001}},
         {{"ANNA", 1}, {"ANNA", 1002}, {"BO", 1001}},
         "psReceived",
         1},
        {"the only approval request is another's: the reply attests too",
         "psReceived",
         {{"ANNA", 1002}, {"BO", 1001}},
         {{"ANNA", 1}, {"ANNA", 2}, {"BO", 1001}},
         "psGodkand",
         2},
        {"user ids compared without case",
         "psReceived",
         {{"anna", 1001}, {"anna", 1002}},
         {{"ANNA", 1}, {"ANNA", 2}},
         "psReady",
         2},
        {"an earlier approval row is renewed",
         "psReceived",
         {{"anna", 1}, {"ANNA", 1001}},
         {{"ANNA", 1}},
         "psGodkand",
         1},
        {"invoice on hold",
         "psReceived",
         {{"ANNA", 1001}},
         {{"ANNA", 1}},
         "psVilande",
         1,
         {125, 25, "N", {60, 40}},
         "psVilande",
         1},
    };
    // Each case takes the next invoice number, starting at 101, so rows from earlier cases never
    // share an invoice with the current one.
    int invoice = 100;
    for (const auto& c : cases) {
        ++invoice;
        SCOPED_TRACE(c.name);
        const std::string guid =
            Request(invoice, c.money, c.before, "ANNA", c.sentAs, c.statusNow ? c.statusNow : c.sentAs);
        // Quotes the company mail GUID and request GUID in the body, as a mail client's reply to
        // the request would.
        const std::string body = "Ok!\r\n\r\n> " + kMail + "\r\n> " + guid;
        // The time window taken around the call that every timestamp the booking writes must fall
        // within.
        const auto from = std::chrono::system_clock::now();
        ASSERT_TRUE(dm->UpdateInvoice(kMail, guid, body, replyTo(invoice)));
        const auto to = std::chrono::system_clock::now();
        // Whether it succeeds or fails, UpdateInvoice must have ended its transaction when it
        // returns.
        EXPECT_FALSE(dm->CompanyTransaction().Active());

        const State s = Read(invoice, guid);
        EXPECT_EQ(s.status, c.status);
        EXPECT_EQ(s.extrastatus, c.extrastatus);
        EXPECT_EQ(s.epostTyp, c.epostTyp);
        ASSERT_TRUE(s.mottaget.has_value());
        EXPECT_TRUE(within(*s.mottaget, from, to));
        EXPECT_EQ(s.subject, "SV: Faktura " + std::to_string(invoice));
        EXPECT_EQ(s.body, body);
        EXPECT_EQ(s.header,
                  "From: Anna <anna@example.test>\r\nSubject: SV: Faktura " + std::to_string(invoice));

        std::vector<Attest> got;
        for (const auto& r : s.attest) {
            got.push_back({r.user, r.typ});
            // The rows the booking writes are ANNA's booked approval (1) and attestation (2);
            // those get fresh times and seals, and every other row must keep Request's keycode.
            const bool written = r.user == "ANNA" && (r.typ == 1 || r.typ == 2);
            if (written) {
                EXPECT_TRUE(within(r.tidpunkt, from, to)) << r.user << " " << r.typ;
                // The seal is dm's encoding of sealText over the row's own stored time, so it has
                // to match to the second.
                EXPECT_EQ(r.keycode, dm->EncodeString(sealText(invoice, r.typ, r.user, r.tidpunkt)))
                    << r.user << " " << r.typ;
            } else {
                EXPECT_EQ(r.keycode, "fixture") << r.user << " " << r.typ;
            }
        }
        // Read returns rows in database order of USERID and TYP and the cases list them freely, so
        // both sides are sorted with Attest's order before comparing.
        std::vector<Attest> expected = c.after;
        std::sort(expected.begin(), expected.end());
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, expected);
    }
    // After every case the fixture must report a settled state and no line on the error channel.
    EXPECT_TRUE(Settled());
    EXPECT_TRUE(Lines(MsgCatError).empty());
}

TEST_F(ReplyTest, SealDeciphersToTheRowsValues) {
    // ANNA holds both the approval and the attestation request, so one reply writes two rows,
    // types 1 and 2, each with its own seal.
    const std::string guid = Request(7, {125, 25, "N", {100}}, {{"ANNA", 1001}, {"ANNA", 1002}}, "ANNA",
                                     "psReceived", "psReceived");
    ASSERT_TRUE(dm->UpdateInvoice(kMail, guid, "Ok", replyTo(7)));
    const State s = Read(7, guid);
    ASSERT_EQ(s.attest.size(), 2u);
    // Round trip: DecodeString of each stored KEYCODE gives back exactly the text sealText builds
    // from the row's values.
    for (const auto& r : s.attest)
        EXPECT_EQ(dm->DecodeString(r.keycode), sealText(7, r.typ, "ANNA", r.tidpunkt));
}

// The reply's texts are stored in the database's code page, Windows-1252: what it cannot hold becomes '?'
// ("€" and "–" it holds), and the subject keeps its first 200 characters; the reply is booked all the same.
TEST_F(ReplyTest, ReplyTextIsStoredInTheDatabaseCodePage) {
    const std::string guid =
        Request(8, {125, 25, "N", {100}}, {{"ANNA", 1001}}, "ANNA", "psReceived", "psReceived");
    // The header holds an en dash, which the code page keeps, and an arrow and omega, which it
    // does not; the subject is 14 characters plus 250 x's.
    TReplyMessage reply{{"Subject: Svar – går bra → Ω"}, "SV: Går bra → " + std::string(250, 'x')};
    ASSERT_TRUE(dm->UpdateInvoice(kMail, guid, "Betala 100 € på fredag, åäö ≈ 九", reply));
    const State s = Read(8, guid);
    // "SV: Går bra ? " is 14 characters once the arrow becomes '?', so the 200-character limit
    // leaves 186 x's.
    EXPECT_EQ(s.subject, "SV: Går bra ? " + std::string(200 - 14, 'x'));
    EXPECT_EQ(s.body, "Betala 100 € på fredag, åäö ? ?");
    EXPECT_EQ(s.header, "Subject: Svar – går bra ? ?");
    EXPECT_EQ(s.attest.size(), 1u);
}

// A reply that cannot be booked leaves every table as it was, ends the transaction and returns false;
// failures are reported on the error channel, and one that will never pass is also given as the
// rejection, so the reply can go back to a person. An already booked reply changes nothing either,
// silently, and counts as done (its consent is on record), so its mail may leave the mailbox.
TEST_F(ReplyTest, RepliesThatAreNotBooked) {
    {
        // Refuses a user's approval row only when it is written, after everything else is done, and
        // any change of a locked invoice.
        fb::Transaction& tr = dm->CompanyTransaction();
        // The exceptions are committed before the triggers that raise them are created.
        fb::Statement(tr, "CREATE EXCEPTION E_STOPP 'Attestering stoppad'").Execute();
        fb::Statement(tr, "CREATE EXCEPTION E_LAST 'Fakturan är låst i bokföringen'").Execute();
        dm->Commit();
        // Refuses STOPP's rows only when TYP is below 1000, so Request can still insert STOPP's
        // 1001 and 1002 request rows and only the booked row fails.
        fb::Statement(tr, "CREATE TRIGGER T_STOPP FOR attest BEFORE INSERT AS BEGIN "
                          "IF (NEW.USERID = 'STOPP' AND NEW.TYP < 1000) THEN EXCEPTION E_STOPP; END")
            .Execute();
        // Any update of invoice 24 fails, which makes the booking fail at its invoice step.
        fb::Statement(tr, "CREATE TRIGGER T_LAST FOR levfakturor BEFORE UPDATE AS BEGIN "
                          "IF (OLD.SYSTEMNR = 24) THEN EXCEPTION E_LAST; END")
            .Execute();
        dm->Commit();
    }
    struct Case {
        const char* name;
        // Runs before the booking and returns the invoice to check and the GUID to reply to.
        std::function<std::pair<int, std::string>()> prepare; // the invoice and the reply's mail GUID
        std::string errorLine;                                // empty: no line
        bool done = false;                                    // what UpdateInvoice answers
        bool rejected = false;                                // it will never be booked
        std::function<void()> during = nullptr;               // runs beside the booking
    };
    // Another user changes the invoice while the booking waits for it: a conflict that passes.
    std::unique_ptr<TdmData> other;
    // Commits the other connection's pending update while UpdateInvoice waits for it; joined after
    // each case.
    std::thread committer;
    const Case cases[] = {
        {"unknown request",
         [&] {
             Request(20, {125, 25, "N", {100}}, {{"ANNA", 1001}}, "ANNA", "psReceived", "psReceived");
             // Request creates invoice 20, but the reply names a GUID that no mail row has.
             return std::pair(20, std::string("{5E000000-DEAD-4000-8000-000000000000}"));
         },
         "Hittar inget utskick med GUID {5E000000-DEAD-4000-8000-000000000000}", false, true},
        {"already answered",
         [&] {
             const std::string guid =
                 Request(21, {125, 25, "N", {100}}, {{"ANNA", 1001}}, "ANNA", "psReceived", "psReceived");
             // The first booking succeeds here, so the case checks that a second reply to the same
             // GUID returns true, writes no error line and leaves no rejection.
             EXPECT_TRUE(dm->UpdateInvoice(kMail, guid, "Ok", replyTo(21)));
             return std::pair(21, guid);
         },
         "", true},
        {"invoice gone",
         [&] {
             // A request for kNoInvoice has mail and attest rows but no invoice, so the booking
             // finds nothing to move.
             return std::pair(kNoInvoice, Request(kNoInvoice, {0, 0, "N", {}}, {{"ANNA", 1001}}, "ANNA",
                                                  "psReceived", "psReceived"));
         },
         "Fakturan 999 finns inte", false, true},
        {"approval row refused",
         [&] {
             return std::pair(22, Request(22, {125, 25, "N", {100}}, {{"STOPP", 1001}, {"STOPP", 1002}},
                                          "STOPP", "psReceived", "psReceived"));
         },
         "Attestering stoppad", false, true},
        {"one GUID, two invoices",
         [&] {
             const std::string guid =
                 Request(23, {125, 25, "N", {100}}, {{"ANNA", 1001}}, "ANNA", "psReceived", "psReceived");
             const std::string second =
                 Request(25, {125, 25, "N", {100}}, {{"ANNA", 1001}}, "ANNA", "psReceived", "psReceived");
             // Gives invoice 25's request the GUID of invoice 23's, so one GUID now names rows for
             // two invoices.
             fb::Statement st(dm->CompanyTransaction(), "UPDATE epost SET GUID = ? WHERE GUID = ?");
             st.SetText(0, guid);
             st.SetText(1, second);
             st.Execute();
             dm->Commit();
             return std::pair(23, guid);
         },
         "finns flera gånger, för olika användare eller fakturor", false, true},
        {"invoice locked",
         [&] {
             return std::pair(24, Request(24, {125, 25, "N", {100}}, {{"ANNA", 1001}}, "ANNA", "psReceived",
                                          "psReceived"));
         },
         "Fakturan är låst i bokföringen", false, true},
        {"invoice changed meanwhile",
         [&] {
             const std::string guid =
                 Request(26, {125, 25, "N", {100}}, {{"ANNA", 1001}}, "ANNA", "psReceived", "psReceived");
             // An uncommitted update of invoice 26 on another connection holds its row, so the
             // booking must wait or conflict; during commits it after 300 ms.
             other = std::make_unique<TdmData>();
             other->OpenCompany(kMail);
             fb::Statement(other->CompanyTransaction(),
                           "UPDATE levfakturor SET EPOSTDISTR = 2 WHERE SYSTEMNR = 26")
                 .Execute();
             return std::pair(26, guid);
         },
         "", false, false,
         [&] {
             committer = std::thread([&] {
                 std::this_thread::sleep_for(std::chrono::milliseconds(300));
                 other->Commit();
             });
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // prepare may itself book, insert or hold locks, so it runs inside the case before any
        // snapshot.
        const auto [invoice, guid] = c.prepare();
        ASSERT_TRUE(Settled());
        // Error lines are counted before the call so each case checks only the lines it adds.
        const size_t errorsBefore = Lines(MsgCatError).size();
        // Snapshot taken before the call, because every case must leave these rows exactly as they
        // were.
        const State before = Read(invoice, guid);
        if (c.during)
            c.during();
        std::string rejection;
        // The rejection text is collected through the extra pointer; the cases expect it to be
        // filled only for a failure that will never pass.
        EXPECT_EQ(dm->UpdateInvoice(kMail, guid, "Ok igen", replyTo(invoice), &rejection), c.done);
        // Joined and released before the checks, so the other connection no longer holds the row
        // when Read and the next case run.
        if (committer.joinable()) {
            committer.join();
            other.reset();
        }
        EXPECT_FALSE(dm->CompanyTransaction().Active());
        EXPECT_EQ(Read(invoice, guid), before);
        EXPECT_EQ(!rejection.empty(), c.rejected) << rejection;
        ASSERT_TRUE(Settled());
        const auto errors = Lines(MsgCatError);
        if (c.during) {
            // The conflict names the invoice that another user held.
            ASSERT_EQ(errors.size(), errorsBefore + 1);
            // rfind with position 0 tests that the last error line starts with this text, which
            // names the invoice and the reply's GUID.
            EXPECT_EQ(errors.back().rfind("Fakturan " + std::to_string(invoice) +
                                              " är låst av en annan användare, så svaret på utskicket " +
                                              guid,
                                          0),
                      0u)
                << errors.back();
            continue;
        }
        // A case with an errorLine adds exactly one line, and the same text must also appear in
        // the rejection.
        ASSERT_EQ(errors.size(), errorsBefore + (c.errorLine.empty() ? 0 : 1));
        if (!c.errorLine.empty()) {
            EXPECT_NE(errors.back().find(c.errorLine), std::string::npos) << errors.back();
            EXPECT_NE(rejection.find(c.errorLine), std::string::npos) << rejection;
        }
    }
}

// A company that cannot be selected or reached is the caller's failure: the reply stays unbooked and
// the exception passes on, so the fetch run keeps the message for its next run.
TEST_F(ReplyTest, CompanyFailuresPassToTheCaller) {
    const std::string guid =
        Request(30, {125, 25, "N", {100}}, {{"ANNA", 1001}}, "ANNA", "psReceived", "psReceived");
    {
        // The gone company is registered directly in the licenser database, and GetCompanies
        // reloads the list so dm knows it.
        fb::Transaction tr(dm->Licenser());
        fb::Statement st(tr, "INSERT INTO companies (GUID, DATABAS, NAME, EPOSTGUID, EPOSTDEDOVIVOZI) "
                             "VALUES (?, 'borta.fdb', 'Borta AB', ?, 'J')");
        st.SetText(0, kGoneCompany);
        st.SetText(1, kGoneMail);
        st.Execute();
        tr.Commit();
        dm->GetCompanies();
    }
    const State before = Read(30, guid);
    // An unknown mail GUID and a company whose database cannot be opened must both throw instead
    // of returning false.
    for (const std::string& company : {std::string("{5E000000-FFFF-4000-8000-000000000000}"), kGoneMail}) {
        SCOPED_TRACE(company);
        EXPECT_THROW(dm->UpdateInvoice(company, guid, "Ok", replyTo(30)), std::exception);
    }
    // Neither failing call may have booked anything in the real company.
    EXPECT_EQ(Read(30, guid), before);
    // The company's mail GUID is matched without regard to case.
    std::string lower = kMail;
    // Lower-casing changes only the hex letters of kMail, and the booking must still find the
    // company.
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    EXPECT_TRUE(dm->UpdateInvoice(lower, guid, "Ok", replyTo(30)));
}

// A reply books the request row and nothing else of its GUID: the reminders that the main application
// queued or sent for the request (whether or not they name the user, and inserted before the request so
// that a plain read meets them first) keep their state.
TEST_F(ReplyTest, OnlyTheRequestRowOfTheGuidIsBooked) {
    const int invoice = 40;
    std::string guid;
    struct Row {
        std::optional<int> epostTyp;
        int typ;
        std::optional<std::string> user;
    };
    // Reminder rows: EPOSTTYP, TYP and user; two have no EPOSTTYP and one has no user. All point
    // at the same invoice as the request.
    const Row reminders[] = {{std::nullopt, 4, std::nullopt}, {std::nullopt, 4, "ANNA"}, {7, 3, "ANNA"}};
    {
        guid = NewGuidText();
        fb::Transaction& tr = dm->CompanyTransaction();
        // Inserted before the request, so these rows come first when the GUID is read without
        // ordering.
        for (const Row& r : reminders) {
            fb::Statement st(tr, "INSERT INTO epost (GUID, EPOSTTYP, TYP, USERID, EPOST, FAKTSYSTEMNR) "
                                 "VALUES (?, ?, ?, ?, 'anna@example.test', ?)");
            st.SetText(0, guid);
            st.SetOptInt(1, r.epostTyp);
            st.SetInt(2, r.typ);
            st.SetOptText(3, r.user);
            st.SetInt(4, invoice);
            st.Execute();
        }
        dm->Commit();
    }
    // The request is created with its own GUID and then renamed below, leaving it last in
    // insertion order.
    const std::string request =
        Request(invoice, {125, 25, "N", {100}}, {{"ANNA", 1001}}, "ANNA", "psReceived", "psReceived");
    {
        // The request takes the reminders' GUID.
        fb::Statement st(dm->CompanyTransaction(), "UPDATE epost SET GUID = ? WHERE GUID = ?");
        st.SetText(0, guid);
        st.SetText(1, request);
        st.Execute();
        dm->Commit();
    }

    // The booking must pick out the request row among four rows that share the GUID.
    ASSERT_TRUE(dm->UpdateInvoice(kMail, guid, "Ok", replyTo(invoice)));

    TdmData other;
    other.OpenCompany(kMail);
    fb::Statement st(other.CompanyTransaction(),
                     "SELECT EPOSTTYP, TYP, USERID, MOTTAGET, SUBJECT FROM epost WHERE GUID = ? "
                     "ORDER BY TYP, USERID NULLS FIRST");
    st.SetText(0, guid);
    st.Execute();
    std::vector<std::string> rows;
    // Each row becomes "EPOSTTYP TYP USERID", then " booked" when MOTTAGET is set and the subject
    // when there is one, so only the booked request shows either.
    while (st.Fetch())
        rows.push_back((st.IsNull(0) ? "null" : st.GetText(0)) + " " + st.GetText(1) + " " +
                       (st.IsNull(2) ? "null" : st.GetText(2)) + (st.IsNull(3) ? "" : " booked") +
                       (st.IsNull(4) ? "" : " " + st.GetText(4)));
    other.Rollback();
    // The request's TYP went from 0 to 1 and it got a time and a subject; the three reminders kept
    // their types, stayed unbooked and have no subject.
    EXPECT_EQ(rows, (std::vector<std::string>{"null 1 ANNA booked SV: Faktura 40", "7 3 ANNA", "null 4 null",
                                              "null 4 ANNA"}));
}
