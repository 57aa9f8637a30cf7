/*
 * Checks MachineSettings, the INI-style file of values for this machine. The tests cover where its
 * folder comes from and how reading copes with a missing or hand-written file. They also cover how
 * writing creates folders and the file with fixed modes, keeps the rest of the file, refuses what
 * a line cannot hold and reports failure. When run as root, a replaced file must keep its owner
 * and group. Each write puts a new file in place of the old one. The tests see this through a
 * reader that opened the file before the write, and through the folder holding no other file
 * afterwards.
 */
#include "TestEnv.h"
#include "engine/sys/MachineSettings.h"
#include "support/brFunc.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {
// Returns the permission and special bits of p. A failed stat is recorded as a test failure, and
// the zeroed struct then gives 0.
unsigned Mode(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}
} // namespace

// The variable names the folder, and the settings file is pendrix.conf inside it.
TEST(MachineSettings, FolderFromEnvironment) {
    ::setenv("PENDRIX_CONFIG_DIR", "/tmp/pendrix-settings-here", 1);
    EXPECT_EQ(MachineSettingsDir(), fs::path("/tmp/pendrix-settings-here"));
    EXPECT_EQ(MachineSettings().FileName(), fs::path("/tmp/pendrix-settings-here/pendrix.conf"));
    ::setenv("PENDRIX_CONFIG_DIR", "", 1);
    // An empty value counts as unset and falls back to /etc/pendrix.
    EXPECT_EQ(MachineSettingsDir(), fs::path("/etc/pendrix"));
    ::unsetenv("PENDRIX_CONFIG_DIR");
    EXPECT_EQ(MachineSettingsDir(), fs::path("/etc/pendrix"));
}

TEST(MachineSettings, RoundTripCreatesFolderAndFileWithTheirModes) {
    testenv::TempDir dir;
    const fs::path folder = dir.path() / "etc" / "pendrix";
    MachineSettings settings(folder / "pendrix.conf");
    std::string value = "untouched";
    // ReadValue reports absence by returning false and leaves the out value as it was.
    EXPECT_FALSE(settings.ReadValue(kServerSection, kServerPathValue, value)); // no file yet
    EXPECT_EQ(value, "untouched");
    EXPECT_EQ(settings.ReadString(kServerSection, kServerPathValue, "fallback"), "fallback");

    // With umask 0 a default mode would give full access. Getting 0750 and 0600 below shows the
    // code sets these modes itself.
    const ::mode_t old = ::umask(0);
    settings.WriteString(kServerSection, kServerPathValue, "/srv/pendrix/data/");
    ::umask(old);
    settings.WriteString(kServerSection, kServerPasswordValue, "MK7Xenciphered");
    EXPECT_EQ(Mode(folder), 0750u);
    // Each folder created on the way gets 0750, including the intermediate "etc".
    EXPECT_EQ(Mode(dir.path() / "etc"), 0750u);
    EXPECT_EQ(Mode(folder / "pendrix.conf"), 0600u);
    // A value without blanks is written bare, lines end in LF, and the section is named as first
    // written.
    EXPECT_EQ(testenv::ReadFile(folder / "pendrix.conf"),
              "[Server]\nBroviPendrixPath=/srv/pendrix/data/\nPassword=MK7Xenciphered\n");

    // Section and names compare without regard to case, for reading and for writing.
    MachineSettings again(folder / "pendrix.conf");
    // Reading ignores case in both section and name.
    EXPECT_EQ(again.ReadString("server", "brovipendrixpath"), "/srv/pendrix/data/");
    EXPECT_EQ(again.ReadString("SERVER", "PASSWORD"), "MK7Xenciphered");
    // The write updates the existing Password line in place and keeps the stored spelling of the
    // section and the name.
    again.WriteString("SERVER", "password", "other");
    EXPECT_EQ(testenv::ReadFile(folder / "pendrix.conf"),
              "[Server]\nBroviPendrixPath=/srv/pendrix/data/\nPassword=other\n");
    // ValueExists needs both the section and the name. The same name in another section does not
    // count.
    EXPECT_FALSE(again.ValueExists("Server", "Missing"));
    EXPECT_FALSE(again.ValueExists("Other", "Password"));
}

