/*
 * Tests the service program: its switch parsing, the systemd unit text it writes, the data folder
 * check, install and uninstall, the setup tool, the worker's lifetime and lock, and the crash
 * report file. The program runs as a Child whose environment points every folder, port and helper
 * into a TempDir. A LogListener receives the worker's log lines over a port. The tests then judge
 * exit codes, the captured stdout and stderr files, and the files left on disk. Tests that need
 * root, or need systemd-analyze installed, skip themselves when it is missing.
 */
#include "../worker/LogListener.h"
#include "KelmoraChild.h"
#include "MainServiceUnit.h"
#include "ServiceSetup.h"
#include "TestEnv.h"
#include "Version.h"
#include "engine/CentralHandler.h"
#include "engine/sys/FieldCipher.h"
#include "engine/sys/MachineSettings.h"
#include "service/CrashReport.h"
#include "support/brFunc.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <optional>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

using namespace std::chrono;

namespace {
// The head line that opens each of this program's reports; the tests count it and check that a
// file starts with it.
const std::string CrashReportMarker = CrashReportHead(KelmoraReportProgram);

// One whole report: head, a line "report n" and a blank line. Every n from 0 to 9 gives the same
// length for one program, so a cap can be expressed as a whole number of reports.
std::string Report(int n, std::string_view program = KelmoraReportProgram) {
    return CrashReportHead(program) + "\nreport " + std::to_string(n) + "\n\n";
}
} // namespace

// A switch is recognised only as /, or -, followed by install, uninstall or silent, in any case.
// Anything else goes to Unknown in order, and recognised switches still take effect beside it:
// {"/install", ""} sets Install and reports the empty string.
TEST(ServiceSwitches, Parse) {
    struct Case {
        std::vector<std::string> args;
        bool install, uninstall, silent;
        std::vector<std::string> unknown;
    };
    const std::vector<Case> cases = {
        {{}, false, false, false, {}},
        {{"/INSTALL"}, true, false, false, {}},
        {{"-install"}, true, false, false, {}},
        {{"/UnInstall", "-silent"}, false, true, true, {}},
        {{"-SILENT", "/install"}, true, false, true, {}},
        {{"INSTALL"}, false, false, false, {"INSTALL"}},
        {{"--install"}, false, false, false, {"--install"}},
        {{"/installera"}, false, false, false, {"/installera"}},
        {{"/", "-"}, false, false, false, {"/", "-"}},
        {{"/install", ""}, true, false, false, {""}},
    };
    for (const Case& c : cases) {
        const auto s = ParseServiceSwitches(c.args);
        EXPECT_EQ(s.Install, c.install) << ::testing::PrintToString(c.args);
        EXPECT_EQ(s.Uninstall, c.uninstall) << ::testing::PrintToString(c.args);
        EXPECT_EQ(s.Silent, c.silent) << ::testing::PrintToString(c.args);
        EXPECT_EQ(s.Unknown, c.unknown) << ::testing::PrintToString(c.args);
    }
}

// The path must become one quoted ExecStart argument with systemd's specials escaped. % doubles to
// %%, $ to $$, and quote and backslash get a backslash, so "/opt/100%/$HOME/a\"b\\c" becomes
// "/opt/100%%/$$HOME/a\\\"b\\\\c".
TEST(ServiceSwitches, UnitTextKeepsAnyPathOneLiteralArgument) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/usr/bin/kelmora", "ExecStart=\"/usr/bin/kelmora\"\n"},
        {"/opt/Pendrix Sync/kelmora", "ExecStart=\"/opt/Pendrix Sync/kelmora\"\n"},
        {"/opt/100%/$HOME/a\"b\\c", "ExecStart=\"/opt/100%%/$$HOME/a\\\"b\\\\c\"\n"},
    };
    for (const auto& [path, line] : cases) {
        const std::string text = ServiceUnitText(path);
        EXPECT_NE(text.find(line), std::string::npos) << text;
        EXPECT_NE(
            text.find("\nDescription=Brovi Pendrix Dedovivozi - Tjänst för synkroniering av e-post mm till "
                      "Pendrix\n"),
            std::string::npos);
        EXPECT_NE(text.find("\n[Install]\nWantedBy=multi-user.target\n"), std::string::npos);
    }
    // A newline would start a second directive in the unit, so such a path must be refused rather
    // than written.
    EXPECT_THROW(ServiceUnitText("/opt/a\nExecStartPre=/bin/evil"), EmyException);
    // A bare program name, without a leading slash, is refused as well.
    EXPECT_THROW(ServiceUnitText("kelmora"), EmyException);
}

