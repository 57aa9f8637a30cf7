// The fetch run and the returned mail against the test servers: dovecot (POP3 and IMAP4), the SMTP
// server (scripts/servers/smtp.sh) and Firebird. Mailbox users 35 to 44, 59, 61, 62, 65 to 69 and 71 belong
// to this suite, one per test case, so the cases may run in parallel; every case sends to SMTP recipients of
// its own.
#include "../datamodule/Fixture.h"
#include "Mailbox.h"
#include "Pop3Proxy.h"
#include "ScanFixtures.h"
#include "SilentPeer.h"
#include "engine/DataModule.h"
#include "engine/DatabaseLocation.h"
#include "engine/EPostData.h"
#include "engine/PendingUploads.h"
#include "engine/cloud/BlobService.h"
#include "engine/cloud/CloudDataM.h"
#include "engine/incoming/HandlingState.h"
#include "engine/intake/ImageConvert.h"
#include "engine/mail/MailSession.h"
#include "support/CodePage.h"
#include "support/Text.h"
#include "support/brFunc.h"

#include <Magick++.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <regex>
#include <set>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {
const std::string kGuidA = "{F0000000-0000-4000-8000-00000000000A}";
const std::string kGuidB = "{F0000000-0000-4000-8000-00000000000B}";
const std::string kGuidC = "{F0000000-0000-4000-8000-00000000000C}";
const std::string kMailA = "{F1000000-0000-4000-8000-00000000000A}";
const std::string kMailB = "{F1000000-0000-4000-8000-00000000000B}";
const std::string kMailC = "{F1000000-0000-4000-8000-00000000000C}";
const std::string kRequest = "{F2000000-0000-4000-8000-000000000001}";

std::string User(int n) {
    std::string pattern = testenv::Require("PENDRIX_MAIL_USER_PATTERN");
    char digits[8];
    std::snprintf(digits, sizeof digits, "%02d", n);
    return pattern.replace(pattern.find("%02d"), 4, digits);
}

// An SMTP recipient of this process and test case only, short enough for the settings' value column;
// the server files mail under the address in lower case.
std::string Recipient(const std::string& name, const std::string& domain = "p.test") {
    static const std::string tag = std::to_string(getpid()) + "t" + std::to_string(time(nullptr) % 100000);
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const size_t testTag =
        std::hash<std::string>{}(test ? std::string(test->test_suite_name()) + test->name() : "") % 1000;
    return name + "-" + tag + "c" + std::to_string(testTag) + "@" + domain;
}

using testenv::FillMailbox;
using testenv::Maildir;

// The subjects of the messages left in the mailbox, sorted.
std::vector<std::string> MailboxSubjects(const std::string& user) {
    std::vector<std::string> out;
    for (const char* sub : {"new", "cur"})
        for (const auto& e : fs::directory_iterator(Maildir(user) / sub)) {
            auto m = ParseMimeMessage(testenv::ReadFile(e.path()));
            out.push_back(m && g_mime_message_get_subject(m.get()) ? g_mime_message_get_subject(m.get())
                                                                   : "?");
        }
    std::sort(out.begin(), out.end());
    return out;
}

// The messages the SMTP server received for a recipient, oldest first.
std::vector<std::string> Spool(const std::string& recipient) {
    std::vector<std::string> out;
    const fs::path dir = fs::path(testenv::Require("PENDRIX_MAIL_SMTP_SPOOL")) / recipient;
    if (!fs::exists(dir))
        return out;
    std::set<fs::path> jsons;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().extension() == ".json")
            jsons.insert(e.path());
    for (const auto& j : jsons)
        out.push_back(testenv::ReadFile(fs::path(j).replace_extension(".eml")));
    return out;
}

std::string Base64(const std::string& data) {
    gchar* b = g_base64_encode(reinterpret_cast<const guchar*>(data.data()), data.size());
    std::string flat = b;
    g_free(b);
    std::string out;
    for (size_t i = 0; i < flat.size(); i += 76)
        out += flat.substr(i, 76) + "\r\n";
    return out;
}

std::string Image(const char* format) {
    Magick::InitializeMagick(nullptr);
    Magick::Image img(Magick::Geometry(40, 30), Magick::Color("blue"));
    img.magick(format);
    Magick::Blob blob;
    img.write(&blob);
    return std::string(static_cast<const char*>(blob.data()), blob.length());
}

const std::string& Jpeg() {
    static const std::string data = Image("JPEG");
    return data;
}
const std::string& Pdf() {
    static const std::string data = ImageConvert::FramesToPdf(Image("TIFF"));
    return data;
}

struct Part {
    std::string headers, content;
};
Part Text(const std::string& text) {
    return {"Content-Type: text/plain; charset=utf-8", text};
}
Part Html(const std::string& html) {
    return {"Content-Type: text/html; charset=utf-8", html};
}
Part File(const std::string& name, const std::string& data, const char* disposition = "attachment") {
    return {"Content-Type: application/octet-stream; name=\"" + name +
                "\"\r\nContent-Transfer-Encoding: base64\r\nContent-Disposition: " + disposition +
                "; filename=\"" + name + "\"",
            Base64(data)};
}

// A message with the given headers (To, Cc, Subject...) and parts; one text part makes a single-part
// message.
std::string Mail(const std::string& headers, const std::vector<Part>& parts, const char* type = "mixed") {
    std::string m =
        "From: Leverant\xC3\xB6r <faktura@supplier.test>\r\nDate: Thu, 17 Dec 2026 04:00:00 +0000\r\n"
        "Message-ID: <" +
        std::to_string(std::rand()) + "@supplier.test>\r\nMIME-Version: 1.0\r\n" + headers;
    if (parts.size() == 1 && parts[0].headers.rfind("Content-Type: text/", 0) == 0)
        return m + "\r\n" + parts[0].headers + "\r\n\r\n" + parts[0].content + "\r\n";
    m += "\r\nContent-Type: multipart/" + std::string(type) + "; boundary=\"=-B-=\"\r\n\r\n";
    for (const auto& p : parts)
        m += "--=-B-=\r\n" + p.headers + "\r\n\r\n" + p.content + "\r\n";
    return m + "--=-B-=--\r\n";
}

// The HTML notice with the reasons of a returned mail.
std::string Notice(const std::string& reasons) {
    return "<b><p style=\"font-size:20px\">Pendrix kan inte identifiera detta meddelande!</p></b>" + reasons +
           "<br><br>";
}

// Text parts and file names of a received message.
struct Received {
    std::string subject, from, to, cc;
    std::vector<std::string> html, plain, files;
    std::vector<std::string> fileData; // the attachments' decoded contents, in the order of files
    std::string body;                  // a single-part message's text
};
Received Read(const std::string& raw) {
    Received r;
    auto m = ParseMimeMessage(raw);
    if (!m)
        return r;
    auto addresses = [&](GMimeAddressType t) {
        char* s = internet_address_list_to_string(g_mime_message_get_addresses(m.get(), t), nullptr, FALSE);
        std::string out = s ? s : "";
        g_free(s);
        return out;
    };
    r.subject = g_mime_message_get_subject(m.get()) ? g_mime_message_get_subject(m.get()) : "";
    r.from = addresses(GMIME_ADDRESS_TYPE_FROM);
    r.to = addresses(GMIME_ADDRESS_TYPE_TO);
    r.cc = addresses(GMIME_ADDRESS_TYPE_CC);
    GMimeObject* top = g_mime_message_get_mime_part(m.get());
    GMimePartIter* it = g_mime_part_iter_new(GMIME_OBJECT(m.get()));
    do {
        GMimeObject* o = g_mime_part_iter_get_current(it);
        if (!o || !GMIME_IS_PART(o))
            continue;
        if (const char* f = g_mime_part_get_filename(GMIME_PART(o))) {
            r.files.push_back(f);
            GMimePtr<GMimeStream> mem(g_mime_stream_mem_new());
            g_mime_data_wrapper_write_to_stream(g_mime_part_get_content(GMIME_PART(o)), mem.get());
            GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem.get()));
            r.fileData.emplace_back(reinterpret_cast<const char*>(bytes->data), bytes->len);
        } else if (GMIME_IS_TEXT_PART(o)) {
            (g_mime_content_type_is_type(g_mime_object_get_content_type(o), "text", "html") ? r.html
                                                                                            : r.plain)
                .push_back(MimePartText(GMIME_TEXT_PART(o)));
        }
    } while (g_mime_part_iter_next(it));
    g_mime_part_iter_free(it);
    if (GMIME_IS_TEXT_PART(top))
        r.body = MimePartText(GMIME_TEXT_PART(top));
    return r;
}

// What a returned message must show: its subject, the lines that follow the notice line at the top of
// its plain text, and its attachments.
struct TReturned {
    std::string subject, reason;
    std::vector<std::string> files;
};
void ExpectReturned(const std::vector<std::string>& returned, const std::vector<TReturned>& expected,
                    const std::string& to) {
    ASSERT_EQ(returned.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        const Received r = Read(returned[i]);
        EXPECT_EQ(r.subject, expected[i].subject);
        EXPECT_EQ(r.to, to);
        EXPECT_EQ(r.files, expected[i].files);
        const std::string notice = r.plain.empty() ? r.body : r.plain.front();
        EXPECT_EQ(notice.rfind("Pendrix kan inte identifiera detta meddelande!\r\n" + expected[i].reason, 0),
                  0u)
            << notice;
    }
}
template <size_t N>
void ExpectReturned(const std::vector<std::string>& returned, const TReturned (&expected)[N],
                    const std::string& to) {
    ExpectReturned(returned, std::vector<TReturned>(expected, expected + N), to);
}

bool Has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}
} // namespace

class FetchTest : public InstallationTest {
protected:
    // An installation with the companies, mail settings for the mailbox user and the protocol, and
    // the settings given (they win).
    void Setup(std::vector<TInstallationCompany> companies, bool pop3, int user,
               std::map<std::string, std::string> settings = {}) {
        inst_ = MakeInstallation();
        inst_.Companies = std::move(companies);
        Install(inst_);
        if (cloudAccount_)
            AddBlobAccount(inst_);
        MachineSettings().WriteString("Mail", "CaFile", testenv::Require("PENDRIX_MAIL_CA_FILE"));
        dm = std::make_unique<TdmData>();
        dm->GetCompanies();
        user_ = User(user);
        const std::string password = dm->EncodeString(testenv::Require("PENDRIX_MAIL_PASSWORD"));
        std::map<std::string, std::string> all = {
            {"protokoll", pop3 ? "POP3" : "IMAP4"},
            {"pop_server", testenv::Require("PENDRIX_MAIL_HOST")},
            {"pop_port", testenv::Require(pop3 ? "PENDRIX_MAIL_POP3_PORT" : "PENDRIX_MAIL_IMAP_PORT")},
            {"pop_username", user_},
            {"pop_password", password},
            {"pop_ssl", "J"},
            {"pop_tls", "2"},
            {"smtp_server", testenv::Require("PENDRIX_MAIL_HOST")},
            {"smtp_port", testenv::Require("PENDRIX_MAIL_SMTP_PORT")},
            {"smtp_username", user_},
            {"smtp_password", password},
            {"smtp_ssl", "J"},
            {"smtp_tls", "2"},
            {"adress", "pendrix@pendrix.test"},
            {"returnaddress", Recipient("r")},
        };
        for (auto& [k, v] : settings)
            all[k] = v;
        for (auto& [k, v] : all)
            SetSetting(k, v);
        ep = std::make_unique<TdmEPost>();
        ep->dmData = dm.get();
    }

    void SetSetting(const std::string& key, const std::string& value) {
        fb::Connection lic(ConnectionString(inst_.Server, inst_.DataFolder + "licenser.fdb"), "SYSDBA",
                           inst_.Password);
        fb::Transaction tr(lic);
        fb::Statement del(tr, "DELETE FROM defaults WHERE GRUPP = 'epost' AND ID = ?");
        del.SetText(0, key);
        del.Execute();
        const bool longText = key.find("password") != std::string::npos;
        fb::Statement ins(
            tr, "INSERT INTO defaults (GRUPP, USERID, ID, DATA, TEXTER) VALUES ('epost', '  ', ?, ?, ?)");
        ins.SetText(0, key);
        ins.SetText(1, longText ? "" : value);
        ins.SetText(2, longText ? value : "");
        ins.Execute();
        tr.Commit();
    }

    // Runs SQL on a company database.
    void CompanySql(const std::string& databas, const std::vector<std::string>& statements) {
        fb::Connection c(ConnectionString(inst_.Server, inst_.DataFolder + databas), "SYSDBA",
                         inst_.Password);
        fb::Transaction tr(c);
        for (const auto& s : statements)
            fb::Statement(tr, s).Execute();
        tr.Commit();
    }

    // An approval request of Anna for invoice 7, waiting for its reply (mail GUID kRequest).
    void AddRequest(const std::string& databas) {
        CompanySql(databas,
                   {"INSERT INTO levfakturor (SYSTEMNR, BELOPP, MOMS, KREDIT, STATUS) VALUES (7, 125, "
                    "25, 'N', 'psReceived')",
                    "INSERT INTO epost (GUID, EPOSTTYP, USERID, FAKTSYSTEMNR, TYP, STATUS) VALUES ('" +
                        kRequest + "', 0, 'ANNA', 7, 0, 'psReceived')",
                    "INSERT INTO attest (USERID, TIDPUNKT, INVOICEID, TYP) VALUES ('ANNA', "
                    "CURRENT_TIMESTAMP, 7, 1001)"});
    }
    // The mail-log code of that request now.
    int RequestTyp(const std::string& databas) {
        fb::Connection c(ConnectionString(inst_.Server, inst_.DataFolder + databas), "SYSDBA",
                         inst_.Password);
        fb::Transaction tr(c);
        fb::Statement st(tr, "SELECT TYP FROM epost WHERE GUID = ?");
        st.SetText(0, kRequest);
        st.Execute();
        const int typ = st.Fetch() ? st.GetInt(0) : -1;
        tr.Commit();
        return typ;
    }

