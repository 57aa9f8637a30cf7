/*
 * Integration tests for the run that mails approval and attestation requests. Each test fills
 * company databases through the fixture helpers below, calls SendEmails once or more, and then
 * checks the delivered MIME messages, the epost log rows and the progress and error lines. A
 * request counts as handled only once its epost row exists, so that row count is the main signal
 * that a request has been handled. Tests that change SMTP settings, the converter path or the
 * password put them back before a second run, which must then send whatever the first run held
 * back.
 */
#include "MailFixture.h"
#include "SilentPeer.h"

#include "engine/outgoing/LineLayout.h"

#include <regex>
#include <set>

namespace {
const std::string kA = "{A0000000-0000-4000-8000-00000000000A}";
const std::string kB = "{B0000000-0000-4000-8000-00000000000B}";
const std::string kC = "{C0000000-0000-4000-8000-00000000000C}";
// Mail identifiers handed to Open for each company; the plain-text footer repeats the company's
// one on the line above the mail's own GUID.
const std::string kMailA = "{11111111-2222-4333-8444-555555555555}";
const std::string kMailB = "{22222222-2222-4333-8444-555555555555}";
const std::string kMailC = "{33333333-2222-4333-8444-555555555555}";

} // namespace

// Adds helpers that insert invoices, users, requests and stored pictures into a company database,
// so each test states only what sets its case apart.
class RequestMailsTest : public MailRunTest {
protected:
    // Every invoice belongs to supplier L1 and has the same amounts, dates and reference; only its
    // number, status, mail distribution flag and note vary.
    void Invoice(const std::string& company, int nr, const std::string& status, int epostdistr,
                 const std::string& notis = "") {
        // UPDATE OR INSERT ... MATCHING lets a test add several invoices to one company without a
        // duplicate supplier key.
        Exec(company,
             "UPDATE OR INSERT INTO leverantorer (LEVNR, NAMN) VALUES ('L1', 'Acme AB') MATCHING (LEVNR)");
        Exec(company,
             "INSERT INTO levfakturor (SYSTEMNR, ID, LEVFAKTNR, DATUM, DUEDATUM, BELOPP, MOMS, VALUTA, "
             "VALUTAKURS, "
             "KREDIT, STATUS, EPOSTDISTR, REFNR, NOTIS) VALUES (?, 'L1', 'F-99', '2024-03-05', '2024-04-04', "
             "1234.5, "
             "246.9, 'SEK', 1, 'N', ?, ?, 'R7', ?)",
             {std::to_string(nr), status, std::to_string(epostdistr), notis});
    }
    // The user's mail address comes from Address(id), so Received(Address(id)) finds that user's
    // mail; EPOSTATTEST defaults to "J", and the selection test shows that "j" does not qualify.
    void User(const std::string& company, const std::string& id, const std::string& epostattest = "J") {
        Exec(company, "INSERT INTO users (USERID, NAMN, EPOST, EPOSTATTEST) VALUES (?, ?, ?, ?)",
             {id, "Namn " + id, Address(id), epostattest});
    }
    // TYP takes a request kind such as atGodkandBegard or atAttestBegard, and TIDPUNKT is the
    // database's current time.
    void Ask(const std::string& company, const std::string& user, int invoice, int typ) {
        Exec(company,
             "INSERT INTO attest (USERID, TIDPUNKT, INVOICEID, TYP) VALUES (?, CURRENT_TIMESTAMP, ?, ?)",
             {user, std::to_string(invoice), std::to_string(typ)});
    }
    // Writes one picture row for an invoice directly through the data module and commits it, so
    // the run sees it at once; SIDA is always 1, and a missing page count is stored as NULL rather
    // than 0.
    void Image(const std::string& company, int sysnr, int invoice, std::optional<int> sidor,
               const std::string& jpeg, const std::string& pdf) {
        dm->OpenCompany(company, "");
        fb::Statement st(
            dm->CompanyTransaction(),
            "INSERT INTO bilder (SYSTEMNR, ID, SIDA, SIDOR, JPEG, PDF) VALUES (?, ?, 1, ?, ?, ?)");
        st.SetInt(0, sysnr);
        st.SetText(1, std::to_string(invoice));
        if (sidor)
            st.SetInt(2, *sidor);
        else
            st.SetNull(2);
        st.SetBytes(3, jpeg);
        st.SetBytes(4, pdf);
        st.Execute();
        dm->Commit();
    }
    // The stop callback is forwarded to Run; by default it is empty, so the run is never stopped.
    void SendEmails(TTerminatedEvent stop = {}) {
        Run([](TdmEPost& ep) { ep.SendEmails(); }, std::move(stop));
    }
    // Each recorded mail leaves one epost row, so this counts the requests a run has handled.
    size_t RowCount(const std::string& company) { return Query(company, "SELECT GUID FROM epost").size(); }
};

