/*
 * Tests the grid helper TbrDevExpress using a GridFixture. The fixture's argument is its record
 * count, and it provides the dataset (data), the view with named columns, the window and the
 * helper (dx). The tests cover the RegistryKey guard on some operations, hit testing at the
 * pointer, column lookups, located and incremental search with its scrolling, empty records, a
 * view that outlives its dataset, the customization form and popup menu alignment. Tests that
 * depend on geometry first wait for the window to be exposed, because row and header positions
 * only hold once the window is laid out.
 */
#include "GridFixture.h"
#include "GuiTestUtil.h"
#include "TestEnv.h"

#include <QCursor>
#include <QHeaderView>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

namespace {
using guitest::GridFixture;

// A RegistryKey of only spaces counts as unset. Every listed operation throws EmyException with a
// message naming the helper.
TEST(GridHelpers, OperationsThatCheckTheRegistryKeyRaiseOnABlankOne) {
    GridFixture f(5);
    f.dx.RegistryKey = "   ";
    const std::vector<std::pair<const char*, std::function<void()>>> checked = {
        {"AddEmptyPost", [&] { f.dx.AddEmptyPost(f.data.get()); }},
        {"GetColumnIndex", [&] { f.dx.GetColumnIndex(f.view, "NAMN"); }},
        {"GetFirstSortedColumn", [&] { f.dx.GetFirstSortedColumn(f.view); }},
        {"SearchColumn", [&] { f.dx.SearchColumn(f.view, 1, QVariant("Adam")); }},
        {"InitGridView", [&] { f.dx.InitGridView(f.view); }},
        {"LoadStoredProperties", [&] { f.dx.LoadStoredProperties(f.view); }},
        {"ResetProperties", [&] { f.dx.ResetProperties(f.view); }},
        {"GetStoredProperties",
         [&] {
             QStringList p{"Visible"};
             f.dx.GetStoredProperties(f.view, p);
         }},
    };
    for (const auto& [name, op] : checked) {
        try {
            op();
            ADD_FAILURE() << name << " did not raise";
        } catch (const EmyException& e) {
            EXPECT_STREQ(e.what(), "RegistryKey inte angiven i brDevExpress1") << name;
        }
    }
    // The guard runs before any work, so no record was added and the caption still holds its
    // tilde.
    EXPECT_EQ(f.data->RecordCount(), 5);
    EXPECT_EQ(f.colDatum->Caption, "Fakturans~datum");
    // The unchecked ones still work; the search without a column index answers False.
    EXPECT_EQ(TbrDevExpress::ColumnByCaption(f.view, "Namn"), f.colNamn);
    // This overload does not check the key. With no sorted column it returns false without
    // throwing.
    EXPECT_FALSE(f.dx.SearchColumn(f.view, QVariant("Adam")));
    TbrDevExpress unnamed;
    try {
        unnamed.AddEmptyPost(f.data.get());
        ADD_FAILURE();
    } catch (const EmyException& e) {
        EXPECT_STREQ(e.what(), "RegistryKey inte angiven i ");
    }
}

TEST(GridHelpers, GetClickedHitTestsThePointerPosition) {
    GridFixture f(3);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(f.window.get()));
    QTableView* v = f.view;
    // GetClicked reads the current cursor position, not an event, so each case moves the real
    // cursor first. The points fall on a cell, a column header, the row indicator, and the empty
    // area below the three rows.
    const QRect cell = v->visualRect(v->model()->index(1, 1));
    struct Case {
        QWidget* widget;
        QPoint local;
        int code;
    };
    const std::vector<Case> cases = {
        {v->viewport(), cell.center(), htRecordCell},
        {v->horizontalHeader(), QPoint(v->horizontalHeader()->sectionViewportPosition(1) + 5, 5),
         htColumnHeader},
        {v->verticalHeader(), QPoint(v->verticalHeader()->width() / 2, v->rowViewportPosition(1) + 3),
         htRowIndicator},
        {v->viewport(), QPoint(5, v->viewport()->height() - 5), htGridArea},
    };
    for (const auto& c : cases) {
        QCursor::setPos(c.widget->mapToGlobal(c.local));
        const TcxCustomGridHitTest hit = TbrDevExpress::GetClicked(v->viewport());
        EXPECT_EQ(hit.HitTestCode, c.code) << c.local.x() << "," << c.local.y();
    }
    QCursor::setPos(v->viewport()->mapToGlobal(cell.center()));
    // Passing the view rather than its viewport gives the same hit, with the row and column
    // indexes filled in.
    const auto hit = TbrDevExpress::GetClicked(v);
    EXPECT_EQ(hit.RowIndex, 1);
    EXPECT_EQ(hit.ColumnIndex, 1);
}

