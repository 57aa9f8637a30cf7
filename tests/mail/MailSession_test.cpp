// The mail sessions against the test servers (scripts/servers/dovecot.sh and smtp.sh). Every test case
// has mailbox users and SMTP recipients of its own, so the cases may run in parallel.
#include "engine/mail/MailSession.h"

#include "Mailbox.h"
#include "Pop3Proxy.h"
#include "SilentPeer.h"
#include "TestEnv.h"
#include "support/StopRequest.h"
#include "support/brFunc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

// Gives googletest a readable form of a protocol value, its MailProtocolName, for messages that
// print one.
void PrintTo(TMailProtocol p, std::ostream* os) {
    *os << MailProtocolName(p);
}
using std::string_literals::operator""s;

namespace {
// The one password that every numbered test user shares, read from the environment through
// testenv::Require; Server falls back to it whenever no password is passed.
std::string Password() {
    return testenv::Require("PENDRIX_MAIL_PASSWORD");
}

// Replaces the first "%02d" in the pattern with n as two digits, zero-padded: a pattern "box%02d"
// with n 7 gives "box07". Each test takes users by number, so tests that use different numbers
// touch different mailboxes.
std::string User(int n) {
    std::string pattern = testenv::Require("PENDRIX_MAIL_USER_PATTERN");
    char digits[8];
    std::snprintf(digits, sizeof digits, "%02d", n);
    pattern.replace(pattern.find("%02d"), 4, digits);
    return pattern;
}

// A tag that keeps the recipients of this run apart from those of earlier runs in the spool.
const std::string& RunTag() {
    // A function-local static, so the tag is made once per process and every Recipient of one run
    // carries the same one: the process id, a dash, and the steady clock's count reduced modulo
    // 1000000007.
    static const std::string tag =
        std::to_string(getpid()) + "-" +
        std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 1000000007);
    return tag;
}

// mode is the integer value of TMailTlsMode, and only mode 0 leaves UseTlsHandler off; the cases
// below name 0 to 3 Plain, Implicit, Required and Explicit. An empty password means the shared
// one, so a test that wants a wrong password must pass a non-empty one.
TMailServerSettings Server(const char* portVar, int mode, const std::string& user,
                           std::string password = {}) {
    TMailServerSettings s;
    s.Host = testenv::Require("PENDRIX_MAIL_HOST");
    s.Port = static_cast<uint16_t>(testenv::RequirePort(portVar));
    s.UserName = user;
    s.Password = password.empty() ? Password() : password;
    s.UseTlsHandler = mode != 0;
    s.TlsMode = static_cast<TMailTlsMode>(mode);
    return s;
}

// otherCa picks the second CA file, the one that the UnknownCa cases use and for which they expect
// error code 60.
TMailSessionOptions Options(bool otherCa = false) {
    TMailSessionOptions o;
    o.CaFile = testenv::Require(otherCa ? "PENDRIX_MAIL_OTHER_CA_FILE" : "PENDRIX_MAIL_CA_FILE");
    return o;
}

// The incoming session as the engine makes it, from settings that select the protocol.
std::unique_ptr<TIncomingMailSession> Incoming(TMailProtocol p, const TMailServerSettings& s,
                                               TMailSessionOptions o) {
    TMailSettings settings;
    // Only the slot of the chosen protocol gets the server settings; the EXPECT below checks that
    // the session made from them reports that same protocol.
    settings.isPOP3 = p == TMailProtocol::POP3;
    (settings.isPOP3 ? settings.Pop3 : settings.Imap4) = s;
    auto session = CreateIncomingSession(settings, std::move(o));
    EXPECT_EQ(session->Protocol(), p);
    return session;
}

using testenv::FillMailbox;
using testenv::Maildir;

// One delivery as the test SMTP server stored it: the mail itself and the JSON file written beside
// it.
struct Received {
    std::string message;
    std::string json;
};

// What the SMTP server stored for one recipient, oldest first.
std::vector<Received> Spool(const std::string& recipient) {
    std::vector<Received> out;
    // Each recipient has a spool directory of its own, named by the address.
    const fs::path dir = fs::path(testenv::Require("PENDRIX_MAIL_SMTP_SPOOL")) / recipient;
    // A recipient that never got mail has no directory, so the result is empty, which the tests
    // read as "delivered to nobody".
    if (!fs::exists(dir))
        return out;
    // A std::set orders the paths by name; names that start with a dot are passed over.
    std::set<fs::path> jsons;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().extension() == ".json" && e.path().filename().string()[0] != '.')
            jsons.insert(e.path());
    for (const auto& j : jsons)
        out.push_back({testenv::ReadFile(fs::path(j).replace_extension(".eml")), testenv::ReadFile(j)});
    return out;
}

// Not a JSON parser: it finds the quoted key followed by a colon and one space, then returns the
// raw text up to the next comma or closing brace. For {"tls": true, "login": "u01"} it gives true
// for "tls" and "u01" with its quotes for "login". For an array value the search starts at the
// closing bracket, so ["a", "b"] comes back whole. A missing key gives an empty string.
std::string JsonField(const std::string& json, const std::string& key) {
    const std::string k = "\"" + key + "\": ";
    size_t p = json.find(k);
    if (p == std::string::npos)
        return {};
    p += k.size();
    size_t end = json.find_first_of(",}", json[p] == '[' ? json.find(']', p) : p);
    return json.substr(p, end - p);
}

// A recipient of this run; the server files its mail under the address in lower case.
std::string Recipient(std::string name) {
    // Goes through unsigned char because std::tolower with a negative char is undefined.
    for (char& c : name)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Recipient("Mode-X") gives "mode-x-" followed by the run tag and "@pendrix.test". The same
    // name in the same run gives the same address, so a test calls it again to look up that
    // address's spool.
    return name + "-" + RunTag() + "@pendrix.test";
}

// A message that exercises the transport: CRLF line ends, a line that begins with a dot, a line of
// a single dot (which would end the DATA phase if it were sent unchanged), non-ASCII UTF-8 bytes,
// and a line of 998 characters, the longest line that RFC 5322 allows.
const std::string kMessageA = "From: sender@pendrix.test\r\nTo: inbox@pendrix.test\r\nSubject: A\r\n"
                              "Content-Type: text/plain; charset=UTF-8\r\n\r\n"
                              "First line\r\n.a line that starts with a dot\r\n.\r\n"
                              "r\xC3\xA4ksm\xC3\xB6rg\xC3\xA5s\r\n" +
                              std::string(998, 'x') + "\r\n";
