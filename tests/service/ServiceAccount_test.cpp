// The installed service's worker as its own system user, on an installation with embedded databases.
#include "../datamodule/Fixture.h"
#include "KelmoraChild.h"
#include "ServiceSetup.h"
#include "engine/Defines.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

namespace {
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

// The real user id of a running process.
uid_t ProcessUid(pid_t pid) {
    const std::string status = testenv::ReadFile("/proc/" + std::to_string(pid) + "/status");
    const size_t at = status.find("\nUid:\t");
    return at == std::string::npos ? static_cast<uid_t>(-1) : std::stoul(status.substr(at + 6));
}
} // namespace

class ServiceAccountTest : public InstallationTest {};

TEST_F(ServiceAccountTest, TheWorkerRunsAsTheServiceUserOnTheFilesHandedToIt) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "creating the service's user needs root";
    TInstallation inst = MakeInstallation(true);
    Install(inst);
    // The folders above the data folder are the test's; the service's user may pass through them.
    ::chmod(std::filesystem::path(dataFolder).parent_path().c_str(), 0711);

    testenv::TempDir units("kelmora-units");
    const auto ctl = units.path() / "systemctl";
    testenv::WriteFile(ctl, "#!/bin/sh\nexit 0\n");
    std::filesystem::permissions(ctl, std::filesystem::perms::owner_all);
    const std::string account = "pxa" + std::to_string(::getpid());
    const RemoveAccount removeAccount{account};
    const std::vector<std::string> env = {"PENDRIX_UNIT_DIR=" + units.str(),
                                          "PENDRIX_SYSTEMCTL=" + ctl.string(),
                                          "PENDRIX_SERVICE_USER=" + account};
    {
        Child install({"/INSTALL", "/SILENT"}, env, units.path());
        ASSERT_EQ(install.wait(), 0) << testenv::ReadFile(install.err);
    }
    const passwd* user = ::getpwnam(account.c_str());
    ASSERT_NE(user, nullptr);
    const uid_t uid = user->pw_uid;
    const gid_t gid = user->pw_gid;
    EXPECT_NE(uid, 0u);
    const auto settings = MachineSettingsDir();
    const std::filesystem::path data = dataFolder;
    struct Handed {
        std::filesystem::path file;
        Owner installed; // mode 0: not changed
    };
    const std::vector<Handed> handed = {
        {settings, {0, gid, 0750}},
        {settings / "pendrix.conf", {uid, gid, 0600}},
        {settings / "cipher.key", {uid, gid, 0600}},
        {data, {uid, gid, 0}},
        {data / "licenser.fdb", {uid, gid, 0}},
        {data / "pendrix.lsf", {uid, gid, 0}},
    };
    for (const Handed& h : handed) {
        Owner is = OwnerOf(h.file);
        if (!h.installed.mode)
            is.mode = 0;
        EXPECT_EQ(is, h.installed) << h.file;
    }
    const std::string unitText = testenv::ReadFile(units.path() / "BroviPendrixSyncService.service");
    EXPECT_NE(unitText.find("\nReadWritePaths=\"" + inst.DataFolder + "\"\n"), std::string::npos) << unitText;

    // The worker as that user, as systemd starts it: a private state folder and lock folder of its own.
    testenv::TempDir run("kelmora-as-user");
    ::chmod(run.path().c_str(), 0711);
    for (const char* sub : {"state", "tmp"}) {
        std::filesystem::create_directory(run.path() / sub);
        ASSERT_EQ(::chown((run.path() / sub).c_str(), uid, gid), 0);
    }
    {
        Child worker("setpriv",
                     {"--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid), "--clear-groups",
                      "--no-new-privs", std::filesystem::canonical(KELMORA_PATH).string()},
                     {"PENDRIX_STATE_DIR=" + (run.path() / "state").string(),
                      "FIREBIRD_LOCK=" + (run.path() / "tmp").string(),
                      "TMPDIR=" + (run.path() / "tmp").string()},
                     run.path());
        ASSERT_GT(worker.pid, 0);
        ASSERT_TRUE(log.waitFor(std::string(MsgCatProgress) + "|Nästa e-post ", seconds(60)))
            << testenv::ReadFile(worker.err);
        EXPECT_EQ(ProcessUid(worker.pid), uid);
        ::kill(worker.pid, SIGTERM);
        EXPECT_EQ(worker.wait(seconds(10)), 0);
    }
    const std::vector<std::string> errors = Lines(MsgCatError);
    EXPECT_TRUE(errors.empty()) << ::testing::PrintToString(errors);
    const std::vector<std::string> database = Lines(MsgCatDatabase);
    EXPECT_NE(std::find(database.begin(), database.end(), inst.DataFolder + "licenser.fdb"), database.end())
        << ::testing::PrintToString(database);

    // Removing the service gives everything back to root and removes the user.
    {
        Child uninstall({"/UNINSTALL", "/SILENT"}, env, units.path());
        ASSERT_EQ(uninstall.wait(), 0) << testenv::ReadFile(uninstall.err);
    }
    EXPECT_EQ(::getpwnam(account.c_str()), nullptr);
    for (const Handed& h : handed) {
        const Owner is = OwnerOf(h.file);
        EXPECT_EQ(is.uid, 0u) << h.file;
        EXPECT_EQ(is.gid, 0u) << h.file;
    }
}
