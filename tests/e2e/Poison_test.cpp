// A message that crashes the worker is set aside: the worker (tests/e2e/PoisonWorker.cpp, which dies on a
// marked message) faults on it twice, or is killed on it three times, and the next run returns it as it
// came to the return address and handles the rest; while the return cannot be sent the message stays,
// unhandled, and every run says so. A POP3 server without unique ids counts the crashes all the same.
#include "Pop3Proxy.h"
#include "ServiceRun.h"
#include "engine/incoming/HandlingState.h"
#include "engine/mail/Mime.h"

#include <optional>
#include <regex>
#include <thread>

namespace fs = std::filesystem;

namespace {
const std::string kGuid = "{E2E00000-0000-4000-8000-0000000000D1}";
constexpr const char* kMarker = "GIFTIG";

struct PoisonCase {
    const char* name;
    bool pop3;
    const char* box;
    int unsentRuns;     // runs with the SMTP server unreachable after the last crash
    const char* signal; // what ends the worker: "SIGSEGV" (a fault) or "SIGKILL" (an interruption)
    bool noUidl;        // POP3 through a proxy that refuses UIDL
    bool fault() const { return std::string(signal) == "SIGSEGV"; }
    int crashRuns() const {
        return fault() ? THandlingState::SetAsideAtFaults : THandlingState::SetAsideAtInterruptions;
    }
};

void PrintTo(const PoisonCase& c, std::ostream* os) {
    *os << c.name;
}

// Runs the worker once, ended by the signal on the marked message; its wait status (killed when it runs
// longer than two minutes).
int RunWorker(const char* signal) {
    const char* argv[] = {POISON_WORKER_PATH, kMarker, signal, nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, POISON_WORKER_PATH, nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
        throw std::runtime_error("the worker did not start");
    int status = 0;
    for (int i = 0; i < 1200 && waitpid(pid, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (waitpid(pid, &status, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "the worker did not end";
    }
    return status;
}

bool Died(int status, const char* signal) {
    return WIFSIGNALED(status) && WTERMSIG(status) == (std::string(signal) == "SIGSEGV" ? SIGSEGV : SIGKILL);
}
bool Ended(int status) {
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
} // namespace

class PoisonRun : public InstallationTest {
protected:
    // Lines of the error channel that hold the text, once every line sent so far has arrived.
    size_t ErrorLines(const std::string& text) {
        EXPECT_TRUE(Settled());
        return e2e::Count(Lines(MsgCatError), text);
    }

    static void SaveSetting(const std::string& key, const std::string& value) {
        TdmData dm;
        dm.ADefault.SaveDefault("", "epost", key, value);
    }

    testenv::TempDir state_{"poison-state"};
};

class PoisonMail : public PoisonRun, public ::testing::WithParamInterface<PoisonCase> {};

TEST_P(PoisonMail, IsReturnedAfterItsLastCrashAndNothingIsLost) {
    const PoisonCase& c = GetParam();
    TInstallation inst = MakeInstallation();
    inst.Companies = {{kGuid, "poison.fdb", "Gift AB", "", "faktura@e2e.test", "J", "", {}}};
    Install(inst);
    MachineSettings().WriteString("Mail", "CaFile", testenv::Require("PENDRIX_MAIL_CA_FILE"));
    setenv("PENDRIX_STATE_DIR", state_.str().c_str(), 1);
    const std::string returnAddress = std::string("poison-") + c.name + "@e2e.test";
    e2e::ClearSpool(returnAddress);
    e2e::WriteMailSettings(c.pop3, c.box, returnAddress);
    std::optional<testenv::Pop3Proxy> proxy;
    if (c.noUidl) {
        proxy.emplace(testenv::RequirePort("PENDRIX_MAIL_POP3_NOTLS_PORT"), true);
        SaveSetting("pop_port", std::to_string(proxy->port()));
        SaveSetting("pop_ssl", "N");
        SaveSetting("pop_tls", "0");
    }
    const std::string pdf = e2e::InvoicePdf();
    const std::string poison = e2e::InvoiceMail(std::string(kMarker) + " faktura", "giftig.pdf", pdf);
    testenv::FillMailbox(c.box, {e2e::InvoiceMail("Faktura g1", "g1.pdf", pdf), poison,
                                 e2e::InvoiceMail("Faktura g2", "g2.pdf", pdf),
                                 e2e::InvoiceMail("Faktura g3", "g3.pdf", pdf)});
    const fs::path stateFile = state_.path() / THandlingState::FileName;
    const std::string crashLine =
        c.fault() ? "Tjänsten kraschade medan meddelandet " : "Tjänsten avbröts medan meddelandet ";

    // The runs die on it; each start counts the crash before: the crash handler marked a fault, a kill
    // leaves the mark as it was.
    for (int run = 1; run <= c.crashRuns(); ++run) {
        SCOPED_TRACE(run);
        EXPECT_TRUE(Died(RunWorker(c.signal), c.signal));
        EXPECT_EQ(testenv::MailboxCount(c.box), 4u);
        // The mark of the message in hand, with the crashes counted so far.
        const std::string marks = testenv::ReadFile(stateFile);
        const std::string before = std::to_string(run - 1);
        EXPECT_NE(marks.find(c.fault() ? "\nF\t" + before + "\t0\tN\t" : "\nH\t0\t" + before + "\tN\t"),
                  std::string::npos)
            << marks;
        // Named by the server's unique id: POP3 its UIDL, IMAP4 UIDVALIDITY/UID; without one by its bytes.
        EXPECT_TRUE(std::regex_search(marks, std::regex(c.noUidl ? "\t[0-9a-f]{64}\t[^\t]+\t\t\t\nslut\n$"
                                                        : c.pop3 ? "\t[!-~]+\t\t\nslut\n$"
                                                                 : "\t[0-9]+/[0-9]+\t\t\nslut\n$")))
            << marks;
        EXPECT_EQ(ErrorLines(crashLine), static_cast<size_t>(run - 1));
    }
    EXPECT_TRUE(e2e::Spool(returnAddress).empty());

    // Unsent: it stays, unhandled (the worker would die), and every run names it.
    // It is named by its unique id only: reading its sender and subject would parse it again.
    const std::string unsentLine = " fick tjänsten att krascha och har inte behandlats. Det kunde inte "
                                   "returneras och ligger kvar i brevlådan.";
    if (c.unsentRuns > 0)
        SaveSetting("smtp_port", "1");
    for (int run = 1; run <= c.unsentRuns; ++run) {
        SCOPED_TRACE(run);
        EXPECT_TRUE(Ended(RunWorker(c.signal)));
        EXPECT_EQ(testenv::MailboxCount(c.box), 1u);
        EXPECT_EQ(ErrorLines(unsentLine), static_cast<size_t>(run));
        const auto errors = Lines(MsgCatError);
        EXPECT_EQ(std::count_if(errors.begin(), errors.end(),
                                [&](const std::string& l) {
                                    return l.starts_with("Meddelandet med UID ") && l.ends_with(unsentLine);
                                }),
                  run);
    }
    SaveSetting("smtp_port", testenv::Require("PENDRIX_MAIL_SMTP_PORT"));

    // Returned as it came, with the reason; the rest handled; the mailbox empty.
    EXPECT_TRUE(Ended(RunWorker(c.signal)));
    EXPECT_EQ(ErrorLines(crashLine), static_cast<size_t>(c.crashRuns()));
    EXPECT_EQ(ErrorLines(unsentLine), static_cast<size_t>(c.unsentRuns));
    EXPECT_EQ(ErrorLines("Finns ingen mottagaradress"), 0u) << "its recipients were never read";
    EXPECT_EQ(testenv::MailboxCount(c.box), 0u);
    const auto returned = e2e::Spool(returnAddress);
    ASSERT_EQ(returned.size(), 1u);
    const GMimePtr<GMimeMessage> notice = ParseMimeMessage(returned[0]);
    ASSERT_TRUE(notice);
    EXPECT_STREQ(g_mime_message_get_subject(notice.get()), "Retur från Pendrix -");
    std::vector<std::string> texts, files;
    GMimePartIter* it = g_mime_part_iter_new(GMIME_OBJECT(notice.get()));
    do {
        GMimeObject* o = g_mime_part_iter_get_current(it);
        if (o && GMIME_IS_TEXT_PART(o) && !g_mime_part_get_filename(GMIME_PART(o)))
            texts.push_back(MimePartText(GMIME_TEXT_PART(o)));
        else if (o && GMIME_IS_PART(o)) {
            GMimePtr<GMimeStream> mem(g_mime_stream_mem_new());
            g_mime_data_wrapper_write_to_stream(g_mime_part_get_content(GMIME_PART(o)), mem.get());
            GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem.get()));
            files.emplace_back(reinterpret_cast<const char*>(bytes->data), bytes->len);
        }
    } while (g_mime_part_iter_next(it));
    g_mime_part_iter_free(it);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(
        texts[0].rfind("Pendrix kan inte identifiera detta meddelande!\r\n" +
                           std::string(c.fault() ? "- Meddelandet fick tjänsten att krascha och har inte "
                                                   "behandlats\r\n"
                                                 : "- Tjänsten avbröts 3 gånger medan meddelandet "
                                                   "behandlades, så det har inte behandlats\r\n"),
                       0),
        0u)
        << texts[0];
    EXPECT_EQ(files, std::vector<std::string>{poison});

    // Every good mail filed (POP3: the deletions of a run that died are undone, so the mail before the
    // poison is filed again), the poison never.
    const std::vector<std::string> filed = e2e::FiledNames(kGuid);
    for (const char* name : {"g1.pdf", "g2.pdf", "g3.pdf"})
        EXPECT_GE(std::count(filed.begin(), filed.end(), name), 1) << name;
    EXPECT_EQ(std::count(filed.begin(), filed.end(), "g1.pdf"), c.pop3 ? c.crashRuns() + 1 : 1);
    EXPECT_EQ(std::count(filed.begin(), filed.end(), "giftig.pdf"), 0);

    // The next run finds it gone, and its record goes.
    EXPECT_TRUE(Ended(RunWorker(c.signal)));
    EXPECT_FALSE(fs::exists(stateFile));
    EXPECT_EQ(e2e::Spool(returnAddress).size(), 1u);
}

// A POP3 server without unique ids: the deletions take effect in batches all the same (each batch's QUIT
// commits it, and the next batch finds its messages in a new listing), so a worker killed mid-run has
// every earlier batch removed and files at most one batch again.
TEST_F(PoisonRun, APop3ServerWithoutUniqueIdsLosesAtMostOneBatchToAKill) {
    TInstallation inst = MakeInstallation();
    inst.Companies = {{kGuid, "batch.fdb", "Batch AB", "", "faktura@e2e.test", "J", "", {}}};
    Install(inst);
    MachineSettings().WriteString("Mail", "CaFile", testenv::Require("PENDRIX_MAIL_CA_FILE"));
    setenv("PENDRIX_STATE_DIR", state_.str().c_str(), 1);
    const char* box = "user95";
    e2e::WriteMailSettings(true, box, "batch@e2e.test");
    const testenv::Pop3Proxy proxy(testenv::RequirePort("PENDRIX_MAIL_POP3_NOTLS_PORT"), true);
    SaveSetting("pop_port", std::to_string(proxy.port()));
    SaveSetting("pop_ssl", "N");
    SaveSetting("pop_tls", "0");
    // 25 invoices of different sizes (so that a batch cannot mistake one for another); the worker is killed
    // before the 24th, after two batches of ten and three more handled.
    const std::string pdf = e2e::InvoicePdf();
    std::vector<std::string> mails;
    for (int i = 1; i <= 25; ++i)
        mails.push_back(e2e::InvoiceMail((i == 24 ? std::string(kMarker) + " " : "") + "Faktura b" +
                                             std::to_string(i) + std::string(static_cast<size_t>(i), 'x'),
                                         "b" + std::to_string(i) + ".pdf", pdf));
    testenv::FillMailbox(box, mails);

    EXPECT_TRUE(Died(RunWorker("SIGKILL"), "SIGKILL"));
    EXPECT_EQ(testenv::MailboxCount(box), 5u) << "the two batches were not removed";
    EXPECT_EQ(proxy.fetched(), 24);

    // The next run (the marker now harmless) files the rest; what the killed run had handled of its last
    // batch is filed again, nothing else.
    const char* argv[] = {POISON_WORKER_PATH, "INGEN MARKERING", "SIGKILL", nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, POISON_WORKER_PATH, nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(Ended(status));
    EXPECT_EQ(testenv::MailboxCount(box), 0u);
    const std::vector<std::string> filed = e2e::FiledNames(kGuid);
    for (int i = 1; i <= 25; ++i) {
        const std::string name = "b" + std::to_string(i) + ".pdf";
        EXPECT_EQ(std::count(filed.begin(), filed.end(), name), i >= 21 && i <= 23 ? 2 : 1) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(E2e, PoisonMail,
                         ::testing::Values(PoisonCase{"pop3", true, "user56", 0, "SIGSEGV", false},
                                           PoisonCase{"imap4", false, "user57", 0, "SIGSEGV", false},
                                           PoisonCase{"unsent", false, "user58", 2, "SIGSEGV", false},
                                           PoisonCase{"killed", false, "user60", 0, "SIGKILL", false},
                                           PoisonCase{"nouidl", true, "user89", 0, "SIGSEGV", true}),
                         [](const auto& info) { return std::string(info.param.name); });
