/*
 * Lists the company list's rows in a grid, one name column sorted by the Swedish alphabet, and
 * lets the user pick one. Each grid item keeps its row's index in the company list under
 * kIndexRole, so the sorted grid order never leaks out: SelectIndex and SelectedIndex translate
 * between grid rows and list indices. The constructor preselects the list's current record. OK, or
 * a double click in the view, runs accept, which makes the picked row the list's current record
 * before closing.
 */
#include "CompanyF.h"

#include "DialogSupport.h"
#include "engine/DataModule.h"

#include <QCollator>
#include <QDialogButtonBox>
#include <QEvent>
#include <QHeaderView>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTableView>
#include <QVBoxLayout>

#include <algorithm>
#include <numeric>

namespace {
// The item role that holds the company's index in the company list, so that a sorted grid row can
// be mapped back to its company.
constexpr int kIndexRole = Qt::UserRole + 1;
}

TCompanyForm::TCompanyForm(QWidget* parent, TdmData* dm) : QDialog(parent), dmData(dm) {
    setObjectName("TCompanyForm");
    setWindowTitle("Val av företag");
    resize(290, 309);

    // One column, the name, in ascending order by the Swedish alphabet.
    const auto& rows = dmData->cdsCompanies.Rows();
    // order starts as 0..n-1. stable_sort keeps companies with equal names in list order. For
    // example, "Öst", "Anka", "Ål" become Anka, Ål, Öst, since Swedish places Å, Ä and Ö after Z.
    std::vector<int> order(rows.size());
    std::iota(order.begin(), order.end(), 0);
    QCollator collator{QLocale(QLocale::Swedish, QLocale::Sweden)};
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
        return collator.compare(QStr(rows[a].NAME), QStr(rows[b].NAME)) < 0;
    });
    model_ = new QStandardItemModel(0, 1, this);
    model_->setHorizontalHeaderLabels({"Namn"});
    for (int i : order) {
        auto* item = new QStandardItem(QStr(rows[i].NAME));
        // The list index, not the grid row, is what SelectedIndex and SelectIndex work with.
        item->setData(i, kIndexRole);
        item->setEditable(false);
        model_->appendRow(item);
    }

    cxgCompaniesDBV = new QTableView(this);
    cxgCompaniesDBV->setObjectName("cxgCompaniesDBV");
    cxgCompaniesDBV->setModel(model_);
    cxgCompaniesDBV->setEditTriggers(QAbstractItemView::NoEditTriggers);
    cxgCompaniesDBV->setSelectionBehavior(QAbstractItemView::SelectRows);
    cxgCompaniesDBV->setSelectionMode(QAbstractItemView::SingleSelection);
    cxgCompaniesDBV->verticalHeader()->hide();
    cxgCompaniesDBV->horizontalHeader()->setStretchLastSection(true);
    // A double click anywhere in the view (a row, the empty area below the rows) chooses the current row.
    cxgCompaniesDBV->viewport()->installEventFilter(this);

    auto* buttons = OkCancelButtons(this);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(cxgCompaniesDBV);
    layout->addWidget(buttons);

    // RecNo is clamped to the last row, so a record number past the end selects the last company.
    // With an empty list nothing is selected, and SelectedIndex gives -1.
    if (!rows.empty())
        SelectIndex(static_cast<int>(std::min(dmData->cdsCompanies.RecNo(), rows.size() - 1)));
}

bool TCompanyForm::eventFilter(QObject* watched, QEvent* event) {
    // The double click is consumed. accept runs even when no row is current, and then the list's
    // record is left as it is.
    if (watched == cxgCompaniesDBV->viewport() && event->type() == QEvent::MouseButtonDblClick) {
        accept();
        return true;
    }
    return QDialog::eventFilter(watched, event);
}

void TCompanyForm::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    FocusIfPossible(cxgCompaniesDBV);
}

int TCompanyForm::SelectedIndex() const {
    const QModelIndex current = cxgCompaniesDBV->currentIndex();
    // The grid row is the position in the sorted order. Its item in column 0 holds the list index.
    return current.isValid() ? model_->item(current.row())->data(kIndexRole).toInt() : -1;
}

void TCompanyForm::SelectIndex(int index) {
    // A linear search for the item carrying the index. An index that no item has leaves the
    // current row unchanged.
    for (int row = 0; row < model_->rowCount(); ++row)
        if (model_->item(row)->data(kIndexRole).toInt() == index) {
            cxgCompaniesDBV->setCurrentIndex(model_->index(row, 0));
            return;
        }
}

void TCompanyForm::accept() {
    const int chosen = SelectedIndex();
    // With no current row (-1) the record number stays as it was, but the dialog is still
    // accepted.
    if (chosen >= 0)
        dmData->cdsCompanies.SetRecNo(static_cast<size_t>(chosen));
    QDialog::accept();
}
