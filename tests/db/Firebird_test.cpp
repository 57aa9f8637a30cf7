// The Firebird layer against the test server (and the embedded engine).
#include "FbTestDb.h"
#include "SilentPeer.h"
#include "TestEnv.h"
#include "engine/db/Firebird.h"
#include "support/StopRequest.h"
#include "support/xml/brDocument.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sstream>
#include <thread>
#include <unistd.h>

using fb::Connection;
using fb::DatabaseError;
using fb::Statement;
using fb::Transaction;

namespace {

// One column of each type the parameter test covers; memo is a text blob and bin a binary one.
const char* kTable =
    "CREATE TABLE t (id INTEGER NOT NULL PRIMARY KEY, i INTEGER, big BIGINT, d DOUBLE PRECISION,"
    " n NUMERIC(15,2), s VARCHAR(50), c CHAR(4), ts TIMESTAMP, dt DATE, b BOOLEAN,"
    " memo BLOB SUB_TYPE 1, bin BLOB SUB_TYPE 0)";

// The account the server runs as, which owns its data folder.
std::pair<uid_t, gid_t> FirebirdOwner() {
    // Without a firebird account the current user is returned, so a chown to it changes nothing.
    const passwd* pw = getpwnam("firebird");
    return pw ? std::pair(pw->pw_uid, pw->pw_gid) : std::pair(getuid(), getgid());
}

// Counts in the given transaction; a missing row fails the check without stopping the test.
int64_t Count(Transaction& tr, const std::string& table) {
    Statement s(tr, "SELECT COUNT(*) FROM " + table);
    s.Execute();
    EXPECT_TRUE(s.Fetch());
    return s.GetInt64(0);
}

// Every parameter type goes in and comes back, NULLs read as empty text, and wrong indexes, names
// or unset parameters throw.
TEST(FirebirdTest, ParametersOfEveryTypeAndNullsRoundTrip) {
    fbtest::TempDatabase db("params");
    db.Exec(kTable);
    Connection c;
    db.Connect(c);
    Transaction tr(c);
    // A leap-day timestamp with a fraction of a second, compared whole on the way back.
    const fb::DateTime ts{2024, 2, 29, 23, 59, 58, 123400};
    std::string bin;
    // All 256 byte values, zero included, so the binary blob must keep every byte.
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
    // A double into NUMERIC(15,2), read back both as a double and as the text "1234.56".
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
    // Index 5 is column s, nulled through SetOptText(nullopt); every other column through SetNull.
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

    // The transaction is used again after its Commit; the three rows come back in id order 1, 2,
    // 3.
    Statement sel(tr, "SELECT * FROM t ORDER BY id");
    sel.Execute();
    ASSERT_TRUE(sel.Fetch());
    // Column names are matched regardless of case: "ID", "big" and "n" all find their columns.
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
    // The DATE column is read through GetTimestamp and only its date part compared, as 19991231.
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

    // An unknown column name and index 12, one past the last parameter, both throw.
    EXPECT_THROW(sel.GetText("nosuchcolumn"), DatabaseError);
    EXPECT_THROW(ins.SetInt(12, 0), DatabaseError);
    ins.ClearParams();
    EXPECT_THROW(ins.Execute(), DatabaseError); // a parameter without a value is an error, not NULL
}

// Login, missing-file and duplicate-key failures keep their own GDS code and a status text naming
// the cause.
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
             // The second execution of the same statement inserts id 7 again and hits the primary
             // key.
             s.Execute();
         }},
    };
    for (const Case& k : cases) {
        try {
            k.run();
            // Reached only when the case did not throw.
            ADD_FAILURE() << k.name << ": no error";
        } catch (const DatabaseError& e) {
            EXPECT_EQ(e.Code(), k.code) << k.name << ": " << e.what();
            EXPECT_NE(e.StatusText().find(k.textPart), std::string::npos) << k.name << ": " << e.StatusText();
            // The refused login sends the password with one letter added, so this also catches
            // that attempt appearing in the text.
            EXPECT_EQ(e.StatusText().find(srv.password), std::string::npos) << k.name;
        }
    }
}