TEST_F(RequestMailsTest, RequestMailCarriesTheInvoiceAndIsRecorded) {
    Open({{kA, "Elektro AB", kMailA}});
    Setting("ärende", "", "Faktura {löpnr} från {leverantörsnamn}");
    Setting("body", "", "Hej!\r\n{@attest,Attestera,Godkänn} fakturan från {företag}.");
    Invoice(kA, 123, "psReceived", 1, "Rad ett\nRad två");
    Exec(kA, "INSERT INTO levtransar (FAKTURASYSTEM, KONTO, INFO, BELOPP) VALUES (123, '4010', 'Material', "
             "1234.5)");
    User(kA, "ANNA");
    Ask(kA, "ANNA", 123, atGodkandBegard);
    const std::string pdf = "%PDF-1.4\n% a document kept as it is\n";
    // Three pictures: a readable PNG with a page count of 0, a PDF with 3 pages, and bytes that no
    // decoder can read.
    Image(kA, 1, 123, 0, Picture("PNG"), "");
    Image(kA, 2, 123, 3, "", pdf);
    Image(kA, 3, 123, 0, "not a picture", ""); // unreadable: goes along as stored

    SendEmails();

    const auto mails = Received(Address("ANNA"));
    ASSERT_EQ(mails.size(), 1u);
    GMimeMessage* m = mails[0].Message.get();
    ASSERT_TRUE(m);
    EXPECT_EQ(Subject(m), "Faktura 123 från Acme AB");
    EXPECT_NE(Header(m, "From").find("Pendrix Attest"), std::string::npos);
    EXPECT_NE(Header(m, "From").find("<attest@example.test>"), std::string::npos);

    // multipart/mixed: the two alternatives, then the picture as JPEG, the PDF unchanged, and the
    // unreadable picture as stored.
    GMimeObject* top = g_mime_message_get_mime_part(m);
    // Attachments make the top level mixed; without them the alternatives part is the whole body,
    // as the Windows-1252 test shows.
    ASSERT_EQ(ContentType(top), "multipart/mixed");
    GMimeMultipart* mixed = GMIME_MULTIPART(top);
    // Four parts: the text alternatives followed by the three pictures in SYSTEMNR order.
    ASSERT_EQ(g_mime_multipart_get_count(mixed), 4);
    GMimeObject* alt = g_mime_multipart_get_part(mixed, 0);
    ASSERT_EQ(ContentType(alt), "multipart/alternative");
    ASSERT_EQ(g_mime_multipart_get_count(GMIME_MULTIPART(alt)), 2);
    GMimeObject* plainPart = g_mime_multipart_get_part(GMIME_MULTIPART(alt), 0);
    GMimeObject* htmlPart = g_mime_multipart_get_part(GMIME_MULTIPART(alt), 1);
    EXPECT_EQ(ContentType(plainPart), "text/plain");
    EXPECT_EQ(ContentType(htmlPart), "text/html");
    for (GMimeObject* p : {plainPart, htmlPart}) {
        EXPECT_STRCASEEQ(g_mime_object_get_content_type_parameter(p, "charset"), "UTF-8");
        EXPECT_EQ(g_mime_part_get_content_encoding(GMIME_PART(p)), GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE);
    }
    struct Expected {
        const char* type;
        const char* name;
    } attachments[] = {{"image/jpeg", "Bild_123_1.jpg"},
                       {"application/pdf", "Bild_123_2.pdf"},
                       {"application/octet-stream", "Bild_123_3.png"}};
    for (int i = 0; i < 3; ++i) {
        GMimeObject* a = g_mime_multipart_get_part(mixed, i + 1);
        EXPECT_EQ(ContentType(a), attachments[i].type);
        EXPECT_STREQ(g_mime_part_get_filename(GMIME_PART(a)), attachments[i].name);
        EXPECT_STREQ(g_mime_object_get_disposition(a), "attachment");
        EXPECT_EQ(g_mime_part_get_content_encoding(GMIME_PART(a)), GMIME_CONTENT_ENCODING_BASE64);
    }
    // Only the converted picture starts with the JPEG signature bytes; the other two must match
    // their stored bytes exactly.
    EXPECT_EQ(Content(g_mime_multipart_get_part(mixed, 1)).substr(0, 3), "\xFF\xD8\xFF");
    EXPECT_EQ(Content(g_mime_multipart_get_part(mixed, 2)), pdf);
    EXPECT_EQ(Content(g_mime_multipart_get_part(mixed, 3)), "not a picture");

    // The plain text: filled body, rule, invoice block, and the footer with the two GUID lines.
    const std::string plain = Content(plainPart);
    const auto lines = SplitLines(plain);
    ASSERT_GT(lines.size(), 12u);
    EXPECT_EQ(lines[0], "Hej!");
    EXPECT_EQ(lines[1], "Godkänn fakturan från Elektro AB.");
    // The rule under the filled body is 120 dashes wide, the same width as the footer marker line.
    EXPECT_EQ(lines[2], std::string(120, '-'));
    EXPECT_EQ(ColumnOf(lines[3], "F A K T U R A"), 54u);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Rad ett"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Rad två"), lines.end());
    const size_t n = lines.size();
    EXPECT_EQ(lines[n - 5], "");
    EXPECT_EQ(lines[n - 4], "");
    // The marker line spans 120 characters, but "Ä" takes two bytes in UTF-8, so its size in bytes
    // is 121.
    EXPECT_EQ(lines[n - 3].size(), 120u + 1); // "Ä" is two bytes
    // The marker begins right after the 46 equals signs that open the line.
    EXPECT_EQ(ColumnOf(lines[n - 3], "ÄNDRA INGET UNDER STRECKET"), 47u);
    EXPECT_EQ(lines[n - 3].substr(0, 46), std::string(46, '='));
    // The footer's last two lines are the company's mail identifier and then the new mail's GUID,
    // which must be a braced, upper-case hexadecimal GUID.
    EXPECT_EQ(lines[n - 2], kMailA);
    const std::string mailGuid = lines[n - 1];
    EXPECT_TRUE(std::regex_match(
        mailGuid, std::regex(R"(\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\})")))
        << mailGuid;

    // The HTML: monospaced, blanks as &nbsp;, a note's line break left inside its one HTML line.
    const std::string html = Content(htmlPart);
    // The HTML begins with the monospaced body tag followed by CRLF, unlike the reminder digest,
    // whose HTML has no line breaks at all.
    EXPECT_EQ(html.rfind("<body style='font-family:Courier'>\r\n", 0), 0u);
    EXPECT_NE(html.find("Hej!<BR>"), std::string::npos);
    // A note's own newline stays raw inside one HTML line; the regex also accepts a CR before it,
    // since the line ending may be CRLF.
    EXPECT_TRUE(std::regex_search(html, std::regex("Rad&nbsp;ett\r?\nRad&nbsp;två<BR>")));
    EXPECT_NE(html.find(mailGuid + "<BR>"), std::string::npos);

    // The mail log row.
    const auto rows =
        Query(kA, "SELECT GUID, EPOSTTYP, FAKTSYSTEMNR, TYP, USERID, EPOST, SUBJECT, STATUS, BODY, "
                  "SKICKAT, MOTTAGET FROM epost");
    ASSERT_EQ(rows.size(), 1u);
    const auto& r = rows[0];
    // The log row reuses the footer GUID, leaves EPOSTTYP NULL, sets TYP 0 and stores the filled
    // subject and the invoice status.
    EXPECT_EQ((std::vector<std::string>(r.begin(), r.begin() + 8)),
              (std::vector<std::string>{mailGuid, "<null>", "123", "0", "ANNA", Address("ANNA"),
                                        "Faktura 123 från Acme AB", "psReceived"}));
    // The stored body is compared after splitting and rejoining its lines, so a difference in line
    // endings alone does not fail the test.
    EXPECT_EQ(JoinLines(SplitLines(r[8])), plain);
    // SKICKAT must be filled in when the mail goes out, while MOTTAGET stays NULL.
    EXPECT_NE(r[9], "<null>");
    EXPECT_EQ(r[10], "<null>");

    const auto progress = Lines(MsgCatProgress);
    // Progress reports the run heading, "invoice - user" for the request and "address - invoice"
    // for the mail.
    for (const std::string& line :
         {std::string("Skickar e-post"), std::string("123 - ANNA"), Address("ANNA") + " - 123"})
        EXPECT_NE(std::find(progress.begin(), progress.end(), line), progress.end()) << line;

    // Recorded: the next run mails nothing more about it.
    SendEmails();
    EXPECT_EQ(Received(Address("ANNA")).size(), 1u);
    EXPECT_EQ(RowCount(kA), 1u);
}

