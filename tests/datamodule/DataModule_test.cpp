/*
 * Tests TdmData against a test installation that the fixture sets up: where the database lies, the
 * diagnostic lines it logs, the login check, reading the company list and completing each
 * company's mail GUID and cloud flag, and opening companies. Each test installs before it creates
 * the module, because construction reads the location. execIn changes installation databases over
 * a separate connection, and companyValue reads back through the module's own licenser connection,
 * so both see what the module committed. Stop requests, broken databases and empty lists check
 * that partial reads leave earlier state unchanged.
 */
#include "Fixture.h"
#include "engine/CentralHandler.h"
#include "engine/DataModule.h"
#include "engine/DatabaseLocation.h"
#include "engine/db/Firebird.h"
#include "support/brFunc.h"

#include <algorithm>
#include <fstream>

namespace {
const std::string kGuidA = "{A0000000-0000-4000-8000-00000000000A}";
const std::string kGuidB = "{B0000000-0000-4000-8000-00000000000B}";
const std::string kGuidC = "{C0000000-0000-4000-8000-00000000000C}";
const std::string kGuidD = "{D0000000-0000-4000-8000-00000000000D}";
const std::string kMailA = "{AAAAAAAA-1111-4000-8000-00000000000A}";

// Runs one statement in a database of the installation, as another program would.
void execIn(const TInstallation& inst, const std::string& database, const std::string& sql) {
    // Connects as SYSDBA with the installation's password to a file in the data folder, and
    // commits so the module's later reads see the change.
    fb::Connection conn(ConnectionString(inst.Server, inst.DataFolder + database), "SYSDBA", inst.Password);
    fb::Transaction tr(conn);
    fb::Statement st(tr, sql);
    st.Execute();
    tr.Commit();
}

std::string companyValue(TdmData& dm, const std::string& guid, const char* column) {
    fb::Transaction tr(dm.Licenser());
    fb::Statement st(tr, std::string("SELECT ") + column + " FROM companies WHERE GUID = ?");
    st.SetText(0, guid);
    st.Execute();
    return st.Fetch() ? st.GetText(0) : "<none>";
}
} // namespace

class DataModuleTest : public InstallationTest {
protected:
    // Four companies: A served without a mail GUID but with one in its settings; B served with none;
    // C not served; D served, with a mail GUID and cloud storage switched on in upper case.
    TInstallation FourCompanies(bool embedded = false) {
        TInstallation inst = MakeInstallation(embedded);
        // Fields in order: GUID, database file, name, mail GUID, e-mail, served flag, an empty
        // field, then default entries as group, key and value. B's lower-case "j" still counts as
        // served.
        inst.Companies = {
            {kGuidA, "a.fdb", "Åkeri AB", "", "a@example.test", "J", "", {{"epost", "companyguid", kMailA}}},
            {kGuidB, "b.fdb", "Bygg AB", "", "", "j", "", {}},
            {kGuidC, "c.fdb", "Café AB", "", "", "N", "", {}},
            {kGuidD, "d.fdb", "Däck AB", "{DDDD}", "", "J", "", {{"cloud", "isEnabled", "TRUE"}}},
        };
        return inst;
    }
};

