/*
 * Tests the grid component's work on a view: storing and restoring its layout, date filter
 * entries, the filter bar, and the sort order as XML. Layouts go to an INI file in a temporary
 * folder. Fixtures given the same folder share that file, so one can read back what another
 * stored. The key path is the registry key, then cxViews, then the normalised form name and the
 * view's object name. Several tests destroy a component after it has set up a view, to show that
 * the handlers it installed keep working without it.
 */
#include "GridFixture.h"
#include "TestEnv.h"
#include "support/xml/brDocument.h"

#include <QFile>
#include <QHeaderView>
#include <QLabel>
#include <QSettings>
#include <QTest>
#include <QToolButton>
#include <gtest/gtest.h>

namespace {
using guitest::GridFixture;

// Five records, the given form name, and a layouts.ini that every fixture built with the same
// folder shares.
struct LayoutFixture : GridFixture {
    LayoutFixture(const QString& form, const testenv::TempDir& dir) : GridFixture(5, form) {
        dx.LayoutFileName = QString::fromStdString((dir.path() / "layouts.ini").string());
    }
};

// A trailing "_" suffix is stripped, and only then do the other underscores go too, so
// "frm_Order_2" becomes "frmOrder" while "frm_Order" stays. "_0", "_-1", an empty name and a name
// of underscores alone are left as they are.
TEST(GridLayouts, NormalisedFormNames) {
    const std::vector<std::pair<QString, QString>> cases = {{"frmOrder_2", "frmOrder"},
                                                            {"frmOrder_3", "frmOrder"},
                                                            {"frm_Order_2", "frmOrder"},
                                                            {"frm_Order", "frm_Order"},
                                                            {"frmOrder_0", "frmOrder_0"},
                                                            {"frmOrder", "frmOrder"},
                                                            {"", ""},
                                                            {"__", "__"},
                                                            {"frm__Order_$1F", "frmOrder"},
                                                            {"frmOrder_-1", "frmOrder_-1"}};
    for (const auto& [name, expected] : cases)
        EXPECT_EQ(TbrDevExpress::NormalizeFormName(name), expected) << name.toStdString();
}

// The first instance stores its Namn width, a descending GUID sort and version 3 under the
// normalised name "frmOrder". Another numbered instance, and the bare form, both load all three.
TEST(GridLayouts, InstancesOfOneFormShareTheStoredLayoutAndVersion) {
    testenv::TempDir dir;
    LayoutFixture first("frmOrder_2", dir);
    first.colNamn->Width = 222;
    first.SortBy(first.colGuid, 0, soDescending);
    first.dx.SaveStoredProperties(first.view, TbrDevGridSettings{3});

    QSettings ini(first.dx.LayoutFileName, QSettings::IniFormat);
    EXPECT_EQ(ini.value("Software/Brovi/Pendrix/cxViews/frmOrder/tvCompanies/settings/version").toInt(), 3);

    for (const QString& form : {QString("frmOrder_3"), QString("frmOrder")}) {
        LayoutFixture second(form, dir);
        TbrDevGridSettings s{0};
        second.dx.LoadStoredProperties(second.view, s);
        EXPECT_EQ(s.Version, 3) << form.toStdString();
        EXPECT_EQ(second.colNamn->Width, 222);
        EXPECT_EQ(second.view->columnWidth(1), 222);
        EXPECT_EQ(second.view->SortedItems(), std::vector<TbrGridColumn*>{second.colGuid});
        // Loading leaves a record focused.
        EXPECT_EQ(second.FocusedId() >= 0, true);
    }
    // An explicit form name reaches the same key; frm_Order does not share it.
    LayoutFixture explicitName("whatever", dir);
    TbrDevGridSettings s;
    explicitName.dx.LoadStoredProperties(explicitName.view, "frmOrder_2", s);
    EXPECT_EQ(s.Version, 3);
    EXPECT_EQ(explicitName.colNamn->Width, 222);
    // "frm_Order" is not normalised to "frmOrder", so it finds nothing stored. The version falls
    // back to 1, replacing the 3 left in s, and the width stays at the default.
    LayoutFixture other("frm_Order", dir);
    other.dx.LoadStoredProperties(other.view, s);
    EXPECT_EQ(s.Version, 1);
    EXPECT_EQ(other.colNamn->Width, 100);
}

// Visibility, grouping, column position, horizontal alignment and the footer are neither written
// to the INI file nor taken from it. A new view therefore shows its own defaults for them.
TEST(GridLayouts, LeftOutPropertiesAreNeitherStoredNorRestored) {
    testenv::TempDir dir;
    LayoutFixture a("frmA", dir);
    a.colBelopp->Visible = false;
    a.colGuid->GroupIndex = 0;
    a.colId->Width = 55;
    a.view->Options.Footer = true;
    a.view->ApplyColumns();
    // With no settings passed, the version is 1 and a failing store raises nothing.
    a.dx.SaveStoredProperties(a.view); // version 1, failures swallowed
    // The store installs this handler on the view, and it filters the property list.
    ASSERT_TRUE(a.view->OnGetStoredProperties);

    QSettings ini(a.dx.LayoutFileName, QSettings::IniFormat);
    ini.beginGroup("Software/Brovi/Pendrix/cxViews/frmA/tvCompanies");
    const QStringList keys = ini.allKeys();
    EXPECT_TRUE(keys.contains("Columns/colId/Width"));
    // Checked for every key in the view's group, in case one of them still names a left-out
    // property.
    for (const QString& k : keys)
        for (const char* gone : {"/Visible", "/GroupIndex", "/Index", "/AlignmentHorz", "Footer"})
            EXPECT_FALSE(k.endsWith(gone)) << k.toStdString();

    LayoutFixture b("frmA", dir);
    b.dx.LoadStoredProperties(b.view);
    EXPECT_EQ(b.colId->Width, 55);
    EXPECT_TRUE(b.colBelopp->Visible);
    EXPECT_EQ(b.colGuid->GroupIndex, -1);
    EXPECT_FALSE(b.view->Options.Footer);
}

// With no registry key, both stores without settings return quietly and write no file. The store
// with settings raises EmyException, and so does the load.
TEST(GridLayouts, StoresWithoutSettingsSwallowFailuresLoadsRaise) {
    testenv::TempDir dir;
    LayoutFixture f("frmB", dir);
    f.dx.RegistryKey.clear();
    EXPECT_NO_THROW(f.dx.SaveStoredProperties(f.view));
    EXPECT_NO_THROW(f.dx.SaveStoredProperties(f.view, "frmB"));
    EXPECT_FALSE(QFile::exists(f.dx.LayoutFileName));
    EXPECT_THROW(f.dx.SaveStoredProperties(f.view, TbrDevGridSettings{2}), EmyException);
    EXPECT_THROW(f.dx.LoadStoredProperties(f.view), EmyException);

    // An unwritable store: the store with settings raises, the one without swallows it.
    f.dx.RegistryKey = "Software\\Brovi\\Pendrix";
    f.dx.LayoutFileName = QString::fromStdString((dir.path() / "no" / "such" / "x.ini").string());
    // A file sits where the folder should be, so the INI file cannot be created.
    testenv::WriteFile(dir.path() / "no", "a file where the folder should be");
    EXPECT_NO_THROW(f.dx.SaveStoredProperties(f.view));
    EXPECT_THROW(f.dx.SaveStoredProperties(f.view, TbrDevGridSettings{2}), EmyException);
}

// The first load records the view's layout as it was then, its default, under one key. Each reset
// goes back to that default and leaves the view unlocked for updates, however often a store came
// between.
TEST(GridLayouts, ResetBringsBackTheDefaultLayoutEveryTime) {
    testenv::TempDir dir;
    LayoutFixture f("frmC_1", dir);
    // Nothing was loaded, so there is no default to go back to and none is recorded.
    f.dx.ResetProperties(f.view); // never loaded: nothing happens
    EXPECT_EQ(f.dx.DevExpressObjects().Count(), 0);

    f.colNamn->Width = 140; // the design layout
    f.view->ApplyColumns();
    f.dx.LoadStoredProperties(f.view);
    ASSERT_EQ(f.dx.DevExpressObjects().Count(), 1);
    // The recorded entry is named by the full key, with the form normalised from "frmC_1".
    EXPECT_EQ(f.dx.DevExpressObjects().Tables(0)->Name,
              "Software\\Brovi\\Pendrix\\cxViews\\frmC\\tvCompanies");

    for (int round = 0; round < 2; ++round) {
        f.colNamn->Width = 300 + round;
        f.SortBy(f.colId, 0, soDescending);
        f.view->ApplyColumns();
        f.dx.SaveStoredProperties(f.view, TbrDevGridSettings{5});
        f.dx.ResetProperties(f.view);
        EXPECT_EQ(f.colNamn->Width, 140) << round;
        EXPECT_TRUE(f.view->SortedItems().empty()) << round;
        EXPECT_FALSE(f.view->IsUpdateLocked());
    }
    // The stored layout stays until the next store; a second load keeps the first default.
    f.dx.LoadStoredProperties(f.view);
    EXPECT_EQ(f.colNamn->Width, 301);
    EXPECT_EQ(f.dx.DevExpressObjects().Count(), 1);
}

// The registry key, the form name and the view name each match in any letter case. A store under a
// different case overwrites the existing layout instead of adding a second group.
TEST(GridLayouts, LayoutKeysMatchWithoutRegardToCase) {
    testenv::TempDir dir;
    LayoutFixture first("frmOrder_2", dir);
    first.colNamn->Width = 222;
    first.view->ApplyColumns();
    first.dx.SaveStoredProperties(first.view, TbrDevGridSettings{3});

    // The same key in other letter cases: the key path, the form and the view.
    LayoutFixture second("FRMORDER_3", dir);
    second.dx.RegistryKey = "software\\BROVI\\pendrix";
    second.view->setObjectName("TVCOMPANIES");
    TbrDevGridSettings s{0};
    second.dx.LoadStoredProperties(second.view, s);
    EXPECT_EQ(s.Version, 3);
    EXPECT_EQ(second.colNamn->Width, 222);

    // A store in another case replaces the layout; the key keeps the spelling it was first stored with.
    second.colNamn->Width = 180;
    second.view->ApplyColumns();
    second.dx.SaveStoredProperties(second.view, TbrDevGridSettings{4});
    QSettings ini(first.dx.LayoutFileName, QSettings::IniFormat);
    // One group per level, each spelled as the first store spelled it.
    EXPECT_EQ(ini.childGroups(), QStringList{"Software"});
    ini.beginGroup("Software/Brovi/Pendrix/cxViews");
    EXPECT_EQ(ini.childGroups(), QStringList{"frmOrder"});
    ini.beginGroup("frmOrder");
    EXPECT_EQ(ini.childGroups(), QStringList{"tvCompanies"});
    LayoutFixture third("frmOrder", dir);
    third.dx.LoadStoredProperties(third.view, s);
    EXPECT_EQ(s.Version, 4);
    EXPECT_EQ(third.colNamn->Width, 180);
}

// The handler installed by a component that has since been destroyed still strips the left-out
// properties. Of Width, Visible, SortOrder and GroupIndex it keeps Width and SortOrder, and
// another component's store goes through it.
TEST(GridLayouts, TheLeftOutPropertiesStayLeftOutWhenTheComponentIsGone) {
    testenv::TempDir dir;
    LayoutFixture f("frmD", dir);
    auto dx = std::make_unique<TbrDevExpress>();
    dx->RegistryKey = f.dx.RegistryKey;
    dx->LayoutFileName = f.dx.LayoutFileName;
    dx->SaveStoredProperties(f.view, TbrDevGridSettings{2});
    ASSERT_TRUE(f.view->OnGetStoredProperties);
    dx.reset();
    QStringList props{"Width", "Visible", "SortOrder", "GroupIndex"};
    f.view->OnGetStoredProperties(f.view, props);
    EXPECT_EQ(props, (QStringList{"Width", "SortOrder"}));
    // Another component stores the view through the handler that stayed.
    f.colId->Width = 66;
    f.view->ApplyColumns();
    f.dx.SaveStoredProperties(f.view, TbrDevGridSettings{2});
    QSettings ini(f.dx.LayoutFileName, QSettings::IniFormat);
    EXPECT_EQ(ini.value("Software/Brovi/Pendrix/cxViews/frmD/tvCompanies/Columns/colId/Width").toInt(), 66);
    EXPECT_FALSE(ini.contains("Software/Brovi/Pendrix/cxViews/frmD/tvCompanies/Columns/colId/Visible"));
}

// ---------------------------------------------------------------- date filters

TEST(DateFilters, InitGridViewPreparesCaptionsAndDateColumns) {
    GridFixture f(3);
    f.colNamn->Caption = "För~och~efternamn";
    f.colGuid->Visible = false;
    f.colGuid->Caption = "Dold~kolumn";
    f.view->ApplyColumns();
    f.dx.InitGridView(f.view);
    EXPECT_EQ(f.colNamn->Caption, "För\roch\refternamn");
    EXPECT_EQ(f.colDatum->Caption, "Fakturans\rdatum");
    EXPECT_EQ(f.colBelopp->Caption, "Belopp");
    EXPECT_EQ(f.colGuid->Caption, "Dold~kolumn");

    const TcxDataFilterValueList list = f.view->FilterValues(f.colDatum);
    QStringList user;
    for (const auto& item : list.Items)
        if (item.Kind == fviUser) {
            user << item.DisplayText;
            EXPECT_EQ(item.Value, QVariant(QString()));
        }
    EXPECT_EQ(user, TbrDevExpress::DateFilterTexts());
    EXPECT_EQ(user.size(), 12);
    EXPECT_TRUE(list.NoSorting);
    EXPECT_FALSE(f.colNamn->OnGetFilterValues);
    EXPECT_FALSE(f.colNone->OnGetFilterValues);
}

// Weeks run Monday to Sunday: 2021-10-06 is a Wednesday, so "Denna veckan" gives the 4th to the
// 10th. A range is a >= condition at midnight of its first day, joined by AND to a < condition at
// 23:59:59.999 of its last day. A one-day entry is a single = condition at midnight. Entries match
// ASCII letters in any case, but Å, Ä and Ö only in the case listed, so "FÖRRA MÅNADEN" matches
// nothing.
TEST(DateFilters, EachEntryFiltersOnItsDayOrRange) {
    struct Case {
        QDate today;
        QString pick;
        QDateTime from; // the equal value for a one-day entry
        QDateTime to;   // invalid for a one-day entry
    };
    auto at = [](int y, int m, int d) { return QDateTime(QDate(y, m, d), QTime(0, 0)); };
    auto end = [](int y, int m, int d) { return QDateTime(QDate(y, m, d), QTime(23, 59, 59, 999)); };
    const std::vector<Case> cases = {
        {QDate(2021, 10, 6), "Idag", at(2021, 10, 6), {}},
        {QDate(2021, 12, 31), "imorgon", at(2022, 1, 1), {}},
        {QDate(2021, 1, 1), "Igår", at(2020, 12, 31), {}},
        {QDate(2021, 10, 6), "Denna veckan", at(2021, 10, 4), end(2021, 10, 10)},
        {QDate(2021, 10, 10), "Nästa vecka", at(2021, 10, 11), end(2021, 10, 17)},
        {QDate(2021, 10, 4), "Förra vecka", at(2021, 9, 27), end(2021, 10, 3)},
        {QDate(2021, 2, 14), "Denna månad", at(2021, 2, 1), end(2021, 2, 28)},
        {QDate(2021, 12, 15), "Nästa månad", at(2022, 1, 1), end(2022, 1, 31)},
        {QDate(2021, 3, 31), "FÖRRA MÅNADEN", {}, {}}, // the Swedish letters must match in case
        {QDate(2021, 3, 31), "förra månaden", at(2021, 2, 1), end(2021, 2, 28)},
        {QDate(2021, 6, 1), "Detta året", at(2021, 1, 1), end(2021, 12, 31)},
        {QDate(2020, 2, 29), "Nästa år", at(2021, 1, 1), end(2021, 12, 31)},
        {QDate(2021, 6, 1), "Förra året", at(2020, 1, 1), end(2020, 12, 31)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pick.toStdString());
        GridFixture f(40);
        // The clock is set in the afternoon, yet each bound is at the start or end of a day, so
        // the time of day is dropped.
        f.dx.Now = [&] { return QDateTime(c.today, QTime(13, 14, 15)); };
        f.dx.InitGridView(f.view);
        TbrDataFilter& filter = f.view->DataController()->Filter();
        // On a match this condition is gone afterwards, since the pick replaces the whole filter.
        // On no match it is the only one left.
        filter.AddItem(f.colNamn, foEqual, "Adam 01", "Adam 01"); // another column's condition
        f.view->PickFilterValue(f.colDatum, {fviUser, QString(), c.pick});
        if (!c.from.isValid()) {
            ASSERT_EQ(filter.Conditions.size(), 1u); // no match: nothing changed
            EXPECT_EQ(filter.Conditions[0].Column, f.colNamn);
            continue;
        }
        if (!c.to.isValid()) {
            ASSERT_EQ(filter.Conditions.size(), 1u);
            EXPECT_EQ(filter.Conditions[0].Column, f.colDatum);
            EXPECT_EQ(filter.Conditions[0].Operator, foEqual);
            EXPECT_EQ(filter.Conditions[0].Value.toDateTime(), c.from);
            EXPECT_EQ(filter.Conditions[0].DisplayValue, c.pick);
            continue;
        }
        ASSERT_EQ(filter.Conditions.size(), 2u);
        EXPECT_EQ(filter.BoolOperatorKind, fboAnd);
        EXPECT_EQ(filter.Conditions[0].Operator, foGreaterEqual);
        EXPECT_EQ(filter.Conditions[0].Value.toDateTime(), c.from);
        EXPECT_EQ(filter.Conditions[1].Operator, foLess);
        EXPECT_EQ(filter.Conditions[1].Value.toDateTime(), c.to);
        // The display text lowers only A to Z. For example, "Denna veckan" gives "Början på denna
        // veckan".
        QString lower = c.pick;
        for (QChar& ch : lower)
            if (ch >= 'A' && ch <= 'Z')
                ch = ch.toLower();
        EXPECT_EQ(filter.Conditions[0].DisplayValue, "Början på " + lower);
        EXPECT_EQ(filter.Conditions[1].DisplayValue, "Slutet på " + lower);
    }
}

// With today at 2021-10-06, "Denna veckan" keeps the records dated the 4th to the 10th. "Igår"
// then replaces that filter and keeps the record dated the 5th.
TEST(DateFilters, ThePickFiltersTheViewsRecords) {
    GridFixture f(40); // dates 2021-10-01 onwards, one a day
    f.dx.Now = [] { return QDateTime(QDate(2021, 10, 6), QTime(9, 0)); };
    f.dx.InitGridView(f.view);
    f.view->PickFilterValue(f.colDatum, {fviUser, QString(), "Denna veckan"});
    EXPECT_EQ(f.view->DataController()->RecordCount(), 7); // 4 to 10 October
    f.view->PickFilterValue(f.colDatum, {fviUser, QString(), "Igår"});
    EXPECT_EQ(f.view->DataController()->RecordCount(), 1);
    EXPECT_EQ(f.view->DataController()->DisplayText(0, 3), "2021-10-05");
}

// The user entries stay on the date column after their component is destroyed. With no component
// clock they take today's date from the system.
TEST(DateFilters, TheEntriesKeepWorkingWhenTheComponentIsGone) {
    GridFixture f(3);
    auto dx = std::make_unique<TbrDevExpress>();
    dx->RegistryKey = f.dx.RegistryKey;
    dx->InitGridView(f.view);
    dx.reset();
    int user = 0;
    for (const auto& item : f.view->FilterValues(f.colDatum).Items)
        user += item.Kind == fviUser;
    EXPECT_EQ(user, 12);
    // Without the component's clock the entries use the system's.
    const QDate today = QDate::currentDate();
    f.view->PickFilterValue(f.colDatum, {fviUser, QString(), "Idag"});
    const TbrDataFilter& filter = f.view->DataController()->Filter();
    ASSERT_EQ(filter.Conditions.size(), 1u);
    EXPECT_EQ(filter.Conditions[0].Value.toDateTime(), QDateTime(today, QTime(0, 0)));
}

// The stored caption holds a carriage return, which the header model shows as a newline. The
// header then grows by about one line spacing, with a pixel of slack.
TEST(DateFilters, ATildeInACaptionIsALineBreakInTheHeader) {
    GridFixture f(3);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(f.window.get()));
    QHeaderView* header = f.view->horizontalHeader();
    const int oneLine = header->height();
    f.dx.InitGridView(f.view);
    QCoreApplication::processEvents();
    EXPECT_EQ(f.view->model()->headerData(3, Qt::Horizontal, Qt::DisplayRole).toString(), "Fakturans\ndatum");
    EXPECT_EQ(f.colDatum->Caption, "Fakturans\rdatum");
    // The header grows by a line, and the records start below it.
    EXPECT_GE(header->height(), oneLine + header->fontMetrics().lineSpacing() - 1);
    EXPECT_GE(f.view->viewport()->y(), header->y() + header->height());
}