// Templates as the main application stores them, in Windows-1252 bytes: "€", dashes, typographic quotes
// and "…" reach the subject and both alternatives of the mail as those characters.
TEST_F(RequestMailsTest, Windows1252TemplatesReachTheMailAsTheirCharacters) {
    Open({{kA, "Elektro AB", kMailA}});
    struct Template {
        const char* id;
        std::string bytes;
    } templates[] = {{"ärende", "Faktura {l\xF6pnr} \x96 100 \x80"},
                     {"body", "Pris 100 \x80 \x96 \x93"
                              "citat\x94 Don\x92t mer\x85"}};
    {
        // Writes the templates straight into the defaults table, passing SetBytes into an
        // ISO8859_1 cast so each byte is stored as it is; the run must read them as Windows-1252.
        fb::Transaction tr(dm->Licenser());
        fb::Statement ins(tr, "INSERT INTO defaults (GRUPP, USERID, ID, TEXTER) VALUES ('epost', '  ', ?, "
                              "CAST(? AS VARCHAR(1024) CHARACTER SET ISO8859_1))");
        for (const Template& t : templates) {
            ins.SetText(0, t.id);
            ins.SetBytes(1, t.bytes);
            ins.Execute();
        }
        tr.Commit();
    }
    Invoice(kA, 124, "psReceived", 1, "");
    User(kA, "ANNA");
    Ask(kA, "ANNA", 124, atGodkandBegard);

    SendEmails();

    const auto mails = Received(Address("ANNA"));
    ASSERT_EQ(mails.size(), 1u);
    GMimeMessage* m = mails[0].Message.get();
    // Both the subject and the body must come out with the characters the test comment names, not
    // with the raw bytes.
    EXPECT_EQ(Subject(m), "Faktura 124 – 100 €");
    GMimeObject* alt = g_mime_message_get_mime_part(m); // no attachments: the alternatives alone
    ASSERT_EQ(ContentType(alt), "multipart/alternative");
    const std::string plain = Content(g_mime_multipart_get_part(GMIME_MULTIPART(alt), 0));
    const std::string html = Content(g_mime_multipart_get_part(GMIME_MULTIPART(alt), 1));
    EXPECT_EQ(SplitLines(plain).at(0), "Pris 100 € – “citat” Don’t mer…");
    EXPECT_NE(html.find("Pris&nbsp;100&nbsp;€&nbsp;–&nbsp;“citat”&nbsp;Don’t&nbsp;mer…<BR>"),
              std::string::npos)
        << html;
}