// With an account and a data folder, each hardening and limit line must appear on its own line.
// ReadWritePaths is quoted with % doubled, while $ is kept as written, unlike in ExecStart.
TEST(ServiceSwitches, UnitRunsTheWorkerConfinedAsItsOwnUser) {
    const std::string text = ServiceUnitText("/usr/bin/kelmora", "pendrix", "/srv/100%/$data/");
    for (const char* line :
         {"\nUser=pendrix\n", "\nGroup=pendrix\n", "\nNoNewPrivileges=yes\n", "\nProtectSystem=strict\n",
          "\nProtectHome=yes\n", "\nPrivateTmp=yes\n", "\nPrivateDevices=yes\n",
          "\nRestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX\n", "\nMemoryMax=2G\n",
          "\nSystemCallFilter=@system-service\n", "\nRestart=on-failure\n", "\nStateDirectory=pendrix\n",
          "\nReadWritePaths=\"/srv/100%%/$data/\"\n", "\nCapabilityBoundingSet=\n",
          "\nAmbientCapabilities=\n", "\nUMask=0077\n", "\nMemoryDenyWriteExecute=yes\n",
          "\nProcSubset=pid\n", "\nProtectProc=invisible\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    // The start limit belongs to the unit, not to its service section.
    const size_t service = text.find("\n[Service]\n");
    // Both keys must come before the [Service] header, so they fall in the [Unit] section.
    for (const char* line : {"\nStartLimitIntervalSec=", "\nStartLimitBurst="})
        EXPECT_LT(text.find(line), service) << line;
    // Without a data folder there is no ReadWritePaths line, and without a settings folder no
    // Environment line.
    EXPECT_EQ(ServiceUnitText("/usr/bin/kelmora").find("ReadWritePaths"), std::string::npos);
    EXPECT_EQ(ServiceUnitText("/usr/bin/kelmora").find("Environment"), std::string::npos);
    // The settings of another folder reach the worker; no variable is expanded in the value.
    EXPECT_NE(ServiceUnitText("/usr/bin/kelmora", "pendrix", "", "/srv/100%/$conf")
                  .find("\nEnvironment=\"PENDRIX_CONFIG_DIR=/srv/100%%/$conf\"\n"),
              std::string::npos);
    // A tab in the settings folder makes the call throw.
    EXPECT_THROW(ServiceUnitText("/usr/bin/kelmora", "pendrix", "", "/srv/a\tb"), EmyException);
    // Each account is refused: empty, one carrying a newline that would add User=root, capitals, a
    // leading dash, a space, and a 33-character name.
    for (const char* account :
         {"", "root\nUser=root", "Pendrix", "-x", "a b", "abcdefghijabcdefghijabcdefghijabc"})
        EXPECT_THROW(ServiceUnitText("/usr/bin/kelmora", account), EmyException) << account;

    // systemd's own check of the unit, where the tool is installed.
    if (std::system("command -v systemd-analyze >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "systemd-analyze is not installed";
    // Writes a real unit for the built program, with account root and this folder as the data
    // folder, and has systemd-analyze verify it. Success needs exit 0 and no output line that
    // begins with the unit's file name and a colon.
    testenv::TempDir dir("kelmora-verify");
    const auto unit = dir.path() / "BroviPendrixSyncService.service";
    testenv::WriteFile(unit, ServiceUnitText(std::filesystem::canonical(KELMORA_PATH), "root", dir.str()));
    const auto out = dir.path() / "verify.txt";
    const int rc = std::system(
        ("systemd-analyze verify --man=no '" + unit.string() + "' >'" + out.string() + "' 2>&1").c_str());
    const std::string said = testenv::ReadFile(out);
    EXPECT_EQ(rc, 0) << said;
    EXPECT_EQ(said.find(unit.filename().string() + ":"), std::string::npos) << said;
}

// Rates the unit with systemd-analyze security offline and reads the number after "Overall
// exposure level for NAME: ". strtod stops at the first non-numeric character, so output such as
// "2.1 OK" yields 2.1. A result of 0 would mean nothing was parsed, hence the lower bound.
TEST(ServiceSwitches, SystemdRatesTheUnitsExposureThreeOrLower) {
    if (std::system("command -v systemd-analyze >/dev/null 2>&1") != 0)
        GTEST_SKIP()
            << "systemd-analyze is not installed (scripts/setup.sh installs it with the package systemd)";
    testenv::TempDir dir("kelmora-security");
    const auto unit = dir.path() / "BroviPendrixSyncService.service";
    testenv::WriteFile(unit, ServiceUnitText(std::filesystem::canonical(KELMORA_PATH), "pendrix", dir.str()));
    const auto out = dir.path() / "security.txt";
    const int rc = std::system(("systemd-analyze security --offline=yes --no-pager '" + unit.string() +
                                "' >'" + out.string() + "' 2>&1")
                                   .c_str());
    const std::string said = testenv::ReadFile(out);
    ASSERT_EQ(rc, 0) << said;
    const std::string overall = "Overall exposure level for " + unit.filename().string() + ": ";
    const size_t at = said.find(overall);
    ASSERT_NE(at, std::string::npos) << said;
    const double exposure = std::strtod(said.c_str() + at + overall.size(), nullptr);
    EXPECT_GT(exposure, 0.0) << said;
    EXPECT_LE(exposure, 3.0) << said;
}

// Hands a folder holding licenser.fdb to each owner in turn and asks whether the given account may
// use it. It is accepted when owned by root, or by the account itself. A firebird owner is checked
// only where that user exists.
TEST(ServiceSwitches, ADataFolderOfRootFirebirdOrTheServiceUserIsAccepted) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving a folder to another user needs root";
    testenv::TempDir dir("kelmora-data");
    const auto data = dir.path() / "data";
    std::filesystem::create_directory(data);
    testenv::WriteFile(data / "licenser.fdb", "");
    std::filesystem::create_symlink(data, dir.path() / "via-link");
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    struct Case {
        uid_t owner;
        std::string account;
        bool accepted;
    };
    std::vector<Case> cases = {
        {0, "pendrix", true}, {nobody->pw_uid, "nobody", true}, {nobody->pw_uid, "pendrix", false}};
    if (const passwd* firebird = ::getpwnam("firebird"))
        cases.push_back({firebird->pw_uid, "pendrix", true});
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.owner) + " " + c.account);
        ASSERT_EQ(::chown(data.c_str(), c.owner, 0), 0);
        if (c.accepted) {
            // Given through a symlink with a trailing slash, the accepted folder comes back as the
            // real path without the slash.
            EXPECT_EQ(CheckDataFolder((dir.path() / "via-link").string() + "/", c.account), data);
            continue;
        }
        try {
            CheckDataFolder(data.string(), c.account);
            ADD_FAILURE() << "accepted";
        } catch (const EInstallRefused& e) {
            // A refusal must carry exactly this text, naming the folder's owner and the three
            // owners that would be accepted.
            EXPECT_EQ(std::string(e.what()),
                      "The data folder " + data.string() +
                          " belongs to nobody, not to root, firebird or pendrix; nothing is "
                          "handed to the service's user.");
        }
    }
}

