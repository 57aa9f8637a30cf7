// The settings store over table defaults of a real Firebird database.
#include "TestEnv.h"
#include "engine/db/FbDefaultsProvider.h"
#include "engine/db/SqlScript.h"
#include "support/brFunc.h"
#include "support/settings/brDefault.h"
#include "tests/db/FbTestDb.h"

#include <algorithm>
#include <functional>
#include <gtest/gtest.h>

using namespace std::chrono_literals;

void PrintTo(const TDefaultsRow& r, std::ostream* os) {
    for (const auto& f : r.Fields)
        *os << (f ? "\"" + f->substr(0, 40) + "\"" : std::string("NULL")) << " ";
}

namespace {

std::string Repeat(const std::string& s, size_t n) {
    std::string out;
    while (n--)
        out += s;
    return out;
}

TDefaultsRow Row(std::optional<std::string> grupp, std::optional<std::string> user,
                 std::optional<std::string> data, std::optional<std::string> id,
                 std::optional<std::string> texter = std::nullopt,
                 std::optional<std::string> bin = std::nullopt) {
    return TDefaultsRow{{grupp, user, data, id, texter, bin}};
}

class SettingsStoreTest : public ::testing::Test {
protected:
    SettingsStoreTest() : db("settings", (testenv::SourceDir() / "db/licenser.sql").string()) {
        db.Connect(conn);
        ds.SetProvider(std::make_shared<fb::FbDefaultsProvider>(conn));
        store.SetClientDataSet(&ds);
        store.SetClock([this] { return now; });
    }

    // Rows as the database holds them, read through a connection of their own, sorted (the table
    // has no order).
    std::vector<TDefaultsRow> Stored() const {
        fb::Connection c;
        db.Connect(c);
        std::vector<TDefaultsRow> rows = fb::FbDefaultsProvider(c).Load();
        std::sort(rows.begin(), rows.end(),
                  [](const TDefaultsRow& a, const TDefaultsRow& b) { return a.Fields < b.Fields; });
        return rows;
    }
    // Writes rows as another program would.
    void Insert(const std::vector<TDefaultsRow>& rows) const {
        fb::Connection c;
        db.Connect(c);
        std::vector<TDefaultsChange> changes;
        for (const TDefaultsRow& r : rows)
            changes.push_back({TDefaultsChange::ckInsert, {}, r});
        fb::FbDefaultsProvider(c).ApplyUpdates(changes);
    }