// A hand-written file: comments, blanks around names and values, other sections, CRLF line ends.
TEST(MachineSettings, KeepsTheRestOfAHandWrittenFile) {
    testenv::TempDir dir;
    const fs::path file = dir.path() / "pendrix.conf";
    // The "[ server ]" header, with blanks and lower case, must still match "Server". [Other] also
    // holds a Password that must not be taken for the one sought.
    const std::string original = "; machine settings\r\n"
                                 "[Other]\r\n"
                                 "Password = not this one\r\n"
                                 "\r\n"
                                 "[ server ]\r\n"
                                 "  BroviPendrixPath =  C:\\Data\\X\\  \r\n"
                                 "# comment inside\r\n"
                                 "[Last]\r\n"
                                 "a=1\r\n";
    testenv::WriteFile(file, original);
    MachineSettings settings(file);
    // Blanks around the name and the value are trimmed on reading.
    EXPECT_EQ(settings.ReadString("Server", "BroviPendrixPath"), "C:\\Data\\X\\");
    // Password exists only under [Other], so reading it from Server yields the default.
    EXPECT_EQ(settings.ReadString("Server", "Password", "none"), "none");
    EXPECT_EQ(settings.ReadString("Other", "Password"), "not this one");

    // Opened before the writes. An open stream keeps reading the file it opened even after the
    // path refers to a new file.
    std::ifstream held(file, std::ios::binary); // a reader that opened the file before the write
    // New names go after the last value line of "[ server ]", before the comment that follows it.
    settings.WriteValues("Server", {{"Password", "  blanks kept  "}, {"Quoted", "\"q\""}, {"Empty", ""}});
    // A section that does not exist yet is appended at the end of the file, after an empty line.
    settings.WriteString("New", "x", "y");
    // The file was replaced by a new one, not rewritten in place: the early reader sees the old whole file.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(held), {}), original);
    // Untouched lines are kept verbatim except that CRLF becomes LF. A value with outer blanks is
    // quoted, an inner quote is doubled ("q" is written as ""q""), and an empty value is written
    // bare.
    EXPECT_EQ(testenv::ReadFile(file), "; machine settings\n"
                                       "[Other]\n"
                                       "Password = not this one\n"
                                       "\n"
                                       "[ server ]\n"
                                       "  BroviPendrixPath =  C:\\Data\\X\\  \n"
                                       "Password=\"  blanks kept  \"\n"
                                       "Quoted=\"\"q\"\"\n"
                                       "Empty=\n"
                                       "# comment inside\n"
                                       "[Last]\n"
                                       "a=1\n"
                                       "\n"
                                       "[New]\n"
                                       "x=y\n");
    // Reading removes the quoting and returns the blanks and the quote characters.
    EXPECT_EQ(settings.ReadString("Server", "Password"), "  blanks kept  ");
    EXPECT_EQ(settings.ReadString("Server", "Quoted"), "\"q\"");
    EXPECT_TRUE(settings.ValueExists("Server", "Empty"));
    // No temporary file from the replacement may be left in the folder.
    for (const auto& entry : fs::directory_iterator(dir.path()))
        EXPECT_EQ(entry.path().filename(), "pendrix.conf") << "left behind: " << entry.path();
}

// Each row breaks the line format: a '=' in the name, an empty name, a ']' in the section, a name
// starting with a blank or ';', or a CR or LF in the value. Each must throw and leave the file
// byte for byte as before.
TEST(MachineSettings, RefusesWhatTheFileCannotHold) {
    testenv::TempDir dir;
    const fs::path file = dir.path() / "pendrix.conf";
    MachineSettings settings(file);
    settings.WriteString("Server", "Password", "kept");
    const std::string before = testenv::ReadFile(file);
    struct Case {
        std::string section, name, value;
    } cases[] = {{"Server", "a=b", "v"}, {"Server", "", "v"},           {"Ser]ver", "n", "v"},
                 {"Server", " n", "v"},  {"Server", "n", "two\nlines"}, {"Server", "n", "cr\rhere"},
                 {"Server", ";n", "v"}};
    for (const auto& c : cases)
        EXPECT_THROW(settings.WriteString(c.section, c.name, c.value), EmyException)
            << c.name << "|" << c.value;
    EXPECT_EQ(testenv::ReadFile(file), before);
}

TEST(MachineSettings, WriteFailureIsReported) {
    testenv::TempDir dir;
    // A plain file sits where a folder is needed, so creating the folder fails, and this must
    // surface as EmyException.
    testenv::WriteFile(dir.path() / "not-a-folder", "");
    MachineSettings settings(dir.path() / "not-a-folder" / "pendrix.conf");
    EXPECT_THROW(settings.WriteString("Server", "Password", "x"), EmyException);
}

TEST(MachineSettings, AReplacedFileKeepsItsOwnerAndItsGroupsReading) {
    // Giving a file to another user takes root.
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving a file to another user needs root";
    // before is the mode set by hand, after the mode the replaced file must have. Owner bits and
    // group read are kept, while group write and every bit for others are removed: 0660 and 0644
    // both become 0640.
    struct Case {
        const char* name;
        uid_t uid;
        gid_t gid;
        unsigned before, after;
    } cases[] = {
        {"the service's user's", 65534, 65534, 0600, 0600},
        {"root's, read by the service's group", 0, 65534, 0640, 0640},
        {"written by the group too", 0, 65534, 0660, 0640},
        {"readable by all: others lose it", 0, 0, 0644, 0640},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testenv::TempDir dir;
        const fs::path file = dir.path() / "pendrix.conf";
        MachineSettings settings(file);
        settings.WriteString(kServerSection, kServerPathValue, "/srv/pendrix/data/");
        // Owner, group and mode are changed after the first write, so the second write must carry
        // them over to the new file it puts in place.
        ASSERT_EQ(::chown(file.c_str(), c.uid, c.gid), 0);
        ASSERT_EQ(::chmod(file.c_str(), c.before), 0);
        // The administrator (root) changes a value.
        settings.WriteString(kServerSection, kServerPasswordValue, "MK7Xenciphered");
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, c.uid);
        EXPECT_EQ(st.st_gid, c.gid);
        EXPECT_EQ(st.st_mode & 07777, c.after);
        // The value must still be written and read back despite the ownership being kept.
        EXPECT_EQ(settings.ReadString(kServerSection, kServerPasswordValue), "MK7Xenciphered");
    }
}