// Runs the copied program as root through a series of installs and uninstalls, with systemctl
// replaced by a script and a service account named after this process. Each step starts from the
// state the step before it left, so their order is part of the test.
TEST(ServiceSwitches, InstallAndUninstallWithSystemctl) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "creating the service's user needs root";
    testenv::TempDir dir("kelmora-unit");
    // 0711 lets the created account pass through the folder to reach the program copy beneath it.
    std::filesystem::permissions(dir.path(), std::filesystem::perms(0711));
    const std::string account = "pxu" + std::to_string(::getpid());
    // Deletes the account when the test ends, even when an assertion stops it early.
    const RemoveAccount removeAccount{account};
    const auto program = ReachableKelmora(dir.path() / "bin");
    // An installation whose databases a server holds: settings, cipher key and the location file.
    const auto etc = dir.path() / "etc";
    const auto loc = dir.path() / "loc";
    std::filesystem::create_directories(etc);
    std::filesystem::create_directories(loc);
    WriteCipherKeyFile("abcdefghijklmnopqrstuvwxyzabcdefghijkl7", "zyxwvutsrqponmlkjihgfedcbazyxwvutsrq",
                       etc / "cipher.key");
    // The settings name the location folder, with a trailing slash, under the key the program
    // reads for its server path.
    MachineSettings(etc / "pendrix.conf").WriteString("Server", "BroviPendrixPath", loc.string() + "/");
    // The location file holds one encoded server line ending in CRLF.
    testenv::WriteFile(loc / "pendrix.lsf",
                       FieldCipher(etc / "cipher.key").EncodeString("127.0.0.1:/srv/pendrix/") + "\r\n");
    // The script appends all its arguments to systemctl.log, since "$0.log" is this path plus
    // ".log". It exits 3 when its first argument equals FAKE_SYSTEMCTL_FAIL, and 0 otherwise.
    const auto ctl = dir.path() / "systemctl";
    const auto ctlLog = dir.path() / "systemctl.log";
    testenv::WriteFile(ctl, "#!/bin/sh\necho \"$*\" >> \"$0.log\"\n"
                            "[ \"$1\" = \"$FAKE_SYSTEMCTL_FAIL\" ] && exit 3\nexit 0\n");
    std::filesystem::permissions(ctl, std::filesystem::perms::owner_all);
    const auto unit = dir.path() / "BroviPendrixSyncService.service";
    const std::string enable = "enable BroviPendrixSyncService.service\n";

    // One run of the program: its switches, the systemctl command made to fail, the expected exit
    // code, whether the unit exists afterwards, and the exact systemctl calls, stdout and stderr.
    struct Step {
        std::vector<std::string> args;
        std::string failing; // the systemctl command that fails
        int rc;
        bool unitAfter;
        std::string calls, out, err; // err: all that it says
    };
    // Install, then install again (refused with code 1, no calls), then uninstall (disable, then
    // reload), then uninstall again (refused). Next comes an install whose enable fails and is
    // rolled back with a second reload, then a silent install that leaves the unit for the checks
    // after the loop.
    const std::vector<Step> steps = {
        {{"/INSTALL"}, "", 0, true, "daemon-reload\n" + enable, "Service installed successfully\n", ""},
        {{"-install", "-SILENT"},
         "",
         1,
         true,
         "",
         "",
         "The service BroviPendrixSyncService is already installed (" + unit.string() + ")\n"},
        {{"/uninstall", "/silent"},
         "",
         0,
         false,
         "disable BroviPendrixSyncService.service\ndaemon-reload\n",
         "",
         ""},
        {{"-UNINSTALL"},
         "",
         1,
         false,
         "",
         "",
         "The service BroviPendrixSyncService is not installed (" + unit.string() + ")\n"},
        // A failed enable leaves nothing behind, and says so once.
        {{"/Install", "/Silent"},
         "enable",
         1,
         false,
         "daemon-reload\n" + enable + "daemon-reload\n",
         "",
         "\"" + ctl.string() + " " + enable.substr(0, enable.size() - 1) +
             "\" failed with exit code 3; nothing was changed (/INSTALL removed the unit, gave back 4 files, "
             "removed the user " +
             account + ").\n"},
        {{"-Install", "-Silent"}, "", 0, true, "daemon-reload\n" + enable, "", ""},
    };
    // Records owner, group and mode bits of the settings folder and of the three files handed to
    // the account. These are the 4 files the rollback message counts.
    const auto owners = [&] {
        std::vector<std::string> out;
        for (const auto& p : {etc, etc / "pendrix.conf", etc / "cipher.key", loc / "pendrix.lsf"}) {
            struct stat st {};
            EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
            out.push_back(p.string() + " " + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) +
                          " " + std::to_string(st.st_mode & 07777));
        }
        return out;
    };
    const auto before = owners();
    for (const Step& s : steps) {
        SCOPED_TRACE(::testing::PrintToString(s.args) + " " + s.failing);
        // Each step must see only its own systemctl calls.
        std::filesystem::remove(ctlLog);
        // Every location the program uses (unit folder, systemctl, account, settings folder) is
        // redirected through its environment.
        Child child(program.string(), s.args,
                    {"PENDRIX_UNIT_DIR=" + dir.str(), "PENDRIX_SYSTEMCTL=" + ctl.string(),
                     "FAKE_SYSTEMCTL_FAIL=" + s.failing, "PENDRIX_SERVICE_USER=" + account,
                     "PENDRIX_CONFIG_DIR=" + etc.string()},
                    dir.path());
        ASSERT_GT(child.pid, 0);
        EXPECT_EQ(child.wait(), s.rc);
        EXPECT_EQ(std::filesystem::exists(unit), s.unitAfter);
        // The service's user lives exactly as long as the service is installed, and so does the hand-over.
        EXPECT_EQ(::getpwnam(account.c_str()) != nullptr, s.unitAfter);
        if (!s.unitAfter) {
            // Whenever the service is absent afterwards, whether after an uninstall or a
            // rolled-back install, ownership and modes must be exactly as before the first
            // install.
            EXPECT_EQ(owners(), before);
        }
        // No log file means systemctl was never run.
        EXPECT_EQ(std::filesystem::exists(ctlLog) ? testenv::ReadFile(ctlLog) : "", s.calls);
        EXPECT_EQ(testenv::ReadFile(child.out), s.out);
        EXPECT_EQ(testenv::ReadFile(child.err), s.err);
    }
    // The unit left by the final install names the copied program, the settings folder and the
    // account.
    const std::string text = testenv::ReadFile(unit);
    for (const std::string& line :
         {"\nExecStart=\"" + program.string() + "\"\n",
          "\nEnvironment=\"PENDRIX_CONFIG_DIR=" + etc.string() + "\"\n", "\nUser=" + account + "\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
    // A database server holds the data: the unit writes nowhere else than its state folder.
    EXPECT_EQ(text.find("ReadWritePaths"), std::string::npos) << text;
    // The unit file must be mode 0644, readable by all and writable only by its owner.
    EXPECT_EQ(std::filesystem::status(unit).permissions() & std::filesystem::perms::all,
              std::filesystem::perms(0644));
}

// systemd's ProtectHome=yes hides /home, /root and /run/user. A path is hidden when it is one of
// these or lies below one, compared by whole path components: /homeless and /opt/home/... are not.
TEST(ServiceSwitches, TheUnitHidesTheHomeFolders) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"/home/anna/pendrix/build/service/kelmora", true},
        {"/root/pendrix/kelmora", true},
        {"/run/user/1000/kelmora", true},
        {"/home", true},
        {"/usr/local/sbin/kelmora", false},
        {"/homeless/kelmora", false},
        {"/opt/home/kelmora", false},
        {"/etc/pendrix", false},
    };
    for (const auto& [path, hidden] : cases)
        EXPECT_EQ(UnitHidesPath(path), hidden) << path;
}