// A row that another connection holds (an uncommitted update): the wait for it ends at the lock time-out
// as a lock conflict, and a wait that a stop cancels ends at once as cancelled. Either way the connection
// goes on working, and a cancel asked while no call runs touches no later call.
TEST(FirebirdTest, ALockWaitEndsAtItsTimeOutOrWhenCancelled) {
    using namespace std::chrono;
    // The holder's uncommitted update below keeps row 1 locked for the whole test.
    fbtest::TempDatabase db("lockwait");
    db.Exec("CREATE TABLE l (id INTEGER NOT NULL PRIMARY KEY, v INTEGER);"
            "INSERT INTO l (id, v) VALUES (1, 1)");
    Connection holder;
    db.Connect(holder);
    Transaction held(holder);
    Statement(held, "UPDATE l SET v = 2 WHERE id = 1").Execute();

    // Resets the static lock time-out however the test ends, so later tests get the default.
    struct Restore {
        ~Restore() { Transaction::LockTimeout = Transaction::DefaultLockTimeout; }
    } restore;
    struct Case {
        const char* name;
        seconds lockTimeout;
        bool cancel;
        milliseconds atLeast, atMost;
    };
    const Case cases[] = {
        // The server counts the time-out in whole seconds of its clock: 2 s end after 1 to 2 s.
        {"time-out", seconds(2), false, milliseconds(900), milliseconds(5000)},
        {"cancelled", Transaction::DefaultLockTimeout, true, milliseconds(250), milliseconds(3000)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set before the waiter's transaction is created below.
        Transaction::LockTimeout = c.lockTimeout;
        // Calls made under a CallScope on this group are the ones CancelDue can cancel.
        fb::CallGroup group;
        Connection waiter;
        db.Connect(waiter);
        Transaction tr(waiter);
        const auto start = steady_clock::now();
        std::exception_ptr failure;
        std::atomic<bool> done{false};
        std::thread worker([&] {
            // Registers the worker's update in the group for the length of the call.
            const fb::CallScope scope(group);
            try {
                Statement(tr, "UPDATE l SET v = 3 WHERE id = 1").Execute();
            } catch (...) {
                failure = std::current_exception();
            }
            done = true;
        });
        // Cancelled after 300 ms; a wait without its time-out is cancelled after 6 s, and fails the case.
        const auto cancelAt = start + (c.cancel ? milliseconds(300) : milliseconds(6000));
        while (!done && steady_clock::now() < cancelAt)
            std::this_thread::sleep_for(milliseconds(10));
        // The predicate accepts every call, so whatever is still under way is cancelled; in the
        // time-out case the update has normally ended already.
        group.CancelDue([](auto) { return true; });
        worker.join();
        const auto took = steady_clock::now() - start;
        ASSERT_TRUE(failure) << "the update did not wait";
        try {
            std::rethrow_exception(failure);
        } catch (const DatabaseError& e) {
            // A time-out must show as a lock conflict and not as cancelled; a cancel the other way
            // round.
            EXPECT_EQ(fb::IsLockConflict(e), !c.cancel) << e.what();
            EXPECT_EQ(fb::IsCancelled(e), c.cancel) << e.what();
        }
        EXPECT_GE(took, c.atLeast);
        EXPECT_LE(took, c.atMost);
        // The connection goes on: the row as committed is read, and a cancel with no call under way
        // ends nothing later.
        tr.Rollback();
        // A cancel while no call runs; the read under a new scope must still succeed.
        group.CancelDue([](auto) { return true; });
        const fb::CallScope scope(group);
        Statement read(tr, "SELECT v FROM l WHERE id = 1");
        read.Execute();
        ASSERT_TRUE(read.Fetch());
        EXPECT_EQ(read.GetInt(0), 1);
        tr.Commit();
    }
}

// A server that accepts the connection and never answers: the attach gives up at its bound with a text
// that names the location, or once a stop's grace has passed, as cancelled. The attach given up on ends
// on its own thread soon after, and the same connection then opens a server that answers.
TEST(FirebirdTest, AnAttachToASilentServerEndsAtItsBoundOrAtAStop) {
    using namespace std::chrono;
    // Resets the static connect time-out however the test ends.
    struct Restore {
        ~Restore() { Connection::ConnectTimeout = Connection::DefaultConnectTimeout; }
    } restore;
    struct Case {
        const char* name;
        bool stop;
        milliseconds atLeast, atMost;
    };
    // Worked: with a 2 s bound the attach ends after about 2 s; with a 5 s bound and a stop at 300
    // ms plus one second of grace it ends near 1.3 s, before the bound.
    const Case cases[] = {
        {"bound", false, milliseconds(1900), milliseconds(3500)},
        // Asked 300 ms in; the grace of a stop is one second.
        {"stop", true, milliseconds(1200), milliseconds(2000)},
    };
    fbtest::TempDatabase db("silentpeer");
    // Attaches given up on but still running on their own threads; later checks compare against
    // this count.
    const int abandonedBefore = Connection::AbandonedAttaches();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Connection::ConnectTimeout = seconds(2);
        if (c.stop)
            Connection::ConnectTimeout = seconds(5);
        testenv::SilentPeer peer;
        // Only the silent peer's port matters; the file part is never reached.
        const std::string location = "127.0.0.1/" + std::to_string(peer.port()) + ":/data/licenser.fdb";
        TStopRequest stop;
        Connection conn;
        std::exception_ptr failure;
        const auto start = steady_clock::now();
        std::thread worker([&] {
            // Binds the stop to the worker thread, which is the one blocked in Open.
            const TThreadStopScope scope(stop);
            try {
                conn.Open(location, "SYSDBA", "secret");
            } catch (...) {
                failure = std::current_exception();
            }
        });
        if (c.stop) {
            std::this_thread::sleep_for(milliseconds(300));
            stop.Request();
        }
        worker.join();
        const auto took = steady_clock::now() - start;
        // A new peer each case, so exactly one connection arrives per attach.
        EXPECT_EQ(peer.connections(), 1u);
        ASSERT_TRUE(failure) << "the attach did not wait";
        try {
            std::rethrow_exception(failure);
        } catch (const DatabaseError& e) {
            EXPECT_EQ(fb::IsCancelled(e), c.stop) << e.what();
            if (!c.stop) {
                EXPECT_EQ(e.Code(), fb::gdsConnectFailed);
                // The message names the location and the bound in seconds.
                EXPECT_EQ(std::string(e.what()), "Databasservern svarar inte: anslutningen till " + location +
                                                     " gavs upp efter 2 sekunder.");
            }
            EXPECT_NE(std::string(e.what()).find(location), std::string::npos) << e.what();
        }
        EXPECT_GE(took, c.atLeast);
        EXPECT_LE(took, c.atMost);
        EXPECT_FALSE(conn.Connected());
        // The attach given up on is still counted while its thread runs.
        EXPECT_GT(Connection::AbandonedAttaches(), abandonedBefore);
        // The same Connection object opens the real test database afterwards.
        db.Connect(conn);
        EXPECT_TRUE(conn.Connected());
    }
    // The client library's own bound ends each attach given up on.
    const auto until = steady_clock::now() + seconds(15);
    while (Connection::AbandonedAttaches() > abandonedBefore && steady_clock::now() < until)
        std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(Connection::AbandonedAttaches(), abandonedBefore);
}

