// The connection tests of the e-mail settings dialog against the test mail servers (dovecot, the SMTP
// server): what they report, what they send, and a protocol log without passwords.
#include "DialogFixture.h"
#include "console/dialogs/EMailSettingsF.h"
#include "console/dialogs/TestLoggF.h"
#include "engine/mail/Mime.h"
#include "engine/mail/PasswordMask.h"

#include <QAction>
#include <filesystem>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {
// Puts a two-digit number where the pattern has "%02d". For example, n = 56 gives "56" and n = 7
// gives "07". The pattern must contain "%02d", or replace gets npos and throws.
std::string MailUser(int n) {
    std::string pattern = testenv::Require("PENDRIX_MAIL_USER_PATTERN");
    char digits[8];
    std::snprintf(digits, sizeof digits, "%02d", n);
    return pattern.replace(pattern.find("%02d"), 4, digits);
}

// Recipients of this process, apart from those of other runs in the SMTP server's spool.
std::string Recipient(const std::string& name) {
    // For example, name "SmtpStarttlsWithLogin0" becomes
    // "dialogs-smtpstarttlswithlogin0-<pid>-<seconds>@pendrix.test". The pid and the time keep
    // addresses apart between runs.
    return "dialogs-" + QString::fromStdString(name).toLower().toStdString() + "-" +
           std::to_string(getpid()) + "-" + std::to_string(time(nullptr)) + "@pendrix.test";
}

// The spool keeps one folder per recipient. A folder that does not exist means nothing was
// delivered, and the result is empty.
std::vector<fs::path> Spooled(const std::string& recipient) {
    std::vector<fs::path> out;
    const fs::path dir = fs::path(testenv::Require("PENDRIX_MAIL_SMTP_SPOOL")) / recipient;
    if (fs::exists(dir))
        for (const auto& e : fs::directory_iterator(dir))
            if (e.path().extension() == ".eml")
                out.push_back(e.path());
    return out;
}

struct ConnCase {
    const char* name;
    bool smtp;
    const char* protocol; // "protokoll" as stored
    const char* portVar;
    bool ssl;
    // TLS choice as stored in "<prefix>tls". It only has an effect when ssl is set.
    int tls;
    int user; // 0: none
    bool wrongPassword;
    int recipients;                     // SMTP: addresses typed into the box (0: left blank)
    std::string failure;                // part of the failure's text; empty: the test succeeds
    std::vector<std::string> logHas;    // lines (or line starts) the log shows
    std::vector<std::string> logHasNot; // texts no line shows
};
// Makes gtest print a case by its name alone.
void PrintTo(const ConnCase& c, std::ostream* os) {
    *os << c.name;
}
} // namespace

class ConnectionTest : public DialogTest, public ::testing::WithParamInterface<ConnCase> {
protected:
    void SetUp() override {
        DialogTest::SetUp();
        // The certificate file for the test servers must be in the machine settings before any
        // dialog connects.
        MachineSettings().WriteString("Mail", "CaFile", testenv::Require("PENDRIX_MAIL_CA_FILE"));
    }
};