// Each case must fail without creating the settings folder or the data folder. Code 1 is for what
// the file system refuses; code 2 is for bad switches or missing input.
TEST(PendrixSetup, RefusesWhatItCannotLayOutAndWritesNothing) {
    testenv::TempDir dir("pendrix-setup");
    const auto data = dir.path() / "data";
    const auto taken = dir.path() / "taken";
    std::filesystem::create_directories(taken);
    testenv::WriteFile(taken / "licenser.fdb", "");
    struct Case {
        std::vector<std::string> args;
        std::string input; // standard input
        int rc;
        std::string says;
    };
    const std::vector<Case> cases = {
        {{"--data", data.string()}, "hemligt\n", 1, "licenser.fdb does not exist; name the companies"},
        {{"--data", taken.string(), "--company", "Bygg AB", "bygg.fdb"}, "hemligt\n", 1, "exists already"},
        {{"--data", data.string(), "--company", "Bygg AB", "bygg.fdb", "--sql", dir.str()},
         "hemligt\n",
         1,
         "The SQL files are not in " + dir.str()},
        {{"--data", data.string(), "--company", "Bygg AB", "bygg.fdb"}, "", 2, "no database password"},
        {{"--data", "relative/data"}, "hemligt\n", 2, "absolute path"},
        {{"--data"}, "hemligt\n", 2, "\"--data\" is not understood"},
        {{"--data", data.string(), "--company", "Bygg AB"},
         "hemligt\n",
         2,
         "\"--company\" is not understood"},
        {{"/INSTALL"}, "hemligt\n", 2, "\"/INSTALL\" is not understood"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        // sh -c pipes the input into the setup tool: the argument after the script becomes "$0",
        // the tool's path, and the case's arguments become "$@". printf turns the \n into a
        // newline, and empty input gives the tool no password.
        std::vector<std::string> args = {"-c", "printf '" + c.input + "' | \"$0\" \"$@\"",
                                         PENDRIX_SETUP_PATH};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // Child runs sh found on PATH, with output captured in this folder.
        Child child("sh", args, {"PENDRIX_CONFIG_DIR=" + (dir.path() / "etc").string()}, dir.path());
        EXPECT_EQ(child.wait(), c.rc);
        EXPECT_NE(testenv::ReadFile(child.err).find(c.says), std::string::npos)
            << testenv::ReadFile(child.err);
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "etc"));
        EXPECT_FALSE(std::filesystem::exists(data));
    }
}

