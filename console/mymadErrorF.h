// The error dialog for an unexpected failure: the administrator continues, ends the program or goes on to
// the error report; and the report window that follows it.
#pragma once

#include "ConsolePrompts.h"

#include <QDialog>

#include <filesystem>

class QLabel;
class QPlainTextEdit;
class QPushButton;

class TmadErrorForm : public QDialog {
    Q_OBJECT
public:
    // Continuing is offered (bContinue enabled) only when canContinue.
    TmadErrorForm(QWidget* owner, const QString& message, bool canContinue);

    TmymadSvar Svar = mmsUnknown;

    QLabel* lMessage;
    QPushButton* bSend;
    QPushButton* bAvsluta;
    QPushButton* bContinue;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void bSendClick(TmymadSvar answer);
};

// The read-only error report ("Felrapport"). "spara buggrapport" appends it to the report file; a report
// that was not saved is saved when the window closes, however it closes. "Fortsätt" goes on (offered only
// when canContinue), "Stäng" ends the program; the close box counts as "Fortsätt" when that is offered, else
// as "Stäng".
class TErrorReportForm : public QDialog {
    Q_OBJECT
public:
    TErrorReportForm(QWidget* owner, const QString& report, std::filesystem::path reportFile,
                     bool canContinue);

    TmymadSvar Svar = mmsUnknown;
    // Whether the report is in the report file.
    bool Saved = false;

    QPlainTextEdit* mReport;
    QLabel* lSaved;
    QPushButton* bSave;
    QPushButton* bContinue;
    QPushButton* bClose;

    // Appends the report to the report file once; true when it is there.
    bool SaveReport();
    void done(int result) override;

protected:
    void showEvent(QShowEvent* event) override;

private:
    QString report_;
    std::filesystem::path reportFile_;
};