// Rollback and a transaction destroyed while active both undo work, Commit makes rows visible to
// another connection, and a second Commit in a row throws.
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
    // The statement restarts the transaction after the rollback and finds no row.
    EXPECT_EQ(Count(tr, "r"), 0);
    tr.Commit();

    {
        // Destroyed at the end of the block while still active, so its insert is rolled back and
        // the other connection counts none.
        Transaction scoped(c);
        Statement s(scoped, "INSERT INTO r (v) VALUES (2)");
        s.Execute();
    } // still active here: rolled back
    EXPECT_EQ(Count(seen, "r"), 0);

    ins.SetInt(0, 3);
    ins.Execute();
    // Two executions insert two rows of 3; the update below changes both.
    ins.Execute();
    tr.Commit();
    EXPECT_EQ(Count(seen, "r"), 2); // read committed: the other connection sees it at once
    Statement upd(tr, "UPDATE r SET v = v + 1 WHERE v = ?");
    upd.SetInt(0, 3);
    upd.Execute();
    EXPECT_EQ(upd.RowsAffected(), 2u);
    tr.Commit();
    // Nothing has run since the last Commit, so the transaction is not active and this Commit
    // throws.
    EXPECT_THROW(tr.Commit(), DatabaseError);
}

// After the connection closes and opens again, the statement prepares anew and keeps its bound
// parameter.
TEST(FirebirdTest, StatementPreparesAgainAfterReconnect) {
    fbtest::TempDatabase db("reconnect");
    db.Exec("CREATE TABLE q (v INTEGER); INSERT INTO q VALUES (5)");
    Connection c;
    db.Connect(c);
    Transaction tr(c);
    Statement s(tr, "SELECT v FROM q WHERE v = ?");
    s.SetInt(0, 5);
    c.Close();
    // Closing the connection ends its transaction.
    EXPECT_FALSE(tr.Active());
    // No arguments: the location and credentials of the first Open are used again.
    c.Open(); // the same parameters
    s.Execute();
    ASSERT_TRUE(s.Fetch());
    EXPECT_EQ(s.GetInt(0), 5);
}