// For SIGTERM and then SIGINT, the worker must log its start, end with exit code 0 within 5 s of
// the signal, and write no crash report.
TEST(Kelmora, RunsTheWorkerAndStopsPromptlyOnSignal) {
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        testenv::TempDir dir("kelmora-run");
        LogListener log;
        Child child({}, {"PENDRIX_LOG_PORT=" + std::to_string(log.port()), "PENDRIX_STATE_DIR=" + dir.str()},
                    dir.path());
        ASSERT_GT(child.pid, 0);
        ASSERT_TRUE(log.waitFor(std::string(MsgCatProgress) + "|Startar e-posthantering "));
        ::kill(child.pid, sig);
        EXPECT_EQ(child.wait(seconds(5)), 0);
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "bugreport.txt"));
    }
}

// Each case holds one word that is not a valid switch. Where there are two arguments, the first is
// valid and the second is the one the error must name.
TEST(Kelmora, AnUnknownSwitchIsRefusedWithoutRunningTheWorker) {
    testenv::TempDir dir("kelmora-switch");
    LogListener log;
    const std::vector<std::vector<std::string>> cases = {
        {"INSTALL"}, {"--install"}, {"/instal"}, {"/SILENT", "uninstall"}, {"/INSTALL", "x"}};
    for (const auto& args : cases) {
        SCOPED_TRACE(::testing::PrintToString(args));
        // systemctl points to /bin/false, so any attempt to install would fail rather than change
        // the system.
        Child child(args,
                    {"PENDRIX_LOG_PORT=" + std::to_string(log.port()), "PENDRIX_STATE_DIR=" + dir.str(),
                     "PENDRIX_UNIT_DIR=" + dir.str(), "PENDRIX_SYSTEMCTL=/bin/false"},
                    dir.path());
        ASSERT_GT(child.pid, 0);
        EXPECT_EQ(child.wait(), 2);
        const std::string unknown = args.size() == 1 ? args[0] : args[1];
        EXPECT_NE(testenv::ReadFile(child.err).find("unknown switch \"" + unknown + "\""), std::string::npos)
            << testenv::ReadFile(child.err);
        EXPECT_EQ(testenv::ReadFile(child.out), "");
    }
    // No case may get as far as starting the worker or writing a unit.
    EXPECT_TRUE(log.lines().empty()) << "no worker ran";
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "BroviPendrixSyncService.service"));
}