TEST(GridHelpers, ColumnLookups) {
    GridFixture f(3);
    // Captions match case-sensitively, but GetColumnIndex finds fields regardless of case: "guid"
    // gives index 4.
    EXPECT_EQ(TbrDevExpress::ColumnByCaption(f.view, "namn"), nullptr);
    EXPECT_EQ(TbrDevExpress::ColumnByCaption(f.view, "Namn"), f.colNamn);
    EXPECT_EQ(f.dx.GetColumnIndex(f.view, "guid"), 4);
    try {
        // An unknown field throws a message naming both the field and the view.
        f.dx.GetColumnIndex(f.view, "SALDO");
        ADD_FAILURE();
    } catch (const EmyException& e) {
        EXPECT_STREQ(e.what(), "Fältet \"SALDO\" finns inte i \"tvCompanies\"!");
    }
    // A column sorted first but hidden does not count; a visible one gives its field and index.
    int32_t index = 77;
    // When no visible column is sorted, no field name comes back and index keeps its old value;
    // the 77 sentinel shows it was not written.
    EXPECT_EQ(f.dx.GetFirstSortedColumn(f.view, index), "");
    EXPECT_EQ(index, 77);
    f.SortBy(f.colGuid, 0, soDescending);
    EXPECT_EQ(f.dx.GetFirstSortedColumn(f.view, index), "GUID");
    EXPECT_EQ(index, 4);
    // Hiding a column takes effect only after ApplyColumns. The still-sorted column is then
    // skipped.
    f.colGuid->Visible = false;
    f.view->ApplyColumns();
    index = 77;
    EXPECT_EQ(f.dx.GetFirstSortedColumn(f.view, index), "");
    EXPECT_EQ(index, 77);

    // An in-place editor's dataset is the one behind its view.
    QLineEdit editor(f.view->viewport());
    // An editor is resolved through the viewport that parents it. The view itself gives null.
    EXPECT_EQ(TbrDevExpress::GetParentDataSet(&editor), f.data.get());
    EXPECT_EQ(TbrDevExpress::GetParentDataSet(f.view), nullptr);

    TbrDevExpressObjects objects;
    objects.Add()->Name = "A";
    objects.Add()->Name = "a";
    objects.Insert(0)->Name = "B";
    // Two names differ only by case, and the test expects the lookup to yield Tables(2). A name
    // absent in either case gives null.
    EXPECT_EQ(objects.FindByName("A"), objects.Tables(2));
    EXPECT_EQ(objects.FindByName("c"), nullptr);
}