    // FILNAMN and SIDOR of the images filed into a company, in order.
    std::vector<std::pair<std::string, int>> Images(const std::string& databas) {
        fb::Connection c(ConnectionString(inst_.Server, inst_.DataFolder + databas), "SYSDBA",
                         inst_.Password);
        fb::Transaction tr(c);
        fb::Statement st(tr, "SELECT FILNAMN, SIDOR, STATUS, ID FROM bilder ORDER BY SYSTEMNR");
        st.Execute();
        std::vector<std::pair<std::string, int>> out;
        while (st.Fetch()) {
            EXPECT_EQ(st.GetText(2), "psNew");
            EXPECT_EQ(st.GetText(3), " ");
            out.emplace_back(st.GetText(0), st.GetInt(1));
        }
        tr.Commit();
        return out;
    }

    void TearDown() override {
        // The data module's settings stores outlive their data sets when it is destroyed; detach them.
        ep.reset();
        if (dm) {
            dm->ADefault.SetClientDataSet(nullptr);
            dm->CDefault.SetClientDataSet(nullptr);
        }
        dm.reset();
        InstallationTest::TearDown();
    }

    // Lines of a channel once every line sent so far has arrived (they reach the log console a moment
    // after they are sent).
    std::vector<std::string> Arrived(const char* channel) {
        EXPECT_TRUE(Settled());
        return Lines(channel);
    }
    std::vector<std::string> Progress() { return Arrived(MsgCatProgress); }

    static TInstallationCompany Company(const std::string& guid, const std::string& databas,
                                        const std::string& name, const std::string& mailGuid,
                                        const std::string& address, const std::string& reminder = "") {
        TInstallationCompany c;
        c.GUID = guid;
        c.DATABAS = databas;
        c.NAME = name;
        c.EPOSTGUID = mailGuid;
        c.EPOSTADRESS = address;
        c.EPOSTREMINDER = reminder;
        return c;
    }

    // Alfa AB with blob storage on, in the container of the GUID; the installation gets the blob account.
    TInstallationCompany CloudAlfa(const std::string& guid) {
        TInstallationCompany alfa = Company(guid, "a.fdb", "Alfa AB", kMailA, "alfa@pendrix.test");
        alfa.Settings = {{"cloud", "isEnabled", "true"}};
        cloudAccount_ = true;
        return alfa;
    }

    // The blobs of a company's container, sorted.
    std::vector<std::string> Blobs(const std::string& companyGuid) {
        TBlobService service(dm->AzureSettings.BlobEndpoint(), dm->AzureSettings.AccountName,
                             dm->AzureSettings.AccountKey);
        auto names = service.ListBlobs(TdmCloud::ConvertContainerName(companyGuid)).Names;
        std::sort(names.begin(), names.end());
        return names;
    }

    // The image numbers of a company, in order.
    std::vector<int> ImageNumbers(const std::string& databas) {
        fb::Connection c(ConnectionString(inst_.Server, inst_.DataFolder + databas), "SYSDBA",
                         inst_.Password);
        fb::Transaction tr(c);
        fb::Statement st(tr, "SELECT SYSTEMNR FROM bilder ORDER BY SYSTEMNR");
        st.Execute();
        std::vector<int> out;
        while (st.Fetch())
            out.push_back(st.GetInt(0));
        tr.Commit();
        return out;
    }

    // The lines that say a message stays in the mailbox.
    std::vector<std::string> KeptLines() {
        std::vector<std::string> out;
        for (const auto& l : Arrived(MsgCatError))
            if (l.find("ligger kvar i brevlådan") != std::string::npos)
                out.push_back(l);
        return out;
    }

    // A server left for the rest of the run: the error channel said so once (its line begins with
    // errorStart), and each message kept for it was named on the progress channel.
    void ExpectLeftForTheRun(const std::string& errorStart, size_t kept) {
        const auto errors = Arrived(MsgCatError);
        ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(errors);
        EXPECT_EQ(errors[0].rfind(errorStart, 0), 0u) << errors[0];
        size_t keptLines = 0;
        for (const auto& line : Progress())
            keptLines += line.find("ligger kvar i brevlådan och hämtas igen nästa gång") != std::string::npos;
        EXPECT_EQ(keptLines, kept);
    }

    bool cloudAccount_ = false; // the installation has a blob account
    TInstallation inst_;
    std::string user_;
    std::unique_ptr<TdmData> dm;
    std::unique_ptr<TdmEPost> ep;
};

// ---- the whole run, once over POP3 and once over IMAP4 ----

class FetchRun : public FetchTest, public ::testing::WithParamInterface<bool> {};

TEST_P(FetchRun, RepliesInvoicesAndUnknownMailAreHandledAndDeleted) {
    const bool pop3 = GetParam();
    const std::string alfaReturns = Recipient("alfa");
    Setup({Company(kGuidA, "a.fdb", "Alfa AB", kMailA, "alfa@pendrix.test", alfaReturns),
           Company(kGuidB, "b.fdb", "Beta AB", kMailB, "Beta@Pendrix.test"),
           Company(kGuidC, "c.fdb", "Gamma AB", kMailC, "gamma@pendrix.test")},
          pop3, pop3 ? 35 : 36);
    // An approval request of Alfa waiting for its reply.
    AddRequest("a.fdb");
    FillMailbox(
        user_,
        {
            Mail("Sender: post@supplier.test\r\nTo: beta@pendrix.test\r\nSubject: Faktura 1",
                 {Text("Se bifogad faktura"), File("faktura.pdf", Pdf()), File("kvitto.jpg", Jpeg())}),
            Mail("To: inbox@pendrix.test\r\nSubject: SV: Attest",
                 {Text("Godk\xC3\xA4nt.\r\n\r\n> Faktura 7\r\n> " + kMailA + "\r\n> " + kRequest)}),
            Mail("To: nobody@pendrix.test, other@pendrix.test\r\nCc: x@pendrix.test\r\nSubject: Skanning",
                 {Html("<p>Bild</p>"), File("scan.png", Image("PNG"))}),
            Mail("To: ALFA@pendrix.test\r\nSubject: Logga",
                 {Html("<p><img src=\"cid:logo.png@1\"></p>"), File("logo.png", Jpeg(), "inline")},
                 "related"),
            Mail("To: beta@pendrix.test\r\nSubject: ATT", {Text("x"), File("ATT00001.jpg", Jpeg())}),
        });

    ep->GetEMails("");

    const auto progress = Progress();
    EXPECT_TRUE(Has(progress, "Hämtar 5 meddelande"));
    EXPECT_TRUE(Has(progress, "Hämtar: post@supplier.test: Faktura 1"));
    EXPECT_TRUE(Has(progress, "Hämtar: : SV: Attest"));
    EXPECT_EQ(std::count(progress.begin(), progress.end(), "Sparar bild till Beta AB"), 2);
    EXPECT_TRUE(Has(progress, "Mottagare:"));
    EXPECT_TRUE(Has(progress, "nobody@pendrix.test"));
    EXPECT_FALSE(Has(progress, "Meddelandet ligger kvar i brevlådan och hämtas igen nästa gång"));
    EXPECT_TRUE(MailboxSubjects(user_).empty());

    // The invoice mail: both attachments filed into Beta, in their order.
    EXPECT_EQ(Images("b.fdb"),
              (std::vector<std::pair<std::string, int>>{{"faktura.pdf", 1}, {"kvitto.jpg", 0}}));
    EXPECT_TRUE(Images("a.fdb").empty());
    EXPECT_TRUE(Images("c.fdb").empty());

    // The reply: booked as Anna's approval.
    EXPECT_EQ(RequestTyp("a.fdb"), 1);

    // The scan to nobody: returned to "returnaddress" with the reason and its attachment, marked as made
    // by a machine. The mail of which nothing was filed follows it.
    const auto returned = Spool(Recipient("r"));
    ASSERT_EQ(returned.size(), 2u);
    EXPECT_NE(returned[0].find("\r\nAuto-Submitted: auto-generated\r\n"), std::string::npos);
    const TReturned expected[] = {{"Retur från Pendrix - ATT",
                                   "- ATT00001.jpg: Filer vars namn börjar med ATT sparas inte\r\n",
                                   {"ATT00001.jpg"}}};
    ExpectReturned({returned[1]}, expected, Recipient("r"));
    Received r = Read(returned[0]);
    EXPECT_EQ(r.subject, "Retur från Pendrix - Skanning");
    EXPECT_EQ(r.from, "Pendrix Retur <pendrix@pendrix.test>");
    EXPECT_EQ(r.to, Recipient("r"));
    EXPECT_EQ(r.cc, "");
    ASSERT_EQ(r.html.size(), 1u);
    EXPECT_EQ(
        r.html[0],
        Notice("- Kan inte hitta mottagaradress (nobody@pendrix.test, other@pendrix.test, x@pendrix.test)") +
            "\r\n<p>Bild</p>");
    EXPECT_EQ(r.files, std::vector<std::string>{"scan.png"});
    EXPECT_NE(returned[0].find(Base64(Image("PNG")).substr(0, 60)), std::string::npos);

    // The mail with an inline logo only, to Alfa: no attachment, returned to Alfa's reminder address.
    const auto alfa = Spool(alfaReturns);
    ASSERT_EQ(alfa.size(), 1u);
    r = Read(alfa[0]);
    EXPECT_EQ(r.subject, "Retur från Pendrix - Logga");
    ASSERT_EQ(r.html.size(), 1u);
    EXPECT_EQ(r.html[0].rfind(Notice("- Programmet kan inte hitta någon bifogad fil<br>") + "\r\n", 0), 0u);

    // The next run finds the mailbox empty.
    ep->GetEMails("");
    // Lines reach the log console a moment after they are sent.
    EXPECT_TRUE(log.waitFor("|Hämtar 0 meddelande"));
    const auto after = Progress();
    EXPECT_EQ(std::count(after.begin(), after.end(), "Hämtar 0 meddelande"), 1);
}

INSTANTIATE_TEST_SUITE_P(Fetch, FetchRun, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "POP3" : "IMAP4"; });

// ---- failures ----

// Nothing blocks the mailbox: what can never be handled goes back to a person, with the reason, and
// what fails for a reason that may pass stays for the next run while the messages after it go on.
TEST_F(FetchTest, EveryMessageIsFiledReturnedOrKeptWithoutBlockingTheOthers) {
    Setup({Company(kGuidA, "a.fdb", "Alfa AB", kMailA, "alfa@pendrix.test"),
           Company(kGuidB, "b.fdb", "Beta AB", kMailB, "beta@pendrix.test"),
           Company(kGuidC, "c.fdb", "Gamma AB", kMailC, "gamma@pendrix.test")},
          false, 37);
    fs::remove(dataFolder + "/c.fdb"); // Gamma's database cannot be reached
    const std::string unknownRequest = "{F2000000-0000-4000-8000-0000000000FF}";
    const std::string noHeader = "Faktura utan huvud\r\nrad 2\r\n";
    FillMailbox(
        user_,
        {
            noHeader,
            "", // 0 bytes
            Mail("To: beta@pendrix.test\r\nSubject: 1 broken image",
                 {Text("x"), File("forst.jpg", Jpeg()), File("trasig.jpg", "not a picture at all")}),
            Mail("To: i@pendrix.test\r\nSubject: 2 unknown request",
                 {Text("Ok\r\n> " + kMailA + "\r\n> " + unknownRequest)}),
            Mail("To: i@pendrix.test\r\nSubject: 3 reply to Gamma",
                 {Text("> " + kMailC + "\r\n> " + kRequest)}),
            Mail("To: gamma@pendrix.test\r\nSubject: 4 invoice to Gamma", {Text("x"), File("g.jpg", Jpeg())}),
            Mail("To: beta@pendrix.test\r\nSubject: 5 good", {Text("x"), File("ok.jpg", Jpeg())}),
        });

    const std::string retur = Recipient("r");
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        ep->GetEMails("");
        ASSERT_TRUE(Settled());
        // Kept: the two messages whose company database cannot be reached, once each per run, saying
        // who sent them and what they are about.
        EXPECT_EQ(MailboxSubjects(user_),
                  (std::vector<std::string>{"3 reply to Gamma", "4 invoice to Gamma"}));
        const auto kept = KeptLines();
        ASSERT_EQ(kept.size(), 2u * run);
        EXPECT_EQ(kept[2 * run - 2].rfind("Meddelandet från faktura@supplier.test med ämnet \"3 reply to "
                                          "Gamma\" ligger kvar i brevlådan och hämtas igen nästa gång: ",
                                          0),
                  0u)
            << kept[2 * run - 2];
        EXPECT_NE(kept[2 * run - 1].find("\"4 invoice to Gamma\""), std::string::npos);
        // Filed once, also after the second run: the good image beside the broken one, and the good mail.
        EXPECT_EQ(Images("b.fdb"),
                  (std::vector<std::pair<std::string, int>>{{"forst.jpg", 0}, {"ok.jpg", 0}}));
        EXPECT_EQ(Spool(retur).size(), 4u);
    }

    // Returned once each, with the reason in the notice.
    const auto returned = Spool(retur);
    const TReturned expected[] = {
        {"Retur från Pendrix -", "- Meddelandet kunde inte tolkas", {"meddelande.eml"}},
        {"Retur från Pendrix -", "- Meddelandet kunde inte tolkas", {"meddelande.eml"}},
        {"Retur från Pendrix - 1 broken image", "- trasig.jpg: ", {"forst.jpg", "trasig.jpg"}},
        {"Retur från Pendrix - 2 unknown request", "- Hittar inget utskick med GUID " + unknownRequest, {}},
    };
    ExpectReturned(returned, expected, retur);
    // Nobody read their recipients: no line says that they have none.
    EXPECT_FALSE(Has(Arrived(MsgCatError), "Finns ingen mottagaradress i e-postmeddelanded"));
    // The unparseable messages: the bytes as they came, attached whole.
    EXPECT_EQ(Read(returned[0]).fileData, std::vector<std::string>{noHeader});
    EXPECT_EQ(Read(returned[1]).fileData, std::vector<std::string>{""});
    // The broken image's mail keeps both attachments.
    EXPECT_EQ(Read(returned[2]).fileData[1], "not a picture at all");

    // A return that cannot be sent keeps the message; the next one is handled all the same.
    struct Unsent {
        const char* name;
        std::string setting, value;
    } unsent[] = {{"no return address", "returnaddress", ""}, {"SMTP server unreachable", "smtp_port", "1"}};
    for (const auto& c : unsent) {
        SCOPED_TRACE(c.name);
        SetSetting(c.setting, c.value);
        const size_t keptBefore = KeptLines().size();
        FillMailbox(user_, {noHeader, Mail("To: beta@pendrix.test\r\nSubject: 6 after",
                                           {Text("x"), File(std::string(c.name) + ".jpg", Jpeg())})});
        ep->GetEMails("");
        ASSERT_TRUE(Settled());
        EXPECT_EQ(MailboxSubjects(user_), std::vector<std::string>{"?"});
        EXPECT_EQ(Images("b.fdb").back(), std::make_pair(std::string(c.name) + ".jpg", 0));
        EXPECT_EQ(KeptLines().size(), keptBefore + 1);
        EXPECT_FALSE(ep->IncomingConnected());
        EXPECT_FALSE(ep->SmtpConnected());
        EXPECT_FALSE(ep->LogActive());
        SetSetting("returnaddress", retur);
        SetSetting("smtp_port", testenv::Require("PENDRIX_MAIL_SMTP_PORT"));
    }
    EXPECT_EQ(Spool(retur).size(), 4u);
}