// A short message with no To header, used where only its delivery matters; it is 56 bytes long.
const std::string kMessageB = "From: other@pendrix.test\r\nSubject: B\r\n\r\nSecond message\r\n";

// A failure's text names the server and never shows a password, in whatever form.
void ExpectClearFailure(const EmyException& e, int port, const std::vector<std::string>& passwords) {
    const std::string text = e.Message();
    EXPECT_NE(text.find("127.0.0.1:" + std::to_string(port)), std::string::npos) << text;
    for (const auto& pw : passwords) {
        EXPECT_EQ(text.find(pw), std::string::npos) << text;
        // Logins send credentials Base64-encoded, so the encoded form is looked for as well as the
        // plain one.
        EXPECT_EQ(text.find(Base64Encode(pw)), std::string::npos) << text;
    }
}

// ---- TLS modes of every protocol ----

struct ModeCase {
    const char* name;
    TMailProtocol protocol;
    const char* portVar;
    // The integer form of TMailTlsMode that Server takes.
    int mode;
    bool otherCa;
    // The test user's number. The incoming cases each take a different number so they can run in
    // parallel; the SMTP cases all share 18, since their mail is kept apart by recipient.
    int user;
    int expectedCode; // 0: works
    // Whether the session should report an encrypted connection once it has connected.
    bool encrypted;
};

// Names a case by its name alone in googletest messages.
void PrintTo(const ModeCase& c, std::ostream* os) {
    *os << c.name;
}

class TlsModes : public ::testing::TestWithParam<ModeCase> {};

// Each case either connects and then expects expectedCode 0, or throws and expects exactly that
// code, with a text that names the server and hides the password.
TEST_P(TlsModes, ConnectAsTheModeSays) {
    const ModeCase& c = GetParam();
    const std::string user = User(c.user);
    const TMailServerSettings server = Server(c.portVar, c.mode, user);
    // The recipient comes from the case name, so each SMTP case checks a spool of its own.
    const std::string rcpt = Recipient(std::string("mode-") + c.name);
    try {
        if (c.protocol == TMailProtocol::SMTP) {
            TSmtpSession smtp(server, Options(c.otherCa));
            smtp.Send("sender@pendrix.test", {rcpt}, kMessageB);
            EXPECT_EQ(smtp.Encrypted(), c.encrypted);
        } else {
            // A single message in the box, so a successful listing shows 1.
            FillMailbox(user, {kMessageB});
            auto in = Incoming(c.protocol, server, Options(c.otherCa));
            EXPECT_EQ(in->ListMessages().size(), 1u);
            EXPECT_EQ(in->Encrypted(), c.encrypted);
        }
        // Reached only when nothing was thrown.
        EXPECT_EQ(c.expectedCode, 0) << "connected although it should not";
    } catch (const EmyException& e) {
        EXPECT_EQ(e.ErrorCode, c.expectedCode) << e.Message();
        ExpectClearFailure(e, server.Port, {Password()});
    }
    // The spool is checked even after a failure: a failing case must have delivered nothing, and a
    // working one exactly one mail.
    if (c.protocol == TMailProtocol::SMTP) {
        auto got = Spool(rcpt);
        ASSERT_EQ(got.size(), c.expectedCode == 0 ? 1u : 0u);
        if (!got.empty()) {
            // The server's record of whether TLS was on must agree with what the client reported.
            EXPECT_EQ(JsonField(got[0].json, "tls"), c.encrypted ? "true" : "false");
            // The login is stored as a JSON string, hence the quotes around the user name.
            EXPECT_EQ(JsonField(got[0].json, "login"), "\"" + user + "\"");
        }
    }
}