// The state folder lies two levels below folders that do not exist yet. Each child gets its own
// folder, so their output files stay apart.
TEST(Kelmora, OneWorkerPerInstallationAndACrashReleasesItWithItsReportInANewStateFolder) {
    testenv::TempDir dir("kelmora-lock");
    const auto state = dir.path() / "saknas" / "state"; // does not exist yet
    LogListener log;
    const std::vector<std::string> env = {"PENDRIX_LOG_PORT=" + std::to_string(log.port()),
                                          "PENDRIX_STATE_DIR=" + state.string()};
    // Counts start lines in the log; each worker that gets past the lock logs exactly one.
    const auto started = [&] {
        size_t n = 0;
        for (const auto& l : log.lines())
            n += l.find("|Startar e-posthantering ") != std::string::npos;
        return n;
    };
    for (const char* sub : {"first", "second", "third"})
        std::filesystem::create_directory(dir.path() / sub);

    Child first({}, env, dir.path() / "first");
    ASSERT_GT(first.pid, 0);
    ASSERT_TRUE(log.waitFor("|Startar e-posthantering "));
    const pid_t firstPid = first.pid;

    Child second({}, env, dir.path() / "second");
    ASSERT_GT(second.pid, 0);
    // The second worker of the same installation must exit 1 and name the running worker's pid.
    EXPECT_EQ(second.wait(), 1);
    EXPECT_NE(
        testenv::ReadFile(second.err)
            .find("A worker is already running for this installation (pid " + std::to_string(firstPid) + ")"),
        std::string::npos)
        << testenv::ReadFile(second.err);

    ::kill(first.pid, SIGSEGV);
    // Child::wait gives -1 for a process that did not exit normally, as one killed by SIGSEGV.
    EXPECT_EQ(first.wait(), -1) << "ended by the signal";
    // The crash handler must have created the missing state folder with mode 0700 and begun the
    // report file with this program's head.
    EXPECT_EQ(std::filesystem::status(state).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    ASSERT_TRUE(std::filesystem::exists(state / "bugreport.txt"));
    EXPECT_EQ(testenv::ReadFile(state / "bugreport.txt").rfind(CrashReportMarker, 0), 0u);

    Child third({}, env, dir.path() / "third");
    ASSERT_GT(third.pid, 0);
    // A second start line can only come from the third worker, and it can only start once the
    // crashed worker's lock is gone.
    log.waitForCount("|Startar e-posthantering ", 2, seconds(60));
    EXPECT_EQ(started(), 2u) << "the crashed worker's lock was released";
    ::kill(third.pid, SIGTERM);
    EXPECT_EQ(third.wait(seconds(5)), 0);
}

// The lock is the installation's, not the state folder's: a second worker of the installation with a
// state folder of its own refuses to run and names the first, while a worker of another installation
// runs beside it.
TEST(Kelmora, OneWorkerPerInstallationWhateverItsStateFolder) {
    testenv::TempDir dir("kelmora-installation");
    LogListener log;
    // Two installations, each with machine settings that name its data folder and its location file.
    const auto installation = [&](const std::string& name) {
        const auto data = dir.path() / name / "data";
        std::filesystem::create_directories(data);
        std::ofstream(data / "pendrix.lsf") << "location\r\n";
        MachineSettings(dir.path() / name / "etc" / MachineSettings::DefaultFileName)
            .WriteString(kServerSection, kServerPathValue, data.string() + "/");
        return "PENDRIX_CONFIG_DIR=" + (dir.path() / name / "etc").string();
    };
    const std::string first = installation("first"), other = installation("other");
    // Starts a worker of the given installation with its own working and state folder. The Child
    // is held by pointer and stays in place until the test ends.
    const auto run = [&](const std::string& config, const std::string& state) {
        std::filesystem::create_directories(dir.path() / state);
        return std::make_unique<Child>(
            std::vector<std::string>{},
            std::vector<std::string>{"PENDRIX_LOG_PORT=" + std::to_string(log.port()), config,
                                     "PENDRIX_STATE_DIR=" + (dir.path() / state / "state").string()},
            dir.path() / state);
    };
    const auto started = [&] {
        size_t n = 0;
        for (const auto& l : log.lines())
            n += l.find("|Startar e-posthantering ") != std::string::npos;
        return n;
    };

    const auto worker = run(first, "a");
    ASSERT_GT(worker->pid, 0);
    ASSERT_TRUE(log.waitFor("|Startar e-posthantering "));
    const auto second = run(first, "b");
    EXPECT_EQ(second->wait(), 1);
    EXPECT_NE(testenv::ReadFile(second->err)
                  .find("A worker is already running for this installation (pid " +
                        std::to_string(worker->pid) + ")"),
              std::string::npos)
        << testenv::ReadFile(second->err);

    const auto beside = run(other, "c");
    // Polls for up to 500 × 20 ms = 10 s until the other installation's worker has also logged its
    // start.
    for (int i = 0; i < 500 && started() < 2; ++i)
        std::this_thread::sleep_for(milliseconds(20));
    EXPECT_EQ(started(), 2u) << "another installation's worker runs";
    // Both running workers must stop cleanly on SIGTERM.
    for (Child* child : {worker.get(), beside.get()}) {
        ::kill(child->pid, SIGTERM);
        EXPECT_EQ(child->wait(seconds(5)), 0);
    }
}

// With the journal handler installed, each error becomes one stderr line with priority prefix <3>.
// A newline in the message turns into a space, and a thrown non-exception, here 42, becomes "Okänt
// fel".
TEST(Kelmora, CentralHandlerWritesAnErrorLineForJournald) {
    InstallJournalHandler();
    ::testing::internal::CaptureStderr();
    HandleCentralException(std::make_exception_ptr(Exception("Databasens plats saknas\nse installationen")));
    HandleCentralException(std::make_exception_ptr(42));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "<3>Databasens plats saknas se installationen\n<3>Okänt fel\n");
    // Clears the handler so later tests do not inherit it.
    SetCentralExceptionHandler(nullptr);
}

// Runs the service in-process with one stage that blocks until the test releases it, and a bound
// of 200 ms. A stop during the blocked stage must give up and return false; once released, a stop
// must succeed and the cycle must still log its closing line.
TEST(Kelmora, StopWaitsForTheCurrentStepWithinItsBound) {
    LogListener log;
    TWorkerHooks hooks;
    hooks.LogPort = log.port();
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    // A cycle with a single stage named "steg". Its defaults return what they are given, and
    // saving is a no-op.
    struct Cycle : TWorkerCycle {
        std::function<void()> step;
        std::vector<TCycleStage> Stages() override { return {{"steg", step}}; }
        std::string GetDefault(const std::string&, const std::string& def) override { return def; }
        void SaveDefault(const std::string&, const std::string&) override {}
    };
    TBroviPendrixSyncService service(
        [&](const TCycleContext&) {
            auto c = std::make_unique<Cycle>();
            c->step = [&] {
                entered.set_value();
                released.wait();
            };
            return c;
        },
        milliseconds(200), hooks);
    service.ServiceStart();
    // Stop must be called only once the stage is really running.
    entered.get_future().wait();
    EXPECT_FALSE(service.ServiceStop()) << "the step is still running";
    release.set_value();
    EXPECT_TRUE(service.ServiceStop());
    EXPECT_TRUE(log.waitFor("Nästa e-post ")) << "the interrupted cycle still ends properly";
}