// The filter bar is hidden while no filter is set. Each pick shows it under the records, with the
// conditions joined by " och " and the caption's line break shown as a space. Showing it shortens
// the records area, and clearing it with its button brings that height back.
TEST(DateFilters, TheActiveFilterShowsUnderTheRecordsAndIsClearedThere) {
    GridFixture f(40);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(f.window.get()));
    f.dx.Now = [] { return QDateTime(QDate(2021, 10, 6), QTime(9, 0)); };
    f.dx.InitGridView(f.view);
    QCoreApplication::processEvents();
    QWidget* bar = f.view->FilterBar();
    ASSERT_NE(bar, nullptr);
    EXPECT_FALSE(bar->isVisible());
    const int recordsHeight = f.view->viewport()->height();

    struct Case {
        TbrGridColumn* column;
        TbrFilterValueItem pick;
        QString shown;
    };
    // Each pick replaces the filter before it, so the last one leaves only "Adam 06": a single
    // record.
    const std::vector<Case> cases = {
        {f.colDatum,
         {fviUser, QString(), "Denna veckan"},
         "Fakturans datum >= Början på denna veckan och Fakturans datum < Slutet på denna veckan"},
        {f.colDatum, {fviUser, QString(), "igår"}, "Fakturans datum = igår"},
        {f.colNamn, {fviValue, "Adam 06", "Adam 06"}, "Namn = Adam 06"},
    };
    for (const auto& c : cases) {
        f.view->PickFilterValue(c.column, c.pick);
        QCoreApplication::processEvents();
        ASSERT_TRUE(bar->isVisible()) << c.shown.toStdString();
        EXPECT_EQ(bar->findChild<QLabel*>("FilterText")->text(), c.shown);
        // Under the records and inside the view.
        EXPECT_GT(bar->y(), f.view->viewport()->geometry().bottom());
        EXPECT_LE(bar->geometry().bottom(), f.view->height() - 1);
        EXPECT_GT(bar->height(), 0);
        EXPECT_LT(f.view->viewport()->height(), recordsHeight);
    }
    EXPECT_EQ(f.view->DataController()->RecordCount(), 1);
    QTest::mouseClick(bar->findChild<QToolButton*>("FilterClear"), Qt::LeftButton);
    QCoreApplication::processEvents();
    EXPECT_TRUE(f.view->DataController()->Filter().Conditions.empty());
    EXPECT_EQ(f.view->DataController()->RecordCount(), 40);
    EXPECT_FALSE(bar->isVisible());
    EXPECT_EQ(f.view->viewport()->height(), recordsHeight);
}