using P = TMailProtocol;
// Across the three protocols the codes are the same: 64 when Required meets a server without
// STARTTLS, 60 for a certificate from the other CA, and 35 when Implicit TLS is tried on a plain
// port. Explicit on the same STARTTLS-less port works unencrypted instead of failing. The case
// name becomes the test name, so each name must be unique.
INSTANTIATE_TEST_SUITE_P(
    Mail, TlsModes,
    ::testing::Values(
        ModeCase{"Pop3Plain", P::POP3, "PENDRIX_MAIL_POP3_PORT", 0, false, 1, 0, false},
        ModeCase{"Pop3Implicit", P::POP3, "PENDRIX_MAIL_POP3S_PORT", 1, false, 2, 0, true},
        ModeCase{"Pop3Required", P::POP3, "PENDRIX_MAIL_POP3_PORT", 2, false, 3, 0, true},
        ModeCase{"Pop3Explicit", P::POP3, "PENDRIX_MAIL_POP3_PORT", 3, false, 4, 0, true},
        ModeCase{"Pop3RequiredWithoutStarttls", P::POP3, "PENDRIX_MAIL_POP3_NOTLS_PORT", 2, false, 5, 64,
                 false},
        ModeCase{"Pop3ExplicitFallsBack", P::POP3, "PENDRIX_MAIL_POP3_NOTLS_PORT", 3, false, 6, 0, false},
        ModeCase{"Pop3ImplicitUnknownCa", P::POP3, "PENDRIX_MAIL_POP3S_PORT", 1, true, 7, 60, false},
        ModeCase{"Pop3RequiredUnknownCa", P::POP3, "PENDRIX_MAIL_POP3_PORT", 2, true, 8, 60, false},
        ModeCase{"Pop3ImplicitOnPlainPort", P::POP3, "PENDRIX_MAIL_POP3_PORT", 1, false, 9, 35, false},
        ModeCase{"Imap4Plain", P::IMAP4, "PENDRIX_MAIL_IMAP_PORT", 0, false, 10, 0, false},
        ModeCase{"Imap4Implicit", P::IMAP4, "PENDRIX_MAIL_IMAPS_PORT", 1, false, 11, 0, true},
        ModeCase{"Imap4Required", P::IMAP4, "PENDRIX_MAIL_IMAP_PORT", 2, false, 12, 0, true},
        ModeCase{"Imap4Explicit", P::IMAP4, "PENDRIX_MAIL_IMAP_PORT", 3, false, 13, 0, true},
        ModeCase{"Imap4RequiredWithoutStarttls", P::IMAP4, "PENDRIX_MAIL_IMAP_NOTLS_PORT", 2, false, 14, 64,
                 false},
        ModeCase{"Imap4ExplicitFallsBack", P::IMAP4, "PENDRIX_MAIL_IMAP_NOTLS_PORT", 3, false, 15, 0, false},
        ModeCase{"Imap4ImplicitUnknownCa", P::IMAP4, "PENDRIX_MAIL_IMAPS_PORT", 1, true, 16, 60, false},
        ModeCase{"Imap4RequiredUnknownCa", P::IMAP4, "PENDRIX_MAIL_IMAP_PORT", 2, true, 17, 60, false},
        ModeCase{"SmtpPlain", P::SMTP, "PENDRIX_MAIL_SMTP_NOTLS_PORT", 0, false, 18, 0, false},
        ModeCase{"SmtpImplicit", P::SMTP, "PENDRIX_MAIL_SMTPS_PORT", 1, false, 18, 0, true},
        ModeCase{"SmtpRequired", P::SMTP, "PENDRIX_MAIL_SMTP_PORT", 2, false, 18, 0, true},
        ModeCase{"SmtpExplicit", P::SMTP, "PENDRIX_MAIL_SMTP_PORT", 3, false, 18, 0, true},
        ModeCase{"SmtpRequiredWithoutStarttls", P::SMTP, "PENDRIX_MAIL_SMTP_NOTLS_PORT", 2, false, 18, 64,
                 false},
        ModeCase{"SmtpExplicitFallsBack", P::SMTP, "PENDRIX_MAIL_SMTP_NOTLS_PORT", 3, false, 18, 0, false},
        ModeCase{"SmtpImplicitUnknownCa", P::SMTP, "PENDRIX_MAIL_SMTPS_PORT", 1, true, 18, 60, false},
        ModeCase{"SmtpRequiredUnknownCa", P::SMTP, "PENDRIX_MAIL_SMTP_PORT", 2, true, 18, 60, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- logins ----

TEST(MailSession, AWrongPasswordIsAClearLoginError) {
    // The wrong password contains the real one, so a leak of either is caught by the search for
    // the real one.
    const std::string wrong = "Wr0ng-" + Password();
    struct Row {
        TMailProtocol protocol;
        const char* portVar;
        int user;
    };
    // All three protocols in mode 2, each with a user of its own.
    for (const Row& r :
         {Row{P::POP3, "PENDRIX_MAIL_POP3_PORT", 19}, Row{P::IMAP4, "PENDRIX_MAIL_IMAP_PORT", 20},
          Row{P::SMTP, "PENDRIX_MAIL_SMTP_PORT", 21}}) {
        const TMailServerSettings server = Server(r.portVar, 2, User(r.user), wrong);
        try {
            // An SMTP session logs in inside Send, so the refusal comes from there; the incoming
            // sessions are made to log in through Connect.
            if (r.protocol == P::SMTP)
                TSmtpSession(server, Options()).Send("a@pendrix.test", {Recipient("wrong")}, kMessageB);
            else
                Incoming(r.protocol, server, Options())->Connect();
            ADD_FAILURE() << MailProtocolName(r.protocol) << " accepted a wrong password";
        } catch (const EmyException& e) {
            // 67 is the code that every protocol gives for a refused login.
            EXPECT_EQ(e.ErrorCode, 67) << e.Message();
            EXPECT_NE(e.Message().find("Användarnamnet eller lösenordet godtogs inte."), std::string::npos);
            ExpectClearFailure(e, server.Port, {wrong, Password()});
        }
    }
    // The refused SMTP login delivered nothing.
    EXPECT_TRUE(Spool(Recipient("wrong")).empty());
}

// ---- fetching and deleting ----

class Mailbox : public ::testing::TestWithParam<TMailProtocol> {
protected:
    // POP3 and IMAP4 use different users, so the two instantiations of each test do not share a
    // mailbox.
    TMailServerSettings ServerFor(int popUser, int imapUser) {
        return GetParam() == P::POP3 ? Server("PENDRIX_MAIL_POP3_PORT", 2, User(popUser))
                                     : Server("PENDRIX_MAIL_IMAP_PORT", 2, User(imapUser));
    }
};

TEST_P(Mailbox, FetchesWholeMessagesAndDeletesOnCommit) {
    // Users 22 for POP3 and 23 for IMAP4.
    const TMailServerSettings server = ServerFor(22, 23);
    FillMailbox(server.UserName, {kMessageA, kMessageB});
    std::string idA;
    {
        auto in = Incoming(GetParam(), server, Options());
        auto ids = in->ListMessages();
        ASSERT_EQ(ids.size(), 2u);
        std::set<std::string> fetched;
        for (const auto& id : ids) {
            // Compared byte for byte, so a fetch must return the stored message exactly, with the
            // dot lines and the 998-character line unchanged.
            std::string m = in->FetchMessage(id);
            // The listing's order is not assumed; A's id is found by its content.
            if (m == kMessageA)
                idA = id;
            fetched.insert(std::move(m));
        }
        EXPECT_EQ(fetched, (std::set<std::string>{kMessageA, kMessageB}));
        ASSERT_FALSE(idA.empty());
        in->MarkDeleted(idA);
        // LastNewConnections counts the connections opened by the last call; after listing, two
        // fetches and a mark it is 0.
        EXPECT_EQ(in->LastNewConnections(), 0) << "every command of a session shares one connection";
        in->Commit();
        // Commit also ends the connection.
        EXPECT_FALSE(in->Connected());
    }
    // A fresh session sees only B, so the mark on A took effect at Commit.
    auto again = Incoming(GetParam(), server, Options());
    auto ids = again->ListMessages();
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_EQ(again->FetchMessage(ids[0]), kMessageB);
}

// A session that ends without Commit: POP3 forgets its marks, so the message stays for the next run;
// IMAP4 keeps the \Deleted flag, so the handled message is never listed again and the next commit
// removes it.
TEST_P(Mailbox, ASessionWithoutCommit) {
    // The two protocols are expected to differ, so the expected counts below depend on this flag.
    const bool pop3 = GetParam() == P::POP3;
    const TMailServerSettings server = ServerFor(24, 25);
    FillMailbox(server.UserName, {kMessageA, kMessageB});
    std::string idA;
    {
        auto in = Incoming(GetParam(), server, Options());
        for (const auto& id : in->ListMessages())
            if (in->FetchMessage(id) == kMessageA)
                idA = id;
        ASSERT_FALSE(idA.empty());
        // The mark is the session's last act before it is destroyed at the closing brace.
        in->MarkDeleted(idA);
    } // the session ends without Commit
    {
        auto in = Incoming(GetParam(), server, Options());
        auto ids = in->ListMessages();
        // Traced: POP3 lists A and B again (2); IMAP4 lists only B (1), since A still carries its
        // flag.
        ASSERT_EQ(ids.size(), pop3 ? 2u : 1u);
        // A later session that deletes another message leaves A alone (POP3) or removes it too (IMAP4).
        for (const auto& id : ids)
            if (in->FetchMessage(id) == kMessageB)
                in->MarkDeleted(id);
        // The commit marks B; under IMAP4 it also removes A, whose flag stayed from the first
        // session.
        in->Commit();
    }
    auto in = Incoming(GetParam(), server, Options());
    auto ids = in->ListMessages();
    // POP3 keeps A (1 left), IMAP4 nothing (0).
    ASSERT_EQ(ids.size(), pop3 ? 1u : 0u);
    if (pop3) {
        EXPECT_EQ(in->FetchMessage(ids[0]), kMessageA);
    }
    // Counts the files on disk, which is independent of what any session lists.
    EXPECT_EQ(testenv::MailboxCount(server.UserName), pop3 ? 1u : 0u);
}

// POP3 deletions take effect batch by batch: a session that is never committed loses only the marks of
// its last batch, and the messages after a batch are still found by the listing's numbers.
TEST(MailSession, Pop3DeletesInBatches) {
    // With unique ids and without (a server that refuses UIDL: each batch finds its messages in a new
    // listing); every third message is kept, as a run keeps one that fails.
    const testenv::Pop3Proxy noUidl(testenv::RequirePort("PENDRIX_MAIL_POP3_NOTLS_PORT"), true);
    // batch and time become DeleteBatch and DeleteBatchTime, and uidl chooses between the real
    // port and the proxy.
    struct Row {
        size_t batch;
        std::chrono::milliseconds time;
        bool uidl;
        size_t leftAfterTwelve; // in the mailbox while the session still runs
    };
    // Traced: of the first 12 messages, the indices whose remainder mod 3 is not 2 get marks, 8 in
    // all. With batches of 5 and an hour to wait, only the first full batch takes effect: 25 - 5 =
    // 20 are left. With a time of 0 each mark is deleted at once: 25 - 8 = 17.
    for (const Row& r :
         {Row{5, std::chrono::hours(1), true, 20}, Row{1000, std::chrono::milliseconds(0), true, 17},
          Row{5, std::chrono::hours(1), false, 20}, Row{1000, std::chrono::milliseconds(0), false, 17}}) {
        SCOPED_TRACE(std::to_string(r.batch) + (r.uidl ? " UIDL" : " no UIDL"));
        // Every row uses user 54, and the row refills that mailbox before it runs.
        const std::string user = User(54);
        std::vector<std::string> messages;
        for (int i = 1; i <= 25; ++i)
            messages.push_back("Subject: m" + std::to_string(i) + "\r\n\r\nbody " + std::to_string(i) +
                               "\r\n");
        FillMailbox(user, messages);
        TMailSessionOptions o = Options();
        o.DeleteBatch = r.batch;
        o.DeleteBatchTime = r.time;
        TMailServerSettings server = Server("PENDRIX_MAIL_POP3_PORT", 2, user);
        // The rows without UIDL go through noUidl, the proxy in front of the plain port, with TLS
        // off.
        if (!r.uidl) {
            server = Server("PENDRIX_MAIL_POP3_NOTLS_PORT", 0, user);
            server.Port = static_cast<uint16_t>(noUidl.port());
        }
        std::set<std::string> handled;
        {
            TPop3Session pop(server, o);
            const auto ids = pop.ListMessages();
            ASSERT_EQ(ids.size(), 25u);
            // An empty unique id is the sign that the server gave none.
            EXPECT_EQ(pop.UniqueId(ids[0]).empty(), !r.uidl);
            for (size_t i = 0; i < 12; ++i) {
                const std::string m = pop.FetchMessage(ids[i]);
                // The fetch at place i must be the i-th message put in, also after a batch has
                // removed messages from the server.
                EXPECT_EQ(m, messages[i]) << "another message under its number";
                EXPECT_TRUE(handled.insert(m).second) << "fetched twice: " << m;
                // Indices 2, 5, 8 and 11 are kept unmarked.
                if (i % 3 != 2)
                    pop.MarkDeleted(ids[i]);
            }
            // Checked on disk while the session is still open.
            EXPECT_EQ(testenv::MailboxCount(user), r.leftAfterTwelve);
        } // ends without Commit, as a stopped program would
        TPop3Session pop(server, o);
        auto ids = pop.ListMessages();
        // The unfinished batch's marks are gone, so the next session sees the count from the row.
        ASSERT_EQ(ids.size(), r.leftAfterTwelve);
        for (const auto& id : ids)
            handled.insert(pop.FetchMessage(id));
        // The union of what both sessions fetched is all 25 messages: none was lost and none was
        // fetched twice.
        EXPECT_EQ(handled, std::set<std::string>(messages.begin(), messages.end()));
    }
}

// Without unique ids a message is found after a batch by its place and its size: a mailbox that another
// program changed meanwhile ends the session's taking, rather than handing over another message.
TEST(MailSession, Pop3WithoutUniqueIdsNoticesAMailboxChangedBetweenBatches) {
    const testenv::Pop3Proxy noUidl(testenv::RequirePort("PENDRIX_MAIL_POP3_NOTLS_PORT"), true);
    const std::string user = User(55);
    std::vector<std::string> messages;
    for (int i = 1; i <= 6; ++i)
        messages.push_back("Subject: n" + std::to_string(i) + "\r\n\r\n" +
                           std::string(static_cast<size_t>(i), 'x') + "\r\n");
    FillMailbox(user, messages);
    TMailSessionOptions o = Options();
    // A batch of two, so the second mark ends the first batch.
    o.DeleteBatch = 2;
    TMailServerSettings server = Server("PENDRIX_MAIL_POP3_NOTLS_PORT", 0, user);
    server.Port = static_cast<uint16_t>(noUidl.port());
    TPop3Session pop(server, o);
    const auto ids = pop.ListMessages();
    ASSERT_EQ(ids.size(), 6u);
    // A key for ids[3] is available before anything has been fetched.
    EXPECT_FALSE(pop.HeadKey(ids[3]).empty());
    EXPECT_EQ(pop.FetchMessage(ids[0]), messages[0]);
    pop.MarkDeleted(ids[0]);
    EXPECT_EQ(pop.FetchMessage(ids[1]), messages[1]);
    pop.MarkDeleted(ids[1]); // the batch ends
    // 6 - 2 = 4: the first batch has been deleted on the server.
    EXPECT_EQ(testenv::MailboxCount(user), 4u);
    // Another program takes the third message.
    for (const char* sub : {"new", "cur"})
        for (const auto& e : fs::directory_iterator(Maildir(user) / sub))
            if (testenv::ReadFile(e.path()) == messages[2])
                fs::remove(e.path());
    // Message 3 is gone, so its place no longer matches.
    EXPECT_THROW(pop.FetchMessage(ids[2]), EmyException);
    // Message 4 is still on disk, yet the session refuses it too once it has seen the change.
    EXPECT_THROW(pop.FetchMessage(ids[3]), EmyException);
}

// A POP3 server forgets the marks of a connection that breaks: the session must not then claim that
// messages were deleted, nor delete only some of them.
TEST(MailSession, Pop3LostConnectionDeletesNothing) {
    const std::string user = User(33);
    FillMailbox(user, {kMessageA, kMessageB});
    // Mode 0, so the session talks plain POP3.
    TPop3Session pop(Server("PENDRIX_MAIL_POP3_PORT", 0, user), Options());
    auto ids = pop.ListMessages();
    ASSERT_EQ(ids.size(), 2u);
    // A mark that the server holds only for this connection.
    pop.MarkDeleted(ids[0]);
    // The server ends the connection; wait until it is gone, so that the next command meets a closed one.
    const std::string doveadm = "doveadm -c '" + testenv::Require("PENDRIX_MAIL_DOVECOT_CONF") + "' ";
    // doveadm kick drops the user's connections; the test stops if the command fails.
    ASSERT_EQ(std::system((doveadm + "kick " + user + " >/dev/null 2>&1").c_str()), 0);
    // grep -q exits 0 while the user is still listed as connected.
    const std::string connected = doveadm + "who " + user + " 2>/dev/null | grep -q " + user;
    // Waits at most 100 times 50 ms, five seconds.
    for (int i = 0; i < 100 && std::system(connected.c_str()) == 0; ++i)
        usleep(50000);
    try {
        // The first command after the break has to fail.
        pop.MarkDeleted(ids[1]);
        ADD_FAILURE() << "marked on a broken connection";
    } catch (const EmyException& e) {
        ExpectClearFailure(e, pop.Server().Port, {Password()});
    }
    try {
        // The commit must fail, with a text saying that no messages were deleted, rather than
        // report success for the lost mark.
        pop.Commit();
        ADD_FAILURE() << "a commit without the marks reported success";
    } catch (const EmyException& e) {
        EXPECT_NE(e.Message().find("inga meddelanden togs bort"), std::string::npos) << e.Message();
    }
    // Both messages are still there: the mark on the first went with the connection.
    EXPECT_EQ(TPop3Session(pop.Server(), Options()).ListMessages().size(), 2u);
}

// However many messages a run takes, its deletion needs one login and a small reply.
TEST_P(Mailbox, AThousandMessagesLeaveInOneLogin) {
    // Users 90 for POP3 and 91 for IMAP4.
    const TMailServerSettings server = ServerFor(90, 91);
    std::vector<std::string> messages;
    for (int i = 1; i <= 1000; ++i)
        messages.push_back("Subject: n" + std::to_string(i) + "\r\n\r\nbody\r\n");
    FillMailbox(server.UserName, messages);
    TMailSessionOptions o = Options();
    // 0 means no batches: every deletion waits for the one Commit.
    o.DeleteBatch = 0; // one session from start to end
    auto in = Incoming(GetParam(), server, o);
    // Sums LastNewConnections after each call; the only connection expected is the one
    // ListMessages opens.
    long logins = 0;
    const auto ids = in->ListMessages();
    logins += in->LastNewConnections();
    ASSERT_EQ(ids.size(), 1000u);
    for (const auto& id : ids) {
        in->FetchMessage(id);
        logins += in->LastNewConnections();
        in->MarkDeleted(id);
        logins += in->LastNewConnections();
    }
    // Covers the size of the reply to a thousand deletions in one commit.
    EXPECT_NO_THROW(in->Commit());
    logins += in->LastNewConnections();
    EXPECT_EQ(logins, 1);
    // All 1000 were deleted on the server.
    EXPECT_EQ(testenv::MailboxCount(server.UserName), 0u);
}

TEST_P(Mailbox, AnEmptyMailboxListsNothing) {
    const TMailServerSettings server = ServerFor(26, 27);
    // FillMailbox with no messages.
    FillMailbox(server.UserName, {});
    EXPECT_TRUE(Incoming(GetParam(), server, Options())->ListMessages().empty());
}

// Names each instantiation by the protocol's name.
INSTANTIATE_TEST_SUITE_P(Mail, Mailbox, ::testing::Values(P::POP3, P::IMAP4),
                         [](const auto& info) { return std::string(MailProtocolName(info.param)); });

TEST(MailSession, RefusesTextsThatWouldChangeACommand) {
    TPop3Session pop(Server("PENDRIX_MAIL_POP3_PORT", 0, User(28)), Options());
    // A CRLF that would smuggle in a second command, an empty id, an id with a space, and a
    // negative number: each is refused.
    for (const std::string id : {"1\r\nDELE 2", "", "1 2", "-1"})
        EXPECT_THROW(pop.FetchMessage(id), EmyException) << id;
    TSmtpSession smtp(Server("PENDRIX_MAIL_SMTP_PORT", 2, User(28)), Options());
    const std::string rcpt = Recipient("injected");
    // A closing bracket followed by CRLF, a space inside the address, and an empty address.
    for (const std::string& bad : {rcpt + ">\r\nRCPT TO:<x@pendrix.test", rcpt + " x", ""s})
        EXPECT_THROW(smtp.Send("sender@pendrix.test", {bad}, kMessageB), EmyException);
    EXPECT_THROW(smtp.Send("a@pendrix.test\r\nRSET", {rcpt}, kMessageB), EmyException);
    // A send to no recipients is refused as well.
    EXPECT_THROW(smtp.Send("a@pendrix.test", {}, kMessageB), EmyException);
    // The session is not connected after all these refusals, and nothing reached the spool.
    EXPECT_FALSE(smtp.Connected());
    EXPECT_TRUE(Spool(rcpt).empty());
}

// A server that accepts the connection and then says nothing must not hold the session for ever: the
// read time-out ends the wait, and a stop of the worker ends it sooner.
TEST(MailSession, ASilentServerIsLeftInTime) {
    // A peer that accepts the connection and never sends a byte.
    const testenv::SilentPeer silent;

    struct Row {
        TMailProtocol protocol;
        std::chrono::seconds readTimeout;
        bool stop;
        // 28 for a read time-out and 42 for a stop; the reason is a part of the message text.
        int code;
        const char* reason;
    };
    for (const Row& r :
         {Row{P::POP3, std::chrono::seconds(1), false, 28, "Servern svarade inte inom tidsgränsen."},
          Row{P::POP3, std::chrono::seconds(60), true, 42, "avbröts eftersom arbetet stoppas"},
          Row{P::SMTP, std::chrono::seconds(60), true, 42, "avbröts eftersom arbetet stoppas"}}) {
        SCOPED_TRACE(std::string(MailProtocolName(r.protocol)) + (r.stop ? " stopped" : ""));
        // The POP3 settings supply only host, user and password; the port is the silent peer's,
        // also for the SMTP row.
        TMailServerSettings server = Server("PENDRIX_MAIL_POP3_PORT", 0, User(34));
        server.Port = static_cast<uint16_t>(silent.port());
        TMailSessionOptions o = Options();
        o.ReadTimeout = r.readTimeout;
        TStopRequest stop;
        // The scope ties the stop request to this thread for as long as the scope lives.
        const TThreadStopScope scope(stop);
        // The stop is requested before the call, so the stop is already set when the session
        // starts to wait.
        if (r.stop)
            stop.Request();
        const auto start = std::chrono::steady_clock::now();
        try {
            if (r.protocol == P::SMTP)
                TSmtpSession(server, o).Send("a@pendrix.test", {Recipient("silent")}, kMessageB);
            else
                TPop3Session(server, o).Connect();
            ADD_FAILURE() << "connected to a silent server";
        } catch (const EmyException& e) {
            EXPECT_EQ(e.ErrorCode, r.code) << e.Message();
            EXPECT_NE(e.Message().find(r.reason), std::string::npos) << e.Message();
        }
        // Even with a 60 s read time-out a stopped session ends within 4 s; the 1 s time-out ends
        // within 8 s.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(r.stop ? 4 : 8));
    }
}

// ---- SMTP: several mails on one connection ----

TEST(MailSession, SmtpSendsSeveralMailsOverOneConnection) {
    // User 29 in mode 2, so the connection is STARTTLS-encrypted.
    TSmtpSession smtp(Server("PENDRIX_MAIL_SMTP_PORT", 2, User(29)), Options());
    const std::string r1 = Recipient("one-a"), r2 = Recipient("one-b"), r3 = Recipient("two");
    smtp.Connect(); // greeting, STARTTLS and login before the first mail
    EXPECT_TRUE(smtp.Connected());
    EXPECT_TRUE(smtp.Encrypted());
    // Connect opened exactly one connection.
    EXPECT_EQ(smtp.LastNewConnections(), 1);
    smtp.Send("sender@pendrix.test", {r1, r2}, kMessageA);
    // The sends on an open session reuse it: 0 new connections.
    EXPECT_EQ(smtp.LastNewConnections(), 0);
    // A message with bare LF line ends and a line that begins with a dot.
    smtp.Send("other@pendrix.test", {r3}, "Subject: LF only\n\nline\n.dot\n");
    EXPECT_EQ(smtp.LastNewConnections(), 0);
    smtp.Disconnect();
    EXPECT_FALSE(smtp.Connected());

    auto got1 = Spool(r1), got2 = Spool(r2), got3 = Spool(r3);
    ASSERT_EQ(got1.size(), 1u);
    ASSERT_EQ(got2.size(), 1u);
    ASSERT_EQ(got3.size(), 1u);
    EXPECT_EQ(got1[0].message, kMessageA);
    EXPECT_EQ(got2[0].message, kMessageA);
    // The server stores the LF-only message with CRLF line ends, and the dot line arrives as it
    // was written.
    EXPECT_EQ(got3[0].message, "Subject: LF only\r\n\r\nline\r\n.dot\r\n");
    EXPECT_EQ(JsonField(got1[0].json, "mail_from"), "\"sender@pendrix.test\"");
    EXPECT_EQ(JsonField(got1[0].json, "rcpt_tos"), "[\"" + r1 + "\", \"" + r2 + "\"]");
    EXPECT_EQ(JsonField(got3[0].json, "mail_from"), "\"other@pendrix.test\"");
    // Both mails carry the same connection id in the server's records.
    EXPECT_EQ(JsonField(got1[0].json, "connection"), JsonField(got3[0].json, "connection"));

    // The handle opens a new connection after a disconnect.
    smtp.Send("sender@pendrix.test", {r3}, kMessageB);
    // The send after Disconnect opened one new connection.
    EXPECT_EQ(smtp.LastNewConnections(), 1);
    auto again = Spool(r3);
    ASSERT_EQ(again.size(), 2u);
    EXPECT_NE(JsonField(again[0].json, "connection"), JsonField(again[1].json, "connection"));
}

// A recipient the server refuses for good fails the send with its own type, names the address and the
// server's reply, delivers to nobody and leaves the session usable; a temporary refusal is a plain failure.
TEST(MailSession, SmtpTellsARefusedRecipientApart) {
    // A permanent refusal should arrive as ERecipientRefused, and a temporary one as a plain
    // EmyException.
    const struct {
        std::string refused;
        bool permanent;
        std::string reply;
    } cases[] = {
        {"unknown-" + RunTag() + "@refused.invalid", true, "550 5.1.1"},
        {"busy-" + RunTag() + "@deferred.invalid", false, "450"},
    };
    TSmtpSession smtp(Server("PENDRIX_MAIL_SMTP_PORT", 2, User(30)), Options());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.refused);
        // The good recipient takes the first three characters of the reply, "beside-550" or
        // "beside-450", so the two cases have spools of their own.
        const std::string good = Recipient("beside-" + c.reply.substr(0, 3));
        try {
            smtp.Send("sender@pendrix.test", {good, c.refused}, kMessageB);
            ADD_FAILURE() << "the send succeeded";
        } catch (const ERecipientRefused& e) {
            EXPECT_TRUE(c.permanent) << e.what();
            EXPECT_EQ(e.Recipient, c.refused);
            EXPECT_NE(std::string(e.what()).find("mottagaren " + c.refused + " (" + c.reply),
                      std::string::npos)
                << e.what();
        } catch (const EmyException& e) {
            EXPECT_FALSE(c.permanent) << e.what();
            EXPECT_NE(std::string(e.what()).find("RCPT failed: " + c.reply), std::string::npos) << e.what();
        }
        // The good recipient got nothing although only the other one was refused.
        EXPECT_TRUE(Spool(good).empty()) << "a mail with a refused recipient goes to nobody";
        // The same session then sends to the good recipient alone, which shows that it is still
        // usable.
        smtp.Send("sender@pendrix.test", {good}, kMessageB);
        EXPECT_EQ(Spool(good).size(), 1u);
    }
}

// ---- protocol log ----

void ExpectNoPassword(const std::vector<std::string>& lines, const std::string& user) {
    const std::string pw = Password();
    // The plain password, its Base64 form, and the two SASL PLAIN blobs, without and with the user
    // as authorization id.
    const std::vector<std::string> forms = {pw, Base64Encode(pw), Base64Encode("\0"s + user + "\0"s + pw),
                                            Base64Encode(user + "\0"s + user + "\0"s + pw)};
    for (const auto& line : lines) {
        for (const auto& f : forms)
            EXPECT_EQ(line.find(f), std::string::npos) << line;
        // No raw CR or LF in a line; line ends are shown as "<EOL>".
        EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
    }
}

// True when a line begins with start and contains part; the default empty part is found in any
// line.
bool HasLine(const std::vector<std::string>& lines, const std::string& start, const std::string& part = {}) {
    for (const auto& l : lines)
        if (l.starts_with(start) && l.find(part) != std::string::npos)
            return true;
    return false;
}

TEST(MailSession, Pop3ProtocolLogShowsTrafficWithoutThePassword) {
    const std::string user = User(30);
    FillMailbox(user, {kMessageB});
    std::vector<std::string> lines;
    TMailSessionOptions o = Options();
    o.ProtocolLog = [&](const std::string& l) { lines.push_back(l); };
    // Mode 2, so the log shows STLS.
    TPop3Session pop(Server("PENDRIX_MAIL_POP3_PORT", 2, user), o);
    auto ids = pop.ListMessages();
    ASSERT_EQ(ids.size(), 1u);
    pop.FetchMessage(ids[0]);
    pop.Commit();

    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "Connected.");
    EXPECT_EQ(lines.back(), "Disconnected.");
    EXPECT_TRUE(HasLine(lines, "Received: +OK"));
    EXPECT_TRUE(HasLine(lines, "Sent: STLS<EOL>"));
    // The login line shows the mask in place of the password.
    EXPECT_TRUE(HasLine(lines, "Sent: ", std::string(TPasswordMask::Mask)));
    // A line of the listing's reply, for message 1.
    EXPECT_TRUE(HasLine(lines, "Received: 1 ", "<EOL>"));
    // A fetched message is logged with each of its line ends as "<EOL>".
    EXPECT_TRUE(
        HasLine(lines, "Received: From: other@pendrix.test<EOL>Subject: B<EOL><EOL>Second message<EOL>"));
    EXPECT_TRUE(HasLine(lines, "Sent: QUIT<EOL>"));
    ExpectNoPassword(lines, user);

    // With the log switched off nothing more is written.
    const size_t before = lines.size();
    // An empty function switches the log off.
    pop.SetProtocolLog({});
    pop.ListMessages();
    pop.Close();
    EXPECT_EQ(lines.size(), before);
}