TEST_F(DataModuleTest, LocationFailuresGoToTheCentralHandler) {
    struct Case {
        const char* name;
        std::function<void(const std::string& folder)> prepare;
        std::string expected;
    };
    // The folder name ends without a path delimiter, which the second case relies on.
    const std::string folder = dataFolder = testenv::TempDir("pendrix-loc").str() + "-x";
    std::filesystem::create_directories(folder);
    const Case cases[] = {
        {"no settings", [](const std::string&) {}, "Sökvägen till PENDRIX.LSF saknas i"},
        {"folder without delimiter",
         [](const std::string& f) { MachineSettings().WriteString("Server", "BroviPendrixPath", f); },
         "PENDRIX.LSF finns INTE i " + folder + "."},
        {"empty location file",
         [](const std::string& f) {
             // Section and key are written in lower case, yet the failure reported is the empty
             // location file and not missing settings, so the lookup found them.
             MachineSettings().WriteString("server", "broviPendrixPath", f + "/");
             std::ofstream(f + "/pendrix.lsf") << "\r\n";
         },
         "saknar databasplats"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> handled;
        SetCentralExceptionHandler([&](std::exception_ptr e) { handled.push_back(ExceptionMessage(e)); });
        // Cleared each round so one case's settings do not carry into the next.
        std::filesystem::remove(MachineSettings().FileName());
        c.prepare(folder);
        TdmData dm;
        // Reset before the ASSERT, since a failing ASSERT returns and would leave the handler
        // holding the local vector. Construction reports exactly one message and does not throw,
        // and the module then has an empty path.
        SetCentralExceptionHandler(nullptr);
        ASSERT_EQ(handled.size(), 1u) << c.name;
        EXPECT_NE(handled[0].find(c.expected), std::string::npos) << c.name << ": " << handled[0];
        EXPECT_EQ(dm.DatabasPath, "") << c.name;
        // The module stays usable; its database steps fail.
        EXPECT_THROW(dm.GetCompanies(), std::exception) << c.name;
    }
}

TEST_F(DataModuleTest, DatabasPathLinesAndLogin) {
    const TInstallation inst = FourCompanies();
    Install(inst);
    {
        TdmData dm; // creation sends none of the diagnostic lines
        EXPECT_EQ(dm.DatabasPath, inst.DataFolder);
        EXPECT_EQ(dm.GetDatabasPath(), inst.DataFolder);
    }
    // The lines are awaited only after the block's module is gone; the 80-dash rule closes the
    // set, and no logged line may contain the password.
    ASSERT_TRUE(log.waitFor(std::string(MsgCatDatabase) + "|" + std::string(80, '-')));
    const auto lines = Lines(MsgCatDatabase);
    ASSERT_GE(lines.size(), 7u);
    EXPECT_EQ(lines[0].rfind("RegNyckel: ", 0), 0u);
    EXPECT_EQ(lines[1], "Lösenord hittat");
    EXPECT_EQ(lines[2], "Sökväg program: " + inst.DataFolder);
    EXPECT_EQ(lines[3], "LSF: " + inst.Server + ":" + inst.DataFolder);
    EXPECT_EQ(lines[4], "Server Namn: " + inst.Server + " ");
    EXPECT_EQ(lines[5], "Databas: " + inst.DataFolder);
    EXPECT_EQ(lines[6], std::string(80, '-'));
    for (const auto& l : log.lines())
        EXPECT_EQ(l.find(inst.Password), std::string::npos) << l;

    TdmData dm;
    EXPECT_TRUE(dm.CheckLogin(inst.Password));
    // A wrong password throws an Exception whose message opens with the failure text and a blank
    // line and ends with ')'.
    try {
        dm.CheckLogin("fel-lösenord");
        FAIL() << "a wrong password was accepted";
    } catch (const Exception& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Inloggningen misslyckades!\r\n\r\n", 0), 0u) << e.what();
        EXPECT_EQ(std::string(e.what()).back(), ')');
    }
}

// A gets its mail GUID from its settings and the flag "J"; B has no GUID and becomes "N"; C is not
// served and gets "N" with an empty GUID. Only D, whose setting is "TRUE" in upper case, is
// cloud-enabled, and the rows come ordered by DATABAS.
TEST_F(DataModuleTest, GetCompaniesCompletesMailGuidsAndCloudFlags) {
    TInstallation inst = FourCompanies();
    Install(inst);
    execIn(inst, "licenser.fdb",
           "INSERT INTO instans (ACCOUNTNAME, ACCOUNTKEY) VALUES ('konto', 'bnljZWw=')");
    TdmData dm;
    dm.GetCompanies();
    ASSERT_EQ(dm.cdsCompanies.RecordCount(), 4u);
    EXPECT_EQ(dm.AzureSettings.AccountName, "konto");
    EXPECT_EQ(companyValue(dm, kGuidA, "EPOSTGUID"), kMailA);
    EXPECT_EQ(companyValue(dm, kGuidA, "EPOSTDEDOVIVOZI"), "J");
    EXPECT_EQ(companyValue(dm, kGuidB, "EPOSTDEDOVIVOZI"), "N");
    EXPECT_EQ(companyValue(dm, kGuidC, "EPOSTDEDOVIVOZI"), "N");
    EXPECT_EQ(companyValue(dm, kGuidC, "EPOSTGUID"), "");
    for (const auto& r : dm.cdsCompanies.Rows())
        EXPECT_EQ(r.CloudEnabled, r.GUID == kGuidD) << r.NAME;
    EXPECT_EQ(dm.cdsCompanies.Rows()[0].NAME, "Åkeri AB"); // ordered by DATABAS, Swedish text intact

    // OpenCompany by GUID and by mail GUID, whatever the case; no match selects nothing.
    dm.OpenCompany(LowerLatin(kGuidD), "");
    EXPECT_EQ(dm.CompanyDatabase(), "d.fdb");
    EXPECT_EQ(dm.GetDefault("", "config", "refnr;caption", "Ref Nr"), "Ref Nr");
    dm.OpenCompany(LowerLatin(kMailA));
    EXPECT_EQ(dm.CompanyDatabase(), "a.fdb");
    EXPECT_EQ(dm.cdsCompanies.Current().GUID, kGuidA);
    EXPECT_EQ(dm.GetDefault("", "EPOST", "CompanyGuid", ""), kMailA);
    // A GUID that matches no company leaves none selected, so CompanyTransaction throws, while
    // Commit and Rollback with nothing active do nothing.
    dm.OpenCompany("{00000000-0000-0000-0000-000000000000}", "");
    EXPECT_FALSE(dm.CompanySelected());
    EXPECT_THROW(dm.CompanyTransaction(), EmyException);
    dm.Commit(); // nothing active: nothing happens
    dm.Rollback();
}

TEST_F(DataModuleTest, OneBrokenCompanyDatabaseDoesNotStopTheOthers) {
    TInstallation inst = FourCompanies();
    Install(inst);
    // Without b.fdb, reading B's database fails and is logged under its name; A's row is cleared
    // first, so its restored GUID proves the other companies were still completed.
    std::filesystem::remove(inst.DataFolder + "b.fdb"); // b.fdb sorts between a.fdb and c.fdb
    // B is served without a mail GUID, so its database must be read; put the row back to 'J'.
    execIn(inst, "licenser.fdb",
           "UPDATE companies SET EPOSTGUID = NULL, EPOSTDEDOVIVOZI = 'J' WHERE DATABAS = 'a.fdb'");
    TdmData dm;
    dm.GetCompanies();
    ASSERT_TRUE(log.waitFor("Bygg AB: "));
    EXPECT_EQ(companyValue(dm, kGuidA, "EPOSTGUID"), kMailA);
    EXPECT_EQ(companyValue(dm, kGuidB, "EPOSTDEDOVIVOZI"), "j"); // unreadable: left as it was
}

TEST_F(DataModuleTest, StopRequestLeavesTheRestUnreadAndAppliesNothing) {
    Install(FourCompanies());
    TdmData dm;
    int asked = 0;
    // The stop is set at the first ask; a count of one shows nothing more was asked, and A's GUID
    // stays empty because nothing was written.
    dm.AvbrytEvent = [&](void*, bool& stop) { stop = ++asked == 1; };
    dm.GetCompanies();
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(companyValue(dm, kGuidA, "EPOSTGUID"), "");
}

TEST_F(DataModuleTest, CloudFlagsFollowTheDictionaryWheneverTheListIsRead) {
    const TInstallation inst = FourCompanies();
    Install(inst);
    execIn(inst, "licenser.fdb",
           "INSERT INTO instans (ACCOUNTNAME, ACCOUNTKEY) VALUES ('konto', 'bnljZWw=')");
    TdmData dm;
    dm.GetCompanies();
    // Switched off afterwards: the module still counts the company as cloud-enabled, also in a list
    // whose reading was stopped after the first company.
    execIn(inst, "d.fdb", "UPDATE defaults SET DATA = 'false' WHERE GRUPP = 'cloud'");
    dm.AvbrytEvent = [](void*, bool& stop) { stop = true; };
    dm.GetCompanies();
    ASSERT_EQ(dm.cdsCompanies.RecordCount(), 4u);
    for (const auto& r : dm.cdsCompanies.Rows())
        EXPECT_EQ(r.CloudEnabled, r.GUID == kGuidD) << r.NAME;
}

TEST_F(DataModuleTest, OpenCompanyReadsAnEmptyListAgain) {
    const TInstallation inst = FourCompanies();
    Install(inst);
    // The first read finds no companies; OpenCompany then reads the list again and finds the newly
    // inserted D.
    execIn(inst, "licenser.fdb", "DELETE FROM companies");
    TdmData dm;
    dm.GetCompanies();
    ASSERT_EQ(dm.cdsCompanies.RecordCount(), 0u);
    execIn(inst, "licenser.fdb",
           "INSERT INTO companies (GUID, DATABAS, NAME, EPOSTGUID, EPOSTDEDOVIVOZI) VALUES ('" + kGuidD +
               "', 'd.fdb', 'Däck AB', '{DDDD}', 'J')");
    dm.OpenCompany(kGuidD, "");
    EXPECT_EQ(dm.CompanyDatabase(), "d.fdb");
}

TEST_F(DataModuleTest, ServiceReportsEveryConnectOfTheInstallationDatabase) {
    const TInstallation inst = FourCompanies();
    Install(inst);
    // Sets the static flag for this test only and clears it on any exit, including a failed
    // assertion.
    struct Report {
        Report() { TdmData::ReportLicenserConnect = true; }
        ~Report() { TdmData::ReportLicenserConnect = false; }
    } report;
    TdmData dm;
    dm.GetCompanies(); // each read connects once and closes the connection at its end
    dm.GetCompanies();
    // Sent after the reads as an end marker; once it is logged, the earlier connect lines can be
    // counted, one for each read.
    dm.myTCPClient.SendMessage(MsgCatDatabase, "slut");
    ASSERT_TRUE(log.waitFor(std::string(MsgCatDatabase) + "|slut"));
    const auto lines = Lines(MsgCatDatabase);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), inst.DataFolder + "licenser.fdb"), 2);
}

TEST_F(DataModuleTest, EmbeddedInstallationNeedsNoServer) {
    // The same module calls work on an embedded installation, with the same path, rows and flags.
    const TInstallation inst = FourCompanies(true);
    Install(inst);
    TdmData dm;
    EXPECT_EQ(dm.DatabasPath, inst.DataFolder);
    dm.GetCompanies();
    ASSERT_EQ(dm.cdsCompanies.RecordCount(), 4u);
    EXPECT_EQ(companyValue(dm, kGuidA, "EPOSTGUID"), kMailA);
    EXPECT_EQ(companyValue(dm, kGuidB, "EPOSTDEDOVIVOZI"), "N");
}
