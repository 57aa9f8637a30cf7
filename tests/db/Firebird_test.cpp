// The Firebird layer against the test server (and the embedded engine).
#include "FbTestDb.h"
#include "TestEnv.h"
#include "engine/db/Firebird.h"

#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>

using fb::Connection;
using fb::DatabaseError;
using fb::Statement;
using fb::Transaction;

namespace {

const char* kTable =
    "CREATE TABLE t (id INTEGER NOT NULL PRIMARY KEY, i INTEGER, big BIGINT, d DOUBLE PRECISION,"
    " n NUMERIC(15,2), s VARCHAR(50), c CHAR(4), ts TIMESTAMP, dt DATE, b BOOLEAN,"
    " memo BLOB SUB_TYPE 1, bin BLOB SUB_TYPE 0)";

int64_t Count(Transaction& tr, const std::string& table) {
    Statement s(tr, "SELECT COUNT(*) FROM " + table);
    s.Execute();
    EXPECT_TRUE(s.Fetch());
    return s.GetInt64(0);
}

TEST(FirebirdTest, ParametersOfEveryTypeAndNullsRoundTrip) {
    fbtest::TempDatabase db("params");
    db.Exec(kTable);
    Connection c;
    db.Connect(c);
    Transaction tr(c);
    const fb::DateTime ts{2024, 2, 29, 23, 59, 58, 123400};
    std::string bin;
    for (int i = 0; i < 256; ++i)
        bin += static_cast<char>(i);
    std::string longMemo(70000, 'x'); // longer than any VARCHAR parameter can be

    Statement ins(tr, "INSERT INTO t (id, i, big, d, n, s, c, ts, dt, b, memo, bin)"
                      " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    ASSERT_EQ(ins.ParamCount(), 12u);
    ins.SetInt(0, 1);
    ins.SetInt(1, -2147483647);
    ins.SetInt64(2, 9000000000123LL);
    ins.SetDouble(3, 2.5e-3);
    ins.SetDouble(4, 1234.56);
    ins.SetText(5, "abc");
    ins.SetText(6, "J");
    ins.SetTimestamp(7, ts);
    ins.SetDate(8, 1999, 12, 31);
    ins.SetBool(9, true);
    ins.SetText(10, longMemo);
    ins.SetBytes(11, bin);
    ins.Execute();
    EXPECT_EQ(ins.RowsAffected(), 1u);
    // The same statement again with every value NULL (the text setter takes nullopt as NULL).
    ins.SetInt(0, 2);
    for (size_t i = 1; i < 12; ++i)
        i == 5 ? ins.SetOptText(i, std::nullopt) : ins.SetNull(i);
    ins.Execute();
    // A value given as text for a number column, and a number for a text column.
    Statement ins2(tr, "INSERT INTO t (id, i, s) VALUES (?, ?, ?)");
    ins2.SetInt(0, 3);
    ins2.SetText(1, "42");
    ins2.SetInt64(2, 77);
    ins2.Execute();
    tr.Commit();

    Statement sel(tr, "SELECT * FROM t ORDER BY id");
    sel.Execute();
    ASSERT_TRUE(sel.Fetch());
    EXPECT_EQ(sel.GetInt("ID"), 1);
    EXPECT_EQ(sel.GetInt(1), -2147483647);
    EXPECT_EQ(sel.GetInt64("big"), 9000000000123LL);
    EXPECT_DOUBLE_EQ(sel.GetDouble("d"), 2.5e-3);
    EXPECT_DOUBLE_EQ(sel.GetDouble("n"), 1234.56);
    EXPECT_EQ(sel.GetText("n"), "1234.56");
    EXPECT_EQ(sel.GetText("s"), "abc");
    EXPECT_EQ(sel.GetText("c"), "J   "); // CHAR comes back as stored, padded
    EXPECT_EQ(sel.GetTimestamp("ts"), ts);
    fb::DateTime day = sel.GetTimestamp("dt");
    EXPECT_EQ(day.Year * 10000 + day.Month * 100 + day.Day, 19991231);
    EXPECT_TRUE(sel.GetBool("b"));
    EXPECT_EQ(sel.GetText("memo"), longMemo);
    EXPECT_EQ(sel.GetBytes("bin"), bin);
    EXPECT_FALSE(sel.IsNull("bin"));

    ASSERT_TRUE(sel.Fetch());
    EXPECT_EQ(sel.GetInt("id"), 2);
    for (size_t i = 1; i < sel.ColumnCount(); ++i) {
        EXPECT_TRUE(sel.IsNull(i)) << sel.ColumnName(i);
        EXPECT_EQ(sel.GetText(i), "") << sel.ColumnName(i);
    }
    EXPECT_EQ(sel.GetOptText("s"), std::nullopt);

    ASSERT_TRUE(sel.Fetch());
    EXPECT_EQ(sel.GetInt("i"), 42);
    EXPECT_EQ(sel.GetText("s"), "77");
    EXPECT_FALSE(sel.Fetch());

    EXPECT_THROW(sel.GetText("nosuchcolumn"), DatabaseError);
    EXPECT_THROW(ins.SetInt(12, 0), DatabaseError);
    ins.ClearParams();
    EXPECT_THROW(ins.Execute(), DatabaseError); // a parameter without a value is an error, not NULL
}

TEST(FirebirdTest, FailuresKeepTheirGdsCodeAndText) {
    fbtest::TempDatabase db("errors");
    db.Exec("CREATE TABLE k (id INTEGER NOT NULL PRIMARY KEY)");
    const fbtest::Server& srv = db.Srv();
    struct Case {
        const char* name;
        long code;
        const char* textPart;
        std::function<void()> run;
    };
    const Case cases[] = {
        {"refused login", fb::gdsLoginFailed, "password",
         [&] { Connection c(db.Location(), srv.user, srv.password + "x"); }},
        {"missing file", fb::gdsFileNotFound, "no-such-file",
         [&] { Connection c(srv.Location("no-such-file.fdb"), srv.user, srv.password); }},
        {"duplicate key", fb::gdsUniqueViolation, "PRIMARY",
         [&] {
             Connection c;
             db.Connect(c);
             Transaction tr(c);
             Statement s(tr, "INSERT INTO k (id) VALUES (?)");
             s.SetInt(0, 7);
             s.Execute();
             s.Execute();
         }},
    };
    for (const Case& k : cases) {
        try {
            k.run();
            ADD_FAILURE() << k.name << ": no error";
        } catch (const DatabaseError& e) {
            EXPECT_EQ(e.Code(), k.code) << k.name << ": " << e.what();
            EXPECT_NE(e.StatusText().find(k.textPart), std::string::npos) << k.name << ": " << e.StatusText();
            EXPECT_EQ(e.StatusText().find(srv.password), std::string::npos) << k.name;
        }
    }
}

TEST(FirebirdTest, RollbackAndDestructorUndoCommitPublishes) {
    fbtest::TempDatabase db("rollback");
    db.Exec("CREATE TABLE r (v INTEGER)");
    Connection c, other;
    db.Connect(c);
    db.Connect(other);
    Transaction tr(c), seen(other);
    Statement ins(tr, "INSERT INTO r (v) VALUES (?)");

    ins.SetInt(0, 1);
    ins.Execute();
    EXPECT_EQ(Count(tr, "r"), 1);
    tr.Rollback();
    EXPECT_FALSE(tr.Active());
    EXPECT_EQ(Count(tr, "r"), 0);
    tr.Commit();

    {
        Transaction scoped(c);
        Statement s(scoped, "INSERT INTO r (v) VALUES (2)");
        s.Execute();
    } // still active here: rolled back
    EXPECT_EQ(Count(seen, "r"), 0);

    ins.SetInt(0, 3);
    ins.Execute();
    ins.Execute();
    tr.Commit();
    EXPECT_EQ(Count(seen, "r"), 2); // read committed: the other connection sees it at once
    Statement upd(tr, "UPDATE r SET v = v + 1 WHERE v = ?");
    upd.SetInt(0, 3);
    upd.Execute();
    EXPECT_EQ(upd.RowsAffected(), 2u);
    tr.Commit();
    EXPECT_THROW(tr.Commit(), DatabaseError);
}

TEST(FirebirdTest, StatementPreparesAgainAfterReconnect) {
    fbtest::TempDatabase db("reconnect");
    db.Exec("CREATE TABLE q (v INTEGER); INSERT INTO q VALUES (5)");
    Connection c;
    db.Connect(c);
    Transaction tr(c);
    Statement s(tr, "SELECT v FROM q WHERE v = ?");
    s.SetInt(0, 5);
    c.Close();
    EXPECT_FALSE(tr.Active());
    c.Open(); // the same parameters
    s.Execute();
    ASSERT_TRUE(s.Fetch());
    EXPECT_EQ(s.GetInt(0), 5);
}

TEST(FirebirdTest, SwedishTextIsStoredAsLatin1InTextAndTextBlob) {
    fbtest::TempDatabase db("latin1");
    db.Exec("CREATE TABLE sv (s VARCHAR(20), m BLOB SUB_TYPE 1)");
    Connection c;
    db.Connect(c);
    Transaction tr(c);
    const std::string text = "Räksmörgås é ÅÄÖ";                        // 16 characters
    const std::string latin1 = "R\xe4ksm\xf6rg\xe5s \xe9 \xc5\xc4\xd6"; // their ISO8859_1 bytes
    Statement ins(tr, "INSERT INTO sv (s, m) VALUES (?, ?)");
    ins.SetText(0, text);
    ins.SetText(1, text);
    ins.Execute();
    tr.Commit();

    Statement sel(tr, "SELECT s, m, OCTET_LENGTH(s), OCTET_LENGTH(m), CHAR_LENGTH(s),"
                      " CAST(s AS VARCHAR(20) CHARACTER SET OCTETS) AS raw FROM sv WHERE s = ?");
    sel.SetText(0, text); // a Swedish parameter finds the row
    sel.Execute();
    ASSERT_TRUE(sel.Fetch());
    EXPECT_EQ(sel.GetText(0), text);
    EXPECT_EQ(sel.GetText(1), text);
    EXPECT_EQ(sel.GetInt(2), 16);
    EXPECT_EQ(sel.GetInt(3), 16);
    EXPECT_EQ(sel.GetInt(4), 16);
    EXPECT_EQ(sel.GetBytes("raw"), latin1);
    EXPECT_EQ(sel.GetBytes(0), latin1);
    EXPECT_EQ(sel.GetBytes(1), latin1);
}

TEST(FirebirdTest, TextThatLatin1CannotHoldIsRefused) {
    fbtest::TempDatabase db("nolatin");
    db.Exec("CREATE TABLE x (s VARCHAR(20))");
    Connection c;
    db.Connect(c);
    Transaction tr(c);
    Statement ins(tr, "INSERT INTO x (s) VALUES (?)");
    const std::pair<std::string, std::string> cases[] = {
        {"pris 5 €", "\"€\" kan inte lagras med teckenuppsättningen ISO8859_1"},
        {"\xc5\x81\xc3\xb3\x64\xc5\xba", "\"Ł\""}, // Łódź
        {"x\xff", "inte giltig UTF-8"},
    };
    for (const auto& [bad, message] : cases) {
        try {
            ins.SetText(0, bad);
            ADD_FAILURE() << "accepted " << bad;
        } catch (const DatabaseError& e) {
            EXPECT_EQ(e.Code(), 0);
            EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
        }
    }
    EXPECT_THROW(Statement(tr, "SELECT 'Ł' FROM RDB$DATABASE"), DatabaseError);
    EXPECT_EQ(Count(tr, "x"), 0);
}

TEST(FirebirdTest, EmbeddedOpensAPrivateFileWithoutTheServer) {
    testenv::TempDir dir("pendrix-embedded");
    std::filesystem::create_directory(dir.path() / "lock");
    setenv("FIREBIRD_LOCK", (dir.path() / "lock").c_str(), 1);
    // The folder is private (0700): a server running as another user could not open files in it.
    const std::string path = (dir.path() / "embedded.fdb").string();
    ASSERT_TRUE(Connection::IsEmbedded(path));
    ASSERT_FALSE(Connection::IsEmbedded("127.0.0.1/3051:" + path));

    fb::CreateDatabase(path, "SYSDBA", "");
    Connection c(path, "SYSDBA", "");
    Transaction tr(c);
    Statement s(tr, "SELECT RDB$GET_CONTEXT('SYSTEM', 'NETWORK_PROTOCOL'), RDB$CHARACTER_SET_NAME"
                    " FROM RDB$DATABASE");
    s.Execute();
    ASSERT_TRUE(s.Fetch());
    EXPECT_TRUE(s.IsNull(0)) << "reached through " << s.GetText(0);
    EXPECT_EQ(TrimBlanks(s.GetText(1)), "ISO8859_1");
    tr.Commit();
    c.DropDatabase();
    EXPECT_FALSE(std::filesystem::exists(path));
}

} // namespace