// While nobody reads the protocol log its lines are not even made: the receiver is not called, and a
// message fetched meanwhile shows in no later line. Once it is read again, the lines come, masked.
TEST(MailSession, AProtocolLogNobodyReadsCostsNothing) {
    const std::string user = User(85);
    // The second message has the password in its subject, so masking is tested on message content
    // too.
    FillMailbox(user, {kMessageB, "Subject: " + Password() + "\r\n\r\nlösenordet\r\n"});
    std::vector<std::string> lines;
    bool wanted = false;
    TMailSessionOptions o = Options();
    o.ProtocolLog = [&](const std::string& l) { lines.push_back(l); };
    // The receiver is asked first; while this returns false, no lines reach it.
    o.LogWanted = [&] { return wanted; };
    TPop3Session pop(Server("PENDRIX_MAIL_POP3_PORT", 2, user), o);
    const auto ids = pop.ListMessages();
    ASSERT_EQ(ids.size(), 2u);
    pop.FetchMessage(ids[0]);
    // Nothing from the listing or the first fetch.
    EXPECT_TRUE(lines.empty()) << lines.front();

    wanted = true;
    pop.FetchMessage(ids[1]);
    pop.Commit();
    ASSERT_FALSE(lines.empty());
    // Nothing of the first message's traffic appears in the lines written later.
    EXPECT_FALSE(HasLine(lines, "Received: ", "Second message")) << "a line of the unread traffic";
    // The password in the second message's subject is masked.
    EXPECT_TRUE(HasLine(lines, "Received: Subject: " + std::string(TPasswordMask::Mask)));
    ExpectNoPassword(lines, user);
}