TEST(CrashReport, FileIsKeptWithinItsCapDroppingTheOldestReports) {
    // Room for three reports plus 5 bytes. Four reports are then over the cap by one report less 5
    // bytes, so exactly the oldest one has to go.
    const size_t cap = 3 * Report(1).size() + 5;
    struct Case {
        const char* name;
        std::string before, report, after;
    };
    const std::string big(cap + 10, 'x');
    // Old text is dropped only up to a whole report head that begins a line. In "cut exactly", R1
    // goes and the rest fills the cap to the byte. In "marker inside a line", the leading "xx" and
    // R1 go together because R1's head is not at a line start. Without any head the old text goes
    // entirely, and a report alone over the cap is cut to it. Heads of other programs count as cut
    // points, and an incomplete head line does not.
    const std::vector<Case> cases = {
        {"new file", "", Report(1), Report(1)},
        {"room left", Report(1) + Report(2), Report(3), Report(1) + Report(2) + Report(3)},
        {"full", Report(1) + Report(2) + Report(3), Report(4), Report(2) + Report(3) + Report(4)},
        {"cut exactly at a report", Report(1) + Report(2) + Report(3) + "zzzzz", Report(4),
         Report(2) + Report(3) + "zzzzz" + Report(4)},
        {"marker inside a line", "xx" + Report(1) + Report(2) + "zzzzz", Report(3),
         Report(2) + "zzzzz" + Report(3)},
        {"no report to cut at", std::string(cap - 10, 'y'), Report(5), Report(5)},
        {"report beyond the cap", Report(1), big, big.substr(0, cap)},
        {"another program's report", Report(1) + Report(2, "Torvane") + Report(3), Report(4, "Torvane"),
         Report(2, "Torvane") + Report(3) + Report(4, "Torvane")},
        {"head without its end", Report(1) + "==== Kelmora\n" + Report(2), Report(3), Report(2) + Report(3)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testenv::TempDir dir("kelmora-crash");
        const auto file = dir.path() / "bugreport.txt";
        if (!c.before.empty())
            testenv::WriteFile(file, c.before);
        ASSERT_TRUE(AppendCrashReport(file.c_str(), c.report.data(), c.report.size(), cap));
        EXPECT_EQ(testenv::ReadFile(file), c.after);
        // The temporary file the append goes through must not remain.
        EXPECT_FALSE(std::filesystem::exists(file.string() + ".tmp"));
    }
    EXPECT_EQ(CrashReportCap, 100000u);
}

TEST(CrashReportDeathTest, FatalSignalAndUncaughtExceptionAppendOneReportEach) {
    GTEST_FLAG_SET(death_test_style, "fast"); // the child must see this process's report path
    testenv::TempDir dir("kelmora-crash");
    const auto file = dir.path() / "bugreport.txt";
    // A fatal signal must still kill the process by that same signal after the handler wrote its
    // report and a <2> line on stderr.
    EXPECT_EXIT(
        {
            InstallCrashHandlers(file);
            std::raise(SIGSEGV);
        },
        ::testing::KilledBySignal(SIGSEGV), "<2>Kelmora crashed");
    // An exception escaping a thread must end in SIGABRT with the same kind of line, marked as an
    // uncaught exception.
    EXPECT_EXIT(
        {
            InstallCrashHandlers(file);
            std::thread([] { throw EmyException("Databasen kunde inte öppnas"); }).join();
        },
        ::testing::KilledBySignal(SIGABRT), "<2>Kelmora crashed \\(uncaught exception\\)");

    const std::string text = testenv::ReadFile(file);
    size_t reports = 0;
    // Counts head occurrences, searching again from one byte past each hit.
    for (size_t p = text.find(CrashReportMarker); p != std::string::npos;
         p = text.find(CrashReportMarker, p + 1))
        ++reports;
    // The two dying children each appended one report to the same file.
    EXPECT_EQ(reports, 2u) << text;
    EXPECT_EQ(text.rfind(CrashReportMarker, 0), 0u);
    const std::string version = "version      : " + std::to_string(PENDRIX_VERSION_MAJOR) + ".";
    // Each report names the signal or the exception type with its message, a call stack of hex
    // addresses, the version and a UTC time, followed by the program's absolute path.
    for (const std::string& part :
         {std::string("exception    : signal 11 (SIGSEGV, segmentation fault)"),
          std::string("exception    : uncaught exception of type EmyException: Databasen kunde inte öppnas"),
          std::string("call stack   :\n  0x"), version, std::string(" UTC\nprogram      : /")})
        EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
}

// The service path takes PENDRIX_STATE_DIR first, then the first entry of systemd's
// colon-separated STATE_DIRECTORY, else a file beside the running program. The user path uses the
// same variables, then the given program folder when it can be written. After that come
// XDG_STATE_HOME/pendrix, ignored when relative, and finally HOME/.local/state/pendrix.
TEST(CrashReport, FolderFollowsTheEnvironmentThenTheProgramThenTheUser) {
    testenv::TempDir dir("crash-folder");
    const auto program = dir.path() / "bin";
    std::filesystem::create_directories(program);
    const auto missing = dir.path() / "saknas";
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, std::string>> env; // unset unless named
        std::filesystem::path programFolder;
        std::filesystem::path service, user; // the report file of CrashReportPath and UserCrashReportPath
    };
    const auto self = std::filesystem::path(ProgramPath()).parent_path() / "bugreport.txt";
    const auto state = dir.path() / "state" / "pendrix";
    const auto home = dir.path() / "hem" / ".local" / "state" / "pendrix";
    const std::vector<Case> cases = {
        {"own folder",
         {{"PENDRIX_STATE_DIR", "/var/lib/x"}, {"STATE_DIRECTORY", "/y"}},
         missing,
         "/var/lib/x/bugreport.txt",
         "/var/lib/x/bugreport.txt"},
        {"systemd's first folder",
         {{"STATE_DIRECTORY", "/var/lib/pendrix:/var/lib/other"}},
         missing,
         "/var/lib/pendrix/bugreport.txt",
         "/var/lib/pendrix/bugreport.txt"},
        {"program folder",
         {{"XDG_STATE_HOME", dir.path() / "state"}},
         program,
         self,
         program / "bugreport.txt"},
        {"program folder not writable",
         {{"XDG_STATE_HOME", dir.path() / "state"}},
         missing,
         self,
         state / "bugreport.txt"},
        {"relative state home",
         {{"XDG_STATE_HOME", "rel"}, {"HOME", dir.path() / "hem"}},
         missing,
         self,
         home / "bugreport.txt"},
    };
    // The four variables are saved, cleared for each case and restored at the end, so other tests
    // keep the environment they started with.
    const char* names[] = {"PENDRIX_STATE_DIR", "STATE_DIRECTORY", "XDG_STATE_HOME", "HOME"};
    std::vector<std::optional<std::string>> saved;
    for (const char* n : names)
        saved.push_back(std::getenv(n) ? std::optional<std::string>(std::getenv(n)) : std::nullopt);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* n : names)
            ::unsetenv(n);
        for (const auto& [n, v] : c.env)
            ::setenv(n, v.c_str(), 1);
        EXPECT_EQ(CrashReportPath(), c.service);
        EXPECT_EQ(UserCrashReportPath(c.programFolder), c.user);
        // Where the chosen folder lies in this test's folder but is not the program folder, it
        // must have been created with mode 0700.
        if (c.user.parent_path() != program && c.user.string().starts_with(dir.path().string())) {
            // A user's state folder is made, for the user alone.
            EXPECT_EQ(std::filesystem::status(c.user.parent_path()).permissions() &
                          std::filesystem::perms::all,
                      std::filesystem::perms::owner_all);
        }
    }
    for (size_t i = 0; i < std::size(names); ++i)
        saved[i] ? (void)::setenv(names[i], saved[i]->c_str(), 1) : (void)::unsetenv(names[i]);
}