// Every character of Windows-1252 beyond ASCII with its byte, as the main application stores it.
std::vector<std::pair<std::string, char>> AnsiCharacters() {
    // Characters for bytes 0x80 to 0x9F; an empty entry marks a byte Windows-1252 leaves
    // undefined, which is skipped, leaving 27 of the 32.
    const char* high[] = {"€", "",  "‚", "ƒ", "„", "…", "†", "‡", "ˆ", "‰", "Š", "‹", "Œ", "", "Ž", "",
                          "",  "‘", "’", "“", "”", "•", "–", "—", "˜", "™", "š", "›", "œ", "", "ž", "Ÿ"};
    std::vector<std::pair<std::string, char>> out;
    for (int b = 0x80; b < 0xA0; ++b)
        if (*high[b - 0x80])
            out.emplace_back(high[b - 0x80], static_cast<char>(b));
    // From 0xA0 the byte equals its code point, so its UTF-8 form is two bytes built from it.
    // Worked: 0xE9 gives 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
    for (int b = 0xA0; b < 0x100; ++b) {
        std::string utf8;
        utf8 += static_cast<char>(0xC0 | (b >> 6));
        utf8 += static_cast<char>(0x80 | (b & 0x3F));
        out.emplace_back(utf8, static_cast<char>(b));
    }
    return out;
}

