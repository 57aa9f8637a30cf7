// The installed service on an installation with embedded databases: /INSTALL hands its own system user
// exactly the database files, the worker runs a real cycle as that user under the unit's confinement as
// far as it can be set up without systemd, and /UNINSTALL gives back exactly what was handed over.
#include "../e2e/ServiceRun.h"
#include "KelmoraChild.h"
#include "ServiceSetup.h"
#include "engine/Defines.h"

#include <Magick++.h>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

namespace {
constexpr const char* kCompanyGuid = "{5E1A0000-0000-4000-8000-000000000073}";
constexpr const char* kBox = "user73";
constexpr const char* kReturnBox = "user74";

struct Owner {
    uid_t uid;
    gid_t gid;
    unsigned mode;
    bool operator==(const Owner&) const = default;
    friend void PrintTo(const Owner& o, std::ostream* os) {
        *os << "uid " << o.uid << ", gid " << o.gid << ", mode " << std::oct << o.mode;
    }
};

Owner OwnerOf(const std::filesystem::path& file) {
    struct stat st {};
    EXPECT_EQ(::lstat(file.c_str(), &st), 0) << file;
    return {st.st_uid, st.st_gid, static_cast<unsigned>(st.st_mode & 07777)};
}

// Every file and folder below a folder (the folder too) with its owner.
std::map<std::filesystem::path, Owner> Owners(const std::filesystem::path& top) {
    std::map<std::filesystem::path, Owner> out{{top, OwnerOf(top)}};
    for (const auto& e : std::filesystem::recursive_directory_iterator(top))
        out[e.path()] = OwnerOf(e.path());
    return out;
}

// The real user id of a running process.
uid_t ProcessUid(pid_t pid) {
    const std::string status = testenv::ReadFile("/proc/" + std::to_string(pid) + "/status");
    const size_t at = status.find("\nUid:\t");
    return at == std::string::npos ? static_cast<uid_t>(-1) : std::stoul(status.substr(at + 6));
}

// Whether a process of the user still runs.
bool UserRuns(uid_t uid) {
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        struct stat st {};
        if (std::isdigit(static_cast<unsigned char>(e.path().filename().string()[0])) &&
            ::stat(e.path().c_str(), &st) == 0 && st.st_uid == uid)
            return true;
    }
    return false;
}

// A scanned invoice as a JPEG attachment, the way a copier mails it.
std::string ScanMail(const std::string& fileName) {
    Magick::InitializeMagick(nullptr);
    Magick::Image scan(Magick::Geometry(620, 877), Magick::Color("white"));
    scan.fillColor(Magick::Color("navy"));
    scan.draw(Magick::DrawableRectangle(40, 60, 580, 120));
    scan.magick("JPEG");
    Magick::Blob blob;
    scan.write(&blob);
    const std::string jpeg(static_cast<const char*>(blob.data()), blob.length());
    return "From: skanner@example.test\r\nTo: faktura@e2e.test\r\nSubject: Skannad faktura\r\n"
           "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"s1\"\r\n\r\n"
           "--s1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nSkannat dokument.\r\n"
           "--s1\r\nContent-Type: image/jpeg; name=\"" +
           fileName + "\"\r\nContent-Disposition: attachment; filename=\"" + fileName +
           "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + e2e::Base64Lines(jpeg) + "--s1--\r\n";
}
} // namespace

class ServiceAccountTest : public InstallationTest {
protected:
    void SetUp() override {
        InstallationTest::SetUp();
        if (::geteuid() != 0)
            GTEST_SKIP() << "creating the service's user needs root";
        ctl = units.path() / "systemctl";
        testenv::WriteFile(ctl, "#!/bin/sh\necho \"$*\" >> \"$0.log\"\nexit 0\n");
        std::filesystem::permissions(ctl, std::filesystem::perms::owner_all);
        env = {"PENDRIX_UNIT_DIR=" + units.str(), "PENDRIX_SYSTEMCTL=" + ctl.string(),
               "PENDRIX_SERVICE_USER=" + account};
    }

