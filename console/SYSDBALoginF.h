// The database administrator login with which the console starts: the password of SYSDBA is tried against the
// installation database and, when it works, stored enciphered in the machine settings, where every data
// module of the installation reads it.
#pragma once

#include <QAction>
#include <QDialog>

class QLineEdit;
class QPushButton;
class TdmData;

class TSYSDBALoginForm : public QDialog {
    Q_OBJECT
public:
    explicit TSYSDBALoginForm(QWidget* owner);

    // The console's data module; set by the opener before the dialog is shown, not owned.
    TdmData* dmData = nullptr;

    QLineEdit* eUser;
    QLineEdit* ePassword;
    QAction* aOk;
    QPushButton* bOk;
    QPushButton* bAvbryt;

    // Enables OK while the password holds more than 3 characters.
    void aOkUpdate();
    // Tries the password; on success stores it enciphered and closes with OK, else shows why and stays open.
    void aOkExecute();

protected:
    void showEvent(QShowEvent* event) override;
    bool event(QEvent* event) override;
};