TEST_F(RequestMailsTest, SelectionOfRequestsAndOneConnectionPerRun) {
    // B has its mail distribution flag set to "N" and C to lower-case "j"; only C's request goes
    // out, so the company flag accepts "j" where a user's EPOSTATTEST does not.
    Open({{kA, "Elektro AB", kMailA}, {kB, "Bygg AB", kMailB, "N"}, {kC, "Café AB", kMailC, "j"}});
    Setting("body", "", "{@attest,Attestera,Godkänn}");
    // A: BO is asked for approval and attestation of an approved invoice; CE's invoices are under
    // attestation or not distributed by mail; DAN does not take requests by mail ("j" is not "J");
    // EVA's attestation waits while FIA's approval is open.
    Invoice(kA, 201, "psGodkand", 1);
    Invoice(kA, 202, "psAttest", 1);
    Invoice(kA, 203, "psReceived", 0);
    Invoice(kA, 204, "psReceived", 1);
    Invoice(kA, 205, "psReceived", 1);
    for (const char* u : {"BO", "CE", "EVA", "FIA"})
        User(kA, u);
    User(kA, "DAN", "j");
    Ask(kA, "BO", 201, atGodkandBegard);
    Ask(kA, "BO", 201, atAttestBegard);
    Ask(kA, "CE", 202, atGodkandBegard);
    Ask(kA, "CE", 203, atGodkandBegard);
    Ask(kA, "DAN", 204, atGodkandBegard);
    Ask(kA, "EVA", 205, atAttestBegard);
    Ask(kA, "FIA", 205, atGodkandBegard);
    // B does not distribute by mail; C does ("j").
    Invoice(kB, 301, "psReceived", 1);
    User(kB, "GUS");
    Ask(kB, "GUS", 301, atGodkandBegard);
    Invoice(kC, 401, "psReceived", 1);
    User(kC, "HUS");
    Ask(kC, "HUS", 401, atGodkandBegard);

    SendEmails();

    // Expected mails per user after the first run; BO has two requests on invoice 201 but gets
    // only one mail.
    const std::map<std::string, size_t> expected = {{"BO", 1},  {"CE", 0},  {"DAN", 0}, {"EVA", 0},
                                                    {"FIA", 1}, {"GUS", 0}, {"HUS", 1}};
    std::set<std::string> connections;
    for (const auto& [user, count] : expected) {
        const auto mails = Received(Address(user));
        ASSERT_EQ(mails.size(), count) << user;
        for (const auto& mail : mails)
            connections.insert(mail.Connection);
    }
    // Mails from companies A and C alike arrive over a single SMTP connection.
    EXPECT_EQ(connections.size(), 1u) << "all mails of a run share one SMTP connection";
    // BO's one mail uses the attestation wording of the {@attest,...} placeholder, since invoice
    // 201 is already approved.
    EXPECT_EQ(
        SplitLines(Content(g_mime_multipart_get_part(
            GMIME_MULTIPART(g_mime_message_get_mime_part(Received(Address("BO"))[0].Message.get())), 0)))[0],
        "Attestera");
    EXPECT_EQ(Query(kA, "SELECT USERID, FAKTSYSTEMNR FROM epost ORDER BY USERID"),
              (std::vector<std::vector<std::string>>{{"BO", "201"}, {"FIA", "205"}}));
    EXPECT_EQ(RowCount(kB), 0u);
    EXPECT_EQ(RowCount(kC), 1u);

    // Once FIA's approval request is gone, EVA's attestation request goes out; nothing else does.
    Exec(kA, "DELETE FROM attest WHERE USERID = 'FIA'");
    SendEmails();
    for (const auto& [user, count] : expected)
        EXPECT_EQ(Received(Address(user)).size(), count + (user == "EVA" ? 1 : 0)) << user;
}