// A write that the database refuses rolls the whole message back, blobs included, and the message is
// filed whole on the next run; an attachment that cannot be converted is returned while the good one
// beside it is filed, once.
TEST_F(FetchTest, ARefusedWriteLeavesNeitherRowNorBlob) {
    const std::string guid = NewGuidText(); // a container of this run only
    Setup({CloudAlfa(guid), Company(kGuidB, "b.fdb", "Beta AB", kMailB, "beta@pendrix.test")}, true, 41);
    ASSERT_TRUE(dm->cdsCompanies.Rows()[0].CloudEnabled);
    CompanySql("a.fdb", {"CREATE EXCEPTION E_NEKAD 'Skrivningen nekades'"});
    CompanySql("a.fdb", {"CREATE TRIGGER T_NEKAD FOR bilder BEFORE INSERT AS BEGIN "
                         "IF (NEW.FILNAMN = 'sist.jpg') THEN EXCEPTION E_NEKAD; END"});
    FillMailbox(user_, {Mail("To: alfa@pendrix.test\r\nSubject: refused",
                             {Text("x"), File("forst.pdf", Pdf()), File("sist.jpg", Jpeg())}),
                        Mail("To: alfa@pendrix.test\r\nSubject: half broken",
                             {Text("x"), File("bra.jpg", Jpeg()), File("trasig.jpg", "inte en bild")})});

    ep->GetEMails("");
    ASSERT_TRUE(Settled());
    EXPECT_EQ(MailboxSubjects(user_), std::vector<std::string>{"refused"});
    ASSERT_EQ(KeptLines().size(), 1u);
    EXPECT_NE(KeptLines()[0].find("Skrivningen nekades"), std::string::npos) << KeptLines()[0];
    EXPECT_EQ(Images("a.fdb"), (std::vector<std::pair<std::string, int>>{{"bra.jpg", 0}}));
    const int bra = ImageNumbers("a.fdb").at(0);
    EXPECT_EQ(Blobs(guid), std::vector<std::string>{"fakturor/" + std::to_string(bra) + ".png"});

    CompanySql("a.fdb", {"DROP TRIGGER T_NEKAD"});
    ep->GetEMails("");
    ASSERT_TRUE(Settled());
    EXPECT_TRUE(MailboxSubjects(user_).empty());
    EXPECT_EQ(Images("a.fdb"),
              (std::vector<std::pair<std::string, int>>{{"bra.jpg", 0}, {"forst.pdf", 1}, {"sist.jpg", 0}}));
    const auto numbers = ImageNumbers("a.fdb");
    std::vector<std::string> expected = {"fakturor/" + std::to_string(numbers[0]) + ".png",
                                         "fakturor/" + std::to_string(numbers[1]) + ".pdf",
                                         "fakturor/" + std::to_string(numbers[2]) + ".png"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Blobs(guid), expected);
    EXPECT_EQ(KeptLines().size(), 1u);
    EXPECT_EQ(Spool(Recipient("r")).size(), 1u);
}

// A blob store that takes connections and never answers holds the run once, for the stall limit: the
// image messages of the cloud company stay for the next run, the store named once on the error channel,
// while a reply, a return and the invoice of a company without blob storage go on. The next run, with
// the store back, files the images.
TEST_F(FetchTest, AStoreThatNeverAnswersIsGivenUpOnceAndTheRunGoesOn) {
    const std::string guid = NewGuidText(); // a container of this run only
    Setup({CloudAlfa(guid), Company(kGuidB, "b.fdb", "Beta AB", kMailB, "beta@pendrix.test")}, false, 69);
    AddRequest("a.fdb");
    testenv::SilentPeer store;
    dm->AzureSettings.Endpoint =
        "http://127.0.0.1:" + std::to_string(store.port()) + "/" + dm->AzureSettings.AccountName;
    dm->BlobTimeouts.Stall = std::chrono::seconds(1);
    FillMailbox(
        user_, {Mail("To: alfa@pendrix.test\r\nSubject: 1 bild", {Text("Faktura"), File("en.jpg", Jpeg())}),
                Mail("To: i@pendrix.test\r\nSubject: 2 fraga", {Text("Vem ska ha detta?")}),
                Mail("To: alfa@pendrix.test\r\nSubject: 3 pdf", {Text("Faktura"), File("tva.pdf", Pdf())}),
                Mail("To: beta@pendrix.test\r\nSubject: 4 beta", {Text("Faktura"), File("beta.jpg", Jpeg())}),
                Mail("To: i@pendrix.test\r\nSubject: SV: 5 attest",
                     {Text("Ok\r\n> " + kMailA + "\r\n> " + kRequest)})});

    ep->GetEMails("");
    EXPECT_EQ(MailboxSubjects(user_), (std::vector<std::string>{"1 bild", "3 pdf"}));
    EXPECT_EQ(store.connections(), 1u) << "the store was asked again after its time-out";
    ExpectLeftForTheRun(
        "Lagringstjänsten svarar inte och används inte mer i denna körning: meddelanden med bilder "
        "ligger kvar i brevlådan till nästa körning (",
        2);
    EXPECT_TRUE(Images("a.fdb").empty());
    EXPECT_EQ(Images("b.fdb"), (std::vector<std::pair<std::string, int>>{{"beta.jpg", 0}}));
    EXPECT_EQ(RequestTyp("a.fdb"), 1);
    EXPECT_EQ(Spool(Recipient("r")).size(), 1u);

    dm->AzureSettings.Endpoint.clear();
    ep->GetEMails("");
    EXPECT_TRUE(MailboxSubjects(user_).empty());
    EXPECT_EQ(Images("a.fdb"), (std::vector<std::pair<std::string, int>>{{"en.jpg", 0}, {"tva.pdf", 1}}));
    EXPECT_EQ(Blobs(guid).size(), 2u);
    EXPECT_EQ(Arrived(MsgCatError).size(), 1u);
}

// An SMTP server that takes the connection and never answers costs one time-out (30 s without a byte) per
// run, not one per return: the run leaves it after the first, the error channel says so once, and the mails
// to return stay in the mailbox while the rest of the run goes on. The next run returns them.
TEST_F(FetchTest, AnSmtpServerThatNeverAnswersIsLeftForTheRun) {
    Setup({Company(kGuidA, "a.fdb", "Alfa AB", kMailA, "alfa@pendrix.test"),
           Company(kGuidB, "b.fdb", "Beta AB", kMailB, "beta@pendrix.test")},
          true, 86);
    testenv::SilentPeer smtp;
    SetSetting("smtp_port", std::to_string(smtp.port()));
    SetSetting("smtp_ssl", "N");
    SetSetting("smtp_tls", "0");
    FillMailbox(
        user_, {Mail("To: i@pendrix.test\r\nSubject: 1 fraga", {Text("Vem ska ha detta?")}),
                Mail("To: beta@pendrix.test\r\nSubject: 2 faktura", {Text("Faktura"), File("b.jpg", Jpeg())}),
                Mail("To: alfa@pendrix.test\r\nSubject: 3 utan fil", {Text("Fakturan kommer")}),
                Mail("To: x@pendrix.test\r\nSubject: 4 okand", {Text("Hej")})});

    ep->GetEMails("");
    EXPECT_EQ(MailboxSubjects(user_), (std::vector<std::string>{"1 fraga", "3 utan fil", "4 okand"}));
    EXPECT_EQ(smtp.connections(), 1u) << "the SMTP server was asked again after its time-out";
    EXPECT_EQ(Images("b.fdb"), (std::vector<std::pair<std::string, int>>{{"b.jpg", 0}}));
    ExpectLeftForTheRun(
        "SMTP-servern svarar inte och används inte mer i denna körning: meddelanden som ska "
        "returneras ligger kvar i brevlådan och förfrågningar och påminnelser väntar till nästa "
        "körning (SMTP-servern 127.0.0.1:" +
            std::to_string(smtp.port()),
        3);
    // The rest of the run's mail waits too, without a new connection.
    EXPECT_THROW(ep->ConnectSmtp(), EmyException);
    EXPECT_EQ(smtp.connections(), 1u);

    // The next run (a new mail module) asks the server it is given again; the mails go back.
    ep = std::make_unique<TdmEPost>();
    ep->dmData = dm.get();
    SetSetting("smtp_port", testenv::Require("PENDRIX_MAIL_SMTP_PORT"));
    SetSetting("smtp_ssl", "J");
    SetSetting("smtp_tls", "2");
    ep->GetEMails("");
    EXPECT_TRUE(MailboxSubjects(user_).empty());
    const auto returned = Spool(Recipient("r"));
    ASSERT_EQ(returned.size(), 3u);
    EXPECT_EQ(Read(returned[0]).subject, "Retur från Pendrix - 1 fraga");
}

// Records of uploads that a killed worker left behind are settled when the next run starts: a blob whose
// row never came is deleted, one whose row was committed stays, one that never reached the store is
// only forgotten. Every record goes.
TEST_F(FetchTest, PendingUploadsLeftBehindAreSettledAtTheNextRun) {
    const std::string guid = NewGuidText();
    Setup({CloudAlfa(guid)}, true, 71);
    testenv::TempDir stateDir("pending-uploads");
    struct NoWorker {
        ~NoWorker() { THandlingState::WorkerStarted({}); }
    } noWorker;
    THandlingState::WorkerStarted(stateDir.path() / THandlingState::FileName);
    const fs::path records = stateDir.path() / TPendingUploads::FileName;
    EXPECT_EQ(TPendingUploads::File, records);

    // Image 11 was committed before the kill, 12 was not; 13 was recorded but never sent.
    CompanySql("a.fdb",
               {"INSERT INTO bilder (SYSTEMNR, ID, SIDA, STATUS, SIDOR) VALUES (11, ' ', 1, 'psNew', 0)"});
    const std::string container = TdmCloud::ConvertContainerName(guid);
    {
        TdmCloud cloud;
        TAzureSettings account = dm->AzureSettings;
        account.ContainerName = guid;
        cloud.SetCredentials(account);
        for (const int nr : {11, 12})
            cloud.PutStreamToBlockBlob("%PDF-1.4 " + std::to_string(nr), TdmCloud::BlobNameFromBildNr(nr));
    }
    const auto warn = [](const std::string& line) { ADD_FAILURE() << line; };
    for (const int nr : {11, 12, 13})
        TPendingUploads::Add({guid, container, TdmCloud::BlobNameFromBildNr(nr), nr}, warn);
    ASSERT_EQ(TPendingUploads::Read(warn).size(), 3u);

    ep->GetEMails("");
    EXPECT_EQ(Blobs(guid), std::vector<std::string>{"fakturor/11.pdf"});
    EXPECT_FALSE(fs::exists(records));
    EXPECT_TRUE(Arrived(MsgCatError).empty());
    EXPECT_TRUE(
        Has(Progress(), "Bilden fakturor/12.pdf, som aldrig sparades, togs bort ur lagringstjänsten"));

    // An image filed now leaves no record behind.
    FillMailbox(user_,
                {Mail("To: alfa@pendrix.test\r\nSubject: ny", {Text("Faktura"), File("ny.jpg", Jpeg())})});
    ep->GetEMails("");
    EXPECT_EQ(Blobs(guid).size(), 2u);
    EXPECT_FALSE(fs::exists(records));
}

