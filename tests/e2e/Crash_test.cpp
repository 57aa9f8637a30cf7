// Kelmora killed in the middle of a cycle loses no mail and repeats little: after kill -9 at several
// points of a cycle and one more cycle, every mail of a mixed mailbox is filed or returned, and a mail
// is handled twice only within the bound of its protocol (POP3: one batch of deletions per kill, IMAP4:
// the message in flight). A stop while the blob store holds a block upload ends within seconds, and a
// blob uploaded by a run killed before its commit is deleted when the service starts again. A stop while an
// attachment's conversion runs kills the converter and ends the service within 2 s.
#include "ServiceRun.h"
#include "engine/PendingUploads.h"
#include "engine/cloud/BlobService.h"
#include "engine/cloud/CloudDataM.h"
#include "engine/mail/MailSession.h"

#include "HostilePdf.h"
#include "Processes.h"
#include "StallingProxy.h"

#include <regex>

namespace {
const std::string kGuid = "{E2E00000-0000-4000-8000-0000000000C1}";

struct CrashCase {
    const char* name;
    bool pop3;
    const char* box;
    size_t batch; // deletions that take effect together (IMAP4: each at once)
};

void PrintTo(const CrashCase& c, std::ostream* os) {
    *os << c.name;
}

} // namespace

class CrashTest : public InstallationTest {
protected:
    void InstallCompany(bool cloud) {
        inst_ = MakeInstallation();
        inst_.Companies = {{kGuid,
                            "crash.fdb",
                            "Krasch AB",
                            "",
                            "faktura@e2e.test",
                            "J",
                            "",
                            {{"cloud", "isEnabled", cloud ? "true" : "false"}}}};
        Install(inst_);
        if (cloud)
            AddBlobAccount(inst_);
        MachineSettings().WriteString("Mail", "CaFile", testenv::Require("PENDRIX_MAIL_CA_FILE"));
        setenv("PENDRIX_STATE_DIR", state_.str().c_str(), 1);
    }

    // Kelmora runs one whole cycle and is stopped; it ends cleanly.
    void RunOneCycle() {
        const size_t cycles = e2e::Count(log.lines(), "|Nästa e-post ");
        const pid_t pid = e2e::StartKelmora();
        const bool ended = log.waitForCount("|Nästa e-post ", cycles + 1, std::chrono::seconds(90));
        const int status = e2e::StopKelmora(pid, SIGTERM);
        ASSERT_TRUE(ended) << "the cycle did not end";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }

    // Kelmora started with the proxy between it and the blob store; returns once the proxy holds the
    // request it waits for (at most a minute).
    static pid_t StartBehind(const testenv::StallingProxy& proxy) {
        const std::string endpoint = testenv::Require("PENDRIX_AZURE_ENDPOINT");
        setenv("PENDRIX_AZURE_ENDPOINT",
               ("http://127.0.0.1:" + std::to_string(proxy.port()) + "/" +
                testenv::Require("PENDRIX_AZURE_ACCOUNT"))
                   .c_str(),
               1);
        const pid_t pid = e2e::StartKelmora();
        setenv("PENDRIX_AZURE_ENDPOINT", endpoint.c_str(), 1);
        const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!proxy.stalled() && std::chrono::steady_clock::now() < bound)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return pid;
    }

    // A proxy in front of the blob store that holds the first request matching the pattern.
    static std::unique_ptr<testenv::StallingProxy> StoreProxy(const std::string& pattern) {
        const std::string endpoint = testenv::Require("PENDRIX_AZURE_ENDPOINT");
        const std::regex url("^http://([^:/]+):([0-9]+)/.*");
        std::smatch parts;
        if (!std::regex_match(endpoint, parts, url))
            throw std::runtime_error("not a loopback endpoint: " + endpoint);
        return std::make_unique<testenv::StallingProxy>(parts[1], std::stoi(parts[2]), std::regex(pattern));
    }

    // Stops the service: it ends cleanly within bound, and its one mail stays in the mailbox, neither filed
    // nor returned.
    static void ExpectStoppedWithTheMailKept(pid_t pid, const std::string& box,
                                             const std::string& returnAddress, std::chrono::seconds bound) {
        const auto start = std::chrono::steady_clock::now();
        const int status = e2e::StopKelmora(pid, SIGTERM);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_LE(took, bound);
        std::printf(
            "[ figures  ] the service ended %lld ms after the stop\n",
            static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
        EXPECT_EQ(testenv::MailboxCount(box), 1u);
        EXPECT_TRUE(e2e::FiledNames(kGuid).empty());
        EXPECT_TRUE(e2e::Spool(returnAddress).empty());
    }

    // The converter that the service runs, once it has drawn for a while (at most a minute).
    static std::vector<pid_t> ConvertersOf(pid_t service) {
        std::vector<pid_t> converters;
        for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
             converters.empty() && std::chrono::steady_clock::now() < end;)
            if ((converters = testenv::ChildrenNamed(service, "pendrix-convert")).empty())
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(300)); // the page is being drawn
        return converters;
    }

    TInstallation inst_;
    testenv::TempDir state_{"kelmora-state"};
};