    // An embedded installation with one company; the folders above the data folder are the test's, and
    // the service's user may pass through them.
    TInstallation MakeCompanyInstallation(const std::string& database = "ftg073.fdb") {
        TInstallation inst = MakeInstallation(true);
        inst.Companies = {{kCompanyGuid,
                           database,
                           "Tjänstens AB",
                           "",
                           "faktura@e2e.test",
                           "J",
                           "",
                           {{"epost", "companyguid", "{5E1A0000-AAAA-4000-8000-000000000073}"}}}};
        Install(inst);
        ::chmod(std::filesystem::path(dataFolder).parent_path().c_str(), 0711);
        return inst;
    }

    int Kelmora(const std::vector<std::string>& args, std::string* err = nullptr) {
        Child child(args, env, units.path());
        const int rc = child.wait();
        if (err)
            *err = testenv::ReadFile(child.err);
        return rc;
    }

    testenv::TempDir units{"kelmora-units"};
    std::filesystem::path ctl;
    const std::string account = "pxa" + std::to_string(::getpid());
    const RemoveAccount removeAccount{account};
    std::vector<std::string> env;
};

TEST_F(ServiceAccountTest, TheWorkerRunsConfinedAsTheServiceUserOnExactlyTheDatabasesHandedToIt) {
    const TInstallation inst = MakeCompanyInstallation();
    const std::filesystem::path data = std::filesystem::canonical(dataFolder);
    // Beside the databases: a file of root's alone.
    testenv::WriteFile(data / "root-only.txt", "nur für root\n");
    ::chmod((data / "root-only.txt").c_str(), 0600);
    MachineSettings().WriteString("Mail", "CaFile", testenv::Require("PENDRIX_MAIL_CA_FILE"));
    const std::string returnAddress = std::string(kReturnBox) + "@e2e.test";
    e2e::ClearSpool(returnAddress);
    e2e::WriteMailSettings(true, kBox, returnAddress);
    testenv::FillMailbox(kBox, {e2e::InvoiceMail("Faktura 73", "faktura73.pdf", e2e::InvoicePdf()),
                                ScanMail("skanning73.jpg"), e2e::UnknownMail("Bara en fraga 73")});
    const auto settings = MachineSettingsDir();
    const auto before = Owners(data);

    ASSERT_EQ(Kelmora({"/INSTALL", "/SILENT"}), 0) << testenv::ReadFile(units.path() / "stderr.txt");
    const passwd* user = ::getpwnam(account.c_str());
    ASSERT_NE(user, nullptr);
    const uid_t uid = user->pw_uid;
    const gid_t gid = user->pw_gid;
    EXPECT_NE(uid, 0u);

    // The user owns its key and the databases; root keeps the settings, the location and the rest.
    std::map<std::filesystem::path, Owner> expected = before;
    for (const char* db : {"licenser.fdb", "ftg073.fdb"})
        expected[data / db] = {uid, gid, before.at(data / db).mode};
    expected[data / "pendrix.lsf"] = {0, gid, (before.at(data / "pendrix.lsf").mode & 0604) | 0040};
    EXPECT_EQ(Owners(data), expected);
    const std::vector<std::pair<std::filesystem::path, Owner>> settingsFiles = {
        {settings, {0, gid, 0750}},
        {settings / "pendrix.conf", {0, gid, 0640}},
        {settings / "cipher.key", {uid, gid, 0600}},
        {HandOverRecordPath(), {0, 0, 0600}},
    };
    for (const auto& [file, owner] : settingsFiles)
        EXPECT_EQ(OwnerOf(file), owner) << file;
    const std::string unitText = testenv::ReadFile(units.path() / "BroviPendrixSyncService.service");
    EXPECT_NE(unitText.find("\nReadWritePaths=\"" + data.string() + "\"\n"), std::string::npos) << unitText;

    // The worker as systemd would start it, as far as that goes without systemd: the user without any
    // capability, umask 0077, its own host name, /proc with its own processes only and nothing
    // system-wide, no memory writable and executable, a locked personality. The programs run from copies
    // that the user can reach: the build folder may lie below a folder of mode 0700.
    testenv::TempDir run("kelmora-as-user");
    ::chmod(run.path().c_str(), 0711);
    for (const char* sub : {"state", "tmp"}) {
        std::filesystem::create_directory(run.path() / sub);
        ASSERT_EQ(::chown((run.path() / sub).c_str(), uid, gid), 0);
    }
    const std::filesystem::path confined = Child::CopyForOtherUsers(CONFINED_PATH, run.path() / "bin");
    const std::filesystem::path kelmora =
        Child::CopyForOtherUsers(KELMORA_PATH, run.path() / "bin", {"pendrix-convert"});
    const mode_t umask = ::umask(0077);
    Child worker("unshare",
                 {"--mount", "--uts", "--propagation", "private", "sh", "-c",
                  "mount -t proc -o subset=pid,hidepid=invisible proc /proc && exec \"$@\"", "sh", "setpriv",
                  "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid), "--clear-groups",
                  "--no-new-privs", "--bounding-set=-all", "--inh-caps=-all", "--ambient-caps=-all",
                  confined.string(), kelmora.string()},
                 {"PENDRIX_STATE_DIR=" + (run.path() / "state").string(),
                  "FIREBIRD_LOCK=" + (run.path() / "tmp").string(),
                  "TMPDIR=" + (run.path() / "tmp").string()},
                 run.path());
    ::umask(umask);
    ASSERT_GT(worker.pid, 0) << std::strerror(worker.spawnError);
    const bool cycled = worker.waitWhileRunning(
        [&] { return log.waitFor(std::string(MsgCatProgress) + "|Nästa e-post ", milliseconds(200)); },
        seconds(120));
    if (!cycled) {
        ASSERT_TRUE(worker.running())
            << "the worker ended before its cycle: " << testenv::ReadFile(worker.err);
    }
    EXPECT_EQ(ProcessUid(worker.pid), uid);
    ::kill(worker.pid, SIGTERM);
    EXPECT_EQ(worker.wait(seconds(30)), 0) << testenv::ReadFile(worker.err);
    ASSERT_TRUE(cycled) << testenv::ReadFile(worker.err);

    // Both invoices were filed in the company database and the mails left the mailbox, without a fault.
    std::vector<std::string> filed = e2e::FiledNames(kCompanyGuid);
    std::sort(filed.begin(), filed.end());
    EXPECT_EQ(filed, (std::vector<std::string>{"faktura73.pdf", "skanning73.jpg"}));
    EXPECT_EQ(testenv::MailboxCount(kBox), 0u);
    // The mail without an invoice went back to a person over SMTP.
    const std::vector<std::string> returned = e2e::Spool(returnAddress);
    ASSERT_EQ(returned.size(), 1u);
    EXPECT_NE(returned[0].find("Bara en fraga 73"), std::string::npos);
    const std::vector<std::string> errors = Lines(MsgCatError);
    EXPECT_TRUE(errors.empty()) << ::testing::PrintToString(errors);
    // What the worker made is its own alone.
    for (const auto& e : std::filesystem::directory_iterator(run.path() / "state"))
        EXPECT_EQ(OwnerOf(e.path()).mode & 077, 0u) << e.path();

    // The location moves (root's decision) to a folder of another user: /UNINSTALL gives back what it
    // handed over and touches nothing there.
    testenv::TempDir other("pendrix-other");
    testenv::WriteFile(other.path() / "licenser.fdb", "");
    ASSERT_EQ(::chown(other.path().c_str(), 4242, 4242), 0);
    ASSERT_EQ(::chown((other.path() / "licenser.fdb").c_str(), 4242, 4242), 0);
    const auto otherBefore = Owners(other.path());
    testenv::WriteFile(data / "pendrix.lsf", FieldCipher().EncodeString(other.str()) + "\r\n");

    ASSERT_EQ(Kelmora({"/UNINSTALL", "/SILENT"}), 0) << testenv::ReadFile(units.path() / "stderr.txt");
    EXPECT_EQ(::getpwnam(account.c_str()), nullptr);
    EXPECT_FALSE(UserRuns(uid));
    EXPECT_EQ(Owners(data), before);
    EXPECT_EQ(Owners(other.path()), otherBefore);
    EXPECT_EQ(OwnerOf(settings / "pendrix.conf"), (Owner{0, 0, 0600}));
    EXPECT_EQ(OwnerOf(settings / "cipher.key"), (Owner{0, 0, 0600}));
    EXPECT_FALSE(std::filesystem::exists(HandOverRecordPath()));
}

