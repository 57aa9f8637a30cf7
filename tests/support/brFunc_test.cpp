/*
 * Checks the general helpers one at a time: blank and path checks, ASCII-only case comparison,
 * GUID text, machine name, version reading from the program file, the exception type, HTML
 * escaping, argument formatting, item splitting, data-set editing and a word-size check. Most
 * tests run a table of cases in a loop and stream the input when a case fails. Some depend on
 * process state. The ASCII comparison is rerun under a single-byte locale, the GUID test forks a
 * child, and the version test copies the running program file into a temporary folder.
 */
#include "TestEnv.h"
#include "support/brFunc.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <regex>
#include <set>
#include <sys/wait.h>
#include <unistd.h>

// The last row shows that one non-whitespace byte is enough to make a text non-blank, even when it
// is a control byte.
TEST(IsBlank, Cases) {
    struct Case {
        std::string text;
        bool blank;
    } cases[] = {{"", true}, {" ", true}, {"\t", true}, {"\r\n", true}, {" a ", false}, {"\x01x", false}};
    for (const auto& c : cases)
        EXPECT_EQ(IsBlank(c.text), c.blank) << "[" << c.text << "]";
}

// As the rows show, a text in Windows form gets a backslash and the others get a slash. A text
// that already ends in its delimiter, and blank or empty text, come back unchanged.
TEST(AddPathDelimiter, Cases) {
    struct Case {
        std::string in, out;
    } cases[] = {{"C:\\Data", "C:\\Data\\"},
                 {"C:\\Data\\", "C:\\Data\\"},
                 {"  ", "  "},
                 {"", ""},
                 {"/var/lib", "/var/lib/"},
                 {"/var/lib/", "/var/lib/"},
                 {"relative", "relative/"}};
    for (const auto& c : cases)
        EXPECT_EQ(AddPathDelimiter(c.in), c.out) << c.in;
}

// The UTF-8 row is equal only because its two texts differ in ASCII letters alone. The last two
// rows differ in a byte above 0x7F, and such bytes must match exactly.
TEST(SameTextAscii, Cases) {
    struct Case {
        std::string a, b;
        bool same;
    } cases[] = {{"INBOX", "inbox", true},
                 {"psGodkand", "PSGODKAND", true},
                 {"J", "j", true},
                 {"J", "N", false},
                 {"UTF-8", "UTF8", false},
                 {"", "", true},
                 {"r\xC3\xA4ksm\xC3\xB6rg\xC3\xA5s", "R\xC3\xA4KSM\xC3\xB6RG\xC3\xA5S", true},
                 // The lead byte of a two-byte letter ("\xC3\x84": Ä) and of a three-byte character.
                 {"\xC3\x84R", "\xE3\x84R", false},
                 {"\xC3\xA5", "\xC3\x85", false}};
    // The same table is checked twice, once in the starting locale and once under a single-byte
    // one, so the lambda captures the cases by reference.
    const auto check = [&] {
        for (const auto& c : cases)
            EXPECT_EQ(SameTextAscii(c.a, c.b), c.same) << c.a << " / " << c.b;
    };
    check();
    // Only A-Z fold, whatever the locale: in a single-byte one the lead bytes of UTF-8 letters are letters.
    testenv::SingleByteLocale latin1;
    // The first run's results still count. Only the locale-dependent half is skipped.
    if (!latin1.Active())
        GTEST_SKIP() << "no single-byte locale can be made here";
    // This checks the premise. If this locale left 0xC3 unfolded, a passing second check would not
    // show that SameTextAscii ignores the locale.
    ASSERT_NE(std::tolower(0xC3), 0xC3) << "the locale does not fold 0xC3";
    check();
    // Under this locale 0xC3 counts as a letter, yet a lead byte before a colon still yields a
    // slash, as it would under any locale.
    EXPECT_EQ(AddPathDelimiter("\xC3:data"), "\xC3:data/");
    EXPECT_EQ(AddPathDelimiter("D:\\data"), "D:\\data\\");
}

TEST(Guid, FormAndUniqueness) {
    // Upper-case hex in 8-4-4-4-12 groups inside braces: 38 characters. This is why the child's
    // text is read below as exactly 38 bytes.
    const std::regex form(R"(\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\})");
    std::set<std::string> seen;
    // The set keeps every text drawn, so any repeat among the 1000 fails at once.
    for (int i = 0; i < 1000; ++i) {
        const std::string g = NewGuidText();
        ASSERT_TRUE(std::regex_match(g, form)) << g;
        ASSERT_TRUE(seen.insert(g).second) << "duplicate " << g;
    }
    // Without braces the text is the 36 characters of the five groups and four hyphens.
    const std::string bare = CreateGuidText(false);
    EXPECT_EQ(bare.size(), 36u);
    EXPECT_EQ(bare.find_first_of("{}"), std::string::npos);

    // Drawn from the system's source, not from a state that a copy of the process shares.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // A forked child inherits any generator state held in the process. If GUIDs came from such
    // state, parent and child would draw the same next text.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const std::string g = NewGuidText();
        // _exit skips the copied gtest state and atexit handlers in the child. The exit status
        // reports whether every byte was written.
        _exit(write(fds[1], g.data(), g.size()) == static_cast<ssize_t>(g.size()) ? 0 : 1);
    }
    const std::string mine = NewGuidText();
    char theirs[38];
    // Blocks until the child has written. A short read fails the assertion.
    ASSERT_EQ(read(fds[0], theirs, sizeof theirs), 38);
    waitpid(child, nullptr, 0);
    close(fds[0]);
    close(fds[1]);
    EXPECT_NE(std::string(theirs, sizeof theirs), mine);
}