TEST_F(RequestMailsTest, FailedSendRecordsNothingAndTheRequestStaysPending) {
    Open({{kA, "Elektro AB", kMailA}});
    Invoice(kA, 123, "psReceived", 1);
    User(kA, "ANNA");
    Ask(kA, "ANNA", 123, atGodkandBegard);
    Setting("smtp_password", "", dm->EncodeString("not-the-password"));

    SendEmails();

    EXPECT_TRUE(Received(Address("ANNA")).empty());
    EXPECT_EQ(RowCount(kA), 0u);
    const auto progress = RunLines();
    const auto asked = std::find(progress.begin(), progress.end(), "123 - ANNA");
    ASSERT_NE(asked, progress.end());
    // Exactly two lines from the request line to the end: the request itself, then the failure.
    ASSERT_EQ(progress.end() - asked, 2) << "the failure follows the request it stopped";
    EXPECT_FALSE(IsBlank(progress.back()));
    // The failure text must not contain the real SMTP password.
    EXPECT_EQ(progress.back().find(testenv::Require("PENDRIX_MAIL_PASSWORD")), std::string::npos);

    Setting("smtp_password", "", dm->EncodeString(testenv::Require("PENDRIX_MAIL_PASSWORD")));
    SendEmails();
    EXPECT_EQ(Received(Address("ANNA")).size(), 1u);
    EXPECT_EQ(RowCount(kA), 1u);
}