TEST(MailSession, SmtpProtocolLogMasksTheEncodedPassword) {
    const std::string user = User(31);
    std::vector<std::string> lines;
    TMailSessionOptions o = Options();
    o.ProtocolLog = [&](const std::string& l) { lines.push_back(l); };
    // The plain port in mode 0, so AUTH LOGIN goes out without TLS.
    TSmtpSession smtp(Server("PENDRIX_MAIL_SMTP_NOTLS_PORT", 0, user), o);
    // The message mentions the password too: no line may show it.
    smtp.Send("sender@pendrix.test", {Recipient("log")}, "Subject: x\r\n\r\nsecret " + Password() + "\r\n");
    smtp.Disconnect();

    EXPECT_EQ(lines.front(), "Connected.");
    EXPECT_EQ(lines.back(), "Disconnected.");
    EXPECT_TRUE(HasLine(lines, "Sent: AUTH LOGIN"));
    // The user name in Base64 is shown unmasked.
    EXPECT_TRUE(HasLine(lines, "Sent: " + Base64Encode(user) + "<EOL>"));
    // The password's own line is only the mask.
    EXPECT_TRUE(HasLine(lines, "Sent: " + std::string(TPasswordMask::Mask) + "<EOL>"));
    EXPECT_TRUE(HasLine(lines, "Received: 235"));
    // The password in the message body is masked as well.
    EXPECT_TRUE(HasLine(lines, "Sent: ", "secret " + std::string(TPasswordMask::Mask)));
    ExpectNoPassword(lines, user);
}