TEST(FirebirdTest, TextIsStoredAsWindows1252InTextTextBlobAndStatement) {
    const auto chars = AnsiCharacters();
    ASSERT_EQ(chars.size(), 27u + 96u);
    fbtest::TempDatabase db("ansi");
    // VARCHAR(4) takes "a" plus one character only if each is stored as one byte, which
    // CHAR_LENGTH 2 below confirms.
    db.Exec("CREATE TABLE sv (id INTEGER, s VARCHAR(4), m BLOB SUB_TYPE 1)");
    Connection c;
    db.Connect(c);
    Transaction tr(c);
    Statement ins(tr, "INSERT INTO sv (id, s, m) VALUES (?, ?, ?)");
    for (size_t i = 0; i < chars.size(); ++i) {
        ins.SetInt(0, static_cast<int>(i));
        ins.SetText(1, "a" + chars[i].first);
        ins.SetText(2, chars[i].first + "b");
        ins.Execute();
    }
    tr.Commit();

    Statement sel(tr, "SELECT s, m, CAST(s AS VARCHAR(4) CHARACTER SET OCTETS) AS raw, CHAR_LENGTH(s)"
                      " FROM sv WHERE id = ? AND s = ?");
    for (size_t i = 0; i < chars.size(); ++i) {
        const auto& [text, byte] = chars[i];
        sel.SetInt(0, static_cast<int>(i));
        sel.SetText(1, "a" + text); // the parameter finds the row
        sel.Execute();
        ASSERT_TRUE(sel.Fetch()) << text;
        EXPECT_EQ(sel.GetText(0), "a" + text);
        EXPECT_EQ(sel.GetText(1), text + "b");
        // The OCTETS cast shows the stored bytes: "a" and the character's single Windows-1252
        // byte.
        EXPECT_EQ(sel.GetBytes("raw"), std::string("a") + byte) << text;
        EXPECT_EQ(sel.GetBytes(1), std::string(1, byte) + "b") << text;
        EXPECT_EQ(sel.GetInt(3), 2) << text;
        // Closed before the statement runs again with the next parameters.
        sel.Close();
    }
    // The statement text itself: a literal reaches the server as its Windows-1252 bytes.
    Statement lit(tr, "SELECT CAST('Pris 100 € – “citat” mer…' AS VARCHAR(40) CHARACTER SET OCTETS),"
                      " 'Don’t' FROM RDB$DATABASE");
    lit.Execute();
    ASSERT_TRUE(lit.Fetch());
    EXPECT_EQ(lit.GetBytes(0), "Pris 100 \x80 \x96 \x93"
                               "citat\x94 mer\x85");
    EXPECT_EQ(lit.GetText(1), "Don’t");
}

// Bytes that Windows-1252 leaves undefined read as the C1 control of their value and are written back
// unchanged, so a row that another program stored survives a read-modify-write.
TEST(FirebirdTest, UndefinedBytesSurviveReadModifyWrite) {
    // Undefined bytes read as the C1 control of the same value, and writing the text back stores
    // them unchanged.
    fbtest::TempDatabase db("undefined");
    db.Exec("CREATE TABLE x (s VARCHAR(20), m BLOB SUB_TYPE 1)");
    const std::string stored = "a\x81"
                               "b\x8D\x8F\x90\x9D\x80";
    Connection c;
    db.Connect(c);
    Transaction tr(c);
    Statement ins(tr, "INSERT INTO x (s, m) VALUES (CAST(? AS VARCHAR(20) CHARACTER SET ISO8859_1), ?)");
    ins.SetBytes(0, stored);
    ins.SetBytes(1, stored);
    ins.Execute();
    tr.Commit();

    Statement sel(tr, "SELECT s, m FROM x");
    sel.Execute();
    ASSERT_TRUE(sel.Fetch());
    const std::string text = sel.GetText(0);
    // Each undefined byte becomes the code point of its value, and the defined last byte its own
    // character.
    EXPECT_EQ(text, "a\u0081b\u008D\u008F\u0090\u009D€");
    EXPECT_EQ(sel.GetText(1), text);
    sel.Close();
    Statement upd(tr, "UPDATE x SET s = ?, m = ?");
    upd.SetText(0, text + "ö");
    upd.SetText(1, text + "ö");
    upd.Execute();
    tr.Commit();
    sel.Execute();
    ASSERT_TRUE(sel.Fetch());
    // The original bytes come back unchanged, followed by the byte of the added letter.
    EXPECT_EQ(sel.GetBytes(0), stored + "\xF6");
    EXPECT_EQ(sel.GetBytes(1), stored + "\xF6");
}