// ---------------------------------------------------------------- sort order as XML

TEST(SortXml, WritesAndAppliesTheSortOrder) {
    GridFixture f(5);
    f.SortBy(f.colNamn, 0, soAscending);
    f.SortBy(f.colGuid, 1, soDescending);
    const QString xml = f.dx.ViewSortToXML(f.view);

    TbrXMLDocument doc;
    doc.SetXML(xml.toStdString());
    doc.SetActive(true);
    ASSERT_STREQ(doc.DocumentElement().name(), "viewsettings");
    pugi::xml_node orders = doc.DocumentElement().child("sortorders");
    ASSERT_EQ(TbrXMLDocument::ChildCount(orders), 2u);
    EXPECT_EQ(TbrXMLDocument::GetNodeText(TbrXMLDocument::ChildAt(orders, 0).child("columname")), "NAMN");
    EXPECT_EQ(TbrXMLDocument::GetNodeText(TbrXMLDocument::ChildAt(orders, 0).child("order")), "soAscending");
    EXPECT_EQ(TbrXMLDocument::GetNodeText(TbrXMLDocument::ChildAt(orders, 1).child("columname")), "GUID");
    EXPECT_EQ(TbrXMLDocument::GetNodeText(TbrXMLDocument::ChildAt(orders, 1).child("order")), "soDescending");

    // The Belopp sort set just before must be gone once the XML is applied.
    f.view->ClearSorting();
    f.SortBy(f.colBelopp, 0, soDescending);
    f.dx.SetViewSortFromXML(f.view, xml);
    EXPECT_EQ(f.view->SortedItems(), (std::vector<TbrGridColumn*>{f.colNamn, f.colGuid}));
    EXPECT_EQ(f.colGuid->SortOrder, soDescending);
    EXPECT_EQ(f.colBelopp->SortOrder, soNone);

    // An unsorted view still writes an empty sortorders element.
    GridFixture unsorted(2);
    TbrXMLDocument empty;
    empty.SetXML(unsorted.dx.ViewSortToXML(unsorted.view).toStdString());
    empty.SetActive(true);
    pugi::xml_node none = empty.DocumentElement().child("sortorders");
    ASSERT_TRUE(none);
    EXPECT_EQ(TbrXMLDocument::ChildCount(none), 0u);
}