class KilledCycle : public CrashTest, public ::testing::WithParamInterface<CrashCase> {};

TEST_P(KilledCycle, EveryMailIsAccountedFor) {
    const CrashCase& c = GetParam();
    InstallCompany(false);
    const std::string returnAddress = std::string("crash-") + c.name + "@e2e.test";
    e2e::ClearSpool(returnAddress);
    e2e::WriteMailSettings(c.pop3, c.box, returnAddress);

    // Invoices and mails to return, each with a token of its own.
    constexpr int kMails = 24;
    const std::string pdf = e2e::InvoicePdf();
    std::vector<std::string> mails, tokens;
    for (int i = 1; i <= kMails; ++i) {
        char token[16];
        std::snprintf(token, sizeof token, "m%02d", i);
        tokens.push_back(token);
        mails.push_back(
            i % 3 == 0 ? e2e::UnknownMail(std::string("Fraga ") + token)
                       : e2e::InvoiceMail(std::string("Faktura ") + token, std::string(token) + ".pdf", pdf));
    }
    testenv::FillMailbox(c.box, mails);

    // Killed when the run has begun the given number of mails: early, after a batch and some, mid-batch.
    // A kill may repeat the mails begun since the last batch took effect, the one in flight included.
    size_t handledInKilledRuns = 0, bound = 0;
    for (size_t killAt : {2u, 15u, 6u}) {
        const size_t before = e2e::Count(log.lines(), "|Hämtar: ");
        const pid_t pid = e2e::StartKelmora();
        const bool reached = log.waitForCount("|Hämtar: ", before + killAt, std::chrono::seconds(60));
        e2e::StopKelmora(pid, SIGKILL);
        ASSERT_TRUE(reached) << "the run did not reach mail " << killAt;
        const size_t begun = e2e::Count(log.lines(), "|Hämtar: ") - before;
        handledInKilledRuns += begun - 1;
        bound += begun - (begun - 1) / c.batch * c.batch;
    }

    // One whole cycle after the kills.
    ASSERT_NO_FATAL_FAILURE(RunOneCycle());

    EXPECT_EQ(testenv::MailboxCount(c.box), 0u);
    const std::vector<std::string> filed = e2e::FiledNames(kGuid), returned = e2e::Spool(returnAddress);
    size_t repeats = 0;
    for (int i = 1; i <= kMails; ++i) {
        const std::string& token = tokens[i - 1];
        const size_t times =
            i % 3 == 0 ? e2e::Count(returned, "Fraga " + token) : e2e::Count(filed, token + ".pdf");
        EXPECT_GE(times, 1u) << token << " was lost";
        repeats += times > 1 ? times - 1 : 0;
    }
    EXPECT_LE(repeats, bound);
    std::printf("[ figures  ] %s: %zu mails handled twice (bound %zu); %zu handled in the killed runs\n",
                c.name, repeats, bound, handledInKilledRuns);
}

