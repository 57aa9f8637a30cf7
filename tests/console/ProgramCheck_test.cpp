// The damage check of the program file against the checksum written beside it.
#include "ProgramCheck.h"
#include "TestEnv.h"

#include <gtest/gtest.h>

// Every case rewrites the same program file in one temporary folder, so each round first puts the
// folder back to the state the case needs.
TEST(ProgramCheck, AFileThatDiffersFromItsChecksumIsReported) {
    testenv::TempDir dir("torvane-check");
    const auto program = dir.path() / "torvane";
    // The SHA-256 of "program".
    const std::string sum = "1310ca2c8932dbd118668bd97442558a3e1f546b5e15c69699dfbd6024f548d8";
    struct Case {
        const char* name;
        std::string content;
        bool checksum; // a checksum file beside it
        bool reported;
    };
    const Case cases[] = {
        {"intact", "program", true, false},
        {"no checksum file", "programm", false, false},
        {"damaged", "programm", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testenv::WriteFile(program, c.content);
        // The checksum file is removed before each case so that the previous case's file cannot
        // turn up in the "no checksum file" case.
        std::filesystem::remove(ProgramChecksumFile(program));
        if (c.checksum)
            testenv::WriteFile(ProgramChecksumFile(program), sum + "\n");
        // An empty string means nothing was reported; the report names the file by its name alone,
        // without the folder.
        EXPECT_EQ(CheckProgramFile(program), c.reported ? "Filen \"torvane\" verkar vara korrupt!" : "");
    }
}

TEST(ProgramCheck, TheBuiltProgramCarriesItsChecksum) {
    // Two levels up from the test's build folder, then console/torvane, is the program as the
    // build made it.
    const auto program =
        std::filesystem::path(QT_TESTCASE_BUILDDIR).parent_path().parent_path() / "console" / "torvane";
    ASSERT_TRUE(std::filesystem::exists(ProgramChecksumFile(program)));
    // The built program must match the checksum written beside it.
    EXPECT_EQ(CheckProgramFile(program), "");
}