// One run over a mailbox as users fill it: good mails, a message that cannot be parsed, a grey scan
// saved as an RGB JPEG with a colour profile, a 40-page G4 TIFF, a drawing named as a JPEG that would
// pull a local picture in, and a reply to a request that is not on record. Everything is handled in the
// one run: the good ones filed or booked, the others returned with their reasons, the mailbox empty.
TEST_F(FetchTest, AMailboxOfRealWorldMailIsHandledInOneRun) {
    Setup({Company(kGuidA, "a.fdb", "Alfa AB", kMailA, "alfa@pendrix.test"),
           Company(kGuidB, "b.fdb", "Beta AB", kMailB, "beta@pendrix.test")},
          false, 43);
    AddRequest("a.fdb");
    testenv::TempDir dir("fetch-test");
    const std::string secret = (dir.path() / "hemlig.png").string();
    Magick::Image(Magick::Geometry(8, 8), Magick::Color("red")).write(secret);
    const std::string svg = "<?xml version=\"1.0\"?><svg xmlns=\"http://www.w3.org/2000/svg\" "
                            "xmlns:xlink=\"http://www.w3.org/1999/xlink\" width=\"8\" height=\"8\"><image "
                            "xlink:href=\"file://" +
                            secret + "\" width=\"8\" height=\"8\"/></svg>";
    const std::string unknownRequest = "{F2000000-0000-4000-8000-0000000000EE}";
    const std::string garbage = "Skannerns logg: 3 sidor\r\n";
    FillMailbox(
        user_,
        {
            Mail("To: beta@pendrix.test\r\nSubject: 1 faktura", {Text("Hej"), File("faktura.pdf", Pdf())}),
            garbage,
            Mail("To: beta@pendrix.test\r\nSubject: 2 skanning",
                 {Text("Skannad"), File("skanning.jpg", scan::GreyScanAsRgbJpeg(scan::A4Width(100),
                                                                                scan::A4Height(100), 100))}),
            Mail("To: beta@pendrix.test\r\nSubject: 3 fyrtio sidor",
                 {Text("Skannad"),
                  File("fyrtio.tif", scan::ScanTiff(scan::TiffKind::BilevelG4, 40, scan::A4Width(300),
                                                    scan::A4Height(300), 300))}),
            Mail("To: beta@pendrix.test\r\nSubject: 4 ritning", {Text("Se bild"), File("faktura.jpg", svg)}),
            Mail("To: i@pendrix.test\r\nSubject: SV: 5 okänd",
                 {Text("Ok\r\n> " + kMailA + "\r\n> " + unknownRequest)}),
            Mail("To: i@pendrix.test\r\nSubject: SV: 6 attest",
                 {Text("Ok\r\n> " + kMailA + "\r\n> " + kRequest)}),
        });

    ep->GetEMails("");
    ASSERT_TRUE(Settled());

    EXPECT_TRUE(MailboxSubjects(user_).empty());
    EXPECT_TRUE(KeptLines().empty());
    EXPECT_EQ(Images("b.fdb"), (std::vector<std::pair<std::string, int>>{
                                   {"faktura.pdf", 1}, {"skanning.jpg", 0}, {"fyrtio.tif", 40}}));
    EXPECT_EQ(RequestTyp("a.fdb"), 1);
    const auto returned = Spool(Recipient("r"));
    ASSERT_EQ(returned.size(), 3u);
    const TReturned expected[] = {
        {"Retur från Pendrix -", "- Meddelandet kunde inte tolkas\r\n", {"meddelande.eml"}},
        {"Retur från Pendrix - 4 ritning",
         "- faktura.jpg: Bilden kunde inte läsas: formatet tas inte emot (endast BMP, GIF, JPEG, PNG och "
         "TIFF)\r\n",
         {"faktura.jpg"}},
        {"Retur från Pendrix - SV: 5 okänd",
         "- Hittar inget utskick med GUID " + unknownRequest + "\r\n",
         {}},
    };
    ExpectReturned(returned, expected, Recipient("r"));
    EXPECT_EQ(Read(returned[0]).fileData, std::vector<std::string>{garbage});
    EXPECT_EQ(Read(returned[1]).fileData, std::vector<std::string>{svg});
}

TEST_F(FetchTest, StopAfterOneMessage) {
    Setup({Company(kGuidA, "a.fdb", "Alfa AB", kMailA, "alfa@pendrix.test"),
           Company(kGuidB, "b.fdb", "Beta AB", kMailB, "beta@pendrix.test")},
          false, 38);
    FillMailbox(user_,
                {Mail("To: alfa@pendrix.test\r\nSubject: first", {Text("x"), File("a.jpg", Jpeg())}),
                 Mail("To: alfa@pendrix.test\r\nSubject: second", {Text("x"), File("b.jpg", Jpeg())})});
    int asked = 0;
    ep->AvbrytEvent = [&](void*, bool& stop) {
        ++asked;
        stop = true;
    };
    ep->GetEMails("");
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(MailboxSubjects(user_), std::vector<std::string>{"second"});
    EXPECT_EQ(Images("a.fdb"), (std::vector<std::pair<std::string, int>>{{"a.jpg", 0}}));
}

// ---- company lookups ----

TEST_F(FetchTest, SeparateMailboxesFileIntoTheMailboxOwner) {
    // The mailbox user is Alfa's receiving address; what the message says of its recipients does not count.
    Setup({Company(kGuidA, "a.fdb", "Alfa AB", kMailA, User(39)),
           Company(kGuidB, "b.fdb", "Beta AB", kMailB, "beta@pendrix.test")},
          false, 39, {{"separatakonto", "j"}, {"pop_username", User(1)}});
    FillMailbox(User(39),
                {Mail("To: beta@pendrix.test\r\nSubject: to Beta", {Text("x"), File("f.pdf", Pdf())})});
    ep->GetEMails(User(39));
    EXPECT_TRUE(Has(Progress(), "Sparar bild till Alfa AB"));
    EXPECT_EQ(Images("a.fdb"), (std::vector<std::pair<std::string, int>>{{"f.pdf", 1}}));
    EXPECT_TRUE(Images("b.fdb").empty());
    EXPECT_TRUE(MailboxSubjects(User(39)).empty());
}

TEST_F(FetchTest, TheOnlyCompanyTakesEveryInvoiceAndAttNamesFollowTheProgramsRule) {
    Setup({Company(kGuidA, "a.fdb", "Alfa AB", kMailA, "alfa@pendrix.test")}, true, 40);
    const std::vector<Part> parts = {Text("x"), File("ATT00001.jpg", Jpeg()), File("ATT00002.PDF", Pdf()),
                                     File("bild.jpg", Jpeg())};
    struct Case {
        bool fileAttPdf;
        std::vector<std::pair<std::string, int>> filed;
    } cases[] = {{false, {{"bild.jpg", 0}}}, {true, {{"bild.jpg", 0}, {"ATT00002.PDF", 1}, {"bild.jpg", 0}}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fileAttPdf);
        TdmEPost::FileAttPdf = c.fileAttPdf;
        FillMailbox(user_, {Mail("Subject: only Bcc", parts)}); // no To, no Cc
        ep->GetEMails("");
        TdmEPost::FileAttPdf = false;
        EXPECT_EQ(Images("a.fdb"), c.filed);
        EXPECT_TRUE(MailboxSubjects(user_).empty());
    }
}

// Attachment names are stored without their folder parts, and an empty attachment beside them is
// skipped.
TEST_F(FetchTest, AttachmentNamesLoseTheirFoldersAndEmptyOnesAreSkipped) {
    Setup({Company(kGuidA, "a.fdb", "Alfa AB", kMailA, "alfa@pendrix.test")}, false, 42);
    FillMailbox(user_, {Mail("To: alfa@pendrix.test\r\nSubject: paths",
                             {Text("x"), File("../../../../etc/cron.d/x.jpg", Jpeg()),
                              File("..\\\\..\\\\windows\\\\evil.pdf", Pdf()), File("tom.jpg", "")})});
    ep->GetEMails("");
    ASSERT_TRUE(Settled());
    EXPECT_EQ(Images("a.fdb"), (std::vector<std::pair<std::string, int>>{{"x.jpg", 0}, {"evil.pdf", 1}}));
    const auto progress = Progress();
    EXPECT_EQ(std::count(progress.begin(), progress.end(), "Sparar bild till Alfa AB"), 2);
    EXPECT_TRUE(MailboxSubjects(user_).empty());
    EXPECT_TRUE(Spool(Recipient("r")).empty());
}

// ---- returned mail on its own ----

