// The company settings dialog on a real installation: lower-case addresses, the duplicate check, the
// mail GUID that switching synchronisation on creates, and what OK and Avbryt store.
#include "DialogFixture.h"
#include "console/dialogs/CompanyF.h"
#include "console/dialogs/CompanySettingsF.h"

#include <QAction>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QTableView>
#include <regex>

namespace {
// Fixed GUIDs for the five companies in Companies(). kMailD is company D's existing mail GUID, so
// a test can check that D keeps it.
const std::string kA = "{A2000000-0000-4000-8000-00000000000A}";
const std::string kB = "{B2000000-0000-4000-8000-00000000000B}";
const std::string kC = "{C2000000-0000-4000-8000-00000000000C}";
const std::string kD = "{D2000000-0000-4000-8000-00000000000D}";
const std::string kE = "{E2000000-0000-4000-8000-00000000000E}";
const std::string kMailD = "{DDDD0000-0000-4000-8000-00000000000D}";

// In list order (by database): A, B, C, D, E. A and E share an address; C is not served and has no mail
// GUID; D is served and has one.
std::vector<TInstallationCompany> Companies() {
    // By how the tests read the rows back, the fourth value is the EPOSTGUID column, the fifth is
    // EPOSTADRESS and the sixth is the EPOSTDEDOVIVOZI flag ("J" or "N").
    return {
        {kA, "a.fdb", "Åkeri AB", "{AAAA}", "dubbel@example.test", "J", "", {}},
        {kB, "b.fdb", "Bygg AB", "{BBBB}", "bygg@example.test", "J", "", {}},
        {kC, "c.fdb", "Café AB", "", "", "N", "", {}},
        {kD, "d.fdb", "Däck AB", kMailD, "", "J", "", {}},
        {kE, "e.fdb", "Elektro AB", "{EEEE}", "dubbel@example.test", "J", "", {}},
    };
}
} // namespace

class CompanySettingsTest : public DialogTest {
protected:
    // The form is built on whichever row of cdsCompanies is current, so the wanted company is made
    // current first. An unknown guid leaves the current row as it was.
    std::unique_ptr<TCompanySettingsForm> Dialog(const std::string& guid) {
        auto& rows = dm->cdsCompanies.Rows();
        for (size_t i = 0; i < rows.size(); ++i)
            if (rows[i].GUID == guid)
                dm->cdsCompanies.SetRecNo(i);
        auto d = std::make_unique<TCompanySettingsForm>(nullptr, dm.get());
        d->show();
        return d;
    }
};