// The protocol log shows each command of a send whole, every recipient with its "RCPT TO:<" in front.
TEST(MailSession, SmtpProtocolLogShowsEachCommandWhole) {
    const std::string r1 = Recipient("whole-a"), r2 = Recipient("whole-b");
    std::vector<std::string> lines;
    TMailSessionOptions o = Options();
    o.ProtocolLog = [&](const std::string& l) { lines.push_back(l); };
    TSmtpSession smtp(Server("PENDRIX_MAIL_SMTP_NOTLS_PORT", 0, User(81)), o);
    smtp.Send("sender@pendrix.test", {r1, r2}, kMessageB);
    smtp.Disconnect();

    std::vector<std::string> shown;
    for (const auto& l : lines)
        if (l.starts_with("Sent: ") && (l.starts_with("Sent: MAIL") || l.starts_with("Sent: DATA") ||
                                        l.find(r1) != std::string::npos || l.find(r2) != std::string::npos))
            shown.push_back(l);
    // SIZE=56 is kMessageB's length: 26 bytes of From line, 12 of Subject, 2 of blank line and 16
    // of body.
    EXPECT_EQ(shown, (std::vector<std::string>{"Sent: MAIL FROM:<sender@pendrix.test> SIZE=56<EOL>",
                                               "Sent: RCPT TO:<" + r1 + "><EOL>",
                                               "Sent: RCPT TO:<" + r2 + "><EOL>", "Sent: DATA<EOL>"}))
        << ::testing::PrintToString(lines);
    EXPECT_EQ(Spool(r1).size(), 1u);
    EXPECT_EQ(Spool(r2).size(), 1u);
}