TEST_F(FetchTest, ReturnedMailGoesToTheCompanysAddressOrTheSetting) {
    const std::string alfaReturns = Recipient("alfa");
    Setup({Company(kGuidA, "a.fdb", "Alfa AB", kMailA, "alfa@pendrix.test", alfaReturns),
           Company(kGuidB, "b.fdb", "Beta AB", kMailB, "beta@pendrix.test")},
          true, 1);
    const std::string retur = Recipient("r"), second = Recipient("s");
    const std::string mail = Mail("To: someone@pendrix.test\r\nCc: <x&y@pendrix.test>\r\nSubject: Hej",
                                  {Text("Text\r\nrad 2"), Html("<p>Html</p>"), File("a.pdf", "%PDF")});
    struct Case {
        const char* name;
        std::string returnaddress, address;
        bool hasAttachment, companyFound;
        std::vector<std::string> recipients; // empty: nothing is sent
        std::string reasons;                 // in the HTML text
        std::string plainReasons;            // the same in the plain text
        bool noAddressLine;
    } cases[] = {
        {"company's reminder address",
         retur,
         "ALFA@pendrix.test",
         false,
         true,
         {alfaReturns},
         "- Programmet kan inte hitta någon bifogad fil<br>",
         "- Programmet kan inte hitta någon bifogad fil\r\n",
         false},
        {"company without one",
         retur,
         "beta@pendrix.test",
         false,
         true,
         {retur},
         "- Programmet kan inte hitta någon bifogad fil<br>",
         "- Programmet kan inte hitta någon bifogad fil\r\n",
         false},
        {"no company",
         retur + ", " + second,
         "someone@pendrix.test",
         true,
         false,
         {retur, second},
         "- Kan inte hitta mottagaradress (someone@pendrix.test, x&amp;y@pendrix.test)",
         "- Kan inte hitta mottagaradress (someone@pendrix.test, x&y@pendrix.test)\r\n",
         false},
        {"both reasons, no To",
         retur,
         "",
         false,
         false,
         {retur},
         "- Programmet kan inte hitta någon bifogad fil<br>- Kan inte hitta mottagaradress "
         "(someone@pendrix.test, x&amp;y@pendrix.test)",
         "- Programmet kan inte hitta någon bifogad fil\r\n- Kan inte hitta mottagaradress "
         "(someone@pendrix.test, x&y@pendrix.test)\r\n",
         true},
        {"nowhere to send", "", "someone@pendrix.test", false, false, {}, "", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetSetting("returnaddress", c.returnaddress);
        std::map<std::string, size_t> before;
        for (const auto& r : {retur, second, alfaReturns})
            before[r] = Spool(r).size();
        const size_t errors = Arrived(MsgCatError).size();
        ep->SetInloggning();
        ep->IdMessage = ParseMimeMessage(mail);
        EXPECT_EQ(ep->ReturnUnknownMail(c.address, c.hasAttachment, c.companyFound), !c.recipients.empty());
        EXPECT_FALSE(ep->SmtpConnected());
        EXPECT_FALSE(ep->LogActive());
        EXPECT_EQ(Arrived(MsgCatError).size() - errors, c.noAddressLine ? 1u : 0u);
        for (const auto& r : {retur, second, alfaReturns}) {
            const bool expected = std::count(c.recipients.begin(), c.recipients.end(), r) > 0;
            const auto got = Spool(r);
            ASSERT_EQ(got.size(), before[r] + (expected ? 1 : 0)) << r;
            if (!expected)
                continue;
            const Received m = Read(got.back());
            EXPECT_EQ(m.subject, "Retur från Pendrix - Hej");
            EXPECT_EQ(m.cc, "");
            ASSERT_EQ(m.html.size(), 1u);
            EXPECT_EQ(m.html[0], Notice(c.reasons) + "\r\n<p>Html</p>");
            EXPECT_EQ(m.plain, std::vector<std::string>{"Pendrix kan inte identifiera detta meddelande!\r\n" +
                                                        c.plainReasons + "\r\nText\r\nrad 2"});
            EXPECT_EQ(m.files, std::vector<std::string>{"a.pdf"});
        }
        if (c.recipients.empty())
            EXPECT_TRUE(log.waitFor("Finns ingen returadress angiven"));
        else
            EXPECT_TRUE(Has(Progress(), "Skickar okänt meddelande från faktura@supplier.test till " +
                                            (c.recipients.size() > 1 ? c.returnaddress : c.recipients[0])));
    }

    // A single-part message: a text gets the notice with its reasons as its first lines and an empty line,
    // NUL bytes (in the text or the subject) and all; anything else gets the notice as a text part of its
    // own.
    SetSetting("returnaddress", retur);
    const std::string notice =
        "Pendrix kan inte identifiera detta meddelande!\r\n- Programmet kan inte hitta "
        "någon bifogad fil\r\n- Kan inte hitta mottagaradress (a@pendrix.test)\r\n";
    const std::string nul(1, '\0');
    const std::string pdfPart = "Content-Type: application/pdf; name=\"a.pdf\"\r\nContent-Transfer-Encoding: "
                                "base64\r\nContent-Disposition: attachment; filename=\"a.pdf\"\r\n\r\n" +
                                Base64("%PDF-1.4");
    struct Single {
        const char* name;
        std::string raw, subject, body;
        std::vector<std::string> plain, files;
    } singles[] = {
        {"text",
         Mail("To: a@pendrix.test\r\nSubject: Kort", {Text("Rad 1\r\nRad 2")}),
         "Retur från Pendrix - Kort",
         notice + "\r\nRad 1\r\nRad 2\r\n",
         {},
         {}},
        {"NUL in the text",
         Mail("To: a@pendrix.test\r\nSubject: Noll", {Text("Rad 1" + nul + "\r\nRad 2")}),
         "Retur från Pendrix - Noll",
         notice + "\r\nRad 1" + nul + "\r\nRad 2\r\n",
         {},
         {}},
        {"NUL in the subject",
         "From: a@supplier.test\r\nTo: a@pendrix.test\r\nSubject: Faktura" + nul +
             "123\r\nContent-Type: text/plain; charset=windows-1252\r\n\r\nR\xe4"
             "d\r\n",
         "Retur från Pendrix - Faktura 123",
         notice + "\r\nRäd\r\n",
         {},
         {}},
        {"a file alone",
         "From: a@supplier.test\r\nTo: a@pendrix.test\r\nSubject: Fil\r\nMIME-Version: 1.0\r\n" + pdfPart,
         "Retur från Pendrix - Fil",
         "",
         {notice},
         {"a.pdf"}},
    };
    for (const auto& c : singles) {
        SCOPED_TRACE(c.name);
        ep->SetInloggning();
        ep->IdMessage = ParseMimeMessage(c.raw);
        ASSERT_TRUE(ep->ReturnUnknownMail("a@pendrix.test", false, false));
        const Received m = Read(Spool(retur).back());
        EXPECT_EQ(m.subject, c.subject);
        EXPECT_EQ(m.body, c.body);
        if (!c.plain.empty()) {
            EXPECT_EQ(m.plain, c.plain);
        }
        EXPECT_EQ(m.files, c.files);
    }
}

// ---- messages that can never be returned ----

// A message that can never be returned (nowhere to send it, or refused by the SMTP server for good) stays
// in the mailbox, set aside: later runs pass it by without fetching it, it is named when it is set aside
// and once after each start of the worker, and its record goes when it leaves the mailbox. One too large
// to return is announced by a short notice. A refusal that may pass sets nothing aside.
TEST_F(FetchTest, AMessageThatCanNeverBeReturnedIsSetAside) {
    // POP3 through a proxy that counts the messages fetched.
    const testenv::Pop3Proxy proxy(testenv::RequirePort("PENDRIX_MAIL_POP3_NOTLS_PORT"), false);
    Setup({Company(kGuidA, "a.fdb", "Alfa AB", kMailA, "alfa@pendrix.test"),
           Company(kGuidB, "b.fdb", "Beta AB", kMailB, "beta@pendrix.test")},
          true, 59, {{"pop_port", std::to_string(proxy.port())}, {"pop_ssl", "N"}, {"pop_tls", "0"}});
    testenv::TempDir stateDir("set-aside");
    const fs::path stateFile = stateDir.path() / THandlingState::FileName;
    struct NoWorker {
        ~NoWorker() { THandlingState::WorkerStarted({}); }
    } noWorker;

    // A newsletter in Windows-1252, and a mail with a large drawing to an address no company has.
    const std::string newsletter =
        "Return-Path: <bounce-7731@erbjudande.test>\r\nFrom: \"Kampanj\" <nyhetsbrev@erbjudande.test>\r\n"
        "To: faktura@pendrix.test\r\nSubject: =?windows-1252?Q?Vinn_en_resa_till_G=F6teborg!?=\r\n"
        "Date: Mon, 14 Dec 2026 07:12:44 +0100\r\nMessage-ID: <7731.1@erbjudande.test>\r\n"
        "MIME-Version: 1.0\r\n"
        "Content-Type: text/plain; charset=windows-1252\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
        "Grattis! Du har vunnit en resa till G\xF6teborg. Klicka h\xE4r f\xF6r att h\xE4mta priset.\r\n";
    std::string drawing(100 * 1024, '\0');
    for (size_t i = 0; i < drawing.size(); ++i)
        drawing[i] = static_cast<char>((i * 7919 + i / 13) % 251);
    const std::string large = Mail("To: nobody@pendrix.test\r\nSubject: Ritningar",
                                   {Text("Se bifogade ritningar"), File("ritning.dwg", drawing)});
    const std::string small = "retur-" + std::to_string(getpid()) + "@small.invalid";
    const std::string fromNewsletter =
        "Det kom från nyhetsbrev@erbjudande.test med ämnet \"Vinn en resa till Göteborg!\" och kunde inte "
        "returneras: ";

    struct Case {
        const char* name;
        std::string returnAddress, mail;
        bool setAside;
        std::string note; // how the line about it begins after the account
    } cases[] = {
        {"no return address", "", newsletter, true, fromNewsletter + "Finns ingen returadress angiven"},
        {"recipient refused for good", "retur@refused.invalid", newsletter, true,
         fromNewsletter + "SMTP-servern"},
        {"too large", small, large, true,
         "Det kom från faktura@supplier.test med ämnet \"Ritningar\" och kunde inte returneras: "
         "SMTP-servern"},
        {"recipient refused for now", "retur@deferred.invalid", newsletter, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetSetting("returnaddress", c.returnAddress);
        THandlingState::WorkerStarted(stateFile);
        FillMailbox(user_, {c.mail});
        // Each run: the messages fetched and the new lines on the error channel.
        size_t errorsSeen = Arrived(MsgCatError).size();
        auto run = [&] {
            const int before = proxy.fetched();
            ep->GetEMails("");
            EXPECT_EQ(testenv::MailboxCount(user_), 1u);
            const auto errors = Arrived(MsgCatError);
            const std::vector<std::string> added(errors.begin() + static_cast<long>(errorsSeen),
                                                 errors.end());
            errorsSeen = errors.size();
            return std::make_pair(proxy.fetched() - before, added);
        };

        auto [fetched, lines] = run();
        EXPECT_EQ(fetched, 1);
        ASSERT_EQ(lines.size(), 1u);
        if (!c.setAside) {
            EXPECT_NE(lines[0].find("ligger kvar i brevlådan och hämtas igen nästa gång: Meddelandet kunde "
                                    "inte returneras"),
                      std::string::npos)
                << lines[0];
            EXPECT_EQ(run(), std::make_pair(1, lines)) << "fetched and reported again";
            FillMailbox(user_, {});
            ep->GetEMails("");
            EXPECT_FALSE(fs::exists(stateFile));
            continue;
        }
        const std::string account = "POP3 " + user_ + "@" + testenv::Require("PENDRIX_MAIL_HOST") + ":" +
                                    std::to_string(proxy.port());
        const std::regex setAsideLine(
            "Meddelandet med UIDL [!-~]+ i " + std::regex_replace(account, std::regex("[.]"), "\\.") +
            " läggs åt sidan: det ligger kvar i brevlådan och hämtas inte igen\\. .*");
        EXPECT_TRUE(std::regex_match(lines[0], setAsideLine)) << lines[0];
        const std::string named = lines[0].substr(0, lines[0].find(" läggs åt sidan"));
        EXPECT_EQ(lines[0].substr(lines[0].find("igen. ") + 6).rfind(c.note, 0), 0u) << lines[0];

        // The next run passes it by, unread and unnamed; after a start of the worker it is named once.
        EXPECT_EQ(run(), std::make_pair(0, std::vector<std::string>{}));
        THandlingState::WorkerStarted(stateFile);
        std::tie(fetched, lines) = run();
        EXPECT_EQ(fetched, 0);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].rfind(
                      named + " är lagt åt sidan: det ligger kvar i brevlådan och hämtas inte. " + c.note, 0),
                  0u)
            << lines[0];
        EXPECT_EQ(run(), std::make_pair(0, std::vector<std::string>{}));

        // Too large: the return address was told, without the original.
        const auto notices = Spool(small);
        if (c.returnAddress == small) {
            ASSERT_EQ(notices.size(), 1u);
            const Received notice = Read(notices[0]);
            EXPECT_EQ(notice.subject, "Retur från Pendrix - Ritningar");
            EXPECT_EQ(notice.from, "Pendrix Retur <pendrix@pendrix.test>");
            EXPECT_EQ(notice.to, small);
            EXPECT_NE(notices[0].find("\r\nAuto-Submitted: auto-generated\r\n"), std::string::npos);
            EXPECT_TRUE(notice.files.empty());
            EXPECT_EQ(notice.body,
                      "Pendrix kan inte identifiera detta meddelande!\r\n"
                      "- Programmet kan inte hitta någon bifogad fil\r\n"
                      "- Kan inte hitta mottagaradress (nobody@pendrix.test)\r\n"
                      "- Meddelandet är för stort för att skickas tillbaka. Det ligger kvar i brevlådan och "
                      "hämtas inte igen.\r\n\r\n"
                      "Från: faktura@supplier.test\r\nÄmne: Ritningar\r\nDatum: Thu, 17 Dec 2026 04:00:00 "
                      "+0000\r\n");
            EXPECT_NE(named.find("UIDL"), std::string::npos);
        }

        // It leaves the mailbox (a person took it): its record goes.
        EXPECT_TRUE(fs::exists(stateFile));
        FillMailbox(user_, {});
        ep->GetEMails("");
        EXPECT_FALSE(fs::exists(stateFile));
    }
    EXPECT_TRUE(Spool(Recipient("r")).empty());
}

