/*
 * Checks how SetInloggning fills the POP3, IMAP4 and SMTP clients of a TMailSettings from a
 * TMailSettingsSource of callbacks. FakeSettings supplies that source from a map of stored rows,
 * counts calls to the decipher callback and records every progress line. A parameterized table
 * derives each client from Complete() with a few rows changed. Further tests cover the
 * incomplete-settings exception, which passwords are deciphered, clients already connected, the
 * progress text, ports and TLS modes out of range, and a decipher callback that throws.
 */
#include "engine/mail/MailSettings.h"

#include "support/brFunc.h"

#include <gtest/gtest.h>

#include <map>

namespace {
// Settings of group "epost" as rows; a missing key gives the caller's default, as the settings store does.
struct FakeSettings {
    // Stored value by key. A key that is absent counts as not stored, so the lookup returns the
    // default the caller passed.
    std::map<std::string, std::string> rows;
    // Every line given to the progress callback, in call order. Tests compare the whole vector, so
    // clear it before the call being checked.
    std::vector<std::string> progress{};
    // Raised by each call to the decipher callback, so a test can tell which passwords
    // SetInloggning deciphered.
    int decipherCalls{0};

    // The callbacks capture this rather than a copy of rows. They see later edits to rows, and
    // this FakeSettings must outlive every use of the returned source.
    TMailSettingsSource Source() {
        // One lookup serves as both of the first two callbacks, so either one reads the same rows.
        auto get = [this](const std::string& key, const std::string& def) {
            auto it = rows.find(key);
            return it == rows.end() ? def : it->second;
        };
        // The third callback, the decoder, marks its result with "plain:" so a deciphered password
        // can be told from a raw one. For example, stored P1 comes back as plain:P1.
        return {get, get,
                [this](const std::string& s) {
                    ++decipherCalls;
                    return "plain:" + s;
                },
                [this](const std::string& line) { progress.push_back(line); }};
    }
};

// The rows the tests treat as complete: incoming server, user name and password, and SMTP server.
// Protocol, ports, TLS and the SMTP user are left out, so each takes its default.
std::map<std::string, std::string> Complete() {
    return {{"pop_server", "in.example"},
            {"pop_username", "inbox"},
            {"pop_password", "P1"},
            {"smtp_server", "out.example"}};
}

// The exact text of the incomplete-settings exception: two lines joined by CRLF.
const std::string kIncomplete =
    "E-post uppgifterna är inte kompletta!\r\nKomplettera under \"Inställningar E-post\"!";

// One table row: the row changes, the user name argument, and the values expected for each client.
struct Case {
    const char* name;
    std::map<std::string, std::string> changes; // applied over Complete(); "" removes a key
    std::string userName;
    // Expected selection: true when Incoming() is the POP3 client, false when it is the IMAP4
    // client.
    bool isPOP3;
    uint16_t pop3Port, imap4Port, smtpPort;
    // incomingUser is the expected user of the incoming client. smtpUser is the expected SMTP
    // login, where empty means no login.
    std::string incomingUser, smtpUser;
    // The expected handler flag and TLS mode, first for the incoming client and then for SMTP.
    bool inTlsHandler;
    TMailTlsMode inTls;
    bool smtpTlsHandler;
    TMailTlsMode smtpTls;
};

class SettingsTable : public ::testing::TestWithParam<Case> {};

// Builds the rows from Complete() plus the case's changes, runs SetInloggning once, and compares
// every derived field. Host and password are the same in every case because no case changes
// pop_server or pop_password.
TEST_P(SettingsTable, DerivesEveryClient) {
    const Case& c = GetParam();
    FakeSettings f{Complete()};
    // An empty value erases the key so a case can test a missing row. As a result, this table
    // cannot store an empty string.
    for (const auto& [k, v] : c.changes) {
        if (v.empty())
            f.rows.erase(k);
        else
            f.rows[k] = v;
    }
    TMailSettings s;
    // The third argument is the user name. A blank one, as in BlankUserNameArgument, acts as if
    // none were passed.
    SetInloggning(s, f.Source(), c.userName);
    EXPECT_EQ(s.isPOP3, c.isPOP3);
    EXPECT_EQ(s.Pop3.Port, c.pop3Port);
    EXPECT_EQ(s.Imap4.Port, c.imap4Port);
    EXPECT_EQ(s.Smtp.Port, c.smtpPort);
    // POP3 and IMAP4 both read the pop_ keys, so these expectations hold whichever client
    // Incoming() returns.
    EXPECT_EQ(s.Incoming().UserName, c.incomingUser);
    EXPECT_EQ(s.Incoming().Host, "in.example");
    // The incoming password always goes through the decoder, hence the "plain:" prefix.
    EXPECT_EQ(s.Incoming().Password, "plain:P1");
    EXPECT_EQ(s.Smtp.UserName, c.smtpUser);
    EXPECT_EQ(s.Incoming().UseTlsHandler, c.inTlsHandler);
    EXPECT_EQ(s.Incoming().TlsMode, c.inTls);
    EXPECT_EQ(s.Smtp.UseTlsHandler, c.smtpTlsHandler);
    EXPECT_EQ(s.Smtp.TlsMode, c.smtpTls);
}

// Complete() alone gives POP3 with ports 110, 143 and 25. A missing protokoll gives POP3, and so
// does POP3 in any case; a blank or any other value gives IMAP4. pop_port sets both the POP3 and
// IMAP4 ports, and a stored 0 keeps the defaults. A port is read from its leading digits: "995
// (TLS)" gives 995, and "x25" keeps 25. An _ssl of J in either case turns on the TLS handler, and
// the _tls digit picks the mode (0 none, 1 implicit, 3 explicit). With N the mode is ignored, even
// 9. A non-blank user name argument replaces pop_username.
INSTANTIATE_TEST_SUITE_P(
    Epost, SettingsTable,
    ::testing::Values(Case{"Defaults", {}, "", true, 110, 143, 25, "inbox", "", false, tmNone, false, tmNone},
                      Case{"Pop3AnyCase",
                           {{"protokoll", "pop3"}},
                           "",
                           true,
                           110,
                           143,
                           25,
                           "inbox",
                           "",
                           false,
                           tmNone,
                           false,
                           tmNone},
                      Case{"Imap4",
                           {{"protokoll", "IMAP4"}},
                           "",
                           false,
                           110,
                           143,
                           25,
                           "inbox",
                           "",
                           false,
                           tmNone,
                           false,
                           tmNone},
                      Case{"BlankProtocolIsImap4",
                           {{"protokoll", " "}},
                           "",
                           false,
                           110,
                           143,
                           25,
                           "inbox",
                           "",
                           false,
                           tmNone,
                           false,
                           tmNone},
                      Case{"OtherProtocolIsImap4",
                           {{"protokoll", "POP"}},
                           "",
                           false,
                           110,
                           143,
                           25,
                           "inbox",
                           "",
                           false,
                           tmNone,
                           false,
                           tmNone},
                      Case{"ZeroPortsGiveDefaults",
                           {{"pop_port", "0"}, {"smtp_port", "0"}},
                           "",
                           true,
                           110,
                           143,
                           25,
                           "inbox",
                           "",
                           false,
                           tmNone,
                           false,
                           tmNone},
                      Case{"StoredPortForBoth",
                           {{"pop_port", "995"}, {"smtp_port", "587"}},
                           "",
                           true,
                           995,
                           995,
                           587,
                           "inbox",
                           "",
                           false,
                           tmNone,
                           false,
                           tmNone},
                      Case{"LeadingDigitsOnly",
                           {{"pop_port", "995 (TLS)"}, {"smtp_port", "x25"}},
                           "",
                           true,
                           995,
                           995,
                           25,
                           "inbox",
                           "",
                           false,
                           tmNone,
                           false,
                           tmNone},
                      Case{"SslWithMode0IsPlainThroughHandler",
                           {{"pop_ssl", "J"}, {"pop_tls", "0"}},
                           "",
                           true,
                           110,
                           143,
                           25,
                           "inbox",
                           "",
                           true,
                           tmNone,
                           false,
                           tmNone},
                      Case{"SslNoIgnoresMode",
                           {{"pop_ssl", "N"}, {"pop_tls", "2"}, {"smtp_tls", "9"}},
                           "",
                           true,
                           110,
                           143,
                           25,
                           "inbox",
                           "",
                           false,
                           tmNone,
                           false,
                           tmNone},
                      Case{"SslModes",
                           {{"pop_ssl", "j"}, {"pop_tls", "1"}, {"smtp_ssl", "J"}, {"smtp_tls", "3"}},
                           "",
                           true,
                           110,
                           143,
                           25,
                           "inbox",
                           "",
                           true,
                           tmImplicit,
                           true,
                           tmExplicit},
                      Case{"UserNameArgument",
                           {{"smtp_username", "sender"}},
                           "company@example",
                           true,
                           110,
                           143,
                           25,
                           "company@example",
                           "sender",
                           false,
                           tmNone,
                           false,
                           tmNone},
                      Case{"BlankUserNameArgument",
                           {},
                           "  ",
                           true,
                           110,
                           143,
                           25,
                           "inbox",
                           "",
                           false,
                           tmNone,
                           false,
                           tmNone}),
    [](const auto& info) { return std::string(info.param.name); });

// Each row takes away or blanks one required row and expects exactly kIncomplete. The check covers
// both the SMTP server and the incoming credentials, whatever the protocol.
TEST(Settings, IncompleteSettingsRaiseTheTwoLineMessage) {
    struct Row {
        const char* key;
        const char* value;
        const char* protocol;
    };
    const Row rows[] = {
        {"smtp_server", "", "POP3"},   // outgoing only, incoming complete
        {"pop_password", "", "POP3"},  // also for a caller that only sends mail
        {"pop_server", " ", "IMAP4"},  // blank counts as missing
        {"pop_username", "", "IMAP4"}, // no user name and none passed
    };
    for (const Row& r : rows) {
        FakeSettings f{Complete()};
        // The protocol is set per row so that the IMAP4 rows show the pop_ keys are required under
        // IMAP4 too.
        f.rows["protokoll"] = r.protocol;
        // A non-empty value such as a single space is stored as a blank row. An empty value
        // removes the row.
        if (*r.value)
            f.rows[r.key] = r.value;
        else
            f.rows.erase(r.key);
        TMailSettings s;
        try {
            SetInloggning(s, f.Source());
            // Reached only when SetInloggning returns without throwing.
            ADD_FAILURE() << "no exception without " << r.key;
        } catch (const EmyException& e) {
            EXPECT_EQ(e.Message(), kIncomplete) << r.key;
        }
        // What could be configured is configured all the same.
        EXPECT_EQ(s.Smtp.Port, 25) << r.key;
    }
}

// With no smtp_username row the SMTP login name is empty. A stored SMTP password is still
// deciphered.
TEST(Settings, BlankSmtpUserMeansNoLoginAndPasswordsAreDecipheredOnlyWhenStored) {
    FakeSettings f{Complete()};
    f.rows["smtp_password"] = "S1";
    TMailSettings s;
    SetInloggning(s, f.Source());
    EXPECT_EQ(s.Smtp.UserName, "");
    EXPECT_EQ(s.Smtp.Password, "plain:S1");
    EXPECT_EQ(f.decipherCalls, 3); // POP3, IMAP4, SMTP

    // A blank SMTP password counts as not stored. It is kept as it stands and not deciphered, so
    // only the two incoming passwords reach the decoder.
    f.rows["smtp_password"] = "   ";
    f.decipherCalls = 0;
    SetInloggning(s, f.Source());
    EXPECT_EQ(s.Smtp.Password, "   ");
    EXPECT_EQ(f.decipherCalls, 2);
}

// The last argument flags which clients are connected. A connected client keeps the values from
// the earlier call, and only the unconnected IMAP4 client takes the new rows.
TEST(Settings, ConnectedClientsKeepTheirSettingsButTheCheckStillRuns) {
    FakeSettings f{Complete()};
    TMailSettings s;
    SetInloggning(s, f.Source());
    // Replacing all rows drops pop_username and pop_password. pop_port 1110 reaches IMAP4, because
    // that client reads pop_port.
    f.rows = {{"pop_server", "new.example"}, {"pop_port", "1110"}, {"smtp_server", "newout.example"}};
    f.progress.clear();
    SetInloggning(s, f.Source(), "", {.Pop3 = true, .Imap4 = false, .Smtp = true});
    EXPECT_EQ(s.Pop3.Host, "in.example");
    EXPECT_EQ(s.Pop3.Port, 110);
    EXPECT_EQ(s.Pop3.UserName, "inbox");
    EXPECT_EQ(s.Smtp.Host, "out.example");
    EXPECT_EQ(s.Imap4.Host, "new.example");
    EXPECT_EQ(s.Imap4.Port, 1110);
    // Only the client that was reconfigured reports progress. Its login line shows an empty user,
    // hence the two spaces.
    EXPECT_EQ(f.progress, (std::vector<std::string>{"Loggar in med IMAP4 - new.example",
                                                    "Loggar in med IMAP4 som  på new.example"}));

    // The incoming client is POP3 and connected, its settings complete: the check passes although the
    // stored settings are not complete any more.
    EXPECT_NO_THROW(SetInloggning(s, f.Source(), "", {.Pop3 = true, .Imap4 = false, .Smtp = true}));
    // With IMAP4 stored, the incoming client becomes the unconnected IMAP4 one, which has no user
    // name or password, so the completeness check throws.
    f.rows["protokoll"] = "IMAP4";
    EXPECT_THROW(SetInloggning(s, f.Source(), "", {.Pop3 = true, .Imap4 = false, .Smtp = true}),
                 EmyException);
}

// The order is POP3, then the two IMAP4 lines (host, then login), then SMTP. SMTP, with no user
// here, gets only its host line.
TEST(Settings, ProgressLinesNameEachClient) {
    FakeSettings f{Complete()};
    TMailSettings s;
    SetInloggning(s, f.Source(), "box@example");
    EXPECT_EQ(f.progress, (std::vector<std::string>{"Loggar in med POP3 som box@example på in.example",
                                                    "Loggar in med IMAP4 - in.example",
                                                    "Loggar in med IMAP4 som box@example på in.example",
                                                    "Loggar in med SMTP - out.example"}));
    // Searching for P1 also rules out the deciphered form, because plain:P1 contains P1.
    for (const auto& line : f.progress)
        EXPECT_EQ(line.find("P1"), std::string::npos);
}

// Errors are matched by substring, since the message may carry more text around the expected part.
// A 20-digit port overflows any integer type, and it must still be reported rather than wrapped.
// TLS modes are checked only when the matching _ssl is J, which is why the ssl field sets it.
TEST(Settings, PortAndTlsModeOutOfRangeAreClearErrors) {
    struct Row {
        const char* key;
        const char* value;
        const char* ssl; // the "_ssl" key to set to "J", if any
        const char* expected;
    };
    const Row rows[] = {
        {"pop_port", "70000", nullptr, "Felaktigt portnummer \"70000\" för POP3-servern"},
        {"smtp_port", "99999999999999999999", nullptr,
         "Felaktigt portnummer \"99999999999999999999\" för SMTP"},
        {"pop_tls", "4", "pop_ssl", "Felaktigt TLS-läge \"4\" för POP3-servern"},
        {"smtp_tls", "12", "smtp_ssl", "Felaktigt TLS-läge \"12\" för SMTP-servern"},
    };
    for (const Row& r : rows) {
        FakeSettings f{Complete()};
        f.rows[r.key] = r.value;
        if (r.ssl)
            f.rows[r.ssl] = "J";
        TMailSettings s;
        try {
            SetInloggning(s, f.Source());
            ADD_FAILURE() << r.key << " " << r.value;
        } catch (const EmyException& e) {
            EXPECT_NE(e.Message().find(r.expected), std::string::npos) << e.Message();
        }
    }
    // 65535, the largest value a uint16_t port holds, is accepted.
    FakeSettings f{Complete()};
    f.rows["pop_port"] = "65535";
    TMailSettings s;
    SetInloggning(s, f.Source());
    EXPECT_EQ(s.Pop3.Port, 65535);
}

// The copy of the source keeps the fake's other callbacks and replaces only DecodeString. Its
// exception reaches the caller unchanged as std::runtime_error.
TEST(Settings, ADecipherFailurePassesToTheCaller) {
    FakeSettings f{Complete()};
    TMailSettingsSource src = f.Source();
    src.DecodeString = [](const std::string&) -> std::string { throw std::runtime_error("bad cipher text"); };
    TMailSettings s;
    EXPECT_THROW(SetInloggning(s, src), std::runtime_error);
}
} // namespace