// Field names match in any case, and the root element's name is not checked. An unknown field or
// an unknown order skips its entry but keeps its position, so "namn" gets sort index 1. With
// GroupBySorting, only a column taken from the first entry is grouped; here that entry was
// skipped, so nothing is grouped.
TEST(SortXml, ApplyingSkipsUnknownFieldsAndClearsWhatWasThere) {
    GridFixture f(5);
    f.view->Options.GroupBySorting = true;
    f.SortBy(f.colBelopp, 0, soAscending);
    f.colBelopp->GroupIndex = 0;
    f.dx.SetViewSortFromXML(f.view,
                            "<x><sortorders>"
                            "<sortorder><columname>SALDO</columname><order>soAscending</order></sortorder>"
                            "<sortorder><columname>namn</columname><order>soDescending</order></sortorder>"
                            "<sortorder><columname>ID</columname><order>bogus</order></sortorder>"
                            "</sortorders></x>");
    EXPECT_EQ(f.colNamn->SortIndex, 1); // its own position, after the skipped entry
    EXPECT_EQ(f.colNamn->SortOrder, soDescending);
    EXPECT_EQ(f.colNamn->GroupIndex, -1); // only the first entry groups
    EXPECT_EQ(f.colId->SortOrder, soNone);
    EXPECT_EQ(f.colBelopp->SortOrder, soNone);
    EXPECT_EQ(f.colBelopp->GroupIndex, -1);

    // GUID as the first entry is grouped. The five GUIDs are G99 to G95, so sorting ascending puts
    // G95 in row 0.
    f.dx.SetViewSortFromXML(f.view, "<viewsettings><sortorders><sortorder><columname>GUID</columname>"
                                    "<order>soAscending</order></sortorder></sortorders></viewsettings>");
    EXPECT_EQ(f.colGuid->GroupIndex, 0);
    EXPECT_EQ(f.colGuid->SortIndex, 0);
    EXPECT_EQ(f.view->DataController()->DisplayText(0, 4), "G95");

    // No sortorders at all clears the sort and the grouping.
    f.dx.SetViewSortFromXML(f.view, "<viewsettings/>");
    EXPECT_TRUE(f.view->SortedItems().empty());
    EXPECT_EQ(f.colGuid->GroupIndex, -1);

    f.SortBy(f.colId, 0, soDescending);
    // Malformed XML raises before anything changes, so the ID sort stays.
    EXPECT_THROW(f.dx.SetViewSortFromXML(f.view, "<viewsettings><sortorders>"), EDOMParseError);
    EXPECT_EQ(f.view->SortedItems(), std::vector<TbrGridColumn*>{f.colId});
}
} // namespace
