// Splitting SQL scripts, and the databases that the scripts in db/ create.
#include "FbTestDb.h"
#include "TestEnv.h"
#include "engine/db/SqlScript.h"

#include <gtest/gtest.h>
#include <set>

using fb::Statement;
using fb::Transaction;

namespace {

TEST(SqlScriptTest, SplitsAtTheTerminatorOutsideTextsAndComments) {
    struct Case {
        const char* script;
        std::vector<std::string> statements;
    };
    const Case cases[] = {
        {"a;b; ;c", {"a", "b", "c"}},
        {"x 'a;b' \"c;d\"; y", {"x 'a;b' \"c;d\"", " y"}},
        {"-- one; two\nx; /* y; */ z;\n-- trailing; comment\n", {"-- one; two\nx", " /* y; */ z"}},
        {"SET TERM ^ ;\nP BEGIN a; b; END^\nset   term ; ^\nq;", {"\nP BEGIN a; b; END", "\nq"}},
        {"x 'it''s;';", {"x 'it''s;'"}},
    };
    for (const Case& k : cases)
        EXPECT_EQ(fb::SplitSqlScript(k.script), k.statements) << k.script;
}

std::set<std::string> Columns(Transaction& tr, const std::string& table) {
    Statement s(tr, "SELECT TRIM(RDB$FIELD_NAME) FROM RDB$RELATION_FIELDS WHERE RDB$RELATION_NAME = ?");
    s.SetText(0, table);
    s.Execute();
    std::set<std::string> out;
    while (s.Fetch())
        out.insert(s.GetText(0));
    return out;
}

TEST(SqlScriptTest, InstallationScriptCreatesItsTables) {
    fbtest::TempDatabase db("licenser", (testenv::SourceDir() / "db/licenser.sql").string());
    fb::Connection c;
    db.Connect(c);
    Transaction tr(c);
    Statement cs(tr, "SELECT TRIM(RDB$CHARACTER_SET_NAME) FROM RDB$DATABASE");
    cs.Execute();
    ASSERT_TRUE(cs.Fetch());
    EXPECT_EQ(cs.GetText(0), "ISO8859_1");
    EXPECT_EQ(Columns(tr, "COMPANIES"),
              (std::set<std::string>{"GUID", "DATABAS", "NAME", "EPOSTGUID", "EPOSTADRESS", "EPOSTDEDOVIVOZI",
                                     "EPOSTREMINDER"}));
    EXPECT_EQ(Columns(tr, "DEFAULTS"),
              (std::set<std::string>{"GRUPP", "USERID", "DATA", "ID", "TEXTER", "DATABINARY"}));
    EXPECT_EQ(Columns(tr, "INSTANS"), (std::set<std::string>{"ACCOUNTNAME", "ACCOUNTKEY"}));
    EXPECT_FALSE(Columns(tr, "EMAILSETTINGS").empty());
    // Widths as declared: a value one character too long is refused.
    Statement ins(tr, "INSERT INTO defaults (USERID) VALUES (?)");
    ins.SetText(0, std::string(16, 'u'));
    ins.Execute();
    ins.SetText(0, std::string(17, 'u'));
    EXPECT_THROW(ins.Execute(), fb::DatabaseError);
}

TEST(SqlScriptTest, CompanyScriptCreatesTablesAndNumberingProcedure) {
    fbtest::TempDatabase db("company", (testenv::SourceDir() / "db/company.sql").string());
    fb::Connection c;
    db.Connect(c);
    Transaction tr(c);
    for (const char* table : {"DEFAULTS", "LEVFAKTUROR", "LEVTRANSAR", "LEVERANTORER", "BILDER", "ATTEST",
                              "USERS", "NOTERINGAR", "EPOST"})
        EXPECT_FALSE(Columns(tr, table).empty()) << table;
    EXPECT_EQ(Columns(tr, "BILDER"),
              (std::set<std::string>{"SYSTEMNR", "ID", "SIDA", "SIDOR", "TIDPUNKT", "BATCHGUID", "STATUS",
                                     "FILNAMN", "JPEG", "PDF"}));

    Statement gen(tr, "EXECUTE PROCEDURE NYGENERATOR(?)");
    int last = 0;
    for (const char* name : {"G_BILDSYSNR", "g_bildsysnr", "G_BILDSYSNR"}) {
        gen.SetText(0, name);
        gen.Execute();
        int next = gen.GetInt("NYTTNUMMER");
        EXPECT_GT(next, last) << name;
        last = next;
    }
    // Only an existing generator: a name that is none (or tries to be SQL) is refused.
    for (const char* name : {"G_NONE", "G_BILDSYSNR\", 1) FROM RDB$DATABASE --", "RDB$BACKUP_HISTORY"}) {
        gen.SetText(0, name);
        EXPECT_THROW(gen.Execute(), fb::DatabaseError) << name;
    }

    // An image row as the intake writes it.
    Statement img(
        tr, "INSERT INTO bilder (SYSTEMNR, ID, SIDA, TIDPUNKT, BATCHGUID, JPEG, STATUS, SIDOR, PDF, FILNAMN)"
            " VALUES (?, ' ', 1, 'now', ?, ?, 'psNew', 0, ?, ?)");
    img.SetInt(0, last);
    img.SetText(1, "{6F922C90-F3BB-4057-9046-87879A929AB8}");
    img.SetBytes(2, std::string("\x89PNG\r\n\x1a\n\0", 9));
    img.SetNull(3);
    img.SetText(4, "faktura.png");
    img.Execute();
    EXPECT_EQ(img.RowsAffected(), 1u);
    tr.Commit();
}

TEST(SqlScriptTest, AFailingScriptReportsItsStatementAndLeavesNoFile) {
    testenv::TempDir dir("pendrix-script");
    const auto script = dir.path() / "bad.sql";
    testenv::WriteFile(script, "CREATE TABLE a (x INTEGER);\nCREATE TABLE a (x INTEGER);\n");
    const fbtest::Server srv = fbtest::Server::FromEnv();
    const std::string location = srv.Location(fbtest::UniqueName("badscript"));
    try {
        fb::CreateDatabaseFromScript(location, srv.user, srv.password, script.string());
        ADD_FAILURE() << "the script ran";
    } catch (const fb::DatabaseError& e) {
        EXPECT_NE(std::string(e.what()).find("Sats 2"), std::string::npos) << e.what();
    }
    EXPECT_THROW(fb::Connection(location, srv.user, srv.password), fb::DatabaseError);
}

} // namespace