INSTANTIATE_TEST_SUITE_P(E2e, KilledCycle,
                         ::testing::Values(CrashCase{"pop3", true, "user51",
                                                     TMailSessionOptions{}.DeleteBatch},
                                           CrashCase{"imap4", false, "user52", 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// The blob store takes the invoice's block upload and never answers: a stop still ends the service
// within seconds, and the mail stays in the mailbox with nothing filed.
TEST_F(CrashTest, AStopDuringAStalledBlobUploadEndsInTime) {
    InstallCompany(true);
    const std::string box = "user53", returnAddress = "crash-stall@e2e.test";
    e2e::WriteMailSettings(true, box, returnAddress);
    testenv::FillMailbox(box, {e2e::InvoiceMail("Faktura stall", "stall.pdf", e2e::InvoicePdf())});

    // Between the service and the blob store: every request passes but the first block upload.
    const auto proxy = StoreProxy("[?&]comp=block[& ]");
    const pid_t pid = StartBehind(*proxy);
    const bool stalled = proxy->stalled();
    std::this_thread::sleep_for(std::chrono::milliseconds(500)); // the upload waits for its answer
    ExpectStoppedWithTheMailKept(pid, box, returnAddress, std::chrono::seconds(5));
    EXPECT_TRUE(stalled) << "no block upload came";
}

// An attachment whose page would take hours to draw is being converted when the service is stopped: the
// converter is killed, the service ends within 2 s, and the mail stays in the mailbox, neither filed nor
// returned.
TEST_F(CrashTest, AStopDuringASlowConversionEndsInTime) {
    InstallCompany(false);
    const std::string box = "user91", returnAddress = "crash-convert@e2e.test";
    e2e::WriteMailSettings(true, box, returnAddress);
    testenv::FillMailbox(box,
                         {e2e::InvoiceMail("Faktura ritas", "ritas.pdf", hostile::NestedFormsPdf(8, 20))});

    const pid_t pid = e2e::StartKelmora();
    const std::vector<pid_t> converters = ConvertersOf(pid);
    ExpectStoppedWithTheMailKept(pid, box, returnAddress, std::chrono::seconds(2));
    ASSERT_EQ(converters.size(), 1u) << "no conversion came";
    EXPECT_NE(::kill(converters.front(), 0), 0) << "the converter is gone";
}

// The converter of the first mail's attachment dies of a fault: that attachment fails and its mail goes back
// with the reason, while the service goes on and files the next mail's invoice.
TEST_F(CrashTest, AConverterThatDiesFailsItsAttachmentOnly) {
    InstallCompany(false);
    const std::string box = "user92", returnAddress = "crash-converter@e2e.test";
    e2e::WriteMailSettings(true, box, returnAddress);
    e2e::ClearSpool(returnAddress);
    testenv::FillMailbox(box,
                         {e2e::InvoiceMail("Faktura krasch", "krasch.pdf", hostile::NestedFormsPdf(8, 20)),
                          e2e::InvoiceMail("Faktura hel", "hel.pdf", e2e::InvoicePdf())});

    const size_t cycles = e2e::Count(log.lines(), "|Nästa e-post ");
    const pid_t pid = e2e::StartKelmora();
    const std::vector<pid_t> converters = ConvertersOf(pid);
    ASSERT_EQ(converters.size(), 1u) << "no conversion came";
    ::kill(converters.front(), SIGSEGV);
    const bool ended = WaitForCount("|Nästa e-post ", cycles + 1, std::chrono::seconds(90));
    const int status = e2e::StopKelmora(pid, SIGTERM);
    ASSERT_TRUE(ended) << "the cycle did not end";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(e2e::Count(log.lines(), "Konverteringen avbröts: konverteraren dog av signal 11 (SIGSEGV)"),
              1u);
    EXPECT_EQ(e2e::FiledNames(kGuid), std::vector<std::string>{"hel.pdf"});
    EXPECT_EQ(e2e::Spool(returnAddress).size(), 1u);
    EXPECT_EQ(testenv::MailboxCount(box), 0u);
}

// Killed between the upload of an invoice's blob and the commit of its row (the store holds the read-back
// that comes between): the blob is recorded as pending in the state folder, and the next start deletes
// it, clears the record and files the invoice anew, so the container holds the blob of the row only.
TEST_F(CrashTest, ABlobOfAKilledRunIsDeletedAtTheNextStart) {
    InstallCompany(true);
    const std::string box = "user70", returnAddress = "crash-orphan@e2e.test";
    e2e::WriteMailSettings(true, box, returnAddress);
    testenv::FillMailbox(box, {e2e::InvoiceMail("Faktura orphan", "orphan.pdf", e2e::InvoicePdf())});
    const std::string endpoint = testenv::Require("PENDRIX_AZURE_ENDPOINT");
    TBlobService store(endpoint, testenv::Require("PENDRIX_AZURE_ACCOUNT"),
                       testenv::Require("PENDRIX_AZURE_KEY"));
    const std::string container = TdmCloud::ConvertContainerName(kGuid);
    store.DeleteContainer(container); // what earlier runs left
    const auto blobs = [&] {
        try {
            return store.ListBlobs(container).Names;
        } catch (const EBlobError&) {
            return std::vector<std::string>{}; // no container yet
        }
    };

    std::vector<std::string> orphan;
    {
        const auto proxy = StoreProxy("GET [^ ]*/fakturor/");
        const pid_t pid = StartBehind(*proxy);
        orphan = blobs();
        e2e::StopKelmora(pid, SIGKILL);
        ASSERT_TRUE(proxy->stalled()) << "no read-back came";
    }
    ASSERT_EQ(orphan.size(), 1u);
    const std::filesystem::path record = state_.path() / TPendingUploads::FileName;
    ASSERT_TRUE(std::filesystem::exists(record));
    EXPECT_NE(testenv::ReadFile(record).find(orphan[0]), std::string::npos) << testenv::ReadFile(record);
    EXPECT_TRUE(e2e::FiledNames(kGuid).empty());

    ASSERT_NO_FATAL_FAILURE(RunOneCycle());
    EXPECT_FALSE(std::filesystem::exists(record));
    EXPECT_EQ(testenv::MailboxCount(box), 0u);
    EXPECT_EQ(e2e::FiledNames(kGuid), std::vector<std::string>{"orphan.pdf"});
    const auto left = blobs();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_NE(left[0], orphan[0]) << "the orphan is still there";
    store.DeleteContainer(container);
}