// Without unique ids a message set aside is known before it is fetched by its size and header lines, where
// the server gives them alone (TOP); where it does not, the message is fetched at every run and the lines
// about it say so. Its record goes once it leaves the mailbox.
TEST_F(FetchTest, AMessageSetAsideWithoutUniqueIdsIsKnownByItsHead) {
    testenv::TempDir stateDir("set-aside-head");
    const fs::path stateFile = stateDir.path() / THandlingState::FileName;
    struct NoWorker {
        ~NoWorker() { THandlingState::WorkerStarted({}); }
    } noWorker;
    struct Case {
        const char* name;
        bool refuseTop;
        int fetchedAfter;             // fetches in each later run
        std::string setAside, passed; // what the lines say of it when it is set aside, and passed by
    } cases[] = {
        {"header lines alone", false, 0, "hämtas inte igen.", "hämtas inte."},
        {"no header lines alone", true, 1,
         "behandlas inte igen. Servern kan inte ange vilket meddelande det är utan att det hämtas, så det "
         "hämtas vid varje körning.",
         "behandlas inte. Servern kan inte ange vilket meddelande det är utan att det hämtas, så det hämtas "
         "vid varje körning."},
    };
    const int pop3 = testenv::RequirePort("PENDRIX_MAIL_POP3_NOTLS_PORT");
    const testenv::Pop3Proxy withTop(pop3, true, false), withoutTop(pop3, true, true);
    Setup({Company(kGuidA, "a.fdb", "Alfa AB", kMailA, "alfa@pendrix.test"),
           Company(kGuidB, "b.fdb", "Beta AB", kMailB, "beta@pendrix.test")},
          true, 87, {{"pop_ssl", "N"}, {"pop_tls", "0"}, {"returnaddress", ""}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const testenv::Pop3Proxy& proxy = c.refuseTop ? withoutTop : withTop;
        SetSetting("pop_port", std::to_string(proxy.port()));
        THandlingState::WorkerStarted(stateFile);
        // A mail with nowhere to return it, and an invoice after it.
        const size_t images = Images("a.fdb").size();
        FillMailbox(user_,
                    {Mail("To: x@pendrix.test\r\nSubject: Fråga", {Text("Vem?")}),
                     Mail("To: alfa@pendrix.test\r\nSubject: Faktura", {Text("F"), File("f.pdf", Pdf())})});
        size_t errorsSeen = Arrived(MsgCatError).size();
        auto run = [&] {
            const int before = proxy.fetched();
            ep->GetEMails("");
            const auto errors = Arrived(MsgCatError);
            std::vector<std::string> added;
            for (size_t i = errorsSeen; i < errors.size(); ++i)
                if (errors[i].starts_with("Meddelandet med kontrollsumman "))
                    added.push_back(errors[i]);
            errorsSeen = errors.size();
            return std::make_pair(proxy.fetched() - before, added);
        };

        auto [fetched, lines] = run();
        EXPECT_EQ(fetched, 2);
        EXPECT_EQ(testenv::MailboxCount(user_), 1u);
        EXPECT_EQ(Images("a.fdb").size(), images + 1);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(
            lines[0].find(" läggs åt sidan: det ligger kvar i brevlådan och " + c.setAside + " Det kom "),
            std::string::npos)
            << lines[0];

        // Later runs pass it by, unnamed until the worker starts again.
        EXPECT_EQ(run(), std::make_pair(c.fetchedAfter, std::vector<std::string>{}));
        THandlingState::WorkerStarted(stateFile);
        std::tie(fetched, lines) = run();
        EXPECT_EQ(fetched, c.fetchedAfter);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(
            lines[0].find(" är lagt åt sidan: det ligger kvar i brevlådan och " + c.passed + " Det kom "),
            std::string::npos)
            << lines[0];
        EXPECT_EQ(testenv::MailboxCount(user_), 1u);

        // A person took it: the record goes.
        FillMailbox(user_, {});
        ep->GetEMails("");
        EXPECT_FALSE(fs::exists(stateFile));
    }
}

// ---- text as it was written ----

namespace {
// Sample messages are written here in UTF-8; a mail program of the main application's code page sends
// them in Windows-1252.
struct TEncoding {
    const char* name;
    std::string (*bytes)(const std::string& utf8);
};
const TEncoding kEncodings[] = {
    {"Windows-1252", [](const std::string& utf8) { return Utf8ToAnsi(utf8); }},
    {"UTF-8", [](const std::string& utf8) { return utf8; }},
};

// A part with a file and the headers given (its name parameters).
Part NamedFile(const std::string& contentType, const std::string& disposition, const std::string& data) {
    return {"Content-Type: " + contentType +
                "\r\nContent-Transfer-Encoding: base64\r\nContent-Disposition: " + disposition,
            data.empty() ? "" : Base64(data)};
}
} // namespace

// Header words, file names and bodies in raw 8 bits without a charset, as older mail programs and
// invoicing systems send them, are read as UTF-8 when they are that and as Windows-1252 otherwise: a reply
// is booked with its subject and text as written, and an invoice's file name is stored as written.
TEST_F(FetchTest, UnlabelledTextIsReadAsUtf8OrWindows1252) {
    Setup({Company(kGuidA, "a.fdb", "Alfa AB", kMailA, "alfa@pendrix.test"),
           Company(kGuidB, "b.fdb", "Beta AB", kMailB, "beta@pendrix.test")},
          false, 44);
    const std::string fileName = "Faktura 100 € – mars åäö.pdf";
    std::vector<std::pair<std::string, int>> filed;
    int invoice = 7;
    for (const auto& encoding : kEncodings) {
        SCOPED_TRACE(encoding.name);
        ++invoice;
        const std::string request = "{F2000000-0000-4000-8000-00000000010" + std::to_string(invoice) + "}";
        CompanySql("a.fdb", {"INSERT INTO levfakturor (SYSTEMNR, BELOPP, MOMS, KREDIT, STATUS) VALUES (" +
                                 std::to_string(invoice) + ", 125, 25, 'N', 'psReceived')",
                             "INSERT INTO epost (GUID, USERID, FAKTSYSTEMNR, TYP, STATUS) VALUES ('" +
                                 request + "', 'ANNA', " + std::to_string(invoice) + ", 0, 'psReceived')",
                             "INSERT INTO attest (USERID, TIDPUNKT, INVOICEID, TYP) VALUES ('ANNA', "
                             "CURRENT_TIMESTAMP, " +
                                 std::to_string(invoice) + ", 1001)"});
        const std::string subject = "SV: Faktura " + std::to_string(invoice) + " förfallen – 99 €";
        const std::string text =
            "Godkänt – betala 99 € i dag.\r\n\r\nAnna\r\n\r\n> Faktura att godkänna\r\n> " + kMailA +
            "\r\n> " + request;
        const std::string unlabelled = "Content-Type: text/plain\r\nContent-Transfer-Encoding: 8bit";
        FillMailbox(
            user_,
            {encoding.bytes(
                 "From: Anna Berg <anna@kund.test>\r\nTo: attest@pendrix.test\r\nSubject: " + subject +
                 "\r\nDate: Tue, 04 Mar 2025 09:12:44 +0100\r\nMessage-ID: <" + std::to_string(invoice) +
                 ".anna@kund.test>\r\nMIME-Version: 1.0\r\n" + unlabelled + "\r\n\r\n" + text + "\r\n"),
             Mail("To: beta@pendrix.test\r\nSubject: Faktura 100",
                  {{unlabelled, encoding.bytes("Bifogat: faktura på 99 € – förfaller 31/3.")},
                   NamedFile("application/pdf; name=\"" + encoding.bytes(fileName) + "\"",
                             "attachment; filename=\"" + encoding.bytes(fileName) + "\"", Pdf())})});

        ep->GetEMails("");

        EXPECT_TRUE(MailboxSubjects(user_).empty());
        EXPECT_TRUE(Has(Progress(), "Hämtar: : " + subject));
        filed.emplace_back(fileName, 1);
        EXPECT_EQ(Images("b.fdb"), filed);
        fb::Connection c(ConnectionString(inst_.Server, inst_.DataFolder + "a.fdb"), "SYSDBA",
                         inst_.Password);
        fb::Transaction tr(c);
        fb::Statement st(tr, "SELECT TYP, SUBJECT, BODY FROM epost WHERE GUID = ?");
        st.SetText(0, request);
        st.Execute();
        ASSERT_TRUE(st.Fetch());
        EXPECT_EQ(st.GetInt(0), 1);
        EXPECT_EQ(st.GetText(1), subject);
        EXPECT_EQ(st.GetText(2), text);
        tr.Commit();
    }
}

// Control characters of an attachment's name (however the name was encoded) are left out of the name
// stored with its invoice image, and a CR LF in the name of a file that cannot be filed adds no line to
// the notice of its returned mail.
TEST_F(FetchTest, AttachmentNamesLoseTheirControlCharacters) {
    Setup({Company(kGuidA, "a.fdb", "Alfa AB", kMailA, "alfa@pendrix.test")}, true, 62);
    const std::string broken = "inte en bild";
    FillMailbox(
        user_,
        {Mail("To: alfa@pendrix.test\r\nSubject: Fakturor",
              {Text("Tre fakturor och en trasig skanning."),
               NamedFile("application/pdf; name*=utf-8''Faktura%09mars%0D%0A%7F.pdf",
                         "attachment; filename*=utf-8''Faktura%09mars%0D%0A%7F.pdf", Pdf()),
               NamedFile("image/jpeg; name=\"=?utf-8?Q?Faktura=09april=0D=0A.jpg?=\"",
                         "attachment; filename=\"=?utf-8?Q?Faktura=09april=0D=0A.jpg?=\"", Jpeg()),
               NamedFile("application/pdf; name=\"Faktura\tmaj.pdf\"",
                         "attachment; filename=\"Faktura\tmaj.pdf\"", Pdf()),
               NamedFile("image/jpeg; name*=utf-8''skanning%0D%0A- Allt i sin ordning.jpg",
                         "attachment; filename*=utf-8''skanning%0D%0A- Allt i sin ordning.jpg", broken)})});

    ep->GetEMails("");

    EXPECT_TRUE(MailboxSubjects(user_).empty());
    EXPECT_EQ(Images("a.fdb"), (std::vector<std::pair<std::string, int>>{
                                   {"Fakturamars.pdf", 1}, {"Fakturaapril.jpg", 0}, {"Fakturamaj.pdf", 1}}));
    const auto returned = Spool(Recipient("r"));
    ASSERT_EQ(returned.size(), 1u);
    const Received r = Read(returned[0]);
    ASSERT_FALSE(r.plain.empty());
    const auto notice = SplitLines(r.plain.front());
    ASSERT_EQ(notice.size(), 4u) << r.plain.front();
    EXPECT_EQ(notice[0], "Pendrix kan inte identifiera detta meddelande!");
    EXPECT_EQ(notice[1].rfind("- skanning- Allt i sin ordning.jpg: Bilden kunde inte läsas", 0), 0u)
        << notice[1];
    EXPECT_EQ(notice[2], "");
    EXPECT_EQ(notice[3], "Tre fakturor och en trasig skanning.");
}

// A message that another mail program removes from the folder between the listing and its fetch is passed
// over, and the run goes on with the messages after it.
TEST_F(FetchTest, AMessageRemovedByAnotherProgramIsPassedOver) {
    Setup({Company(kGuidA, "a.fdb", "Alfa AB", kMailA, "alfa@pendrix.test")}, false, 61);
    FillMailbox(user_, {Mail("To: alfa@pendrix.test\r\nSubject: 1", {Text("x"), File("ett.jpg", Jpeg())}),
                        Mail("To: alfa@pendrix.test\r\nSubject: 2", {Text("x"), File("tva.jpg", Jpeg())}),
                        Mail("To: alfa@pendrix.test\r\nSubject: 3", {Text("x"), File("tre.jpg", Jpeg())})});
    // While the first message is handled, a second IMAP client expunges the next one.
    static std::string user;
    static std::string removed;
    user = user_;
    removed.clear();
    TdmEPost::BeforeHandling = [](const std::string&) {
        if (!removed.empty())
            return;
        TMailServerSettings server;
        server.Host = testenv::Require("PENDRIX_MAIL_HOST");
        server.Port = static_cast<uint16_t>(testenv::RequirePort("PENDRIX_MAIL_IMAP_PORT"));
        server.UserName = user;
        server.Password = testenv::Require("PENDRIX_MAIL_PASSWORD");
        server.UseTlsHandler = true;
        server.TlsMode = tmRequired;
        TMailSessionOptions options;
        options.CaFile = testenv::Require("PENDRIX_MAIL_CA_FILE");
        TImap4Session other(server, options);
        const auto ids = other.ListMessages();
        ASSERT_EQ(ids.size(), 3u);
        removed = ids[1];
        other.MarkDeleted(removed);
        other.Commit();
    };
    ep->GetEMails("");
    TdmEPost::BeforeHandling = nullptr;

    ASSERT_FALSE(removed.empty());
    EXPECT_TRUE(MailboxSubjects(user_).empty());
    EXPECT_TRUE(KeptLines().empty());
    EXPECT_EQ(Images("a.fdb"), (std::vector<std::pair<std::string, int>>{{"ett.jpg", 0}, {"tre.jpg", 0}}));
    const std::string gone = "IMAP4-servern " + testenv::Require("PENDRIX_MAIL_HOST") + ":" +
                             testenv::Require("PENDRIX_MAIL_IMAP_PORT") + ": meddelande " + removed +
                             " finns inte längre i brevlådan.";
    EXPECT_TRUE(Has(Progress(), gone)) << ::testing::PrintToString(Progress());
}

// ---- nothing filed, automatic mail, replies that can never be booked ----

// A message of which nothing is filed (its attachments are all stand-ins named "ATT..." or empty files) goes
// back with a reason for each of them; beside a filed attachment they are passed over.
TEST_F(FetchTest, AMessageOfWhichNothingIsFiledGoesBack) {
    Setup({Company(kGuidA, "a.fdb", "Alfa AB", kMailA, "alfa@pendrix.test")}, true, 67);
    const std::string att = ": Filer vars namn börjar med ATT sparas inte\r\n";
    struct Case {
        std::string subject;
        std::vector<std::pair<std::string, std::string>> files; // name, content
        std::string reasons;                                    // empty: filed, not returned
    } cases[] = {
        {"Bild ur telefonen", {{"ATT00003.jpg", Jpeg()}}, "- ATT00003.jpg" + att},
        {"Faktura 4711", {{"faktura.pdf", ""}}, "- faktura.pdf: Filen är tom\r\n"},
        {"Två bilagor",
         {{"ATT00001.jpg", Jpeg()}, {"tom.png", ""}},
         "- ATT00001.jpg" + att + "- tom.png: Filen är tom\r\n"},
        {"Faktura 4712", {{"ATT00002.jpg", Jpeg()}, {"faktura.jpg", Jpeg()}}, ""},
    };
    std::vector<std::string> mails;
    std::vector<TReturned> expected;
    for (const Case& c : cases) {
        std::vector<Part> parts = {Text("Hej, se bifogat.")};
        std::vector<std::string> names;
        for (const auto& [name, content] : c.files) {
            parts.push_back(File(name, content));
            names.push_back(name);
        }
        mails.push_back(Mail("To: alfa@pendrix.test\r\nSubject: " + c.subject, parts));
        if (!c.reasons.empty())
            expected.push_back({"Retur från Pendrix - " + c.subject, c.reasons, names});
    }
    FillMailbox(user_, mails);

    ep->GetEMails("");

    EXPECT_TRUE(MailboxSubjects(user_).empty());
    EXPECT_EQ(Images("a.fdb"), (std::vector<std::pair<std::string, int>>{{"faktura.jpg", 0}}));
    const auto progress = Progress();
    EXPECT_EQ(std::count(progress.begin(), progress.end(), "Sparar bild till Alfa AB"), 1);
    ExpectReturned(Spool(Recipient("r")), expected, Recipient("r"));
}

namespace {
// The texts of a message that its reader sees, in order: its text parts, multiparts walked through, an
// attached message and the files left out. Each with its subtype ("plain" or "html").
std::vector<std::pair<std::string, std::string>> ShownTexts(const std::string& raw) {
    std::vector<std::pair<std::string, std::string>> out;
    const auto m = ParseMimeMessage(raw);
    if (!m)
        return out;
    std::vector<GMimeObject*> pending{g_mime_message_get_mime_part(m.get())};
    while (!pending.empty()) {
        GMimeObject* o = pending.back();
        pending.pop_back();
        if (GMIME_IS_MULTIPART(o)) {
            for (int i = g_mime_multipart_get_count(GMIME_MULTIPART(o)) - 1; i >= 0; --i)
                pending.push_back(g_mime_multipart_get_part(GMIME_MULTIPART(o), i));
        } else if (GMIME_IS_TEXT_PART(o) && !g_mime_part_get_filename(GMIME_PART(o))) {
            out.emplace_back(g_mime_content_type_get_media_subtype(g_mime_object_get_content_type(o)),
                             MimePartText(GMIME_TEXT_PART(o)));
        }
    }
    return out;
}
} // namespace

// Every returned mail says why in every text its reader may see, whatever shape the mail program gave the
// message: the plain notice with its reasons in front of each plain text, the HTML notice with the same
// reasons in front of each HTML text; the texts of an attached message stay as written.
TEST_F(FetchTest, EveryReturnedMailSaysWhyInEveryText) {
    Setup({Company(kGuidA, "a.fdb", "Alfa AB", kMailA, "alfa@pendrix.test"),
           Company(kGuidB, "b.fdb", "Beta AB", kMailB, "beta@pendrix.test")},
          false, 88);
    const std::string pdf = Base64(Pdf());
    const std::string png = Base64(Image("PNG"));
    const std::string inner =
        "From: Lev <faktura@supplier.test>\r\nTo: inkop@kund.test\r\nSubject: Faktura 88\r\n"
        "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"in\"\r\n\r\n"
        "--in\r\nContent-Type: text/plain\r\n\r\nOriginalet.\r\n--in\r\n"
        "Content-Type: application/pdf; name=\"f88.pdf\"\r\nContent-Transfer-Encoding: "
        "base64\r\n\r\n" +
        pdf + "--in--\r\n";
    // A message of the given top-level MIME text, from a supplier.
    const auto mail = [](const std::string& to, const std::string& subject, const std::string& mime) {
        return "From: Inköp <inkop@kund.test>\r\nTo: " + to + "\r\nSubject: " + subject +
               "\r\nDate: Thu, 17 Dec 2026 08:00:00 +0100\r\nMIME-Version: 1.0\r\n" + mime;
    };
    const std::string noFile = "Programmet kan inte hitta någon bifogad fil";
    const std::string noCompany = "Kan inte hitta mottagaradress (nobody@pendrix.test)";
    struct Case {
        std::string subject, raw;
        bool noAttachment; // else: no company
        std::vector<std::string> files;
        std::string text; // a text of the message that must still show after the notice
    } cases[] = {
        {"Vidarebefordrad",
         mail("alfa@pendrix.test", "Vidarebefordrad",
              "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\nContent-Type: text/plain; "
              "charset=utf-8\r\n\r\nSe bifogat.\r\n--b\r\nContent-Type: message/rfc822\r\n\r\n" +
                  inner + "\r\n--b--\r\n"),
         true,
         {},
         "Se bifogat."},
        {"Bifogad eml",
         mail(
             "alfa@pendrix.test", "Bifogad eml",
             "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\n"
             "Fakturan som fil.\r\n--b\r\nContent-Type: application/octet-stream; name=\"Faktura 88.eml\"\r\n"
             "Content-Disposition: attachment; filename=\"Faktura 88.eml\"\r\n\r\n" +
                 inner + "\r\n--b--\r\n"),
         true,
         {"Faktura 88.eml"},
         "Fakturan som fil."},
        {"Winmail",
         mail(
             "alfa@pendrix.test", "Winmail",
             "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\nContent-Type: text/plain; "
             "charset=\"us-ascii\"\r\n\r\nFaktura enligt avtal.\r\n--b\r\nContent-Type: application/ms-tnef; "
             "name=\"winmail.dat\"\r\nContent-Transfer-Encoding: base64\r\nContent-Disposition: attachment; "
             "filename=\"winmail.dat\"\r\n\r\neJ8+"
             "IhAJAQaQCAAEAAAAAAABAAEAAQeQBgAIAAAA5AQAAAAAAADoAAEIgAcAGAAAAElQTS5NaWNy\r\n"
             "--b--\r\n"),
         true,
         {"winmail.dat"},
         "Faktura enligt avtal."},
        {"Utan filändelse",
         mail("alfa@pendrix.test", "Utan filändelse",
              "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\n"
              "Faktura 4711.\r\n--b\r\nContent-Type: application/pdf; name=\"Faktura 4711\"\r\n"
              "Content-Transfer-Encoding: base64\r\nContent-Disposition: attachment; filename=\"Faktura "
              "4711\"\r\n"
              "\r\n" +
                  pdf + "--b--\r\n"),
         true,
         {"Faktura 4711"},
         "Faktura 4711."},
        {"Bara text",
         mail("alfa@pendrix.test", "Bara text",
              "Content-Type: text/plain; charset=utf-8\r\n\r\nHar ni fått den?\r\n"),
         true,
         {},
         "Har ni fått den?"},
        {"Windows-1252",
         mail("alfa@pendrix.test", "Windows-1252",
              "Content-Type: text/plain; charset=windows-1252\r\nContent-Transfer-Encoding: "
              "quoted-printable\r\n\r\n"
              "H=E4r =E4r fakturan f=F6r m=E5naden.\r\n"),
         true,
         {},
         "Här är fakturan för månaden."},
        {"Bara HTML",
         mail("alfa@pendrix.test", "Bara HTML",
              "Content-Type: text/html; charset=utf-8\r\n\r\n<html><body><p>Se "
              "l&auml;nk</p></body></html>\r\n"),
         true,
         {},
         "<html><body><p>Se l&auml;nk</p></body></html>"},
        // Outlook: the text in two forms, the HTML with its signature logo, the invoice beside them.
        {"Outlook",
         mail(
             "nobody@pendrix.test", "Outlook",
             "Content-Type: multipart/mixed; boundary=\"_004_\"\r\n\r\n--_004_\r\n"
             "Content-Type: multipart/related; boundary=\"_003_\"; type=\"multipart/alternative\"\r\n\r\n"
             "--_003_\r\nContent-Type: multipart/alternative; boundary=\"_000_\"\r\n\r\n"
             "--_000_\r\nContent-Type: text/plain; charset=\"iso-8859-1\"\r\nContent-Transfer-Encoding: "
             "quoted-printable\r\n\r\nH=E4lsningar Anna\r\n--_000_\r\nContent-Type: text/html; "
             "charset=\"iso-8859-1\"\r\n\r\n<p>H&auml;lsningar Anna<img "
             "src=\"cid:image001.png@01DB5F2A.7C1E0B60\"></p>\r\n"
             "--_000_--\r\n\r\n--_003_\r\nContent-Type: image/png; name=\"image001.png\"\r\n"
             "Content-Description: image001.png\r\nContent-Disposition: inline; filename=\"image001.png\"\r\n"
             "Content-ID: <image001.png@01DB5F2A.7C1E0B60>\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
                 png +
                 "\r\n--_003_--\r\n\r\n--_004_\r\nContent-Type: application/pdf; name=\"F-1001.pdf\"\r\n"
                 "Content-Disposition: attachment; filename=\"F-1001.pdf\"\r\nContent-Transfer-Encoding: "
                 "base64\r\n\r\n" +
                 pdf + "\r\n--_004_--\r\n"),
         false,
         {"image001.png", "F-1001.pdf"},
         "Hälsningar Anna"},
        // Apple Mail: the HTML in pieces around the invoice.
        {"Apple Mail",
         mail("nobody@pendrix.test", "Apple Mail",
              "Content-Type: multipart/alternative; boundary=\"Apple-A\"\r\n\r\n--Apple-A\r\n"
              "Content-Type: text/plain; charset=us-ascii\r\n\r\nFaktura bifogad.\r\n\r\n--Apple-A\r\n"
              "Content-Type: multipart/mixed; boundary=\"Apple-M\"\r\n\r\n--Apple-M\r\nContent-Type: "
              "text/html; "
              "charset=us-ascii\r\n\r\n<html><body>Faktura bifogad.</body></html>\r\n--Apple-M\r\n"
              "Content-Disposition: inline; filename=F-1002.pdf\r\nContent-Type: application/pdf; "
              "x-unix-mode=0644; name=\"F-1002.pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
                  pdf +
                  "\r\n--Apple-M\r\nContent-Type: text/html; charset=us-ascii\r\n\r\n<html><body>Mvh "
                  "Bo</body></html>\r\n--Apple-M--\r\n\r\n--Apple-A--\r\n"),
         false,
         {"F-1002.pdf"},
         "Faktura bifogad."},
        // A web mailer: the text in two forms, the invoice after them.
        {"Webbmejl",
         mail("nobody@pendrix.test", "Webbmejl",
              "Content-Type: multipart/mixed; boundary=\"000000000000a1\"\r\n\r\n--000000000000a1\r\n"
              "Content-Type: multipart/alternative; boundary=\"000000000000a0\"\r\n\r\n--000000000000a0\r\n"
              "Content-Type: text/plain; charset=\"UTF-8\"\r\n\r\nHej, se "
              "fakturan.\r\n\r\n--000000000000a0\r\n"
              "Content-Type: text/html; charset=\"UTF-8\"\r\n\r\n<div dir=\"ltr\">Hej, se "
              "fakturan.</div>\r\n\r\n"
              "--000000000000a0--\r\n--000000000000a1\r\nContent-Type: application/pdf; "
              "name=\"F-1003.pdf\"\r\n"
              "Content-Disposition: attachment; filename=\"F-1003.pdf\"\r\nContent-Transfer-Encoding: "
              "base64\r\n"
              "X-Attachment-Id: f_lq9x0\r\nContent-ID: <f_lq9x0>\r\n\r\n" +
                  pdf + "\r\n--000000000000a1--\r\n"),
         false,
         {"F-1003.pdf"},
         "Hej, se fakturan."},
    };
    std::vector<std::string> raws;
    for (const Case& c : cases)
        raws.push_back(c.raw);
    FillMailbox(user_, raws);

    ep->GetEMails("");

    EXPECT_TRUE(MailboxSubjects(user_).empty());
    EXPECT_TRUE(Images("a.fdb").empty());
    EXPECT_TRUE(Images("b.fdb").empty());
    const auto returned = Spool(Recipient("r"));
    ASSERT_EQ(returned.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.subject);
        const Received r = Read(returned[i]);
        EXPECT_EQ(r.subject, "Retur från Pendrix - " + c.subject);
        std::vector<std::string> files = r.files;
        // The attached message's own file is no file of the returned mail.
        std::erase(files, "f88.pdf");
        EXPECT_EQ(files, c.files);
        const std::string reason = c.noAttachment ? noFile : noCompany;
        const std::string plainNotice =
            "Pendrix kan inte identifiera detta meddelande!\r\n- " + reason + "\r\n\r\n";
        const std::string htmlNotice = Notice("- " + reason + (c.noAttachment ? "<br>" : ""));
        const auto texts = ShownTexts(returned[i]);
        ASSERT_FALSE(texts.empty());
        bool plainSeen = false, textKept = false;
        for (const auto& [subtype, text] : texts) {
            const bool html = subtype == "html";
            plainSeen |= !html;
            EXPECT_EQ(text.rfind(html ? htmlNotice : plainNotice, 0), 0u) << text;
            textKept |= text.find(c.text) != std::string::npos;
        }
        EXPECT_TRUE(plainSeen || c.subject == "Bara HTML") << "a plain text says why";
        EXPECT_TRUE(textKept) << c.text;
        // An attached message stays as written.
        if (c.subject == "Vidarebefordrad") {
            EXPECT_NE(returned[i].find("Originalet."), std::string::npos);
        }
    }
}