TEST_P(ConnectionTest, ReportsAndLogsWithoutPasswords) {
    const ConnCase& c = GetParam();
    Open();
    const std::string host = testenv::Require("PENDRIX_MAIL_HOST");
    const std::string port = std::to_string(testenv::RequirePort(c.portVar));
    // The wrong password is the real one with "Fel-" in front. The log must hide it like any other
    // password.
    const std::string password = c.wrongPassword ? "Fel-" + testenv::Require("PENDRIX_MAIL_PASSWORD")
                                                 : testenv::Require("PENDRIX_MAIL_PASSWORD");
    const std::string user = c.user ? MailUser(c.user) : "";
    auto& store = dm->ADefault;
    // The incoming and outgoing settings share one set of key names apart from this prefix.
    // "protokoll" and "adress" have no prefix.
    const std::string prefix = c.smtp ? "smtp_" : "pop_";
    store.SaveDefault("", "epost", "protokoll", c.protocol);
    store.SaveDefault("", "epost", prefix + "server", host);
    store.SaveDefault("", "epost", prefix + "port", port);
    store.SaveDefault("", "epost", prefix + "username", user);
    // Stored enciphered in the long text column, and blank when there is no user.
    store.SaveDefaultText("", "epost", prefix + "password", user.empty() ? "" : dm->EncodeString(password));
    store.SaveDefault("", "epost", prefix + "ssl", c.ssl ? "J" : "N");
    store.SaveDefault("", "epost", prefix + "tls", std::to_string(c.tls));
    store.SaveDefault("", "epost", "adress", "avsandare@pendrix.test");

    std::vector<std::string> to;
    for (int i = 0; i < c.recipients; ++i)
        to.push_back(Recipient(std::string(c.name) + std::to_string(i)));
    // Several recipients are joined with ", " into the single answer the address prompt gives. For
    // example, two recipients give "r0, r1".
    for (const auto& r : to)
        inputAnswer += (inputAnswer.empty() ? "" : ", ") + r;

    // All settings are stored before the dialog is made, so showing it loads them.
    auto d = std::make_unique<TEMailSettings>(nullptr, dm.get());
    d->show();
    ASSERT_TRUE(failures.empty()) << failures[0];
    // A line already in the log shows whether a test appends to the log (incoming) or clears it
    // first (SMTP).
    d->frmTestLogg->AddLine("en tidigare rad");
    // Snapshot of the record, to show the test button changes no setting.
    const TEMailSettingsRecord before = d->Record();
    QAction* test = c.smtp ? d->aSMTPTest : d->aPopTest;
    ASSERT_TRUE(test->isEnabled());
    test->trigger();

    // The outcome.
    std::vector<std::string> expectedAsked;
    // The SMTP test always asks for an address. For example, SmtpBlankAddress expects only that
    // prompt, because no mail is sent.
    if (c.smtp)
        expectedAsked.push_back("Input: E-post test Adress:");
    if (c.failure.empty() && !c.smtp)
        expectedAsked.push_back("Information: Anslutningen till servern lyckades!");
    if (c.failure.empty() && c.recipients)
        expectedAsked.push_back("Information: Ett meddelande har skickats till " + inputAnswer);
    if (c.failure.empty()) {
        EXPECT_TRUE(failures.empty()) << failures[0];
    } else {
        // A failing test reports exactly one failure, and that failure must not contain the
        // password.
        ASSERT_EQ(failures.size(), 1u);
        EXPECT_NE(failures[0].find(c.failure), std::string::npos) << failures[0];
        EXPECT_EQ(failures[0].find(password), std::string::npos);
    }
    EXPECT_EQ(asked, expectedAsked);
    EXPECT_EQ(d->Record(), before) << "a test changes nothing in the record";
    EXPECT_FALSE(d->IsChanged());
    EXPECT_TRUE(test->isEnabled());

    // The log: the incoming test appends, the SMTP test starts afresh.
    const QStringList lines = d->frmTestLogg->Lines();
    ASSERT_GE(lines.size(), 3);
    const int first = c.smtp ? 0 : 1;
    EXPECT_EQ(lines[0].toStdString(), c.smtp ? "dmEpost.SMTP E-post attest" : "en tidigare rad");
    EXPECT_EQ(lines[first + 1].toStdString(), "------------------");
    const std::string all = lines.join("\n").toStdString();
    for (const auto& expected : c.logHas)
        EXPECT_TRUE(lines.filter(QString::fromStdString(expected)).size() > 0) << expected << " in\n" << all;
    std::vector<std::string> hidden = c.logHasNot;
    hidden.push_back(password);
    // The Base64 form is checked too, as AUTH LOGIN sends it.
    hidden.push_back(Base64Encode(password));
    for (const auto& text : hidden)
        EXPECT_EQ(all.find(text), std::string::npos) << text << " in\n" << all;
    // One connection, and a test that got through says goodbye in the log before it disconnects.
    EXPECT_EQ(lines.filter("Connected.").size(), 1) << all;
    if (c.failure.empty()) {
        EXPECT_EQ(lines.back().toStdString(), "Disconnected.") << all;
        // SMTP and POP3 (in any letter case) end with QUIT. Every other protocol, the blank one
        // included, ends with IMAP's LOGOUT.
        const QString goodbye =
            c.smtp || std::string(c.protocol) == "pop3" || std::string(c.protocol) == "POP3"
                ? QStringLiteral("Sent: QUIT")
                : QStringLiteral("LOGOUT");
        // The goodbye must come exactly once, before the final "Disconnected.".
        const QStringList beforeEnd = lines.mid(0, lines.size() - 1);
        EXPECT_TRUE(beforeEnd.filter(goodbye).size() == 1) << goodbye.toStdString() << " in\n" << all;
    }

    // What the SMTP server received.
    for (const auto& r : to) {
        const auto files = Spooled(r);
        // Each address gets exactly one message when the test succeeds, and none when it fails.
        ASSERT_EQ(files.size(), c.failure.empty() ? 1u : 0u) << r;
        if (files.empty())
            continue;
        const std::string eml = testenv::ReadFile(files[0]);
        EXPECT_NE(eml.find("From: avsandare@pendrix.test"), std::string::npos) << eml;
        EXPECT_NE(eml.find("text/plain; charset=UTF-8"), std::string::npos) << eml;
        // GMime must be set up before parsing.
        InitMime();
        auto message = ParseMimeMessage(eml);
        ASSERT_TRUE(message);
        EXPECT_STREQ(g_mime_message_get_subject(message.get()), "Testmeddelande från BROVI Pendrix");
        auto* part = g_mime_message_get_mime_part(message.get());
        ASSERT_TRUE(GMIME_IS_TEXT_PART(part));
        // The text returned by GMime is freed with g_free below.
        char* text = g_mime_text_part_get_text(GMIME_TEXT_PART(part));
        EXPECT_EQ(std::string(text), "Detta meddelande har skickats som en test från BROVI Pendrix\r\n"
                                     "Via servern " +
                                         host + " som används för attest\r\n");
        g_free(text);
        // The server writes a .json file beside each message. It records the login and whether TLS
        // was used.
        const std::string json = testenv::ReadFile(fs::path(files[0]).replace_extension(".json"));
        EXPECT_NE(json.find("\"login\": \"" + user + "\""), std::string::npos) << json;
        // TLS is expected only with SSL ticked and a non-zero choice. For example,
        // SmtpStarttlsWithLogin (ssl true, tls 2) gives true.
        EXPECT_NE(json.find(std::string("\"tls\": ") + (c.ssl && c.tls ? "true" : "false")),
                  std::string::npos)
            << json;
    }
}

