// The error dialog for an unexpected failure: the administrator continues, ends the program or goes on to
// the error report; and the report window that follows it.
#pragma once

#include "BugReport.h"
#include "ConsolePrompts.h"

#include <QDialog>

#include <filesystem>
#include <functional>
#include <memory>

class QLabel;
class TErrorReportForm;

// The last report of the console in the report file (after its last head line); empty when there is none.
QString LastConsoleReport(const std::filesystem::path& reportFile);
// The report window for the console's last report after a fatal signal: the program cannot go on from it
// ("Fortsätt" disabled), and the report is already in the file.
std::unique_ptr<TErrorReportForm> FatalReportWindow(const std::filesystem::path& reportFile);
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

// The error report ("Felrapport"). "skicka buggrapport" runs the send assistant and hands the report (and
// the screenshot) to the desktop's mail program in the background; "spara buggrapport" appends it to the
// report file; "visa  buggrapport" shows or hides the report. A report that was not sent or saved is saved
// when the window closes, however it closes. "Fortsätt" goes on (offered only when canContinue),
// "Återställ" starts the program anew and ends this one, "Stäng" ends the program; the close box counts as
// "Fortsätt" when that is offered, else as "Stäng".
class TErrorReportForm : public QDialog {
    Q_OBJECT
public:
    TErrorReportForm(QWidget* owner, const QString& report, std::filesystem::path reportFile,
                     bool canContinue, const QImage& screenshot = {});

    // Starts the program anew (the same program file and arguments); replaceable by tests.
    static std::function<bool()> StartProgramAgain;

    TmymadSvar Svar = mmsUnknown;
    // Whether the report is in the report file.
    bool Saved = false;

    QPlainTextEdit* mReport;
    QLabel* lMessage;
    QLabel* lSaved;
    QPushButton* bSend;
    QPushButton* bSave;
    QPushButton* bShow;
    QPushButton* bContinue;
    QPushButton* bRestart;
    QPushButton* bClose;
    TBugReportSender* Sender;
    // Where the screenshot of the program's windows was put (empty: none).
    QString ScreenshotFile;
    // Whether the report was handed to the mail program.
    bool Sent = false;

    // Appends the report to the report file once; true when it is there.
    bool SaveReport();
    // The send assistant, then the mail in the background.
    void SendReport();
    void done(int result) override;

protected:
    void showEvent(QShowEvent* event) override;

private:
    QString report_;
    std::filesystem::path reportFile_;
};
