// The installed service on an installation with embedded databases: /INSTALL hands its own system user
// exactly the database files, the worker runs a real cycle as that user under the unit's confinement as
// far as it can be set up without systemd, and /UNINSTALL gives back exactly what was handed over.
#include "../e2e/ServiceRun.h"
#include "KelmoraChild.h"
#include "ServiceSetup.h"
#include "engine/Defines.h"
#include "tests/common/ScanFixtures.h"

#include <Magick++.h>
#include <cstring>
#include <functional>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

namespace {
// Tests that /INSTALL hands the service user its files, that the worker runs confined, and that
// /UNINSTALL gives them back. The fixture replaces systemctl with a script that logs its
// arguments, names the unit folder and the service user through environment variables, and runs
// Kelmora from copies under a folder the service user can pass through. Each test snapshots owners
// and modes of whole folders with Owners and compares them with the state after each run. One test
// runs a full mail cycle as the user, one walks through every refused /INSTALL, one checks an
// existing system user and forged records, and one checks the program installed by cmake.
constexpr const char* kCompanyGuid = "{5E1A0000-0000-4000-8000-000000000073}";
constexpr const char* kBox = "user73";
constexpr const char* kReturnBox = "user74";

// Owner and mode as compared by the tests; the mode keeps only bits 07777 (permissions plus
// setuid, setgid and sticky), so the file type never makes two entries differ. PrintTo makes gtest
// print the mode in octal.
struct Owner {
    uid_t uid;
    gid_t gid;
    unsigned mode;
    bool operator==(const Owner&) const = default;
    friend void PrintTo(const Owner& o, std::ostream* os) {
        *os << "uid " << o.uid << ", gid " << o.gid << ", mode " << std::oct << o.mode;
    }
};

// Uses lstat, so a symbolic link reports its own owner and mode, not its target's; a failing lstat
// is a non-fatal expectation and returns the zeroed stat's values.
Owner OwnerOf(const std::filesystem::path& file) {
    struct stat st {};
    EXPECT_EQ(::lstat(file.c_str(), &st), 0) << file;
    return {st.st_uid, st.st_gid, static_cast<unsigned>(st.st_mode & 07777)};
}

// Every file and folder below a folder (the folder too) with its owner.
std::map<std::filesystem::path, Owner> Owners(const std::filesystem::path& top) {
    // Keyed by path, so comparing two maps also catches files that appeared or vanished, not only
    // changed owners; the iterator does not follow links to folders.
    std::map<std::filesystem::path, Owner> out{{top, OwnerOf(top)}};
    for (const auto& e : std::filesystem::recursive_directory_iterator(top))
        out[e.path()] = OwnerOf(e.path());
    return out;
}

// The real user id of a running process.
uid_t ProcessUid(pid_t pid) {
    const std::string status = testenv::ReadFile("/proc/" + std::to_string(pid) + "/status");
    // The Uid line of /proc/<pid>/status lists real, effective, saved and filesystem ids,
    // separated by tabs; stoul parses the first, the real one, and stops at the tab; at + 6 skips
    // the newline, "Uid:" and the tab. A missing line yields (uid_t)-1, which matches no user.
    const size_t at = status.find("\nUid:\t");
    return at == std::string::npos ? static_cast<uid_t>(-1) : std::stoul(status.substr(at + 6));
}

// Whether a process of the user still runs.
bool UserRuns(uid_t uid) {
    // Entries of /proc whose name starts with a digit are process folders; the owner of each is
    // compared with uid.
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
    // Magick++ needs this before any image is made.
    Magick::InitializeMagick(nullptr);
    // A page of 620 by 877 pixels (877/620 is about 1.414) with one navy bar and no text.
    Magick::Image scan(Magick::Geometry(620, 877), Magick::Color("white"));
    scan.fillColor(Magick::Color("navy"));
    scan.draw(Magick::DrawableRectangle(40, 60, 580, 120));
    // Chooses the JPEG encoder that write() uses for the blob.
    scan.magick("JPEG");
    Magick::Blob blob;
    scan.write(&blob);
    // Built from pointer and length because the JPEG bytes may hold zero bytes.
    const std::string jpeg(static_cast<const char*>(blob.data()), blob.length());
    // A multipart mail with a short text part and the JPEG as a base64 attachment, closed by the
    // final boundary "--s1--".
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
    // Every test here creates and removes system users, so without root it is skipped after the
    // base setup.
    void SetUp() override {
        InstallationTest::SetUp();
        if (::geteuid() != 0)
            GTEST_SKIP() << "creating the service's user needs root";
        ctl = units.path() / "systemctl";
        testenv::WriteFile(ctl, "#!/bin/sh\necho \"$*\" >> \"$0.log\"\nexit 0\n");
        std::filesystem::permissions(ctl, std::filesystem::perms::owner_all);
        // The program under test finds the unit folder, the systemctl to call and the service
        // user's name here; the fixture's own settings.
        env = {"PENDRIX_UNIT_DIR=" + units.str(), "PENDRIX_SYSTEMCTL=" + ctl.string(),
               "PENDRIX_SERVICE_USER=" + account};
        // 0755 on the programs folder lets the service user reach the copies below it;
        // ReachableKelmora places the default program under programs/bin.
        std::filesystem::permissions(programs.path(), std::filesystem::perms(0755));
        program = ReachableKelmora(programs.path() / "bin");
    }

    // An embedded installation with one company; the folders above the data folder are the test's, and
    // the service's user may pass through them.
    TInstallation MakeCompanyInstallation(const std::string& scripts = {}) {
        TInstallation inst = MakeInstallation(true);
        if (!scripts.empty())
            inst.ScriptFolder = scripts;
        inst.Companies = {{kCompanyGuid,
                           "ftg073.fdb",
                           "Tjänstens AB",
                           "",
                           "faktura@e2e.test",
                           "J",
                           "",
                           {{"epost", "companyguid", "{5E1A0000-AAAA-4000-8000-000000000073}"}}}};
        // After installing, the parent of the data folder is set to 0711: search without read, so
        // the service user can pass into the data folder by name without listing the parent.
        Install(inst);
        ::chmod(std::filesystem::path(dataFolder).parent_path().c_str(), 0711);
        return inst;
    }

    struct Ran {
        int rc;
        std::string out, err;
    };
    // Kelmora (the reachable copy unless another program is named) with the switches.
    Ran Kelmora(const std::vector<std::string>& args, const std::filesystem::path& other = {},
                const std::vector<std::string>& moreEnv = {}) {
        // Case-specific variables come first, followed by the fixture's own.
        std::vector<std::string> all = moreEnv;
        all.insert(all.end(), env.begin(), env.end());
        // The program runs with the unit folder as working folder; the result is its exit code
        // after at most 60 seconds plus its captured output and error text.
        Child child((other.empty() ? program : other).string(), args, all, units.path());
        const int rc = child.wait(seconds(60));
        return {rc, testenv::ReadFile(child.out), testenv::ReadFile(child.err)};
    }

    testenv::TempDir units{"kelmora-units"};
    testenv::TempDir programs{"kelmora-programs"};
    std::filesystem::path ctl, program;
    // The process id in the name keeps the account of one test run apart from that of another run
    // on the same machine.
    const std::string account = "pxa" + std::to_string(::getpid());
    // Built from account, so it must stay declared below it; members are initialised in
    // declaration order.
    const RemoveAccount removeAccount{account};
    std::vector<std::string> env;
};

TEST_F(ServiceAccountTest, TheWorkerRunsConfinedAsTheServiceUserOnExactlyTheDatabasesHandedToIt) {
    const TInstallation inst = MakeCompanyInstallation();
    // Resolved once so paths compare equal to the ones the program reports and writes into the
    // unit.
    const std::filesystem::path data = std::filesystem::canonical(dataFolder);
    // Beside the databases: a file of root's alone.
    testenv::WriteFile(data / "root-only.txt", "nur für root\n");
    ::chmod((data / "root-only.txt").c_str(), 0600);
    // The mail server's CA file comes from the test environment; Require fails the run when it is
    // not set.
    MachineSettings().WriteString("Mail", "CaFile", testenv::Require("PENDRIX_MAIL_CA_FILE"));
    const std::string returnAddress = std::string(kReturnBox) + "@e2e.test";
    e2e::ClearSpool(returnAddress);
    e2e::WriteMailSettings(true, kBox, returnAddress);
    // Three mails: a PDF invoice, the scanned JPEG and a mail without any invoice, which must go
    // back to the return address.
    testenv::FillMailbox(kBox, {e2e::InvoiceMail("Faktura 73", "faktura73.pdf", e2e::InvoicePdf()),
                                ScanMail("skanning73.jpg"), e2e::UnknownMail("Bara en fraga 73")});
    const auto settings = MachineSettingsDir();
    // Taken before /INSTALL; /UNINSTALL must restore exactly this state.
    const auto before = Owners(data);

    const Ran installed = Kelmora({"/INSTALL", "/SILENT"});
    ASSERT_EQ(installed.rc, 0) << installed.err;
    const passwd* user = ::getpwnam(account.c_str());
    ASSERT_NE(user, nullptr);
    const uid_t uid = user->pw_uid;
    const gid_t gid = user->pw_gid;
    EXPECT_NE(uid, 0u);

    // The user owns its key and the databases; root keeps the settings, the location and the rest.
    std::map<std::filesystem::path, Owner> expected = before;
    for (const char* db : {"licenser.fdb", "ftg073.fdb"})
        expected[data / db] = {uid, gid, before.at(data / db).mode};
    // The location file stays root's and only gets the user's group with group read; example: mode
    // 0644 gives (0644 & 0604) | 0040 = 0644, mode 0600 gives 0640.
    expected[data / "pendrix.lsf"] = {0, gid, (before.at(data / "pendrix.lsf").mode & 0604) | 0040};
    EXPECT_EQ(Owners(data), expected);
    // The settings folder and file become group-readable for the user, the cipher key becomes the
    // user's own, and the hand-over record stays root's alone.
    const std::vector<std::pair<std::filesystem::path, Owner>> settingsFiles = {
        {settings, {0, gid, 0750}},
        {settings / "pendrix.conf", {0, gid, 0640}},
        {settings / "cipher.key", {uid, gid, 0600}},
        {HandOverRecordPath(), {0, 0, 0600}},
    };
    for (const auto& [file, owner] : settingsFiles)
        EXPECT_EQ(OwnerOf(file), owner) << file;
    const std::string unitText = testenv::ReadFile(units.path() / "BroviPendrixSyncService.service");
    // The unit grants write access to the data folder, written as a quoted path on a line of its
    // own.
    EXPECT_NE(unitText.find("\nReadWritePaths=\"" + data.string() + "\"\n"), std::string::npos) << unitText;

    // The worker as systemd would start it, as far as that goes without systemd: the user without any
    // capability, umask 0077, its own host name, /proc with its own processes only and nothing
    // system-wide, no memory writable and executable, a locked personality. The programs run from copies
    // that the user can reach: the build folder may lie below a folder of mode 0700.
    testenv::TempDir run("kelmora-as-user");
    ::chmod(run.path().c_str(), 0711);
    // The worker's state and temporary folders belong to the user; FIREBIRD_LOCK and TMPDIR below
    // point into tmp.
    for (const char* sub : {"state", "tmp"}) {
        std::filesystem::create_directory(run.path() / sub);
        ASSERT_EQ(::chown((run.path() / sub).c_str(), uid, gid), 0);
    }
    // The rule-setting program, like Kelmora, as a copy the user can reach.
    const auto confined = Child::CopyForOtherUsers(CONFINED_PATH, programs.path() / "bin");
    // The umask is set only around the spawn so the child inherits 0077; the old value is restored
    // right after.
    const mode_t umask = ::umask(0077);
    // unshare gives a new mount and host-name namespace with private propagation, so the proc
    // mount stays inside; sh mounts a /proc that shows only processes (subset=pid) and hides those
    // of other users, then execs "$@" with "sh" as $0. setpriv switches real and effective ids,
    // drops extra groups, sets no_new_privs and empties the bounding, inheritable and ambient
    // capability sets before starting the confining program, which starts Kelmora.
    Child worker("unshare",
                 {"--mount", "--uts", "--propagation", "private", "sh", "-c",
                  "mount -t proc -o subset=pid,hidepid=invisible proc /proc && exec \"$@\"", "sh", "setpriv",
                  "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid), "--clear-groups",
                  "--no-new-privs", "--bounding-set=-all", "--inh-caps=-all", "--ambient-caps=-all",
                  confined.string(), program.string()},
                 {"PENDRIX_STATE_DIR=" + (run.path() / "state").string(),
                  "FIREBIRD_LOCK=" + (run.path() / "tmp").string(),
                  "TMPDIR=" + (run.path() / "tmp").string()},
                 run.path());
    ::umask(umask);
    // A pid of zero or less means the spawn failed; spawnError holds the errno.
    ASSERT_GT(worker.pid, 0) << std::strerror(worker.spawnError);
    // Polls while the worker runs, waiting up to 200 ms each time for the progress line that
    // starts the next mail, which marks a finished cycle; gives up after 120 seconds.
    const bool cycled = worker.waitWhileRunning(
        [&] { return log.waitFor(std::string(MsgCatProgress) + "|Nästa e-post ", milliseconds(200)); },
        seconds(120));
    if (!cycled) {
        ASSERT_TRUE(worker.running())
            << "the worker ended before its cycle: " << testenv::ReadFile(worker.err);
    }
    // Checked while the worker still runs, since /proc/<pid> vanishes once it is reaped.
    EXPECT_EQ(ProcessUid(worker.pid), uid);
    ::kill(worker.pid, SIGTERM);
    // SIGTERM must end the worker with exit code 0.
    EXPECT_EQ(worker.wait(seconds(30)), 0) << testenv::ReadFile(worker.err);
    ASSERT_TRUE(cycled) << testenv::ReadFile(worker.err);

    // Both invoices were filed in the company database and the mails left the mailbox, without a fault.
    std::vector<std::string> filed = e2e::FiledNames(kCompanyGuid);
    // Sorted because the filing order is not part of the expectation.
    std::sort(filed.begin(), filed.end());
    EXPECT_EQ(filed, (std::vector<std::string>{"faktura73.pdf", "skanning73.jpg"}));
    EXPECT_EQ(testenv::MailboxCount(kBox), 0u);
    // The mail without an invoice went back to a person over SMTP.
    const std::vector<std::string> returned = e2e::Spool(returnAddress);
    ASSERT_EQ(returned.size(), 1u);
    EXPECT_NE(returned[0].find("Bara en fraga 73"), std::string::npos);
    const std::vector<std::string> errors = Lines(MsgCatError);
    // No error line in the log; the mode check below then requires that nothing the worker left in
    // state grants any group or other bits.
    EXPECT_TRUE(errors.empty()) << ::testing::PrintToString(errors);
    // What the worker made is its own alone.
    for (const auto& e : std::filesystem::directory_iterator(run.path() / "state"))
        EXPECT_EQ(OwnerOf(e.path()).mode & 077, 0u) << e.path();

    // The location moves (root's decision) to a folder of another user: /UNINSTALL gives back what it
    // handed over and touches nothing there.
    testenv::TempDir other("pendrix-other");
    // A folder and an empty licenser.fdb owned by uid 4242; the location file is then pointed
    // there, encoded with FieldCipher and ended by CRLF, so /UNINSTALL must follow its record, not
    // the current location.
    testenv::WriteFile(other.path() / "licenser.fdb", "");
    ASSERT_EQ(::chown(other.path().c_str(), 4242, 4242), 0);
    ASSERT_EQ(::chown((other.path() / "licenser.fdb").c_str(), 4242, 4242), 0);
    const auto otherBefore = Owners(other.path());
    testenv::WriteFile(data / "pendrix.lsf", FieldCipher().EncodeString(other.str()) + "\r\n");

    const Ran uninstalled = Kelmora({"/UNINSTALL", "/SILENT"});
    ASSERT_EQ(uninstalled.rc, 0) << uninstalled.err;
    // With /SILENT a successful uninstall prints nothing.
    EXPECT_EQ(uninstalled.out, "");
    EXPECT_EQ(::getpwnam(account.c_str()), nullptr);
    // No process of the removed user may survive, including the worker's namespace processes.
    EXPECT_FALSE(UserRuns(uid));
    EXPECT_EQ(Owners(data), before);
    EXPECT_EQ(Owners(other.path()), otherBefore);
    // After giving back, the settings file and the key are root's alone with mode 0600.
    EXPECT_EQ(OwnerOf(settings / "pendrix.conf"), (Owner{0, 0, 0600}));
    EXPECT_EQ(OwnerOf(settings / "cipher.key"), (Owner{0, 0, 0600}));
    // The record is deleted once everything in it has been given back.
    EXPECT_FALSE(std::filesystem::exists(HandOverRecordPath()));
}

TEST_F(ServiceAccountTest, InstallRefusesWhatItMayNotHandOverAndChangesNothing) {
    const TInstallation inst = MakeCompanyInstallation();
    const std::filesystem::path data = std::filesystem::canonical(dataFolder);
    // Canonical paths so messages and comparisons use resolved folders.
    const std::filesystem::path settings = std::filesystem::canonical(MachineSettingsDir());
    // Scratch holds locations to refuse: a folder with licenser.fdb, one owned by uid 4242, a link
    // to /etc and an empty folder.
    testenv::TempDir scratch("pendrix-scratch");
    testenv::WriteFile(scratch.path() / "licenser.fdb", "");
    std::filesystem::create_directory(scratch.path() / "alice");
    testenv::WriteFile(scratch.path() / "alice" / "licenser.fdb", "");
    ASSERT_EQ(::chown((scratch.path() / "alice").c_str(), 4242, 4242), 0);
    std::filesystem::create_symlink("/etc", scratch.path() / "etc-link");
    std::filesystem::create_directory(scratch.path() / "empty");
    // A link inside the data folder pointing to a system file, named like a database.
    std::filesystem::create_symlink("/etc/passwd", data / "link.fdb");
    // Root's alone, outside the data folder.
    testenv::WriteFile(scratch.path() / "secret", "nur für root\n");
    ::chmod((scratch.path() / "secret").c_str(), 0600);
    // A root-only file outside the data folder, used as the target of a swapped folder below.
    std::filesystem::create_directory(scratch.path() / "outside");
    testenv::WriteFile(scratch.path() / "outside" / "ftg073.fdb", "nur für root\n");
    ::chmod((scratch.path() / "outside" / "ftg073.fdb").c_str(), 0600);
    // Programs that the service's user cannot reach, or without their converter.
    testenv::TempDir closed("kelmora-closed");
    // The folder is closed to mode 0700 after the copy is made, so the service user cannot reach
    // it.
    const auto closedProgram = ReachableKelmora(closed.path() / "bin");
    std::filesystem::permissions(closed.path(), std::filesystem::perms::owner_all);
    // Copies beside which the converter, or one of its parts, has been removed.
    const auto lonelyProgram = ReachableKelmora(programs.path() / "alone");
    std::filesystem::remove(programs.path() / "alone" / ConverterProgramName);
    const auto partlessProgram = ReachableKelmora(programs.path() / "partless");
    std::filesystem::remove(programs.path() / "partless" / ImageConverterPdfPart);
    // A useradd that swaps a folder of the data folder while the user is made, then makes it.
    testenv::TempDir fakeBin("fake-useradd");
    // fakeBin comes first, so a useradd looked up through PATH finds the fake one.
    const std::vector<std::string> fakePath = {"PATH=" + fakeBin.str() + ":" + testenv::Get("PATH")};
    // The fake useradd changes into the data folder, runs the swap (exit 99 if it fails) and then
    // execs the real useradd with the same arguments, so the swap happens after the checks and
    // before the files are handed over.
    const auto swapping = [&](const std::string& swap) {
        testenv::WriteFile(fakeBin.path() / "useradd", "#!/bin/sh\ncd '" + data.string() + "' && " + swap +
                                                           " || exit 99\nexec /usr/sbin/useradd \"$@\"\n");
        std::filesystem::permissions(fakeBin.path() / "useradd", std::filesystem::perms::owner_all);
    };
    // The company's database moved into a folder "sub" of the data folder, and back.
    const auto intoSub = [&] {
        // Moves the company database into data/sub, matching the DATABAS value "sub/ftg073.fdb" of
        // the swap cases.
        std::filesystem::create_directory(data / "sub");
        std::filesystem::rename(data / "ftg073.fdb", data / "sub" / "ftg073.fdb");
    };
    // Undoes either swap: a link at sub is removed; a real sub with sub.old beside it is the
    // former "other" and goes back there. Then sub.old returns to sub, the database returns to the
    // data folder, and sub and other are removed. When no swap ran, only the database moves back.
    const auto outOfSub = [&] {
        if (std::filesystem::is_symlink(data / "sub"))
            std::filesystem::remove(data / "sub");
        else if (std::filesystem::exists(data / "sub.old"))
            std::filesystem::rename(data / "sub", data / "other");
        if (std::filesystem::exists(data / "sub.old"))
            std::filesystem::rename(data / "sub.old", data / "sub");
        std::filesystem::rename(data / "sub" / "ftg073.fdb", data / "ftg073.fdb");
        std::filesystem::remove_all(data / "sub");
        std::filesystem::remove_all(data / "other");
    };
    // Returns a pair of actions that rename the file to "<name>.away" and back, used as arrange
    // and restore.
    const auto aside = [](const std::filesystem::path& file) {
        return std::pair<std::function<void()>, std::function<void()>>(
            [file] { std::filesystem::rename(file, file.string() + ".away"); },
            [file] { std::filesystem::rename(file.string() + ".away", file); });
    };
    const auto [confAway, confBack] = aside(settings / "pendrix.conf");
    const auto [keyAway, keyBack] = aside(settings / "cipher.key");
    const auto [lsfAway, lsfBack] = aside(data / "pendrix.lsf");
    struct Case {
        std::string location; // blank: the installation's own
        std::string database; // the company's database, blank: its own
        std::string says;     // part of the message
        // arrange runs right before /INSTALL, restore right after it.
        std::function<void()> arrange = {}, restore = {};
        std::filesystem::path program = {}; // blank: the reachable copy
        std::vector<std::string> env = {};
    };
    // Location cases come first, then database names, then swaps during useradd, then faulty
    // permissions, users, settings and programs. The control character is reported escaped as
    // \x0a, and a hard link is caught by its link count of 2.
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
        // A name with a line break would write a line of its own into the record.
        {"", "ftg\n0 0 0 0 6777 /etc/passwd",
         "\"ftg\\x0a0 0 0 0 6777 /etc/passwd\" listed in licenser.fdb holds a "
         "control character"},
        // A root-only file outside, under a second name inside.
        {"", "hard.fdb", "\"hard.fdb\" listed in licenser.fdb has 2 names (hard links)",
         [&] { std::filesystem::create_hard_link(scratch.path() / "secret", data / "hard.fdb"); },
         [&] { std::filesystem::remove(data / "hard.fdb"); }},
        // The folder of a database swapped for a link to a folder outside while the user is made.
        {"",
         "sub/ftg073.fdb",
         "\"sub/ftg073.fdb\" listed in licenser.fdb is not a database file",
         [&] {
             intoSub();
             // The swapped sub is a link to a folder outside the data folder.
             swapping("mv sub sub.old && ln -s '" + (scratch.path() / "outside").string() + "' sub");
         },
         outOfSub,
         {},
         fakePath},
        // ... or for another folder of the data folder.
        {"",
         "sub/ftg073.fdb",
         "The installation's files changed while the service's user was made",
         [&] {
             // Here sub is swapped for another real folder of the data folder, so the path stays
             // inside but the file is no longer the one checked before useradd ran.
             intoSub();
             std::filesystem::create_directory(data / "other");
             testenv::WriteFile(data / "other" / "ftg073.fdb", "");
             swapping("mv sub sub.old && mv other sub");
         },
         outOfSub,
         {},
         fakePath},
        {"", "", data.string() + " is writable by others", [&] { ::chmod(data.c_str(), 0777); },
         [&] { ::chmod(data.c_str(), 0755); }},
        {"", "", "The user " + account + " exists already and is not a system account without a login shell",
         [&] {
             // A normal user with a login shell under the service's name; restore removes it
             // again.
             ASSERT_EQ(RunProgram("useradd", {"--shell", "/bin/sh", account}), 0);
         },
         [&] { RunProgram("userdel", {account}); }},
        {"", "", "The machine settings file " + (settings / "pendrix.conf").string() + " is missing",
         confAway, confBack},
        {"", "", "The cipher key " + (settings / "cipher.key").string() + " is missing", keyAway, keyBack},
        {"", "", "The location file " + (data / "pendrix.lsf").string() + " is missing", lsfAway, lsfBack},
        {"", "", "The location file " + (data / "pendrix.lsf").string() + " cannot be read",
         [&] { testenv::WriteFile(data / "pendrix.lsf", "inte chiffrerad\r\n"); }},
        {"", "", "name no folder of the location file ([Server] BroviPendrixPath)",
         [&] { MachineSettings().WriteString("Server", "BroviPendrixPath", ""); },
         [&] { MachineSettings().WriteString("Server", "BroviPendrixPath", inst.DataFolder); }},
        {"",
         "",
         "The program " + closedProgram.string() + " cannot be reached by the service's user " + account,
         {},
         {},
         closedProgram},
        {"",
         "",
         "The converter " + (programs.path() / "alone" / ConverterProgramName).string() +
             " beside the program is missing",
         {},
         {},
         lonelyProgram},
        {"",
         "",
         "The converter " + (programs.path() / "partless" / ConverterProgramName).string() +
             " cannot load its parts (" + ImageConverterPdfPart + ", " + ImageConverterGifPart +
             ") as the service's user " + account,
         {},
         {},
         partlessProgram},
    };
    // Saved so each case starts from the installation's own location file; the "cannot be read"
    // case has no restore, and the next pass rewrites the saved text.
    const std::string lsf = testenv::ReadFile(data / "pendrix.lsf");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.location + " " + c.database + " " + c.says);
        // A blank location writes back the saved text; any other is encoded as the program reads
        // it.
        testenv::WriteFile(data / "pendrix.lsf",
                           c.location.empty() ? lsf : FieldCipher().EncodeString(c.location) + "\r\n");
        {
            // Sets DATABAS of every company row to the case's name, or back to ftg073.fdb; the
            // block ends the transaction and connection before the run.
            fb::Connection lic(inst.DataFolder + "licenser.fdb", "SYSDBA", inst.Password);
            fb::Transaction tr(lic);
            fb::Statement st(tr, "UPDATE companies SET DATABAS = ?");
            st.SetText(0, c.database.empty() ? "ftg073.fdb" : c.database);
            st.Execute();
            tr.Commit();
        }
        // Taken before arrange, so restore must undo arrange's changes to files, owners and modes;
        // file contents are not compared.
        const auto dataBefore = Owners(data);
        const auto scratchBefore = Owners(scratch.path());
        const auto settingsBefore = Owners(MachineSettingsDir());
        if (c.arrange)
            c.arrange();
        const Ran ran = Kelmora({"/INSTALL", "/SILENT"}, c.program, c.env);
        if (c.restore)
            c.restore();
        // Every case must stop with the refusal code and name its reason.
        EXPECT_EQ(ran.rc, InstallRefusedExitCode) << ran.err;
        EXPECT_NE(ran.err.find(c.says), std::string::npos) << ran.err;
        // One line that says what failed and that nothing was changed.
        EXPECT_TRUE(ran.err.ends_with("; nothing is handed to the service's user.\n")) << ran.err;
        EXPECT_EQ(std::count(ran.err.begin(), ran.err.end(), '\n'), 1) << ran.err;
        EXPECT_EQ(ran.out, "");
        // Refused means no user was made, no unit was written, systemctl was never called and no
        // owner or mode changed anywhere.
        EXPECT_EQ(::getpwnam(account.c_str()), nullptr);
        EXPECT_FALSE(std::filesystem::exists(units.path() / "BroviPendrixSyncService.service"));
        EXPECT_FALSE(std::filesystem::exists(units.path() / "systemctl.log"));
        EXPECT_EQ(Owners(data), dataBefore);
        EXPECT_EQ(Owners(scratch.path()), scratchBefore);
        EXPECT_EQ(Owners(MachineSettingsDir()), settingsBefore);
    }
}

