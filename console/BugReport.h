// Sending a bug report: the send assistant (contact details, where the failure happened, the screenshot),
// and the mail to the support address handed to the desktop's mail program (xdg-email) in the background.
#pragma once

#include <QImage>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QWizard>

#include <filesystem>
#include <string>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;

// The support address: [Torvane] SupportAddress of the machine settings; blank when none is set (the mail
// program then opens without a recipient).
inline constexpr const char* kSupportAddressValue = "SupportAddress";
std::string SupportAddress();

// The program's own visible windows as one picture, in 8-bit colour.
QImage ProgramScreenshot();

// What the send assistant gathered.
struct TBugReportDetails {
    QString Name;
    QString Address;
    QString Where; // "Var hände felet?"
    bool AttachScreenshot = true;
};

// The mail's text: "bifogar en buggrapport", then what the administrator gave.
QString BugReportMailBody(const TBugReportDetails& details);
// The arguments of xdg-email for the mail: subject "Buggrapport från " and the application's name, the
// body, each attachment, and the support address when there is one.
QStringList BugReportMailArguments(const QString& supportAddress, const QString& body,
                                   const QStringList& attachments);

// The send assistant: "Kontaktinformation" (remembered in the user's settings with "Kom ihåg mig"),
// "Feldetaljer" and "Konfigurering av skärmdump". Its buttons: "Fortsätt", "Hoppa över", "Avbryt".
class TBugReportAssistant : public QWizard {
    Q_OBJECT
public:
    // screenshotFile: where the screenshot lies; a click on the picture opens it in the desktop's image
    // program, and what is attached is that file as it is when the assistant ends.
    TBugReportAssistant(QWidget* parent, const QString& screenshotFile);
    TBugReportDetails Details() const;
    void accept() override;

    QLineEdit* eName;
    QLineEdit* eAddress;
    QCheckBox* cbRemember;
    QPlainTextEdit* mWhere;
    QCheckBox* cbAttach;
    QLabel* iScreenshot;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void ShowScreenshot();
    QString screenshotFile_;
};

// Hands a report to the desktop's mail program in the background and tells how it goes.
class TBugReportSender : public QObject {
    Q_OBJECT
public:
    explicit TBugReportSender(QObject* parent = nullptr);
    // The folder that the attachments are written to (bugreport.txt, screenshot.png).
    static std::filesystem::path AttachmentFolder();
    // Writes the attachments and starts the mail program; Progress and Finished tell the rest.
    void Send(const QString& report, const QString& screenshotFile, const TBugReportDetails& details);
    bool Running() const;

Q_SIGNALS:
    // "Skickar en buggrapport...", "Förbereder bilaga", "Ansluter till server...", "Skickar e-post...",
    // "Avslutar...".
    void Progress(const QString& text);
    // ok false: "Gick inte att skicka buggrapporten".
    void Finished(bool ok);

private:
    QProcess* process_ = nullptr;
};