// An XML document in a binary blob: its declared encoding's bytes are stored, and the document reads
// back with its Swedish letters and Windows-1252 punctuation.
TEST(FirebirdTest, XmlDocumentsKeepTheirEncodingInABlob) {
    fbtest::TempDatabase db("xmlblob");
    db.Exec("CREATE TABLE v (id INTEGER, layout BLOB SUB_TYPE 0)");
    Connection c;
    db.Connect(c);
    Transaction tr(c);
    const std::string text = "Åkeri Öst – “sorterad” 100 € …";
    struct Case {
        const char* encoding;
        std::string bytes; // of the text
    } cases[] = {
        {"windows-1252", "\xC5keri \xD6st \x96 \x93sorterad\x94 100 \x80 \x85"},
        {"ISO-8859-1", "\xC5keri \xD6st &#8211; &#8220;sorterad&#8221; 100 &#8364; &#8230;"},
        {"ISO-8859-15", "\xC5keri \xD6st &#8211; &#8220;sorterad&#8221; 100 \xA4 &#8230;"},
    };
    Statement ins(tr, "INSERT INTO v (id, layout) VALUES (?, ?)");
    Statement sel(tr, "SELECT layout FROM v WHERE id = ?");
    for (int i = 0; i < static_cast<int>(std::size(cases)); ++i) {
        TbrXMLDocument doc;
        doc.SetActive(true);
        doc.AddChild({}, "vy").text() = text.c_str();
        doc.SetEncoding(cases[i].encoding);
        std::ostringstream out;
        doc.SaveToStream(out);
        ins.SetInt(0, i);
        ins.SetBytes(1, out.str());
        ins.Execute();
        // Each document is committed before it is read back.
        tr.Commit();

        sel.SetInt(0, i);
        sel.Execute();
        ASSERT_TRUE(sel.Fetch());
        const std::string stored = sel.GetBytes(0);
        sel.Close();
        EXPECT_NE(stored.find("<vy>" + cases[i].bytes + "</vy>"), std::string::npos) << stored;
        TbrXMLDocument back;
        // Loading from the stored bytes must honour the declared encoding for the text to come
        // back whole.
        back.LoadFromField(stored);
        EXPECT_EQ(TbrXMLDocument::GetNodeText(back.DocumentElement()), text) << cases[i].encoding;
    }
}

