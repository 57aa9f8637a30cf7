// Kelmora, started as the service would be, runs one cycle against Firebird, dovecot and the SMTP
// server: an invoice mail becomes an invoice image, an unknown mail goes back to a person, the mailbox
// is emptied, "lastrun" is saved, and the cycle's lines reach the log console.
#include "ServiceRun.h"
#include "engine/DatabaseLocation.h"

#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {
const std::string kGuid = "{E2E00000-0000-4000-8000-000000000001}";
const std::string kMailGuid = "{E2E00000-AAAA-4000-8000-000000000001}";
constexpr const char* kBox = "user45";
constexpr const char* kReturnBox = "user46";
} // namespace

class CycleTest : public InstallationTest {};

TEST_F(CycleTest, ServiceFilesAnInvoiceAndReturnsAnUnknownMail) {
    TInstallation inst = MakeInstallation();
    inst.Companies = {{kGuid,
                       "e2e.fdb",
                       "Tvåvägs AB",
                       "",
                       "faktura@e2e.test",
                       "J",
                       "",
                       {{"epost", "companyguid", kMailGuid}}}};
    Install(inst);
    MachineSettings().WriteString("Mail", "CaFile", testenv::Require("PENDRIX_MAIL_CA_FILE"));
    const std::string returnAddress = std::string(kReturnBox) + "@e2e.test";
    e2e::ClearSpool(returnAddress);
    e2e::WriteMailSettings(true, kBox, returnAddress);
    testenv::FillMailbox(kBox, {e2e::InvoiceMail("Faktura 77", "faktura77.pdf", e2e::InvoicePdf()),
                                e2e::UnknownMail("Bara en fraga")});

    testenv::TempDir state("kelmora-state");
    setenv("PENDRIX_STATE_DIR", state.str().c_str(), 1);
    const pid_t pid = e2e::StartKelmora();
    const bool cycleEnded = log.waitFor("|Nästa e-post ", std::chrono::seconds(90));
    const int status = e2e::StopKelmora(pid, SIGTERM);
    ASSERT_TRUE(cycleEnded) << "the cycle did not end";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    // The cycle's lines, in order, on the progress channel.
    const auto progress = Lines(MsgCatProgress);
    ASSERT_GE(progress.size(), 3u);
    EXPECT_EQ(progress[0], std::string(80, '-'));
    EXPECT_EQ(progress[1].rfind("Startar e-posthantering ", 0), 0u);
    for (const char* expected : {"Hämtar 2 meddelande", "Sparar bild till Tvåvägs AB", "Skickar e-post"})
        EXPECT_NE(std::find(progress.begin(), progress.end(), expected), progress.end()) << expected;

    // The invoice is an image of the company; its mail GUID was completed; "lastrun" was saved.
    TdmData dm;
    dm.GetCompanies();
    EXPECT_EQ(dm.cdsCompanies.Current().EPOSTGUID, kMailGuid);
    EXPECT_FALSE(IsBlank(dm.ADefault.GetDefault("", "epost", "lastrun", "")));
    dm.OpenCompany(kGuid, "");
    {
        fb::Statement st(dm.CompanyTransaction(), "SELECT FILNAMN, STATUS, SIDOR FROM bilder");
        st.Execute();
        ASSERT_TRUE(st.Fetch());
        EXPECT_EQ(st.GetText(0), "faktura77.pdf");
        EXPECT_EQ(st.GetText(1), "psNew");
        EXPECT_EQ(st.GetInt(2), 1);
        EXPECT_FALSE(st.Fetch());
    }
    dm.Commit();

    // The unknown mail went back to a person; both mails left the mailbox.
    const auto returned = e2e::Spool(returnAddress);
    std::string lines;
    for (const auto& l : log.lines())
        lines += l + "\n";
    ASSERT_EQ(returned.size(), 1u) << lines;
    EXPECT_NE(returned[0].find("Pendrix kan inte identifiera detta meddelande!"), std::string::npos);
    EXPECT_EQ(testenv::MailboxCount(kBox), 0u);
}
