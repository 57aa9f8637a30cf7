// Splitting SQL scripts, and the databases that the scripts in db/ create.
#include "FbTestDb.h"
#include "TestEnv.h"
#include "engine/db/SqlScript.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <optional>
#include <set>

using fb::Statement;
using fb::Transaction;

namespace {

// Each case pairs a script with the statements expected from it, and the traces show the rules. In
// "a;b; ;c", the blank piece between two terminators is dropped, while the last piece is kept
// without a terminator. " y" keeps its leading space, so statements are not trimmed. A leading
// comment stays with its statement, but a piece holding only comments and whitespace is dropped.
// SET TERM lines yield no statement, whatever their case or spacing. A doubled quote does not end
// a text.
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
    // The script is streamed on failure so the failing case can be told apart.
    for (const Case& k : cases)
        EXPECT_EQ(fb::SplitSqlScript(k.script), k.statements) << k.script;
}

// Collects the names of a table's columns; a table the catalogue does not hold gives an empty set,
// which the tests use as "table missing". The name is compared exactly, so callers pass it as
// stored, in upper case.
std::set<std::string> Columns(Transaction& tr, const std::string& table) {
    // TRIM makes the names equal the plain literals they are compared with.
    Statement s(tr, "SELECT TRIM(RDB$FIELD_NAME) FROM RDB$RELATION_FIELDS WHERE RDB$RELATION_NAME = ?");
    s.SetText(0, table);
    s.Execute();
    std::set<std::string> out;
    while (s.Fetch())
        out.insert(s.GetText(0));
    return out;
}

TEST(SqlScriptTest, InstallationScriptCreatesItsTables) {
    // The database is built from the installation script itself, so these checks follow the script
    // file.
    fbtest::TempDatabase db("licenser", (testenv::SourceDir() / "db/licenser.sql").string());
    fb::Connection c;
    db.Connect(c);
    Transaction tr(c);
    Statement cs(tr, "SELECT TRIM(RDB$CHARACTER_SET_NAME) FROM RDB$DATABASE");
    cs.Execute();
    ASSERT_TRUE(cs.Fetch());
    // The database's default character set must be the one the script declares.
    EXPECT_EQ(cs.GetText(0), "ISO8859_1");
    EXPECT_EQ(Columns(tr, "COMPANIES"),
              (std::set<std::string>{"GUID", "DATABAS", "NAME", "EPOSTGUID", "EPOSTADRESS", "EPOSTDEDOVIVOZI",
                                     "EPOSTREMINDER"}));
    EXPECT_EQ(Columns(tr, "DEFAULTS"),
              (std::set<std::string>{"GRUPP", "USERID", "DATA", "ID", "TEXTER", "DATABINARY"}));
    EXPECT_EQ(Columns(tr, "INSTANS"), (std::set<std::string>{"ACCOUNTNAME", "ACCOUNTKEY"}));
    // Only the presence of EMAILSETTINGS is checked, not its columns.
    EXPECT_FALSE(Columns(tr, "EMAILSETTINGS").empty());
    // Widths as declared: a value one character too long is refused.
    Statement ins(tr, "INSERT INTO defaults (USERID) VALUES (?)");
    // 16 characters is USERID's declared width (see kDefaults), so this insert must pass and the
    // 17-character one below must throw.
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

    // One prepared call is reused for every name; the output is read by its name, NYTTNUMMER.
    Statement gen(tr, "EXECUTE PROCEDURE NYGENERATOR(?)");
    int last = 0;
    // The lower-case spelling must reach the same generator: each call must return more than the
    // one before, and last ends holding the newest number.
    for (const char* name : {"G_BILDSYSNR", "g_bildsysnr", "G_BILDSYSNR"}) {
        gen.SetText(0, name);
        gen.Execute();
        int next = gen.GetInt("NYTTNUMMER");
        EXPECT_GT(next, last) << name;
        last = next;
    }
    // Only an existing generator: a name that is none (or tries to be SQL) is refused.
    for (const char* name : {"G_NONE", "G_BILDSYSNR\", 1) FROM RDB$DATABASE --", "RDB$BACKUP_HISTORY"}) {
        // Each refused name must raise DatabaseError, and nothing may be returned.
        gen.SetText(0, name);
        EXPECT_THROW(gen.Execute(), fb::DatabaseError) << name;
    }

    // An image row as the intake writes it.
    Statement img(
        tr, "INSERT INTO bilder (SYSTEMNR, ID, SIDA, TIDPUNKT, BATCHGUID, JPEG, STATUS, SIDOR, PDF, FILNAMN)"
            " VALUES (?, ' ', 1, 'now', ?, ?, 'psNew', 0, ?, ?)");
    // SYSTEMNR takes the number the procedure just drew, as a real image row would.
    img.SetInt(0, last);
    img.SetText(1, "{6F922C90-F3BB-4057-9046-87879A929AB8}");
    // The length 9 is passed so the trailing NUL byte stays in the value instead of ending the C
    // string.
    img.SetBytes(2, std::string("\x89PNG\r\n\x1a\n\0", 9));
    // PDF is left NULL, which must be accepted since no column here is required.
    img.SetNull(3);
    img.SetText(4, "faktura.png");
    img.Execute();
    EXPECT_EQ(img.RowsAffected(), 1u);
    // The commit is part of the check: a failure at commit would throw and fail the test.
    tr.Commit();
}