TEST(GridHelpers, SearchColumnLocatesOrSearchesIncrementally) {
    GridFixture f(40);
    struct Case {
        int column;
        QVariant text;
        bool found;
        int focusedId;
    };
    const std::vector<Case> cases = {
        {0, "12abc", true, 12},                         // integer column: lenient reading, then locate
        {0, "0x0A", true, 10},     {2, "4,5", true, 3}, // float column: the decimal comma
        {1, "bertil 07", true, 7},                      // text: at the start of the value, case ignored
        {1, "ertil", false, 1},                         // not anywhere in the value
        {1, "", false, 1},                              // nothing to search: the first record stays focused
        {1, QVariant(), false, 1},
    };
    for (const auto& c : cases) {
        // Focus is reset to row 20 before each case, yet a failed or empty search ends with record
        // 1 focused, not row 20.
        f.view->DataController()->SetFocusedRowIndex(20);
        EXPECT_EQ(f.dx.SearchColumn(f.view, c.column, c.text), c.found) << c.text.toString().toStdString();
        EXPECT_EQ(f.FocusedId(), c.focusedId) << c.text.toString().toStdString();
        // The search locks view updates while it works, and every path, found or not, must release
        // the lock.
        EXPECT_FALSE(f.view->IsUpdateLocked());
    }
    // Without a column index: the first sorted visible column, or False when the view is not sorted.
    EXPECT_FALSE(f.dx.SearchColumn(f.view, QVariant("Cesar")));
    f.SortBy(f.colNamn, 0, soAscending);
    // With Namn sorted, the overload without an index searches that column, and "cesar 13" matches
    // regardless of case.
    EXPECT_TRUE(f.dx.SearchColumn(f.view, QVariant("cesar 13")));
    EXPECT_EQ(f.FocusedId(), 13);
    // A column index past the end throws std::out_of_range, and the line after it checks the
    // update lock was still released.
    EXPECT_THROW(f.dx.SearchColumn(f.view, 99, QVariant("x")), std::out_of_range);
    EXPECT_FALSE(f.view->IsUpdateLocked());
}

TEST(GridHelpers, SearchScrollsWhenTheFoundRowIsTheLastOne) {
    GridFixture f(40);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(f.window.get()));
    const int visible = f.view->VisibleRowCount();
    ASSERT_GT(visible, 3);
    // More than three but fewer than 40 visible rows guarantees both a last visible row and room
    // to scroll.
    ASSERT_LT(visible, 40);
    // Finding record 40 must bring it into view, which moves the top index off 0.
    EXPECT_TRUE(f.dx.SearchColumn(f.view, 0, QVariant("40")));
    const int topAtEnd = f.view->TopRecordIndex();
    EXPECT_GT(topAtEnd, 0);
    // A record in the middle of the first page does not scroll.
    EXPECT_TRUE(f.dx.SearchColumn(f.view, 0, QVariant("2")));
    EXPECT_EQ(f.view->TopRecordIndex(), 0);
    // The record in the last visible row moves the top forward by half the visible rows.
    EXPECT_TRUE(f.dx.SearchColumn(f.view, 0, QVariant(QString::number(visible))));
    EXPECT_EQ(f.view->TopRecordIndex(), visible / 2);
}

TEST(GridHelpers, EmptyRecordsOnlyForAnEmptyDataSet) {
    // Both helpers leave a dataset that already holds records unchanged, and AddEmptyLine also
    // skips a read-only dataset.
    GridFixture filled(2);
    TbrDevExpress::AddEmptyLine(filled.view);
    filled.dx.AddEmptyPost(filled.data.get());
    EXPECT_EQ(filled.data->RecordCount(), 2);

    GridFixture readOnly(0);
    readOnly.data->ReadOnly = true;
    TbrDevExpress::AddEmptyLine(readOnly.view);
    EXPECT_EQ(readOnly.data->RecordCount(), 0);

    GridFixture empty(0);
    // On an empty dataset AddEmptyLine starts an insert and opens the in-place editor without
    // posting. AddEmptyPost below posts the record and returns the dataset to browse.
    TbrDevExpress::AddEmptyLine(empty.view);
    EXPECT_EQ(empty.data->RecordCount(), 1);
    EXPECT_EQ(empty.data->State(), TbrDataSet::dsInsert);
    EXPECT_FALSE(empty.view->viewport()->findChildren<QLineEdit*>().isEmpty()); // the in-place editor

    GridFixture posted(0);
    posted.dx.AddEmptyPost(posted.data.get());
    EXPECT_EQ(posted.data->RecordCount(), 1);
    EXPECT_EQ(posted.data->State(), TbrDataSet::dsBrowse);
}