TEST(MailSession, AShortPasswordIsMaskedOnlyWhereItStandsAsACredential) {
    // The mask text that the expectations below look for.
    const std::string m(TPasswordMask::Mask);
    struct Row {
        TMailProtocol protocol;
        const char* portVar;
        int user;
        std::string password; // wrong, so the login fails and its error text is shown too
    };
    // One-letter and two-digit passwords, on plain ports in mode 0.
    for (const Row& r : {Row{P::POP3, "PENDRIX_MAIL_POP3_NOTLS_PORT", 22, "e"},
                         Row{P::POP3, "PENDRIX_MAIL_POP3_NOTLS_PORT", 23, "12"},
                         Row{P::SMTP, "PENDRIX_MAIL_SMTP_NOTLS_PORT", 24, "e"},
                         Row{P::SMTP, "PENDRIX_MAIL_SMTP_NOTLS_PORT", 25, "12"}}) {
        SCOPED_TRACE(std::string(MailProtocolName(r.protocol)) + " \"" + r.password + "\"");
        std::vector<std::string> lines;
        TMailSessionOptions o = Options();
        o.ProtocolLog = [&](const std::string& l) { lines.push_back(l); };
        const TMailServerSettings server = Server(r.portVar, 0, User(r.user), r.password);
        std::string error;
        try {
            if (r.protocol == P::SMTP)
                TSmtpSession(server, o).Send("a@pendrix.test", {Recipient("short")}, kMessageB);
            else
                Incoming(r.protocol, server, o)->Connect();
        } catch (const EmyException& e) {
            error = e.Message();
        }
        // The error names the server by address and port, followed by a colon and a space.
        EXPECT_NE(error.find("127.0.0.1:" + std::to_string(server.Port) + ": "), std::string::npos) << error;
        EXPECT_NE(error.find("Användarnamnet eller lösenordet godtogs inte."), std::string::npos) << error;
        // The login shows asterisks for the password (POP3 sends it in a SASL PLAIN blob, SMTP alone after
        // the user name), and nothing else is masked.
        const std::string unmasked = r.protocol == P::SMTP
                                         ? "Sent: " + Base64Encode(User(r.user)) + "<EOL>"
                                         : "Received: -ERR [AUTH] Authentication failed.<EOL>";
        const std::string passwordLine = "Sent: " + m + "<EOL>";
        EXPECT_TRUE(HasLine(lines, unmasked)) << ::testing::PrintToString(lines);
        EXPECT_TRUE(HasLine(lines, passwordLine)) << ::testing::PrintToString(lines);
        // Exactly one line holds the mask, so "e" in words such as "Sent" and "Received" is left
        // as it stands.
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string& l) { return l.find(m) != std::string::npos; }),
                  1)
            << ::testing::PrintToString(lines);
    }
    // None of the failed SMTP logins delivered anything.
    EXPECT_TRUE(Spool(Recipient("short")).empty());
}