TEST_F(ServiceAccountTest, InstallRefusesADataFolderOrDatabaseItDoesNotOwnAndChangesNothing) {
    const TInstallation inst = MakeCompanyInstallation();
    const std::filesystem::path data = std::filesystem::canonical(dataFolder);
    testenv::TempDir scratch("pendrix-scratch");
    testenv::WriteFile(scratch.path() / "licenser.fdb", "");
    std::filesystem::create_directory(scratch.path() / "alice");
    testenv::WriteFile(scratch.path() / "alice" / "licenser.fdb", "");
    ASSERT_EQ(::chown((scratch.path() / "alice").c_str(), 4242, 4242), 0);
    std::filesystem::create_symlink("/etc", scratch.path() / "etc-link");
    std::filesystem::create_directory(scratch.path() / "empty");
    std::filesystem::create_symlink("/etc/passwd", data / "link.fdb");
    struct Case {
        std::string location; // blank: the installation's own
        std::string database; // the company's database
        std::string says;
    };
    const std::vector<Case> cases = {
        {"/", "", "is a system folder"},
        {"/etc/", "", "is a system folder"},
        {"/var/lib/", "", "is a system folder"},
        {(scratch.path() / "etc-link").string() + "/", "",
         "/etc (" + scratch.str() + "/etc-link/) is a system"},
        {(scratch.path() / "alice").string() + "/", "", "belongs to uid 4242, not to root, firebird or"},
        {(scratch.path() / "empty").string(), "", "holds no licenser.fdb"},
        {(scratch.path() / "saknas").string(), "", "cannot be used"},
        {"", "../root-only.txt", "\"../root-only.txt\" listed in licenser.fdb lies outside the data folder"},
        {"", "/etc/shadow", "\"/etc/shadow\" listed in licenser.fdb lies outside"},
        {"", "link.fdb", "\"link.fdb\" listed in licenser.fdb is not a database file of the data folder"},
        {"", "pendrix.lsf", "\"pendrix.lsf\" listed in licenser.fdb is not a database file"},
    };
    const std::string lsf = testenv::ReadFile(data / "pendrix.lsf");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.location + " " + c.database);
        testenv::WriteFile(data / "pendrix.lsf",
                           c.location.empty() ? lsf : FieldCipher().EncodeString(c.location) + "\r\n");
        if (!c.database.empty()) {
            fb::Connection lic(inst.DataFolder + "licenser.fdb", "SYSDBA", inst.Password);
            fb::Transaction tr(lic);
            fb::Statement st(tr, "UPDATE companies SET DATABAS = ?");
            st.SetText(0, c.database);
            st.Execute();
            tr.Commit();
        }
        const auto dataBefore = Owners(data);
        const auto scratchBefore = Owners(scratch.path());
        const auto settingsBefore = Owners(MachineSettingsDir());
        std::string err;
        EXPECT_EQ(Kelmora({"/INSTALL", "/SILENT"}, &err), InstallRefusedExitCode) << err;
        EXPECT_NE(err.find(c.says), std::string::npos) << err;
        EXPECT_NE(err.find("nothing is handed to the service's user"), std::string::npos) << err;
        EXPECT_EQ(::getpwnam(account.c_str()), nullptr);
        EXPECT_FALSE(std::filesystem::exists(units.path() / "BroviPendrixSyncService.service"));
        EXPECT_FALSE(std::filesystem::exists(units.path() / "systemctl.log"));
        EXPECT_EQ(Owners(data), dataBefore);
        EXPECT_EQ(Owners(scratch.path()), scratchBefore);
        EXPECT_EQ(Owners(MachineSettingsDir()), settingsBefore);
    }
}
