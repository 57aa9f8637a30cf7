// The company settings dialog "Företagsinställningar": whether the sync worker serves the current
// company of the company list, its receiving address and its return address. The row is edited in a
// buffer; OK refuses an address that another company has, gives a served company without one a mail
// GUID (stored in the company database as setting "companyguid" of group "epost"), and stores the row
// in the installation database and the company list.
#pragma once

#include "engine/CompanyList.h"
#include "support/brFunc.h"

#include <QDialog>

class QAction;
class QCheckBox;
class QLabel;
class QLineEdit;
class TdmData;

class TCompanySettingsForm : public QDialog {
    Q_OBJECT
public:
    // Edits the company list's current row.
    TCompanySettingsForm(QWidget* parent, TdmData* dmData);

    // The row under edit as the dialog holds it.
    const TCompanyRow& Row() const { return row_; }
    // A change has been made and not stored.
    bool IsEditing() const { return editing_; }
    // The row as a data set: browsing, or under edit once something was changed.
    TDataSetState State() const { return editing_ ? dsEdit : dsBrowse; }
    void Edit() { Edited(); }

    // OK: the checks and the storing; the dialog closes when everything was stored. Failures go to the
    // central exception handler and leave the dialog open.
    void aOkExecute();
    // Closing without OK drops the edit.
    void reject() override;

    TdmData* dmData;
    QLabel* lName = nullptr;
    QLabel* lGuid = nullptr;
    QLabel* lDatabas = nullptr;
    QLabel* lEpostGuid = nullptr;
    QCheckBox* cbUseSyncServer = nullptr;
    QLineEdit* eEpostAdress = nullptr;
    QLineEdit* eEpostReminder = nullptr;
    QAction* aOk = nullptr;
    QAction* aClose = nullptr;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void Store();
    void Edited();
    void aOkUpdate();

    size_t index_ = 0;
    TCompanyRow row_;
    bool editing_ = false;
};