// The main application's tables as this system relies on them: kind, width in characters (0: not given)
// and whether the column is required. No column has a default.
enum class Kind { Text, FixedText, Integer, Float, Timestamp, Memo, Binary };
// One expected column. width is compared only when non-zero, and required is matched against the
// catalogue's null flag.
struct ColumnDef {
    const char* table;
    const char* column;
    Kind kind;
    int width;
    bool required;
};
// Both scripts create DEFAULTS, so this list is appended to each script's own list before
// checking.
constexpr ColumnDef kDefaults[] = {
    {"DEFAULTS", "GRUPP", Kind::Text, 50, false},    {"DEFAULTS", "USERID", Kind::Text, 16, false},
    {"DEFAULTS", "DATA", Kind::Text, 50, false},     {"DEFAULTS", "ID", Kind::Text, 50, false},
    {"DEFAULTS", "TEXTER", Kind::Text, 1024, false}, {"DEFAULTS", "DATABINARY", Kind::Binary, 0, false},
};
// Columns of the installation database, which is built by licenser.sql.
constexpr ColumnDef kInstallation[] = {
    {"COMPANIES", "GUID", Kind::Text, 100, true},
    {"COMPANIES", "DATABAS", Kind::Text, 30, true},
    {"COMPANIES", "NAME", Kind::Text, 30, true},
    {"COMPANIES", "EPOSTGUID", Kind::Text, 100, false},
    {"COMPANIES", "EPOSTADRESS", Kind::Text, 100, false},
    {"COMPANIES", "EPOSTDEDOVIVOZI", Kind::FixedText, 1, true},
    {"COMPANIES", "EPOSTREMINDER", Kind::Text, 100, false},
    {"INSTANS", "ACCOUNTNAME", Kind::Text, 100, false},
    {"INSTANS", "ACCOUNTKEY", Kind::Text, 255, false},
};
// Columns of a company database, which is built by company.sql.
constexpr ColumnDef kCompany[] = {
    {"EPOST", "GUID", Kind::Text, 100, false},
    {"EPOST", "USERID", Kind::Text, 16, false},
    {"EPOST", "FAKTSYSTEMNR", Kind::Integer, 0, false},
    {"EPOST", "SKICKAT", Kind::Timestamp, 0, false},
    {"EPOST", "TYP", Kind::Integer, 0, false},
    {"EPOST", "EPOST", Kind::Text, 100, false},
    {"EPOST", "MOTTAGET", Kind::Timestamp, 0, false},
    {"EPOST", "HEADER", Kind::Memo, 0, false},
    {"EPOST", "STATUS", Kind::Text, 16, false},
    {"EPOST", "BODY", Kind::Memo, 0, false},
    {"EPOST", "SUBJECT", Kind::Text, 200, false},
    {"EPOST", "EPOSTTYP", Kind::Integer, 0, false},
    {"ATTEST", "USERID", Kind::Text, 6, true},
    {"ATTEST", "TIDPUNKT", Kind::Timestamp, 0, true},
    {"ATTEST", "INVOICEID", Kind::Integer, 0, true},
    {"ATTEST", "TYP", Kind::Integer, 0, true},
    {"ATTEST", "KEYCODE", Kind::Text, 255, false},
    {"ATTEST", "NOTERING", Kind::Text, 256, false},
    {"LEVFAKTUROR", "SYSTEMNR", Kind::Integer, 0, false},
    {"LEVFAKTUROR", "ID", Kind::Text, 0, false},
    {"LEVFAKTUROR", "LEVFAKTNR", Kind::Text, 25, false},
    {"LEVFAKTUROR", "DATUM", Kind::Timestamp, 0, false},
    {"LEVFAKTUROR", "DUEDATUM", Kind::Timestamp, 0, false},
    {"LEVFAKTUROR", "BELOPP", Kind::Float, 0, false},
    {"LEVFAKTUROR", "MOMS", Kind::Float, 0, false},
    {"LEVFAKTUROR", "VALUTA", Kind::Text, 3, false},
    {"LEVFAKTUROR", "VALUTAKURS", Kind::Float, 0, false},
    {"LEVFAKTUROR", "KREDIT", Kind::Text, 1, false},
    {"LEVFAKTUROR", "STATUS", Kind::Text, 16, false},
    {"LEVFAKTUROR", "EXTRASTATUS", Kind::Integer, 0, false},
    {"LEVFAKTUROR", "EPOSTDISTR", Kind::Integer, 0, false},
    {"LEVFAKTUROR", "REFNR", Kind::Text, 16, false},
    {"LEVFAKTUROR", "NOTIS", Kind::Text, 1024, false},
    {"LEVERANTORER", "LEVNR", Kind::Text, 16, false},
    {"LEVERANTORER", "NAMN", Kind::Text, 50, false},
    {"LEVTRANSAR", "FAKTURASYSTEM", Kind::Integer, 0, false},
    {"LEVTRANSAR", "KONTO", Kind::Text, 6, false},
    {"LEVTRANSAR", "INFO", Kind::Text, 60, false},
    {"LEVTRANSAR", "BELOPP", Kind::Float, 0, false},
    {"LEVTRANSAR", "OBJEKT1", Kind::Text, 16, false},
    {"LEVTRANSAR", "OBJEKT2", Kind::Text, 16, false},
    {"BILDER", "SYSTEMNR", Kind::Integer, 0, false},
    {"BILDER", "ID", Kind::Text, 16, false},
    {"BILDER", "SIDA", Kind::Integer, 0, false},
    {"BILDER", "SIDOR", Kind::Integer, 0, false},
    {"BILDER", "TIDPUNKT", Kind::Timestamp, 0, false},
    {"BILDER", "BATCHGUID", Kind::Text, 0, false},
    {"BILDER", "STATUS", Kind::Text, 0, false},
    {"BILDER", "FILNAMN", Kind::Text, 50, false},
    {"BILDER", "JPEG", Kind::Binary, 0, false},
    {"BILDER", "PDF", Kind::Binary, 0, false},
    {"USERS", "USERID", Kind::Text, 0, false},
    {"USERS", "NAMN", Kind::Text, 30, false},
    {"USERS", "EPOST", Kind::Text, 200, false},
    {"USERS", "EPOSTATTEST", Kind::Text, 0, false},
    {"NOTERINGAR", "FAKTURASYS", Kind::Integer, 0, false},
    {"NOTERINGAR", "USERID", Kind::Text, 16, false},
    {"NOTERINGAR", "TIDPUNKT", Kind::Timestamp, 0, false},
    {"NOTERINGAR", "SUBJECT", Kind::Text, 256, false},
    {"NOTERINGAR", "BODY", Kind::Text, 1024, false},
};