// An SMTP server that takes the connection and never answers: once it has timed out, the run leaves it (the
// error channel says so once), every request stays pending, and the next run sends them.
// A stored picture is read in the converter process, as an attachment is: without the converter the
// request waits, named, and goes out with its JPEG once the converter is back.
TEST_F(RequestMailsTest, AStoredPictureIsReadInTheConverterOrTheRequestWaits) {
    Open({{kA, "Elektro AB", kMailA}});
    Invoice(kA, 123, "psReceived", 1);
    User(kA, "ANNA");
    Ask(kA, "ANNA", 123, atGodkandBegard);
    Image(kA, 1, 123, 0, Picture("PNG"), "");
    ::setenv("PENDRIX_CONVERTER", "/nonexistent/pendrix-convert", 1);
    SendEmails();
    ::unsetenv("PENDRIX_CONVERTER");
    EXPECT_TRUE(Received(Address("ANNA")).empty());
    EXPECT_EQ(RowCount(kA), 0u);
    const auto progress = RunLines();
    // The report names the missing path and the system error text.
    EXPECT_NE(std::find(progress.begin(), progress.end(),
                        "Bildkonverteraren saknas: /nonexistent/pendrix-convert (No such file or directory)"),
              progress.end());

    SendEmails();
    const auto mails = Received(Address("ANNA"));
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(Content(g_mime_multipart_get_part(
                          GMIME_MULTIPART(g_mime_message_get_mime_part(mails[0].Message.get())), 1))
                  .substr(0, 3),
              "\xFF\xD8\xFF");
    // The request is recorded only in the run that actually sends it.
    EXPECT_EQ(RowCount(kA), 1u);
}

TEST_F(RequestMailsTest, ASilentSmtpServerIsLeftAndTheRequestsWaitForTheNextRun) {
    Open({{kA, "Elektro AB", kMailA}, {kB, "Bygg AB", kMailB}});
    for (const auto& company : {kA, kB}) {
        Invoice(company, 123, "psReceived", 1);
        User(company, "ANNA");
        Ask(company, "ANNA", 123, atGodkandBegard);
    }
    // A peer that accepts connections and never answers; SSL and TLS are turned off so the client
    // waits at the plain SMTP greeting.
    testenv::SilentPeer silent;
    Setting("smtp_port", std::to_string(silent.port()));
    Setting("smtp_ssl", "N");
    Setting("smtp_tls", "0");

    // With a one-second stall, the first SendEmails gives up on the server; the second SendEmails
    // and SendReminders in the same run must not connect again.
    Run([](TdmEPost& ep) {
        ep.SmtpStall = std::chrono::seconds(1);
        ep.SendEmails();
        ep.SendEmails(); // later in the same run
        ep.SendReminders();
    });
    // One connection in all shows that the server was left for the rest of the run.
    EXPECT_EQ(silent.connections(), 1u);
    EXPECT_EQ(RowCount(kA), 0u);
    EXPECT_EQ(RowCount(kB), 0u);
    ASSERT_TRUE(Settled());
    const auto errors = Lines(MsgCatError);
    // The stall is reported on the error channel only once, although three sends were tried.
    ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(errors);
    EXPECT_EQ(errors[0].rfind("SMTP-servern svarar inte och används inte mer i denna körning", 0), 0u);

    // Back on the real server, a fresh run sends both companies' pending requests.
    Setting("smtp_port", testenv::Require("PENDRIX_MAIL_SMTP_PORT"));
    Setting("smtp_ssl", "J");
    Setting("smtp_tls", "2");
    SendEmails();
    EXPECT_EQ(Received(Address("ANNA")).size(), 2u);
    EXPECT_EQ(RowCount(kA), 1u);
    EXPECT_EQ(RowCount(kB), 1u);
}