// The cases share one installation and run in order. Each case starts from what the cases before
// it stored.
TEST_F(CompanySettingsTest, OkChecksTheAddressAndStoresTheRow) {
    Open(Companies());
    struct Case {
        const char* name;
        std::string company;
        const char* address;  // typed, unless null
        const char* reminder; // typed, unless null
        bool toggle;          // click "Använd Dedovivozi:"
        std::string error;    // the refusal, empty when stored
        std::string storedAddress, storedServed;
    };
    const Case cases[] = {
        {"TypedInLowerCase", kB, "Ny@Exempel.TEST", "Retur@Exempel.TEST", false, "", "ny@exempel.test", "J"},
        {"AnotherCompanysAddressInOtherCase", kB, "Dubbel@EXAMPLE.test", nullptr, false,
         "Error: E-postadressen är redan angiven för företaget Åkeri AB!", "ny@exempel.test", "J"},
        {"OwnAddressPasses", kA, nullptr, "retur@example.test", false, "", "dubbel@example.test", "J"},
        {"OnlyTheFirstHolderCounts", kE, nullptr, "retur@example.test", false,
         "Error: E-postadressen är redan angiven för företaget Åkeri AB!", "dubbel@example.test", "J"},
        {"BlankAddressIsNotCompared", kD, nullptr, "bygg@example.test", false, "", "", "J"},
        {"SwitchingOffKeepsTheMailGuid", kD, nullptr, nullptr, true, "", "", "N"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only this case's prompts are compared.
        asked.clear();
        // Read before the dialog opens, so the case can show that OK neither creates nor clears a
        // mail GUID.
        const std::string mailGuid = CompanyColumn(c.company, "EPOSTGUID");
        auto d = Dialog(c.company);
        // OK stays disabled until an edit, and every case makes at least one edit before the
        // assertion below.
        EXPECT_FALSE(d->aOk->isEnabled()) << "nothing changed yet";
        if (c.address)
            Type(d->eEpostAdress, c.address);
        if (c.reminder)
            Type(d->eEpostReminder, c.reminder);
        if (c.toggle)
            d->cbUseSyncServer->click();
        ASSERT_TRUE(d->aOk->isEnabled());
        d->aOk->trigger();
        ASSERT_TRUE(failures.empty()) << failures[0];
        EXPECT_EQ(asked, c.error.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.error});
        // A refusal never accepts the dialog, so result() keeps QDialog's initial Rejected while
        // the dialog stays shown and in edit mode.
        EXPECT_EQ(d->result(), c.error.empty() ? QDialog::Accepted : QDialog::Rejected);
        EXPECT_EQ(d->isVisible(), !c.error.empty()) << "a refusal keeps the dialog open";
        EXPECT_EQ(d->IsEditing(), !c.error.empty());
        EXPECT_EQ(CompanyColumn(c.company, "EPOSTADRESS"), c.storedAddress);
        EXPECT_EQ(CompanyColumn(c.company, "EPOSTDEDOVIVOZI"), c.storedServed);
        EXPECT_EQ(CompanyColumn(c.company, "EPOSTGUID"), mailGuid) << "no GUID made or cleared";
        // The return address is stored lower-cased, and only when OK was accepted.
        if (c.error.empty() && c.reminder) {
            EXPECT_EQ(CompanyColumn(c.company, "EPOSTREMINDER"), StdStr(QString(c.reminder).toLower()));
        }
        // The company list holds what the table holds.
        EXPECT_EQ(dm->cdsCompanies.Current().GUID, c.company);
        EXPECT_EQ(dm->cdsCompanies.Current().EPOSTADRESS, c.storedAddress);
        // Closes this case's dialog before the next case makes a new one.
        d->reject();
    }
}

// A character the company table cannot hold is refused with the name of the field it was typed in; nothing
// is stored and the dialog stays open with the edit.
TEST_F(CompanySettingsTest, ATextTheTableCannotHoldIsRefusedNamingItsField) {
    Open(Companies());
    // The suffix shared by both refusals. Each refusal begins with the field's label in quotes.
    const std::string cannot =
        " kan inte sparas: tecknet \"ł\" kan inte lagras med teckenuppsättningen Windows-1252";
    // A pointer to member picks the editor, so one loop can drive both fields.
    const struct {
        const char* field;
        QLineEdit* TCompanySettingsForm::*editor;
    } cases[] = {
        {"Adress", &TCompanySettingsForm::eEpostAdress},
        {"Returadress", &TCompanySettingsForm::eEpostReminder},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        failures.clear();
        auto d = Dialog(kB);
        // Type sends "Ł" as a key event carrying that text, because it is beyond ASCII.
        Type((*d).*c.editor, "Łódź@example.test");
        d->aOk->trigger();
        EXPECT_EQ(failures, std::vector<std::string>{"Fältet \"" + std::string(c.field) + "\"" + cannot});
        EXPECT_TRUE(d->isVisible());
        EXPECT_TRUE(d->IsEditing());
        // B keeps its address from Companies() and its blank return address.
        EXPECT_EQ(CompanyColumn(kB, "EPOSTADRESS"), "bygg@example.test");
        EXPECT_EQ(CompanyColumn(kB, "EPOSTREMINDER"), "");
        d->reject();
    }
}