namespace {
// An out-of-office reply as a mail server sends it for its user.
std::string VacationReply(const std::string& to) {
    return "From: Anna Berg <anna.berg@kund.test>\r\n"
           "To: " +
           to +
           "\r\n"
           "Subject: Automatiskt svar: Faktura 4711\r\n"
           "Thread-Topic: Faktura 4711\r\n"
           "Date: Thu, 17 Dec 2026 05:02:11 +0000\r\n"
           "Message-ID: <AM0PR01MB6170A9C2@AM0PR01MB6170.eurprd01.prod.exchangelabs.com>\r\n"
           "In-Reply-To: <4711@supplier.test>\r\n"
           "Auto-Submitted: auto-replied\r\n"
           "X-MS-Exchange-Inbox-Rules-Loop: anna.berg@kund.test\r\n"
           "X-Auto-Response-Suppress: All\r\n"
           "Content-Language: sv-SE\r\n"
           "MIME-Version: 1.0\r\n"
           "Content-Type: multipart/alternative; boundary=\"_000_AM0PR01MB6170_\"\r\n"
           "\r\n"
           "--_000_AM0PR01MB6170_\r\n"
           "Content-Type: text/plain; charset=\"utf-8\"\r\n"
           "Content-Transfer-Encoding: base64\r\n"
           "\r\n" +
           Base64("Hej,\r\n\r\nJag är på semester till och med 4 januari. Brådskande fakturor: "
                  "ekonomi@kund.test.\r\n\r\nAnna") +
           "\r\n--_000_AM0PR01MB6170_\r\n"
           "Content-Type: text/html; charset=\"utf-8\"\r\n"
           "Content-Transfer-Encoding: base64\r\n"
           "\r\n" +
           Base64("<html><body><p>Hej,</p><p>Jag är på semester till och med 4 januari.</p></body></html>") +
           "\r\n--_000_AM0PR01MB6170_--\r\n";
}

// A vacation reply as a web mailer sends it: a comment before its keyword, and no other mark.
std::string WebVacationReply(const std::string& to) {
    return "Return-Path: <erik.lund@gmail.test>\r\n"
           "From: Erik Lund <erik.lund@gmail.test>\r\n"
           "To: " +
           to +
           "\r\n"
           "Subject: Semester\r\n"
           "Date: Thu, 17 Dec 2026 05:03:40 -0800\r\n"
           "Message-ID: <CAF3vS1x9q@mail.gmail.test>\r\n"
           "Auto-Submitted: (robot) auto-notified\r\n"
           "MIME-Version: 1.0\r\n"
           "Content-Type: text/plain; charset=\"UTF-8\"\r\n"
           "\r\n"
           "Jag är tillbaka den 4 januari.\r\n";
}

// A plain-text bounce as a Unix mail server sends it: no report, only an empty Return-Path.
std::string PlainBounce(const std::string& to) {
    return "Return-Path: <>\r\n"
           "Date: Thu, 17 Dec 2026 06:15:01 +0100 (CET)\r\n"
           "From: Mail Delivery Subsystem <MAILER-DAEMON@mx.kund.test>\r\n"
           "To: " +
           to +
           "\r\n"
           "Subject: Returned mail: see transcript for details\r\n"
           "Message-Id: <202612170515.5BH5F1x9@mx.kund.test>\r\n"
           "\r\n"
           "The original message was received at Thu, 17 Dec 2026 06:15:00 +0100\r\n"
           "\r\n"
           "   ----- The following addresses had permanent fatal errors -----\r\n"
           "<ana.berg@kund.test>\r\n"
           "    (reason: 550 5.1.1 User unknown)\r\n";
}

// A delivery report (RFC 3464) as a mail server sends it when it cannot deliver to a recipient.
std::string DeliveryReport(const std::string& to) {
    const std::string b = "b1_NDR_5e3a";
    return "From: Microsoft Outlook <MicrosoftExchange329e71ec88ae4615bbc36ab6ce41109e@kund.test>\r\n"
           "To: <" +
           to +
           ">\r\n"
           "Date: Thu, 17 Dec 2026 05:12:03 +0000\r\n"
           "Subject: =?utf-8?Q?Olevererbart:_Faktura_4711_att_godk=C3=A4nna?=\r\n"
           "Message-ID: <d6a5c1e2-0c4e-4b7a-9f5e-ndr@kund.test>\r\n"
           "MIME-Version: 1.0\r\n"
           "Content-Type: multipart/report; report-type=delivery-status; boundary=\"" +
           b +
           "\"\r\n"
           "\r\n"
           "--" +
           b +
           "\r\n"
           "Content-Type: text/plain; charset=\"utf-8\"\r\n"
           "Content-Transfer-Encoding: 8bit\r\n"
           "\r\n"
           "Det gick inte att leverera meddelandet till ana.berg@kund.test.\r\n"
           "Mottagaren hittades inte.\r\n"
           "\r\n"
           "--" +
           b +
           "\r\n"
           "Content-Type: message/delivery-status\r\n"
           "\r\n"
           "Reporting-MTA: dns;AM0PR01MB6170.eurprd01.prod.exchangelabs.com\r\n"
           "Received-From-MTA: dns;smtp.pendrix.test\r\n"
           "Arrival-Date: Thu, 17 Dec 2026 05:12:01 +0000\r\n"
           "\r\n"
           "Original-Recipient: rfc822;ana.berg@kund.test\r\n"
           "Final-Recipient: rfc822;ana.berg@kund.test\r\n"
           "Action: failed\r\n"
           "Status: 5.1.10\r\n"
           "Diagnostic-Code: smtp;550 5.1.10 RESOLVER.ADR.RecipientNotFound; Recipient not found\r\n"
           " by SMTP address lookup\r\n"
           "\r\n"
           "Final-Recipient: rfc822;bo@kund.test\r\n"
           "Action: delivered\r\n"
           "Status: 2.0.0\r\n"
           "\r\n"
           "--" +
           b +
           "\r\n"
           "Content-Type: text/rfc822-headers\r\n"
           "\r\n"
           "From: Pendrix <" +
           to +
           ">\r\n"
           "To: ana.berg@kund.test, bo@kund.test\r\n"
           "Subject: Faktura 4711 att godkänna\r\n"
           "\r\n"
           "--" +
           b + "--\r\n";
}
} // namespace