    fbtest::TempDatabase db;
    fb::Connection conn;
    TDefaultsDataSet ds;
    TbrDefault store;
    std::chrono::steady_clock::time_point now{};
};

TEST(SettingsStoreNoDataSetTest, EveryOperationNamesTheMissingDataSet) {
    TbrDefault store;
    TBinaryStream stream;
    const std::function<void()> ops[] = {
        [&] { store.FindDefault("", "epost", "namn"); },
        [&] { store.GetDefault("", "epost", "namn", "x"); },
        [&] { store.GetDefaultText("", "epost", "namn", "x"); },
        [&] { store.GetDefaultBinary("", "epost", "namn", "x", stream); },
        [&] { store.SaveDefault("", "epost", "namn", "x"); },
        [&] { store.SaveDefaultText("", "epost", "namn", "x"); },
        [&] { store.SaveDefaultBinary("", "epost", "namn", "x", "t", stream); },
        [&] { store.DeleteDefault("", "epost", "namn"); },
    };
    for (size_t i = 0; i < std::size(ops); ++i) {
        try {
            ops[i]();
            ADD_FAILURE() << "operation " << i << " did not fail";
        } catch (const EmyException& e) {
            EXPECT_STREQ(e.what(), "ClienDataSet inte angivet i brDefault") << "operation " << i;
        }
    }
}

TEST_F(SettingsStoreTest, LookupsFallBackAsStoredRowsAllow) {
    Insert({
        Row("config", "  ", "other", "valuta"),
        Row("epost", "  ", "Kalle", "namn", "  "),
        Row("EPOST", "  ", "fallback", "", "fallbacktext"),
        Row("epost", "  ", "   ", "pop_port", "   "),
        Row("Företag", "  ", "ja", "ÄRENDE"),
        Row("config", "anna", "annas", "x"),
        Row("epost", "\t anna ", "annas namn", "namn"),
        Row(std::nullopt, std::nullopt, std::nullopt, std::nullopt),
    });
    struct Case {
        bool text;
        const char *user, *grupp, *id, *def, *expected;
    };
    const Case cases[] = {
        {false, "", "EPOST", "NAMN", "d", "Kalle"},             // group and id without regard to case
        {false, " ", "epost", "namn", "d", "Kalle"},            // the blank user, however written
        {false, "ANNA", "epost", "namn", "d", "annas namn"},    // user trimmed and without regard to case
        {false, "", "företag", "ärende", "d", "ja"},            // Swedish letters without regard to case
        {false, "", "epost", "saknas", "d", "fallback"},        // the group's row with an empty id
        {true, "", "epost", "saknas", "d", "fallbacktext"},     //   and its long value
        {false, "", "config", "saknas", "d", "d"},              // no row, no fallback row: the default
        {false, "", "config", "x", "d", "d"},                   // a row of another user only
        {false, "", "epost", "pop_port", "110", "110"},         // blank value, whole-number default
        {false, "", "epost", "pop_port", "-5", "-5"},           //
        {false, "", "epost", "pop_port", "x", "   "},           // blank value, other default: as stored
        {false, "", "epost", "pop_port", "1,5", "   "},         //
        {false, "", "epost", "pop_port", "99999999999", "   "}, // beyond 32 bits
        {true, "", "epost", "namn", "def", "def"},              // blank long value: always the default
    };
    for (const Case& c : cases) {
        std::string got = c.text ? store.GetDefaultText(c.user, c.grupp, c.id, c.def)
                                 : store.GetDefault(c.user, c.grupp, c.id, c.def);
        EXPECT_EQ(got, c.expected) << c.user << "/" << c.grupp << "/" << c.id << " default " << c.def;
    }
    EXPECT_TRUE(store.FindDefault("", "Epost", "Namn"));
    EXPECT_EQ(ds.AsString(dfData), "Kalle"); // the found row is current

    store.SetDoNotOpenDatabase(true);
    EXPECT_FALSE(store.FindDefault("", "epost", "namn"));
    EXPECT_EQ(store.GetDefault("", "epost", "namn", "d"), "d");
}

TEST_F(SettingsStoreTest, SavesWriteThroughAtOnce) {
    // An empty table: the first save appends a row with the blank user as two spaces.
    store.SaveDefault("", "epost", "namn", "Åsa");
    // A second save, with the blank user written otherwise, updates that row.
    store.SaveDefault(" ", "EPOST", "NAMN", "Åsa Öberg");
    store.SaveDefaultText("", "epost", "body", std::string(1500, 'x').replace(0, 2, "ö"));
    store.SaveDefault("Per", std::string(60, 'g'), "id", Repeat("ä", 60));
    std::vector<TDefaultsRow> rows = Stored();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], Row("epost", "  ", std::nullopt, "body", "ö" + std::string(1023, 'x'))); // cut to 1024
    EXPECT_EQ(rows[1], Row("epost", "  ", "Åsa Öberg", "namn")); // stored form of group and id kept
    EXPECT_EQ(rows[2], Row(std::string(50, 'g'), "Per", Repeat("ä", 50), "id"));

    // Visible at once through the same data set.
    EXPECT_EQ(store.GetDefault("", "epost", "namn", ""), "Åsa Öberg");

    // Binary: a new row takes all three values; an existing one keeps its long value.
    TBinaryStream in{std::string("\0\x01\xff", 3), 2};
    store.SaveDefaultBinary("", "cloud", "key", "v1", "text1", in);
    EXPECT_EQ(in.Position, 0u);
    in.Data = "new";
    store.SaveDefaultBinary("", "cloud", "key", "v2", "text2", in);
    TBinaryStream out{"abcdef", 2};
    EXPECT_EQ(store.GetDefaultBinary("", "cloud", "key", "d", out), "v2");
    EXPECT_EQ(out.Data, "abnewf"); // written at the stream's position
    EXPECT_EQ(out.Position, 0u);
    EXPECT_EQ(Stored()[0], Row("cloud", "  ", "v2", "key", "text1", "new"));

    // Delete removes the first matching row only; deleting a missing setting changes nothing.
    Insert({Row("epost", "  ", "dubblett", "namn")});
    now += 61s;
    store.DeleteDefault("", "epost", "namn");
    store.DeleteDefault("", "epost", "saknas");
    rows = Stored();
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(
        std::count_if(rows.begin(), rows.end(), [](const TDefaultsRow& r) { return r[dfId] == "namn"; }), 1);
}