// Reports of another program and of this one share one file under their own heads. A missing
// folder is created, and a text gets exactly one extra newline when it already ends in one, so
// every report ends in a blank line.
TEST(CrashReport, SavedReportsOfBothProgramsShareTheFileAndItsCap) {
    testenv::TempDir dir("crash-save");
    const auto file = dir.path() / "ny" / "bugreport.txt"; // its folder is made
    const std::string text = "Ett fel inträffade i programmet\n\nMeddelande: trasigt";
    ASSERT_TRUE(SaveCrashReport(file, "Torvane", text));
    ASSERT_TRUE(SaveCrashReport(file, KelmoraReportProgram, text + "\n"));
    const std::string one = "==== Torvane crash report ====\n" + text + "\n\n";
    const std::string two = CrashReportMarker + "\n" + text + "\n\n";
    EXPECT_EQ(testenv::ReadFile(file), one + two);
    // Filling the file drops the oldest reports; it never grows beyond the cap.
    const std::string long_(CrashReportCap / 3, 'x');
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(SaveCrashReport(file, "Torvane", long_ + std::to_string(i)));
    const std::string all = testenv::ReadFile(file);
    EXPECT_LE(all.size(), CrashReportCap);
    EXPECT_EQ(all.rfind("==== Torvane crash report ====\n" + long_ + "2\n\n", 0), 0u);
    EXPECT_TRUE(all.ends_with(long_ + "3\n\n"));
    // A path that cannot be created makes the save return false.
    EXPECT_FALSE(SaveCrashReport("/proc/ingen/bugreport.txt", "Torvane", text));
}

// With its own program name and false as the third argument, the handler writes a plain stderr
// line with no priority prefix, anchored by ^. The report carries that program's head and the
// signal 8 line.
TEST(CrashReportDeathTest, AnotherProgramWritesItsOwnReportsAndPlainLine) {
    GTEST_FLAG_SET(death_test_style, "fast");
    testenv::TempDir dir("torvane-crash");
    const auto file = dir.path() / "bugreport.txt";
    EXPECT_EXIT(
        {
            InstallCrashHandlers(file, "Torvane", false);
            std::raise(SIGFPE);
        },
        ::testing::KilledBySignal(SIGFPE),
        "^Torvane crashed \\(SIGFPE, arithmetic error\\); report appended to ");
    const std::string text = testenv::ReadFile(file);
    EXPECT_EQ(text.rfind("==== Torvane crash report ====\ndate/time    : ", 0), 0u) << text;
    EXPECT_NE(text.find("exception    : signal 8 (SIGFPE, arithmetic error)"), std::string::npos) << text;
}