TEST_F(RequestMailsTest, StopEndsTheRunBeforeTheNextMail) {
    Open({{kA, "Elektro AB", kMailA}});
    Invoice(kA, 501, "psReceived", 1);
    User(kA, "ANNA");
    User(kA, "BO");
    Ask(kA, "ANNA", 501, atGodkandBegard);
    Ask(kA, "BO", 501, atGodkandBegard);
    int checks = 0; // before the company, before the first mail, before the second mail
    // Checks 1 and 2 let the first mail go out; check 3 sets stop before the second, so exactly
    // one mail is sent and recorded.
    SendEmails([&](void*, bool& stop) { stop = ++checks == 3; });
    EXPECT_EQ(checks, 3);
    EXPECT_EQ(Received(Address("ANNA")).size() + Received(Address("BO")).size(), 1u);
    EXPECT_EQ(RowCount(kA), 1u);
}

TEST_F(RequestMailsTest, ARequestWithoutAUsableAddressIsReportedAtEveryRunAndTheOthersGoOut) {
    Open({{kA, "Elektro AB", kMailA}, {kB, "Bygg AB", kMailB}});
    Invoice(kA, 123, "psReceived", 1);
    Invoice(kB, 124, "psReceived", 1);
    // Reported when no address remains: none stored, an empty string, or only separators and
    // blanks.
    const std::string none = "Meddelandet har ingen mottagare.";
    const struct {
        std::string user;
        std::optional<std::string> epost;
        std::string fault;
    } cases[] = {
        {"ANNA", std::nullopt, none},
        {"BO", "", none},
        {"CE", " , ", none},
        {"DAN", "dan.example.test", "Felaktig e-postadress \"dan.example.test\"."},
        {"EVA", "Eva <eva@>", "Felaktig e-postadress \"Eva <eva@>\"."},
        {"FIA", "fia@example.test, gus bad@example.test", "Felaktig e-postadress \"gus bad@example.test\"."},
    };
    for (const auto& c : cases) {
        // Inserted directly rather than through User, so EPOST can be NULL or a chosen string.
        Exec(kA, "INSERT INTO users (USERID, NAMN, EPOST, EPOSTATTEST) VALUES (?, 'Namn', ?, 'J')",
             {c.user, c.epost});
        Ask(kA, c.user, 123, atGodkandBegard);
    }
    User(kA, "GUS");
    Ask(kA, "GUS", 123, atGodkandBegard);
    User(kB, "HUS");
    Ask(kB, "HUS", 124, atGodkandBegard);

    for (size_t run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        SendEmails();
        EXPECT_EQ(Received(Address("GUS")).size(), 1u);
        EXPECT_EQ(Received(Address("HUS")).size(), 1u);
        for (const auto& c : cases) {
            const std::string report =
                "Faktura 123 till " + c.user + " (Elektro AB) skickades inte: " + c.fault;
            ASSERT_TRUE(log.waitFor(std::string(MsgCatError) + "|" + report)) << report;
            const auto errors = Lines(MsgCatError);
            // Each held request is reported again at every run, so after run n each report appears
            // n times.
            EXPECT_EQ(std::count(errors.begin(), errors.end(), report), static_cast<long>(run)) << report;
        }
        // Only GUS's mail is recorded in A, so the held requests stay pending for the next run.
        EXPECT_EQ(Query(kA, "SELECT USERID FROM epost"), (std::vector<std::vector<std::string>>{{"GUS"}}));
    }
    EXPECT_TRUE(Received("fia@example.test").empty());
}

