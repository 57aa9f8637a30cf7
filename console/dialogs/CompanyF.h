// The company picker "Val av företag": the companies of the console's company list by name, one to
// choose. On OK the chosen company becomes the list's current row.
#pragma once

#include <QDialog>

class QStandardItemModel;
class QTableView;
class TdmData;

class TCompanyForm : public QDialog {
    Q_OBJECT
public:
    TCompanyForm(QWidget* parent, TdmData* dmData);

    // The company list's index of the row selected in the grid (-1: none).
    int SelectedIndex() const;
    // Selects the row of the company list's index in the grid.
    void SelectIndex(int index);
    void accept() override;

    TdmData* dmData;
    QTableView* cxgCompaniesDBV = nullptr;

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QStandardItemModel* model_ = nullptr;
};