TEST_F(ServiceAccountTest, AnExistingSystemUserServesAndStaysAndARecordThatDoesNotParseGivesNothingBack) {
    MakeCompanyInstallation();
    const std::filesystem::path data = std::filesystem::canonical(dataFolder);
    // A system user with its own group, no home and no login shell, made before /INSTALL, which
    // must use it and leave it.
    ASSERT_EQ(RunProgram("useradd", {"--system", "--user-group", "--no-create-home", "--shell",
                                     "/usr/sbin/nologin", account}),
              0);
    testenv::TempDir scratch("pendrix-scratch");
    const auto secret = scratch.path() / "secret";
    testenv::WriteFile(secret, "nur für root\n");
    ::chmod(secret.c_str(), 0600);
    // Snapshots before /INSTALL; the secret must never change.
    const auto before = Owners(data);
    const Owner secretBefore = OwnerOf(secret);

    const Ran installed = Kelmora({"/INSTALL", "/SILENT"});
    ASSERT_EQ(installed.rc, 0) << installed.err;
    const std::string record = testenv::ReadFile(HandOverRecordPath());
    // The record starts with "kelmora.handover 2", then a user line marking the user as existing,
    // then the first file line.
    EXPECT_EQ(record.rfind("kelmora.handover 2\nuser " + account + " existing\nfile ", 0), 0u) << record;
    const auto handed = Owners(data);
    // Something must have been handed over, or giving back would prove nothing.
    ASSERT_NE(handed, before);

    // A line as a name with a line break once wrote it, a line of the record's own form after its end, and
    // a record cut short: none gives anything back.
    struct stat st {};
    ASSERT_EQ(::stat(secret.c_str(), &st), 0);
    // Device and inode of the secret file, which would point a forged line at that file.
    const std::string ids = std::to_string(st.st_dev) + " " + std::to_string(st.st_ino);
    // The offset just past the second newline, where the record's third line begins.
    const size_t third = record.find('\n', record.find('\n') + 1) + 1;
    const size_t lines = static_cast<size_t>(std::count(record.begin(), record.end(), '\n'));
    const std::vector<std::pair<std::string, size_t>> forged = {
        {record.substr(0, third) + ids + " 0 0 6777 " + secret.string() + "\n" + record.substr(third), 3},
        {record + "file " + ids + " 0 0 6777 " + secret.string() + "\n", lines},
        {record.substr(0, record.rfind("end ")), lines - 1},
    };
    for (const auto& [text, line] : forged) {
        SCOPED_TRACE(text);
        testenv::WriteFile(HandOverRecordPath(), text);
        const Ran ran = Kelmora({"/UNINSTALL", "/SILENT"});
        // A record that does not parse makes /UNINSTALL fail with code 1 before changing anything.
        EXPECT_EQ(ran.rc, 1);
        EXPECT_EQ(ran.err, "The record " + HandOverRecordPath().string() + " does not parse (line " +
                               std::to_string(line) + "); nothing is given back and nothing was changed.\n");
        EXPECT_EQ(Owners(data), handed);
        EXPECT_EQ(OwnerOf(secret), secretBefore);
        // The unit stays, and the systemctl log still shows only the two calls from /INSTALL, so
        // uninstall never called systemctl.
        EXPECT_TRUE(std::filesystem::exists(units.path() / "BroviPendrixSyncService.service"));
        EXPECT_EQ(testenv::ReadFile(ctl.string() + ".log"),
                  "daemon-reload\nenable BroviPendrixSyncService.service\n");
    }

    // The true record: everything given back, and the user that /INSTALL found stays.
    testenv::WriteFile(HandOverRecordPath(), record);
    const Ran uninstalled = Kelmora({"/UNINSTALL", "/SILENT"});
    ASSERT_EQ(uninstalled.rc, 0) << uninstalled.err;
    // The record marks the user as existing, so it is reported and kept.
    EXPECT_EQ(uninstalled.out,
              "The user " + account + " was not created by /INSTALL and is left in place.\n");
    EXPECT_NE(::getpwnam(account.c_str()), nullptr);
    EXPECT_EQ(Owners(data), before);
    EXPECT_EQ(OwnerOf(secret), secretBefore);
    EXPECT_FALSE(std::filesystem::exists(HandOverRecordPath()));
}