// Each case's name becomes the test's name. The five incoming cases come first, then the three
// SMTP cases.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectionTest,
    ::testing::Values(
        // With "SSL:" unticked the TLS list (implicit here) is ignored: a plain connection.
        ConnCase{"Pop3Plain",
                 false,
                 "POP3",
                 "PENDRIX_MAIL_POP3_PORT",
                 false,
                 1,
                 56,
                 false,
                 0,
                 "",
                 {"POP3", "Connected.", "Sent: AUTH PLAIN", "Sent: ********", "Received: +OK Logged in."},
                 {}},
        ConnCase{"Pop3AnyCaseWithStarttls",
                 false,
                 "pop3",
                 "PENDRIX_MAIL_POP3_PORT",
                 true,
                 2,
                 57,
                 false,
                 0,
                 "",
                 {"POP3", "Sent: STLS", "Sent: ********"},
                 {}},
        ConnCase{"Imap4Implicit",
                 false,
                 "IMAP4",
                 "PENDRIX_MAIL_IMAPS_PORT",
                 true,
                 1,
                 58,
                 false,
                 0,
                 "",
                 {"IMAP4", "Connected.", "Sent: ", "Received: "},
                 {}},
        ConnCase{"BlankProtocolTestsImap4",
                 false,
                 "",
                 "PENDRIX_MAIL_IMAP_PORT",
                 false,
                 0,
                 58,
                 false,
                 0,
                 "",
                 {"IMAP4"},
                 {}},
        ConnCase{"Pop3WrongPassword",
                 false,
                 "POP3",
                 "PENDRIX_MAIL_POP3_PORT",
                 false,
                 0,
                 38,
                 true,
                 0,
                 "Användarnamnet eller lösenordet godtogs inte.",
                 {"Sent: ********", "Received: -ERR [AUTH]"},
                 {}},
        ConnCase{"SmtpStarttlsWithLogin",
                 true,
                 "POP3",
                 "PENDRIX_MAIL_SMTP_PORT",
                 true,
                 2,
                 39,
                 false,
                 2,
                 "",
                 {"Sent: STARTTLS", "Sent: AUTH LOGIN", "Sent: ********",
                  "Sent: MAIL FROM:<avsandare@pendrix.test>"},
                 {}},
        // The box left blank: connected, nothing sent, no login tried.
        ConnCase{"SmtpBlankAddress",
                 true,
                 "POP3",
                 "PENDRIX_MAIL_SMTP_NOTLS_PORT",
                 false,
                 0,
                 39,
                 false,
                 0,
                 "",
                 {"Connected.", "Sent: EHLO"},
                 {"Sent: AUTH", "MAIL FROM"}},
        // Without a user no login: the server refuses the sender.
        ConnCase{"SmtpWithoutUserRefused",
                 true,
                 "POP3",
                 "PENDRIX_MAIL_SMTP_NOTLS_PORT",
                 false,
                 0,
                 0,
                 false,
                 1,
                 "SMTP-servern",
                 {"Sent: MAIL FROM", "Received: 530"},
                 {"Sent: AUTH"}}),
    [](const auto& info) { return std::string(info.param.name); });