// The kind of a column as the catalogue describes it; nullopt for a type no definition uses.
std::optional<Kind> KindOf(int type, int subType) {
    // The catalogue type code chooses the kind. Code 261 is split by subtype: 1 gives Memo and any
    // other subtype gives Binary, so a subtype of 0 from the COALESCE in ExpectTables reads as
    // Binary.
    switch (type) {
    case 37:
        return Kind::Text;
    case 14:
        return Kind::FixedText;
    case 8:
        return Kind::Integer;
    case 27:
        return Kind::Float;
    case 35:
        return Kind::Timestamp;
    case 261:
        return subType == 1 ? Kind::Memo : Kind::Binary;
    default:
        return std::nullopt;
    }
}

// Builds a fresh database from the named script and checks each listed table. Every column found
// must match its definition, and the set of columns found must equal the set listed. defs is taken
// by value because the callers build merged vectors for it.
void ExpectTables(const std::string& script, std::vector<ColumnDef> defs) {
    fbtest::TempDatabase db("schema", (testenv::SourceDir() / "db" / script).string());
    fb::Connection c;
    db.Connect(c);
    Transaction tr(c);
    // A set, so a table named by many definitions is queried once.
    std::set<std::string> tables;
    for (const ColumnDef& d : defs)
        tables.insert(d.table);
    // COALESCE turns a missing subtype, length or null flag into 0 so GetInt always has a number.
    // The column's own null flag wins over its domain's. The last value is 1 if either the column
    // or its domain has a default.
    Statement s(tr, "SELECT TRIM(rf.RDB$FIELD_NAME), f.RDB$FIELD_TYPE, COALESCE(f.RDB$FIELD_SUB_TYPE, 0),"
                    " COALESCE(f.RDB$CHARACTER_LENGTH, 0), COALESCE(rf.RDB$NULL_FLAG, f.RDB$NULL_FLAG, 0),"
                    " IIF(rf.RDB$DEFAULT_SOURCE IS NULL AND f.RDB$DEFAULT_SOURCE IS NULL, 0, 1)"
                    " FROM RDB$RELATION_FIELDS rf JOIN RDB$FIELDS f ON f.RDB$FIELD_NAME = rf.RDB$FIELD_SOURCE"
                    " WHERE rf.RDB$RELATION_NAME = ?");
    // The one prepared statement is executed again with each table name.
    for (const std::string& table : tables) {
        s.SetText(0, table);
        s.Execute();
        std::set<std::string> expected, found;
        for (const ColumnDef& d : defs)
            if (d.table == table)
                expected.insert(d.column);
        while (s.Fetch()) {
            const std::string column = s.GetText(0);
            found.insert(column);
            const auto def = std::find_if(defs.begin(), defs.end(), [&](const ColumnDef& d) {
                return d.table == table && d.column == column;
            });
            // A column with no definition is skipped here; the comparison of found with expected
            // after the loop reports it.
            if (def == defs.end())
                continue;
            const std::string where = table + "." + column;
            EXPECT_EQ(KindOf(s.GetInt(1), s.GetInt(2)), def->kind) << where;
            // Width 0 means none was given, so only given widths are compared.
            if (def->width) {
                EXPECT_EQ(s.GetInt(3), def->width) << where;
            }
            EXPECT_EQ(s.GetInt(4) != 0, def->required) << where;
            EXPECT_EQ(s.GetInt(5), 0) << where << " has a default";
        }
        // This catches both extra columns and listed columns the script never creates.
        EXPECT_EQ(found, expected) << table;
    }
    // The company tables declare no key: rows are told apart by convention (the mail log's GUID and
    // EPOSTTYP, the approvals' user, invoice and type), and EPOSTTYP may be NULL.
    if (script == "company.sql") {
        // Counts primary-key and unique constraints on user tables only: a missing system flag
        // counts as 0, so system relations are left out.
        Statement keys(
            tr, "SELECT COUNT(*) FROM RDB$RELATION_CONSTRAINTS c JOIN RDB$RELATIONS r"
                " ON r.RDB$RELATION_NAME = c.RDB$RELATION_NAME WHERE COALESCE(r.RDB$SYSTEM_FLAG, 0) = 0"
                " AND c.RDB$CONSTRAINT_TYPE IN ('PRIMARY KEY', 'UNIQUE')");
        keys.Execute();
        ASSERT_TRUE(keys.Fetch());
        EXPECT_EQ(keys.GetInt(0), 0);
    }
}

