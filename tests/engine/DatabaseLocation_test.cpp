/*
 * Checks that location text splits into a server part and a folder that ends in a separator, that
 * the two join back into a connection string, that quoted items keep their colons, and that the
 * first line of a location file is read in its own encoding.
 */
#include "TestEnv.h"
#include "engine/DatabaseLocation.h"
#include "support/brFunc.h"

#include <gtest/gtest.h>

// Everything before the path is the server, including a "/port" suffix, and it is absent for a
// bare path. Surrounding blanks and a CR are trimmed. Example: "SRV:D:\Data" gives server "SRV"
// and folder "D:\Data\", and the connection string becomes "SRV:D:\Data\f1.fdb".
TEST(DatabaseLocation, Forms) {
    struct Case {
        const char* text;
        const char* server;
        const char* folder;
        const char* company;
    } cases[] = {
        {"SRV:D:\\Data", "SRV", "D:\\Data\\", "SRV:D:\\Data\\f1.fdb"},
        {"SRV:C:\\Data\\X\\", "SRV", "C:\\Data\\X\\", "SRV:C:\\Data\\X\\f1.fdb"},
        {"db.example:/var/lib/pendrix", "db.example", "/var/lib/pendrix/",
         "db.example:/var/lib/pendrix/f1.fdb"},
        {"127.0.0.1/3051:/srv/data/", "127.0.0.1/3051", "/srv/data/", "127.0.0.1/3051:/srv/data/f1.fdb"},
        {"/home/demo/data", "", "/home/demo/data/", "/home/demo/data/f1.fdb"},
        {"  /home/demo/data  \r", "", "/home/demo/data/", "/home/demo/data/f1.fdb"},
    };
    for (const auto& c : cases) {
        const TDatabaseLocation loc = ParseLocationText(c.text);
        EXPECT_EQ(loc.Server, c.server) << c.text;
        EXPECT_EQ(loc.Folder, c.folder) << c.text;
        EXPECT_EQ(ConnectionString(loc.Server, loc.Folder + "f1.fdb"), c.company) << c.text;
    }
}

// Text with no folder part throws, whether it is empty, a server alone, a server with a colon, or
// only colons.
TEST(DatabaseLocation, TextWithoutFolderFails) {
    for (const char* text : {"", "SRV", "SRV:", "::"})
        EXPECT_THROW(ParseLocationText(text), Exception) << text;
}

// The colon inside quotes stays in its item, and the double colon leaves no empty item between
// "b:c" and "d".
TEST(DatabaseLocation, QuotesKeepColons) {
    EXPECT_EQ(SplitLocationItems("a:\"b:c\"::d"), (std::vector<std::string>{"a", "b:c", "d"}));
}

// Each case is written over the same file and its first line is expected back as UTF-8: the line
// ends at CR LF, LF or CR, single-byte text is converted, and a UTF-8 or UTF-16 byte order mark
// picks the decoding. An empty file gives an empty line, and a file that does not exist throws.
TEST(DatabaseLocation, LocationFileFirstLineInItsEncoding) {
    const testenv::TempDir dir("pendrix-lsf");
    const std::string file = (dir.path() / "pendrix.lsf").string();
    const struct {
        const char* name;
        std::string bytes;
        std::string line;
    } cases[] = {
        {"ANSI, CR LF", "Sm\xF6rg\xE5s\r\nrad 2\r\n", "Smörgås"},
        {"LF only, no end", "a-b+c\nrad 2", "a-b+c"},
        {"CR only", "a-b+c\rrad 2", "a-b+c"},
        {"UTF-8 mark", "\xEF\xBB\xBFSm\xC3\xB6r\r\n", "Smör"},
        {"UTF-16 LE mark", std::string("\xFF\xFEM\0\xF6\0\r\0\n\0x\0", 12), "Mö"},
        {"UTF-16 BE mark", std::string("\xFE\xFF\0M\0\xF6\0\n", 8), "Mö"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        testenv::WriteFile(file, c.bytes);
        EXPECT_EQ(ReadLocationLine(file), c.line) << c.name;
    }
    EXPECT_THROW(ReadLocationLine((dir.path() / "saknas.lsf").string()), Exception);
}