// The SMTP server refuses a user's address: for good (5xx), only that request stays pending and is
// reported at every run; for now (4xx), the run ends there as on any other failure.
TEST_F(RequestMailsTest, ARecipientTheServerRefusesHoldsBackOnlyItsRequestUnlessTheRefusalIsTemporary) {
    Open({{kA, "Elektro AB", kMailA}, {kB, "Bygg AB", kMailB}});
    Invoice(kA, 123, "psReceived", 1);
    Invoice(kB, 124, "psReceived", 1);
    const std::string refused = Address("BO", "refused.invalid");
    const std::string deferred = Address("EVA", "deferred.invalid");
    // BO's domain gets a permanent refusal and EVA's a temporary one; the other four users have
    // ordinary addresses.
    for (const auto& [company, invoice, user, epost] : {std::tuple{kA, 123, "ANNA", Address("ANNA")},
                                                        {kA, 123, "BO", refused},
                                                        {kA, 123, "CE", Address("CE")},
                                                        {kB, 124, "DAN", Address("DAN")},
                                                        {kB, 124, "EVA", deferred},
                                                        {kB, 124, "FIA", Address("FIA")}}) {
        Exec(company, "INSERT INTO users (USERID, NAMN, EPOST, EPOSTATTEST) VALUES (?, 'Namn', ?, 'J')",
             {user, epost});
        Ask(company, user, invoice, atGodkandBegard);
    }
    const std::string report = "Faktura 123 till BO (Elektro AB) skickades inte: " + RefusedText(refused);
    for (long run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        SendEmails();
        for (const char* user : {"ANNA", "CE", "DAN"})
            EXPECT_EQ(Received(Address(user)).size(), 1u) << user;
        // FIA's mail must not arrive, because EVA's temporary refusal ends the run before it.
        EXPECT_TRUE(Received(Address("FIA")).empty()) << "the temporary refusal ended the run";
        // A records ANNA and CE but not BO, and B records only DAN, again at each run.
        EXPECT_EQ(Query(kA, "SELECT USERID FROM epost ORDER BY USERID"),
                  (std::vector<std::vector<std::string>>{{"ANNA"}, {"CE"}}));
        EXPECT_EQ(Query(kB, "SELECT USERID FROM epost"), (std::vector<std::vector<std::string>>{{"DAN"}}));
        ExpectRefusalReports(run, report);
    }
}

TEST_F(RequestMailsTest, ARollbackOnADroppedConnectionIsReportedAndStaysInsideTheRun) {
    Open({{kA, "Elektro AB", kMailA}});
    Invoice(kA, 123, "psReceived", 1);
    User(kA, "ANNA");
    Ask(kA, "ANNA", 123, atGodkandBegard);
    {
        // Drops the database connection while the mail's record is written; Join reports whether
        // that write actually waited.
        TConnectionDrop drop(*this, 0);
        // The dropped connection must not throw out of SendEmails.
        EXPECT_NO_THROW(SendEmails());
        ASSERT_TRUE(drop.Join()) << "the mail's record never waited";
    }
    // The mail, then the failed write; the server may end the connection before or after the rollback,
    // so a failed rollback is reported when it fails.
    ASSERT_TRUE(Settled());
    const auto progress = RunLines();
    const auto asked = std::find(progress.begin(), progress.end(), "123 - ANNA");
    ASSERT_NE(asked, progress.end());
    const auto after = progress.end() - asked;
    // Counting the request line, 3 lines mean that only the failed write was reported, and 4 add a
    // failed rollback; every line from the third on must carry text.
    ASSERT_TRUE(after == 3 || after == 4) << ::testing::PrintToString(progress);
    for (auto l = asked + 2; l != progress.end(); ++l)
        EXPECT_FALSE(IsBlank(*l));
    EXPECT_EQ(RowCount(kA), 0u) << "the request stays pending";
    // The failed record must also keep the mail from arriving, so no mail is delivered while its
    // request stays pending.
    EXPECT_TRUE(Received(Address("ANNA")).empty()) << "the mail went out although its record failed";
}