TEST_F(SettingsStoreTest, ReloadsAfterSixtySecondsOnly) {
    EXPECT_EQ(store.GetDefault("", "epost", "namn", "d"), "d"); // first lookup loads the table
    Insert({Row("epost", "  ", "ny", "namn")});
    now += 60s;
    EXPECT_EQ(store.GetDefault("", "epost", "namn", "d"), "d"); // not yet
    now += 1s;
    EXPECT_EQ(store.GetDefault("", "epost", "namn", "d"), "ny");
    // Assigning the data set again closes it: the next use reads the table afresh.
    Insert({Row("epost", "  ", "adr", "adress")});
    store.SetClientDataSet(&ds);
    EXPECT_FALSE(ds.Active());
    EXPECT_EQ(store.GetDefault("", "epost", "adress", "d"), "adr");
}

TEST_F(SettingsStoreTest, ARefusedWriteRaisesAndLeavesNothingPending) {
    Insert({Row("epost", "  ", "gammal", "namn")});
    EXPECT_EQ(store.GetDefault("", "epost", "namn", "d"), "gammal");
    struct Case {
        const char* name;
        const char* sql; // what another program does before the save
        const char* value;
    };
    const Case cases[] = {
        {"row gone", "DELETE FROM defaults", "ny"},
        {"refused by the database", "ALTER TABLE defaults ADD CONSTRAINT ck_data CHECK (DATA <> 'förbjuden')",
         "förbjuden"},
    };
    for (const Case& c : cases) {
        db.Exec(c.sql);
        std::vector<TDefaultsRow> before = Stored();
        try {
            store.SaveDefault("", "epost", "namn", c.value);
            ADD_FAILURE() << c.name << ": saved";
        } catch (const EmyException& e) {
            EXPECT_NE(std::string(e.what()).find("defaults"), std::string::npos)
                << c.name << ": " << e.what();
        }
        EXPECT_EQ(Stored(), before) << c.name;
        EXPECT_EQ(ds.ChangeCount(), 0u) << c.name;
        now += 61s; // see the table as it is now
    }
    // The store goes on working.
    store.SaveDefault("", "epost", "namn", "tillåten");
    EXPECT_EQ(Stored(), (std::vector<TDefaultsRow>{Row("epost", "  ", "tillåten", "namn")}));
}

// Templates as administrators write them: every Windows-1252 character is stored as its byte and read back;
// a character the code page lacks is refused with the setting's name, and nothing is written.
TEST_F(SettingsStoreTest, TemplatesKeepWindows1252TextAndRefuseOtherCharactersByName) {
    const std::string texts[] = {"Pris 100 €", "Don’t", "“citat”", "a – b", "mer…", "Œuvre • Šta ™ Ÿ"};
    for (const std::string& t : texts) {
        store.SaveDefaultText("", "epost", "body", t);
        store.SaveDefault("", "epost", "namn", t);
        now += 61s;
        EXPECT_EQ(store.GetDefaultText("", "epost", "body", ""), t);
        EXPECT_EQ(store.GetDefault("", "epost", "namn", ""), t);
    }
    fb::Connection c;
    db.Connect(c);
    fb::Transaction tr(c);
    fb::Statement raw(
        tr, "SELECT CAST(TEXTER AS VARCHAR(1024) CHARACTER SET OCTETS) FROM defaults WHERE ID = 'body'");
    raw.Execute();
    ASSERT_TRUE(raw.Fetch());
    EXPECT_EQ(raw.GetBytes(0), "\x8C"
                               "uvre \x95 \x8Ata \x99 \x9F");
    tr.Commit();

    const std::vector<TDefaultsRow> before = Stored();
    struct Case {
        std::string id, value, message;
    } cases[] = {
        {"ärende", "Faktura → attest",
         "Inställningen \"ärende\" kan inte sparas: tecknet \"→\" kan inte lagras"},
        {"namn", "Łukasz", "Inställningen \"namn\" kan inte sparas: tecknet \"Ł\""},
    };
    for (const Case& k : cases) {
        for (bool text : {false, true}) {
            try {
                if (text)
                    store.SaveDefaultText("", "epost", k.id, k.value);
                else
                    store.SaveDefault("", "epost", k.id, k.value);
                ADD_FAILURE() << k.id << " saved";
            } catch (const EmyException& e) {
                EXPECT_EQ(std::string(e.what()).find(k.message), 0u) << e.what();
            }
            EXPECT_EQ(ds.ChangeCount(), 0u);
        }
    }
    EXPECT_EQ(Stored(), before);
}

} // namespace
