// A small grid view over a dataset of companies, shown offscreen, for the grid helper suites.
#pragma once

#include "support/brFunc.h"
#include "support/gui/brDevExpress.h"

#include <QDate>
#include <QMainWindow>
#include <memory>

namespace guitest {
// Every grid suite builds its view from this. The window's object name is the form name that
// layout keys are stored under.
struct GridFixture {
    explicit GridFixture(int records = 40, const QString& formName = "frmCompanies") {
        window = std::make_unique<QMainWindow>();
        window->setObjectName(formName);
        data = std::make_unique<TbrDataSet>(std::vector<TbrField>{{"ID", ftInteger},
                                                                  {"NAMN", ftString},
                                                                  {"BELOPP", ftFloat},
                                                                  {"DATUM", ftDate},
                                                                  {"GUID", ftString}});
        static const char* names[] = {"Adam", "Bertil", "Cesar", "David", "Erik"};
        // Record i has ID i + 1 and a name from the five-name cycle with i + 1 padded to two
        // digits; for example, i = 1 gives "Bertil 02". The amount is (i + 1) × 1.5 and the date
        // is 2021-10-01 plus i days. The GUID is "G" + (99 − i), so GUIDs fall as IDs rise and
        // sorting by GUID reverses the ID order.
        for (int i = 0; i < records; ++i)
            data->AppendRecord({i + 1, QString("%1 %2").arg(names[i % 5]).arg(i + 1, 2, 10, QChar('0')),
                                (i + 1) * 1.5, QDate(2021, 10, 1).addDays(i), QString("G%1").arg(99 - i)});
        view = new TbrGridView("tvCompanies", window.get());
        colId = view->CreateColumn("colId", "Nr", "ID");
        colNamn = view->CreateColumn("colNamn", "Namn", "NAMN");
        colBelopp = view->CreateColumn("colBelopp", "Belopp", "BELOPP");
        colDatum = view->CreateColumn("colDatum", "Fakturans~datum", "DATUM");
        colGuid = view->CreateColumn("colGuid", "Guid", "GUID");
        // A column bound to no field, which exports as empty cells and gets no filter entries.
        colNone = view->CreateColumn("colNone", "Utan fält", "");
        view->SetDataSet(data.get());
        window->setCentralWidget(view);
        window->resize(700, 300);
        window->show();
        dx.setObjectName("brDevExpress1");
        // The root of every stored layout key. The layout tests find it again, with its
        // backslashes as slashes, in the INI file.
        dx.RegistryKey = "Software\\Brovi\\Pendrix";
    }
    // The new sort takes effect only through ApplyColumns.
    void SortBy(TbrGridColumn* c, int index, TdxSortOrder order) {
        c->SortIndex = index;
        c->SortOrder = order;
        view->ApplyColumns();
    }
    // Maps the focused row to its record and reads field 0 (ID). It gives -1 when no row maps to a
    // record.
    int FocusedId() const {
        const int rec = view->DataController()->RecordOfRow(view->DataController()->FocusedRowIndex());
        return rec < 0 ? -1 : data->Value(rec, 0).toInt();
    }
    std::unique_ptr<QMainWindow> window;
    std::unique_ptr<TbrDataSet> data;
    // Owned by the window as its parent, so it is not deleted here.
    TbrGridView* view;
    TbrGridColumn *colId, *colNamn, *colBelopp, *colDatum, *colGuid, *colNone;
    TbrDevExpress dx;
};
} // namespace guitest