// Company C is not served and has a blank mail GUID. Ticking the check box and pressing OK must
// create a GUID and set the flag to "J".
TEST_F(CompanySettingsTest, SwitchingOnWithoutAMailGuidCreatesOne) {
    Open(Companies());
    auto d = Dialog(kC);
    d->cbUseSyncServer->click();
    d->aOk->trigger();
    ASSERT_TRUE(failures.empty()) << failures[0];
    EXPECT_EQ(d->result(), QDialog::Accepted);

    const std::string guid = CompanyColumn(kC, "EPOSTGUID");
    // The GUID must be in braces, with upper-case hex groups of 8-4-4-4-12 digits.
    EXPECT_TRUE(std::regex_match(guid, std::regex(R"(\{[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}\})")))
        << guid;
    EXPECT_EQ(CompanyColumn(kC, "EPOSTDEDOVIVOZI"), "J");
    EXPECT_EQ(d->lEpostGuid->text().toStdString(), guid);
    EXPECT_EQ(dm->cdsCompanies.Current().EPOSTGUID, guid);
    // The company database holds it as "companyguid" for the blank user, committed.
    TdmData other;
    // A separate data module opens C's own database. It finds the GUID only if the dialog
    // committed it there.
    other.OpenCompany(kC, "");
    EXPECT_EQ(other.GetDefault("", "epost", "companyguid", ""), guid);
    fb::Statement st(other.CompanyTransaction(),
                     "SELECT USERID FROM defaults WHERE GRUPP = 'epost' AND ID = 'companyguid'");
    st.Execute();
    ASSERT_TRUE(st.Fetch());
    // The blank user is read back as two blanks in USERID.
    EXPECT_EQ(st.GetText(0), "  ");
    EXPECT_FALSE(st.Fetch()) << "one row";
}

TEST_F(CompanySettingsTest, AvbrytDropsTheEdit) {
    Open(Companies());
    auto d = Dialog(kB);
    // The first focus is on the check box; Enter there moves on and ticks nothing.
    EXPECT_EQ(d->focusWidget(), d->cbUseSyncServer);
    // Return on the check box moves the focus on without toggling it, so OK stays disabled.
    QTest::keyClick(d->cbUseSyncServer, Qt::Key_Return);
    EXPECT_EQ(d->focusWidget(), d->eEpostAdress);
    EXPECT_FALSE(d->aOk->isEnabled());
    Type(d->eEpostAdress, "annan@example.test");
    d->cbUseSyncServer->click();
    // aClose drops both the typed address and the unticked box. The table and the in-memory list
    // still hold B's values.
    d->aClose->trigger();
    EXPECT_EQ(d->result(), QDialog::Rejected);
    EXPECT_EQ(CompanyColumn(kB, "EPOSTADRESS"), "bygg@example.test");
    EXPECT_EQ(dm->cdsCompanies.Current().EPOSTADRESS, "bygg@example.test");
    EXPECT_EQ(dm->cdsCompanies.Current().EPOSTDEDOVIVOZI, "J");
}

TEST_F(CompanySettingsTest, ADoubleClickAnywhereInThePickerChoosesTheCurrentRow) {
    Open(Companies());
    struct Case {
        const char* name;
        int row;    // the picker row double-clicked (by name: Bygg, Café, Däck, Elektro, Åkeri)
        bool below; // below the rows instead, with that row current
        std::string chosen;
    };
    // The picker lists by name (Bygg, Café, Däck, Elektro, Åkeri). Row 1 is therefore Café (kC)
    // and row 3 is Elektro (kE).
    const Case cases[] = {{"on a row", 1, false, kC}, {"below the rows", 3, true, kE}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Row 0 (A) is made current first, so the chosen company can only come from the picker.
        dm->cdsCompanies.SetRecNo(0);
        TCompanyForm picker(nullptr, dm.get());
        picker.show();
        QTableView* view = picker.cxgCompaniesDBV;
        QPoint where = view->visualRect(view->model()->index(c.row, 0)).center();
        if (c.below) {
            view->setCurrentIndex(view->model()->index(c.row, 0));
            where = QPoint(5, view->viewport()->height() - 5);
            ASSERT_FALSE(view->indexAt(where).isValid());
        } else {
            // The first click makes the row current, as a user's first click does.
            QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, where);
        }
        QTest::mouseDClick(view->viewport(), Qt::LeftButton, {}, where);
        EXPECT_EQ(picker.result(), QDialog::Accepted);
        EXPECT_FALSE(picker.isVisible());
        EXPECT_EQ(dm->cdsCompanies.Current().GUID, c.chosen);
    }
}
