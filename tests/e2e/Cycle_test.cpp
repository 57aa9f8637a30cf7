// Kelmora, started as the service would be, runs one cycle against Firebird, dovecot and the SMTP
// server: an invoice mail becomes an invoice image, an unknown mail goes back to a person, the mailbox
// is emptied, "lastrun" is saved, and the cycle's lines reach the log console.
#include "../datamodule/Fixture.h"
#include "Mailbox.h"
#include "engine/DataModule.h"
#include "engine/DatabaseLocation.h"
#include "engine/ImageConvert.h"

#include <Magick++.h>
#include <csignal>
#include <glib.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

extern char** environ;
namespace fs = std::filesystem;

namespace {
const std::string kGuid = "{E2E00000-0000-4000-8000-000000000001}";
const std::string kMailGuid = "{E2E00000-AAAA-4000-8000-000000000001}";
constexpr const char* kBox = "user45";
constexpr const char* kReturnBox = "user46";

std::string invoicePdf() {
    Magick::InitializeMagick(nullptr);
    Magick::Image page(Magick::Geometry(300, 400), Magick::Color("white"));
    page.magick("PNG");
    Magick::Blob blob;
    page.write(&blob);
    return ImageConvert::FramesToPdf(std::string(static_cast<const char*>(blob.data()), blob.length()));
}

std::string base64(const std::string& bytes) {
    gchar* b = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
    std::string s(b);
    g_free(b);
    std::string wrapped;
    for (size_t i = 0; i < s.size(); i += 76)
        wrapped += s.substr(i, 76) + "\r\n";
    return wrapped;
}

std::string invoiceMail() {
    return "From: leverantor@example.test\r\nSender: leverantor@example.test\r\nTo: faktura@e2e.test\r\n"
           "Subject: Faktura 77\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; "
           "boundary=\"b1\"\r\n\r\n"
           "--b1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nFaktura bifogad.\r\n"
           "--b1\r\nContent-Type: application/pdf; name=\"faktura77.pdf\"\r\n"
           "Content-Disposition: attachment; filename=\"faktura77.pdf\"\r\nContent-Transfer-Encoding: "
           "base64\r\n\r\n" +
           base64(invoicePdf()) + "--b1--\r\n";
}

std::string unknownMail() {
    return "From: nagon@example.test\r\nSender: nagon@example.test\r\nTo: faktura@e2e.test\r\n"
           "Subject: Bara en fraga\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; "
           "charset=utf-8\r\n\r\nHej!\r\n";
}

// The messages the SMTP server received for an address.
std::vector<std::string> spool(const std::string& address) {
    std::vector<std::string> out;
    const fs::path dir = fs::path(testenv::Require("PENDRIX_MAIL_SMTP_SPOOL")) / address;
    if (fs::exists(dir))
        for (const auto& e : fs::directory_iterator(dir))
            if (e.path().extension() == ".eml")
                out.push_back(testenv::ReadFile(e.path()));
    return out;
}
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
    for (const auto& f : fs::directory_iterator(fs::path(testenv::Require("PENDRIX_MAIL_SMTP_SPOOL"))))
        if (f.path().filename() == returnAddress)
            fs::remove_all(f.path());
    {
        TdmData dm;
        const std::string password = testenv::Require("PENDRIX_MAIL_PASSWORD");
        const std::pair<const char*, std::string> values[] = {
            {"protokoll", "POP3"},
            {"pop_server", testenv::Require("PENDRIX_MAIL_HOST")},
            {"pop_username", kBox},
            {"pop_port", testenv::Require("PENDRIX_MAIL_POP3_PORT")},
            {"pop_ssl", "J"},
            {"pop_tls", "2"},
            {"smtp_server", testenv::Require("PENDRIX_MAIL_HOST")},
            {"smtp_username", kBox},
            {"smtp_port", testenv::Require("PENDRIX_MAIL_SMTP_PORT")},
            {"smtp_ssl", "J"},
            {"smtp_tls", "2"},
            {"adress", std::string(kBox) + "@e2e.test"},
            {"returnaddress", returnAddress},
            {"intervall", "10"},
        };
        for (const auto& [key, value] : values)
            dm.ADefault.SaveDefault("", "epost", key, value);
        dm.ADefault.SaveDefaultText("", "epost", "pop_password", dm.EncodeString(password));
        dm.ADefault.SaveDefaultText("", "epost", "smtp_password", dm.EncodeString(password));
    }
    testenv::FillMailbox(kBox, {invoiceMail(), unknownMail()});

    testenv::TempDir state("kelmora-state");
    setenv("PENDRIX_STATE_DIR", state.str().c_str(), 1);
    const char* argv[] = {KELMORA_PATH, nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, KELMORA_PATH, nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    const bool cycleEnded = log.waitFor("|Nästa e-post ", std::chrono::seconds(90));
    kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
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
    const auto returned = spool(returnAddress);
    std::string lines;
    for (const auto& l : log.lines())
        lines += l + "\n";
    ASSERT_EQ(returned.size(), 1u) << lines;
    EXPECT_NE(returned[0].find("Pendrix kan inte identifiera detta meddelande!"), std::string::npos);
    EXPECT_EQ(testenv::MailboxCount(kBox), 0u);
}