TEST(MailSession, ABlankSmtpUserMeansNoLogin) {
    // An empty user and a user of only blanks both count as no user.
    for (const std::string blank : {"", " \t "}) {
        SCOPED_TRACE("user \"" + blank + "\"");
        std::vector<std::string> lines;
        TMailSessionOptions o = Options();
        o.ProtocolLog = [&](const std::string& l) { lines.push_back(l); };
        TSmtpSession smtp(Server("PENDRIX_MAIL_SMTP_NOTLS_PORT", 0, blank), o);
        // The test server takes mail only after a login, so the mail is refused at its sender.
        EXPECT_THROW(smtp.Send("sender@pendrix.test", {Recipient("nologin")}, kMessageB), EmyException);
        smtp.Disconnect();
        // No AUTH command went out.
        EXPECT_FALSE(HasLine(lines, "Sent: AUTH"));
        EXPECT_TRUE(HasLine(lines, "Sent: MAIL FROM:<sender@pendrix.test>"));
    }
    EXPECT_TRUE(Spool(Recipient("nologin")).empty());
}

TEST(MailSession, Imap4IsNeverLogged) {
    const std::string user = User(32);
    FillMailbox(user, {kMessageB});
    std::vector<std::string> lines;
    TMailSessionOptions o = Options();
    o.ProtocolLog = [&](const std::string& l) { lines.push_back(l); };
    // Plain IMAP in mode 0.
    TImap4Session imap(Server("PENDRIX_MAIL_IMAP_PORT", 0, user), o);
    // The log is set both in the options and through SetProtocolLog.
    imap.SetProtocolLog([&](const std::string& l) { lines.push_back(l); });
    auto ids = imap.ListMessages();
    ASSERT_EQ(ids.size(), 1u);
    imap.FetchMessage(ids[0]);
    imap.Commit();
    // Neither way produced a single line.
    EXPECT_TRUE(lines.empty());
}
} // namespace