TEST_F(ServiceAccountTest, AnInstalledKelmoraRegistersAServiceWhoseUserCanRunIt) {
    testenv::TempDir top("pendrix-prefix");
    std::filesystem::permissions(top.path(), std::filesystem::perms(0755));
    const auto prefix = top.path() / "usr";
    // Installs the "service" component of the build into a fresh prefix, as a package would.
    Child install(CMAKE_COMMAND,
                  {"--install", BUILD_DIR, "--prefix", prefix.string(), "--component", "service"}, {},
                  top.path());
    ASSERT_EQ(install.wait(seconds(120)), 0) << testenv::ReadFile(install.err);
    const auto installed = prefix / "sbin" / "kelmora";
    const auto sql = prefix / "share" / "pendrix" / "sql";
    for (const auto& file : {installed, sql / "licenser.sql", sql / "company.sql"})
        EXPECT_TRUE(std::filesystem::is_regular_file(file)) << file;
    // When no converter was installed beside the program, a script that exits 1 is written in its
    // place.
    if (!std::filesystem::exists(installed.parent_path() / ConverterProgramName)) {
        testenv::WriteFile(installed.parent_path() / ConverterProgramName, "#!/bin/sh\nexit 1\n");
        std::filesystem::permissions(installed.parent_path() / ConverterProgramName,
                                     std::filesystem::perms(0755));
    }
    // An installation laid out by the installed command, with a cipher key of its own.
    testenv::TempDir dataTop("pendrix-installed");
    // 0711 lets the service user pass into the data folder without listing its parent.
    std::filesystem::permissions(dataTop.path(), std::filesystem::perms(0711));
    const auto data = dataTop.path() / "data";
    // Removed so setup makes a cipher key of its own.
    std::filesystem::remove(CipherKeyFileName());
    // sh feeds the password on standard input; "$0" and "$@" are the setup program and its
    // arguments.
    Child setup("sh",
                {"-c", "echo hemligt | \"$0\" \"$@\"", (prefix / "sbin" / "pendrix-setup").string(), "--data",
                 data.string(), "--company", "Tjänstens AB", "ftg073.fdb"},
                {}, top.path());
    ASSERT_EQ(setup.wait(seconds(60)), 0) << testenv::ReadFile(setup.err);
    EXPECT_NE(testenv::ReadFile(setup.out).find("The databases, from " + sql.string() + ": "),
              std::string::npos)
        << testenv::ReadFile(setup.out);
    // The new key is root's alone with mode 0600.
    EXPECT_EQ(OwnerOf(CipherKeyFileName()), (Owner{0, 0, 0600}));
    {
        fb::Connection lic((data / "licenser.fdb").string(), "SYSDBA", "hemligt");
        fb::Transaction tr(lic);
        fb::Statement st(tr, "SELECT NAME, DATABAS, EPOSTDEDOVIVOZI FROM companies");
        st.Execute();
        ASSERT_TRUE(st.Fetch());
        // Exactly one company row with the name, database file and flag given to setup.
        EXPECT_EQ(st.GetText(0) + "|" + st.GetText(1) + "|" + st.GetText(2), "Tjänstens AB|ftg073.fdb|J");
        EXPECT_FALSE(st.Fetch());
        tr.Commit();
    }
    // The settings name the data folder, and the stored password is the one given.
    EXPECT_EQ(TdmData().GetDatabasPath(), data.string() + "/");
    EXPECT_EQ(FieldCipher().DecodeString(MachineSettings().ReadString("Server", "Password")), "hemligt");
    const auto before = Owners(data);
    ASSERT_TRUE(before.contains(data / "ftg073.fdb"));
    ASSERT_TRUE(before.contains(data / "pendrix.lsf"));

    // Without /SILENT the program reports success on standard output.
    const Ran ran = Kelmora({"/INSTALL"}, installed);
    ASSERT_EQ(ran.rc, 0) << ran.err;
    EXPECT_EQ(ran.out, "Service installed successfully\n");
    const std::string unit = testenv::ReadFile(units.path() / "BroviPendrixSyncService.service");
    // The unit starts the installed program, names the resolved settings folder, may write the
    // data folder and runs as the service user.
    for (const std::string& line :
         {"\nExecStart=\"" + installed.string() + "\"\n",
          "\nEnvironment=\"PENDRIX_CONFIG_DIR=" + std::filesystem::canonical(MachineSettingsDir()).string() +
              "\"\n",
          "\nReadWritePaths=\"" + data.string() + "\"\n", "\nUser=" + account + "\n"})
        EXPECT_NE(unit.find(line), std::string::npos) << line << unit;
    // The unit's user starts the program it names (and is told that "/x" is no switch of it).
    const passwd* user = ::getpwnam(account.c_str());
    ASSERT_NE(user, nullptr);
    // Started as the unit's user with an unknown switch: exit code 2 and the message show the user
    // could run the program.
    Child asUser("setpriv",
                 {"--reuid=" + std::to_string(user->pw_uid), "--regid=" + std::to_string(user->pw_gid),
                  "--clear-groups", installed.string(), "/x"},
                 {}, top.path());
    EXPECT_EQ(asUser.wait(), 2) << testenv::ReadFile(asUser.err);
    EXPECT_NE(testenv::ReadFile(asUser.err).find("unknown switch \"/x\""), std::string::npos);
    // The installed converter finds its parts where the installation put them.
    ::setenv("PENDRIX_CONVERTER", (prefix / "sbin" / ConverterProgramName).c_str(), 1);
    // One PDF without an image, and one GIF without a PDF; each must yield one PNG, whose
    // signature has "PNG" at offset 1.
    for (auto [image, pdf] : {std::pair{std::string(), scan::TypedInvoicePdf(1)}, {scan::TinyGif(), ""}}) {
        EXPECT_EQ(TdmData::ConvertImage(image, pdf), 1);
        EXPECT_EQ(image.compare(1, 3, "PNG"), 0);
    }
    ::unsetenv("PENDRIX_CONVERTER");

    // Without /SILENT, uninstall reports success and the data folder gets its former owners and
    // modes back.
    const Ran removed = Kelmora({"/UNINSTALL"}, installed);
    ASSERT_EQ(removed.rc, 0) << removed.err;
    EXPECT_EQ(removed.out, "Service uninstalled successfully\n");
    EXPECT_EQ(::getpwnam(account.c_str()), nullptr);
    EXPECT_EQ(Owners(data), before);
}