// A message that is itself automatic is never returned: a responder that answers it would answer the
// return too. It is named on the error channel (a delivery report with its failed recipients) and leaves
// the mailbox; mail that only looks alike is returned as before.
TEST_F(FetchTest, AutomaticMailIsNamedNotReturned) {
    const std::string own = "pendrix@pendrix.test";
    Setup({Company(kGuidA, "a.fdb", "Alfa AB", kMailA, "alfa@pendrix.test")}, false, 66, {{"adress", own}});
    const std::string retur = Recipient("r");
    const auto plain = [](const std::string& headers, const std::string& subject,
                          const std::string& from = "Leverant\xC3\xB6r <faktura@supplier.test>") {
        return "From: " + from + "\r\nTo: inbox@pendrix.test\r\n" + headers + "Subject: " + subject +
               "\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
               "Hej\r\n";
    };
    struct Case {
        std::string mail, subject;
        std::string named; // what the error line says besides the sender and subject; empty: returned
    } cases[] = {
        {VacationReply(own), "Automatiskt svar: Faktura 4711", "(Auto-Submitted: auto-replied)"},
        {DeliveryReport(own), "Olevererbart: Faktura 4711 att godkänna",
         "(en leveransrapport) och returneras inte. Det tas bort ur brevlådan. Leveransen misslyckades till: "
         "ana.berg@kund.test (5.1.10: smtp;550 5.1.10 RESOLVER.ADR.RecipientNotFound; Recipient not found by "
         "SMTP address lookup)."},
        {plain("Auto-Submitted: auto-generated\r\n", "Kontoutdrag"), "Kontoutdrag",
         "(Auto-Submitted: auto-generated)"},
        {plain("Precedence: bulk\r\n", "Nyhetsbrev"), "Nyhetsbrev", "(Precedence: bulk)"},
        {plain("Precedence: junk\r\n", "Erbjudande"), "Erbjudande", "(Precedence: junk)"},
        {plain("Precedence: List\r\n", "Lista"), "Lista", "(Precedence: List)"},
        {plain("Precedence: auto_reply\r\n", "Borta"), "Borta", "(Precedence: auto_reply)"},
        {plain("", "Fr\xC3\xA5n oss sj\xC3\xA4lva", "Pendrix <" + own + ">"), "Från oss själva",
         "(avsändaren " + own + " är tjänstens egen adress eller returadressen)"},
        {plain("", "Retur tillbaka", retur), "Retur tillbaka",
         "(avsändaren " + retur + " är tjänstens egen adress eller returadressen)"},
        {WebVacationReply(own), "Semester", "(Auto-Submitted: (robot) auto-notified)"},
        {PlainBounce(own), "Returned mail: see transcript for details", "(Return-Path: <>)"},
        {plain("X-Autoreply: yes\r\n", "Borta till måndag"), "Borta till måndag", "(X-Autoreply: yes)"},
        {plain("X-Autorespond: Tack för ditt mejl\r\n", "Tack"), "Tack",
         "(X-Autorespond: Tack för ditt mejl)"},
        {plain("List-Id: Leverantorsnytt <nytt.lev.test>\r\n", "Nytt"), "Nytt",
         "(List-Id: Leverantorsnytt <nytt.lev.test>)"},
        {plain("List-Unsubscribe: <https://lev.test/avsluta?id=7>\r\n", "Kampanj"), "Kampanj",
         "(List-Unsubscribe: <https://lev.test/avsluta?id=7>)"},
        {plain("List-Post: <mailto:ekonomi@lists.lev.test>\r\n", "Diskussion"), "Diskussion",
         "(List-Post: <mailto:ekonomi@lists.lev.test>)"},
        {plain("", "Undeliverable", "postmaster@kund.test"), "Undeliverable",
         "(avsändaren postmaster@kund.test är ett e-postsystem)"},
        {plain("Sender: " + own + "\r\n", "Skickat åt oss"), "Skickat åt oss",
         "(avsändaren " + own + " är tjänstens egen adress eller returadressen)"},
        {plain("Auto-Submitted: no\r\n", "Skriven av en person"), "Skriven av en person", ""},
        {plain("Auto-Submitted: (en person) no\r\nX-Autoreply: no\r\n", "Också en person"), "Också en person",
         ""},
        {plain("Return-Path: <faktura@supplier.test>\r\n", "Med avsändare"), "Med avsändare", ""},
        {plain("Precedence: first-class\r\n", "Brev"), "Brev", ""},
    };
    std::vector<std::string> mails;
    std::vector<TReturned> returned;
    for (const Case& c : cases) {
        mails.push_back(c.mail);
        if (c.named.empty())
            returned.push_back({"Retur från Pendrix - " + c.subject, "", {}});
    }
    FillMailbox(user_, mails);

    ep->GetEMails("");

    EXPECT_TRUE(MailboxSubjects(user_).empty());
    ExpectReturned(Spool(retur), returned, retur);
    std::vector<std::string> named;
    for (const auto& line : Arrived(MsgCatError))
        if (line.find("är automatiskt") != std::string::npos)
            named.push_back(line);
    ASSERT_EQ(named.size(), std::size(cases) - returned.size());
    size_t i = 0;
    for (const Case& c : cases) {
        if (c.named.empty())
            continue;
        SCOPED_TRACE(c.subject);
        const std::string& line = named[i++];
        const auto m = ParseMimeMessage(c.mail);
        const std::string from = internet_address_mailbox_get_addr(
            INTERNET_ADDRESS_MAILBOX(internet_address_list_get_address(g_mime_message_get_from(m.get()), 0)));
        EXPECT_EQ(line.rfind("Meddelandet från " + from + " med ämnet \"" + c.subject + "\" är automatiskt " +
                                 c.named,
                             0),
                  0u)
            << line;
    }
}

// A responder at the return address that answers every mail it gets, the service's returns included: the
// return says that a machine made it, and the responder's answer is named on the error channel instead of
// returned, so the exchange ends after one mail each way.
TEST_F(FetchTest, AResponderAtTheReturnAddressMakesNoMailLoop) {
    Setup({Company(kGuidA, "a.fdb", "Alfa AB", kMailA, "alfa@pendrix.test"),
           Company(kGuidB, "b.fdb", "Beta AB", kMailB, "beta@pendrix.test")},
          true, 65);
    // The responder answers the envelope sender: the service's own address, which is this mailbox.
    const std::string own = user_ + "@pendrix.test", responder = Recipient("semester", "vacation.invalid");
    SetSetting("adress", own);
    SetSetting("returnaddress", responder);
    FillMailbox(user_, {Mail("To: inbox@pendrix.test\r\nSubject: Fråga om leverans", {Text("Hej!")})});

    ep->GetEMails("");
    const auto sent = Spool(responder);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(Read(sent[0]).subject, "Retur från Pendrix - Fråga om leverans");
    EXPECT_NE(sent[0].find("\r\nAuto-Submitted: auto-generated\r\n"), std::string::npos);
    ASSERT_EQ(MailboxSubjects(user_),
              std::vector<std::string>{"Autosvar: Retur från Pendrix - Fråga om leverans"});

    ep->GetEMails("");
    EXPECT_EQ(Spool(responder).size(), 1u);
    EXPECT_TRUE(MailboxSubjects(user_).empty());
    const auto errors = Arrived(MsgCatError);
    EXPECT_TRUE(
        Has(errors, "Meddelandet från " + responder +
                        " med ämnet \"Autosvar: Retur från Pendrix - Fråga om leverans\" är automatiskt "
                        "(Auto-Submitted: auto-replied (vacation)) och returneras inte. Det tas bort ur "
                        "brevlådan."));
}

// A reply whose booking the data will refuse on every run goes back to a person with the reason and
// leaves the mailbox; nothing of it is booked.
TEST_F(FetchTest, AReplyThatCanNeverBeBookedGoesBack) {
    Setup({Company(kGuidA, "a.fdb", "Alfa AB", kMailA, "alfa@pendrix.test"),
           Company(kGuidB, "b.fdb", "Beta AB", kMailB, "beta@pendrix.test")},
          false, 68);
    AddRequest("a.fdb"); // invoice 7, locked in the accounts below
    const std::string twice = "{F2000000-0000-4000-8000-000000000002}";
    CompanySql("a.fdb", {"CREATE EXCEPTION E_LAST 'Fakturan är låst i bokföringen'"});
    CompanySql("a.fdb",
               {"CREATE TRIGGER T_LAST FOR levfakturor BEFORE UPDATE AS BEGIN "
                "IF (OLD.SYSTEMNR = 7) THEN EXCEPTION E_LAST; END",
                // One request GUID sent for two invoices.
                "INSERT INTO levfakturor (SYSTEMNR, BELOPP, MOMS, KREDIT, STATUS) VALUES (8, 125, 25, 'N', "
                "'psReceived')",
                "INSERT INTO levfakturor (SYSTEMNR, BELOPP, MOMS, KREDIT, STATUS) VALUES (9, 125, 25, 'N', "
                "'psReceived')",
                "INSERT INTO epost (GUID, USERID, FAKTSYSTEMNR, TYP, STATUS) VALUES ('" + twice +
                    "', 'ANNA', 8, 0, 'psReceived')",
                "INSERT INTO epost (GUID, USERID, FAKTSYSTEMNR, TYP, STATUS) VALUES ('" + twice +
                    "', 'ANNA', 9, 0, 'psReceived')"});
    const auto reply = [](const std::string& subject, const std::string& request) {
        return Mail("To: inbox@pendrix.test\r\nSubject: " + subject,
                    {Text("Godk\xC3\xA4nt.\r\n\r\n> Faktura att godk\xC3\xA4nna\r\n> " + kMailA + "\r\n> " +
                          request)});
    };
    FillMailbox(user_, {reply("SV: Faktura 7", kRequest), reply("SV: Faktura 8", twice)});

    ep->GetEMails("");

    EXPECT_TRUE(MailboxSubjects(user_).empty());
    EXPECT_EQ(RequestTyp("a.fdb"), 0);
    const TReturned expected[] = {
        {"Retur från Pendrix - SV: Faktura 7",
         "- Databasen vägrar bokningen: exception 2-E_LAST-Fakturan är låst i bokföringen",
         {}},
        {"Retur från Pendrix - SV: Faktura 8",
         "- Utskicket " + twice + " finns flera gånger, för olika användare eller fakturor\r\n",
         {}}};
    ExpectReturned(Spool(Recipient("r")), expected, Recipient("r"));
    EXPECT_TRUE(KeptLines().empty());
}