TEST(GridHelpers, AViewOutlivesItsDataSet) {
    GridFixture f(3);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(f.window.get()));
    // Destroying the dataset while an editor is open means a later relayout would read through it.
    // The view must drop its pointer and report zero records and zero rows.
    f.view->edit(f.view->model()->index(1, 1)); // an open editor reads its cell on every relayout
    f.data.reset();
    EXPECT_EQ(f.view->DataSet(), nullptr);
    EXPECT_EQ(f.view->DataController()->RecordCount(), 0);
    f.window->resize(500, 200);
    QCoreApplication::processEvents();
    EXPECT_EQ(f.view->model()->rowCount(), 0);
}

TEST(GridHelpers, CustomizationOpensOnlyWithARowIndicator) {
    GridFixture f(2);
    f.view->verticalHeader()->hide();
    // The customization form opens only while the vertical header, the row indicator, is shown.
    TbrDevExpress::ShowCustomization(f.view);
    EXPECT_EQ(f.view->CustomizationForm(), nullptr);
    f.view->verticalHeader()->show();
    TbrDevExpress::ShowCustomization(f.view);
    ASSERT_NE(f.view->CustomizationForm(), nullptr);
    EXPECT_TRUE(f.view->CustomizationForm()->isVisible());
}

TEST(GridHelpers, PopupMenusAlignWithTheButtonsBottomRight) {
    QWidget host;
    host.resize(400, 300);
    QPushButton button("Meny", &host);
    button.setGeometry(200, 50, 80, 24);
    host.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
    // The button's bottom-right corner in global coordinates: 200 + 80 and 50 + 24.
    const QPoint corner = host.mapToGlobal(QPoint(280, 74));

    QMenu menu;
    menu.addAction("Första");
    menu.addAction("En längre andra rad");
    // A later call moves the menu to another button; the menu keeps one event filter.
    QPushButton other("Annan", &host);
    other.setGeometry(20, 50, 150, 24);
    TbrDevExpress::AlignPopUpMenuWith(&menu, &other);
    TbrDevExpress::AlignPopUpMenuWith(&menu, &button);
    TbrDevExpress::AlignPopUpMenuWith(&menu, &button);
    // Alignment works through an event filter named RightAligner. Repeated calls retarget that one
    // filter rather than adding more.
    EXPECT_EQ(menu.findChildren<QObject*>("RightAligner", Qt::FindDirectChildrenOnly).size(), 1);
    // The menu is opened at an arbitrary point; the filter then moves it so its right edge meets
    // the button's right edge.
    menu.popup(QPoint(10, 10));
    QTest::qWait(20);
    EXPECT_EQ(menu.x() + menu.width(), corner.x());
    menu.hide();

    QPoint openedAt;
    QTimer::singleShot(50, [&] {
        openedAt = menu.pos();
        menu.close();
    });
    QMenu plain;
    plain.addAction("Rad");
    // The timer fires inside the menu's modal loop, records where plain opened and closes it, so
    // PopUpSkinnedMenu can return.
    QTimer::singleShot(50, [&] {
        openedAt = plain.pos();
        plain.close();
    });
    // The click point (5, 5) lies inside the button, so plain opens with its top-left at the
    // button's bottom-right corner.
    TbrDevExpress::PopUpSkinnedMenu(&button, Qt::LeftButton, {}, 5, 5, &plain);
    EXPECT_EQ(openedAt, corner);
    openedAt = QPoint(-1, -1);
    // x = 500 lies outside the 80-pixel button, so no menu opens. The wait gives a menu time to
    // appear if one did.
    TbrDevExpress::PopUpSkinnedMenu(&button, Qt::LeftButton, {}, 500, 5, &plain); // outside: no menu
    QTest::qWait(80);
    EXPECT_EQ(openedAt, QPoint(-1, -1));
}

} // namespace