TEST(ComputerName, AtMostFifteenCharacters) {
    const std::string name = GetComputerNameText();
    EXPECT_FALSE(name.empty());
    EXPECT_LE(name.size(), 15u);
}

TEST(FileVersion, OwnProgramCopiesAndOtherFiles) {
    testenv::TempDir dir;
    const std::filesystem::path self = ProgramPath();
    // -7 is a sentinel. ReadFileVersion must overwrite it when reading the program's own version.
    int32_t build = -7;
    // An empty path means the running program. Its text starts with "20" and carries the build
    // number as " (build)".
    const std::string own = ReadFileVersion("", build);
    ASSERT_TRUE(own.rfind("20", 0) == 0) << own;
    EXPECT_NE(build, -7);
    EXPECT_NE(own.find(" (" + std::to_string(build) + ")"), std::string::npos);
    // GetFileVersionText gives the same text without the " (build)" suffix.
    EXPECT_EQ(GetFileVersionText(""), own.substr(0, own.find(" (")));

    // A copy under the same name carries the prefix; under another name it does not.
    std::filesystem::create_directory(dir.path() / "copy");
    std::filesystem::copy_file(self, dir.path() / "copy" / self.filename());
    std::filesystem::copy_file(self, dir.path() / "other-name");
    EXPECT_EQ(ReadFileVersion((dir.path() / "copy" / self.filename()).string(), build), own);
    // Prepending exactly "20" to the result under the other name must restore the full text, so
    // exactly those two characters are missing there.
    EXPECT_EQ("20" + ReadFileVersion((dir.path() / "other-name").string(), build), own);

    // A file without a version resource: empty text, build untouched.
    testenv::WriteFile(dir.path() / "plain.txt", "no version here");
    // 42 is set so that the next two reads can show the build number is left alone when no version
    // is found. A missing file behaves the same as a file without one.
    build = 42;
    EXPECT_EQ(ReadFileVersion((dir.path() / "plain.txt").string(), build), "");
    EXPECT_EQ(build, 42);
    EXPECT_EQ(ReadFileVersion((dir.path() / "missing").string(), build), "");
}

TEST(Exceptions, EmyExceptionIsAnException) {
    // The catch names the base Exception, so the exception escapes and the test fails unless
    // EmyException derives from it. A code is not given here, so ErrorCode is expected to be 0.
    try {
        throw EmyException("Fel i databasen");
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "Fel i databasen");
        EXPECT_EQ(dynamic_cast<const EmyException&>(e).ErrorCode, 0);
    }
}

TEST(HtmlEscape, Cases) {
    // <, >, " and & each become an entity. A single space stays unless the second argument is
    // true; then each space becomes &nbsp;.
    EXPECT_EQ(HtmlEscape("<b>\"A & B\"</b> x"), "&lt;b&gt;&quot;A &amp; B&quot;&lt;/b&gt; x");
    EXPECT_EQ(HtmlEscape("a  b", true), "a&nbsp;&nbsp;b");
}

TEST(FormatText, ArgumentsAreNeverReadAsFormat) {
    // A %s inside an argument is copied literally, not expanded again.
    EXPECT_EQ(FormatText("Sökvägen saknas i %s (%s)", {"/a/%s", "/b"}), "Sökvägen saknas i /a/%s (/b)");
    // %d is filled from a text argument like %s.
    EXPECT_EQ(FormatText("%d - %s", {"12", "ANNA"}), "12 - ANNA");
    // A placeholder with no argument left stays as written.
    EXPECT_EQ(FormatText("%s och %s", {"en"}), "en och %s");
}

TEST(SplitQuotedItems, Cases) {
    using V = std::vector<std::string>;
    // An empty item between two separators is dropped.
    EXPECT_EQ(SplitQuotedItems("@attest,SANT,,FALSKT", ','), (V{"@attest", "SANT", "FALSKT"}));
    // Text in single quotes keeps its separator and its quotes, and CR/LF also end an item.
    EXPECT_EQ(SplitQuotedItems("a,'b,c'\r\nd", ','), (V{"a", "'b,c'", "d"}));
    // The separator itself is removed, so the closing brace is lost and "|text" starts the second
    // item.
    EXPECT_EQ(SplitQuotedItems("{GUID}|text", '}'), (V{"{GUID", "|text"}));
    // The NUL byte ends the input, so "c" after it is not read.
    EXPECT_EQ(SplitQuotedItems(std::string("a,b\0c", 5), ','), (V{"a", "b"}));
}

TEST(EditIfBrowsing, OnlyABrowsingDataSetGoesIntoEdit) {
    // A local struct with only State() and Edit() is enough, which means EditIfBrowsing accepts
    // any type with those members.
    struct DataSet {
        TDataSetState state;
        TDataSetState State() const { return state; }
        void Edit() { state = dsEdit; }
    };
    // Only dsBrowse changes, to dsEdit. Inactive, edit and insert states are left as they are.
    const std::pair<TDataSetState, TDataSetState> cases[] = {
        {dsInactive, dsInactive}, {dsBrowse, dsEdit}, {dsEdit, dsEdit}, {dsInsert, dsInsert}};
    for (const auto& [before, after] : cases) {
        DataSet ds{before};
        EditIfBrowsing(ds);
        EXPECT_EQ(ds.State(), after) << before;
    }
}

TEST(IsWindows64, TrueOnThisSixtyFourBitSystem) {
    // The expectation follows this build's pointer size: 8 bytes means a 64-bit process.
    EXPECT_EQ(IsWindows64(), sizeof(void*) == 8);
}