// Each script's own columns plus the shared DEFAULTS columns form the full expected schema.
TEST(SqlScriptTest, TablesFollowTheMainApplicationsDefinitions) {
    std::vector<ColumnDef> installation(std::begin(kInstallation), std::end(kInstallation));
    std::vector<ColumnDef> company(std::begin(kCompany), std::end(kCompany));
    installation.insert(installation.end(), std::begin(kDefaults), std::end(kDefaults));
    company.insert(company.end(), std::begin(kDefaults), std::end(kDefaults));
    ExpectTables("licenser.sql", installation);
    ExpectTables("company.sql", company);
}

// A script that fails midway must throw with its failing statement named, and must not leave a
// database behind.
TEST(SqlScriptTest, AFailingScriptReportsItsStatementAndLeavesNoFile) {
    testenv::TempDir dir("pendrix-script");
    const auto script = dir.path() / "bad.sql";
    // The second statement creates the same table again, so it is the one that fails.
    testenv::WriteFile(script, "CREATE TABLE a (x INTEGER);\nCREATE TABLE a (x INTEGER);\n");
    const fbtest::Server srv = fbtest::Server::FromEnv();
    // A unique name keeps this run apart from the databases of other runs.
    const std::string location = srv.Location(fbtest::UniqueName("badscript"));
    try {
        fb::CreateDatabaseFromScript(location, srv.user, srv.password, script.string());
        // Reached only if the script did not throw.
        ADD_FAILURE() << "the script ran";
    } catch (const fb::DatabaseError& e) {
        // The message must name the second statement, the one that failed.
        EXPECT_NE(std::string(e.what()).find("Sats 2"), std::string::npos) << e.what();
    }
    // The failed creation must leave nothing to connect to, so connecting must fail.
    EXPECT_THROW(fb::Connection(location, srv.user, srv.password), fb::DatabaseError);
}

} // namespace