// Text with a character Windows-1252 lacks, or that is not valid UTF-8, is refused by SetText
// itself with code 0 and a message naming the character; no row is written.
TEST(FirebirdTest, TextThatWindows1252CannotHoldIsRefused) {
    fbtest::TempDatabase db("noansi");
    db.Exec("CREATE TABLE x (s VARCHAR(20))");
    Connection c;
    db.Connect(c);
    Transaction tr(c);
    Statement ins(tr, "INSERT INTO x (s) VALUES (?)");
    const std::pair<std::string, std::string> cases[] = {
        {"\xc5\x81\xc3\xb3\x64\xc5\xba", "Parameter 0: tecknet \"Ł\" kan inte lagras med teckenuppsättningen "
                                         "Windows-1252"}, // Łódź
        {"5 Ω", "\"Ω\""},
        {"a \u0080", "\"\u0080\""}, // the C1 control at the place of "€"
        {"x 😀", "\"😀\""},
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
    // A literal that Windows-1252 cannot hold makes preparing the statement throw.
    EXPECT_THROW(Statement(tr, "SELECT 'Ł' FROM RDB$DATABASE"), DatabaseError);
    EXPECT_EQ(Count(tr, "x"), 0);
}

// A database file and folder with Swedish letters, and a login whose password has them.
TEST(FirebirdTest, SwedishLettersInPathsAndPasswords) {
    const fbtest::Server srv = fbtest::Server::FromEnv();
    const std::filesystem::path base =
        std::filesystem::path(srv.dataDir) / ("sv-" + std::to_string(getpid()));
    const std::filesystem::path folder = base / "Företag";
    std::filesystem::create_directories(folder);
    // Removes the whole test folder on every exit from the test.
    struct RemoveFolder {
        std::filesystem::path path;
        ~RemoveFolder() {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    } removeFolder{base}; // also when the test fails half-way
    // Both folders go to the server's account so the server can create the database file in them.
    for (const auto& dir : {base, folder})
        ASSERT_EQ(chown(dir.c_str(), FirebirdOwner().first, FirebirdOwner().second), 0);
    const std::string location = srv.host + "/" + srv.port + ":" + (folder / "Åkeri Öst.fdb").string();
    // The pid keeps parallel runs from sharing a user.
    const std::string user = "PENDRIX_SV_" + std::to_string(getpid());
    const std::string password = "Lösenörd1";

    fb::CreateDatabase(location, srv.user, srv.password);
    EXPECT_TRUE(std::filesystem::exists(folder / "Åkeri Öst.fdb"));
    {
        Connection admin(location, srv.user, srv.password);
        Transaction tr(admin);
        Statement(tr, "CREATE USER " + user + " PASSWORD '" + password + "'").Execute();
        tr.Commit();
    }
    struct Case {
        std::string password;
        bool accepted;
    } cases[] = {{password, true}, {"Losenord1", false}, {"LÖSENÖRD1", false}};
    for (const Case& k : cases) {
        try {
            Connection c(location, user, k.password);
            Transaction tr(c);
            Statement s(tr, "SELECT CURRENT_USER FROM RDB$DATABASE");
            s.Execute();
            EXPECT_TRUE(s.Fetch() && TrimBlanks(s.GetText(0)) == user);
            EXPECT_TRUE(k.accepted) << k.password;
        } catch (const DatabaseError& e) {
            EXPECT_FALSE(k.accepted) << k.password << ": " << e.what();
            EXPECT_EQ(e.Code(), fb::gdsLoginFailed) << e.what();
        }
    }
    {
        Connection admin(location, srv.user, srv.password);
        Transaction tr(admin);
        Statement(tr, "DROP USER " + user).Execute();
        tr.Commit();
        // The user is dropped first, then the database, whose file must then be gone.
        admin.DropDatabase();
    }
    EXPECT_FALSE(std::filesystem::exists(folder / "Åkeri Öst.fdb"));
}

TEST(FirebirdTest, EmbeddedOpensAPrivateFileWithoutTheServer) {
    testenv::TempDir dir("pendrix-embedded");
    std::filesystem::create_directory(dir.path() / "lock");
    // The embedded engine's lock files go into the private folder too.
    setenv("FIREBIRD_LOCK", (dir.path() / "lock").c_str(), 1);
    // The folder is private (0700): a server running as another user could not open files in it.
    const std::string path = (dir.path() / "embedded.fdb").string();
    // A plain path opens the file in-process; a host/port prefix goes to a server.
    ASSERT_TRUE(Connection::IsEmbedded(path));
    ASSERT_FALSE(Connection::IsEmbedded("127.0.0.1/3051:" + path));

    fb::CreateDatabase(path, "SYSDBA", "");
    Connection c(path, "SYSDBA", "");
    Transaction tr(c);
    Statement s(tr, "SELECT RDB$GET_CONTEXT('SYSTEM', 'NETWORK_PROTOCOL'), RDB$CHARACTER_SET_NAME"
                    " FROM RDB$DATABASE");
    s.Execute();
    ASSERT_TRUE(s.Fetch());
    // NULL means the attach went through no network protocol.
    EXPECT_TRUE(s.IsNull(0)) << "reached through " << s.GetText(0);
    // The database created here has ISO8859_1 as its default character set.
    EXPECT_EQ(TrimBlanks(s.GetText(1)), "ISO8859_1");
    tr.Commit();
    c.DropDatabase();
    EXPECT_FALSE(std::filesystem::exists(path));
}

} // namespace
