/*
 * Builds a bug report and sends it. ProgramScreenshot captures the visible windows, and a
 * three-page wizard collects contact details, where the fault happened and whether to attach the
 * screenshot. The sender writes the report text and the screenshot into a cache folder and hands
 * them to xdg-email, along with the body and arguments built here. The name and address are stored
 * in the user settings only when "Kom ihåg mig" is checked at accept; otherwise the whole settings
 * group is cleared. The sender keeps one QProcess at a time. It reports through Progress, and
 * through Finished when the process exits or fails to start, or at once when the report text
 * cannot be written.
 */
#include "BugReport.h"

#include "HttpThread.h"
#include "engine/sys/MachineSettings.h"
#include "support/brFunc.h"

#include <QApplication>
#include <QCheckBox>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QSettings>
#include <QStandardPaths>
#include <QUrl>
#include <QVBoxLayout>
#include <QWidget>
#include <QWizardPage>

namespace {
const char* const kSettingsGroup = "Buggrapport";

// Returned by value, so each caller opens its own QSettings under the same names; the constructor
// and accept therefore read and write the same store.
QSettings UserSettings() {
    return QSettings(QStringLiteral("Brovi"), QStringLiteral("Torvane"));
}
} // namespace

// Blanks are trimmed; the result is empty when nothing is set, and then BugReportMailArguments
// adds no recipient.
std::string SupportAddress() {
    return TrimBlanks(MachineSettings().ReadString(kConsoleSection, kSupportAddressValue, ""));
}

// Composes the visible, non-minimised top-level windows into one picture the size of the union of
// their frame rectangles. Areas no window covers stay white. Each grab is drawn at its geometry's
// offset from the union's top-left: with the union starting at (100,50), a window at (300,200)
// lands at (200,150). Later windows are painted over earlier ones.
QImage ProgramScreenshot() {
    QRect all;
    QList<QWidget*> windows;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->isVisible() && !w->isMinimized()) {
            windows << w;
            all = all.united(w->frameGeometry());
        }
    // No window shown, or only empty ones: a null image.
    if (windows.isEmpty() || all.isEmpty())
        return {};
    QImage picture(all.size(), QImage::Format_RGB32);
    picture.fill(Qt::white);
    QPainter painter(&picture);
    for (QWidget* w : windows) // in stacking order as the toolkit lists them
        painter.drawPixmap(w->geometry().topLeft() - all.topLeft(), w->grab());
    painter.end();
    // The result is converted to an 8-bit palette image.
    return picture.convertToFormat(QImage::Format_Indexed8);
}

// The body always starts with the fixed line. The name and address block is added when either one
// is non-blank, and it then holds both lines, one possibly empty. The where-text is added only
// when it is non-blank.
QString BugReportMailBody(const TBugReportDetails& details) {
    QString body = QStringLiteral("bifogar en buggrapport");
    if (!details.Name.trimmed().isEmpty() || !details.Address.trimmed().isEmpty())
        body += QStringLiteral("\n\n") + details.Name.trimmed() + QStringLiteral("\n") +
                details.Address.trimmed();
    if (!details.Where.trimmed().isEmpty())
        body += QString::fromUtf8("\n\nVar hände felet?\n") + details.Where.trimmed();
    return body;
}

// The arguments are --utf8, a subject carrying the application name, the body, and one --attach
// per file in the given order. The recipient comes last and is left off when the address is blank.
QStringList BugReportMailArguments(const QString& supportAddress, const QString& body,
                                   const QStringList& attachments) {
    QStringList args{QStringLiteral("--utf8"), QStringLiteral("--subject"),
                     QString::fromUtf8("Buggrapport från ") + QCoreApplication::applicationName(),
                     QStringLiteral("--body"), body};
    for (const QString& file : attachments)
        args << QStringLiteral("--attach") << file;
    if (!supportAddress.trimmed().isEmpty())
        args << supportAddress.trimmed();
    return args;
}

TBugReportAssistant::TBugReportAssistant(QWidget* parent, const QString& screenshotFile)
    : QWizard(parent), screenshotFile_(screenshotFile) {
    setWindowTitle(QString::fromUtf8("Skicka buggrapport"));
    setWizardStyle(QWizard::ClassicStyle);
    setButtonText(QWizard::NextButton, QString::fromUtf8("Fortsätt"));
    setButtonText(QWizard::FinishButton, QString::fromUtf8("Fortsätt"));
    setButtonText(QWizard::CancelButton, QStringLiteral("Avbryt"));
    setButtonText(QWizard::CustomButton1, QString::fromUtf8("Hoppa över"));
    setOption(QWizard::HaveCustomButton1);
    setButtonLayout({QWizard::Stretch, QWizard::CustomButton1, QWizard::NextButton, QWizard::FinishButton,
                     QWizard::CancelButton});
    // "Hoppa över" leaves the page as it is and goes on (on the last page: sends).
    connect(this, &QWizard::customButtonClicked, this, [this] {
        // nextId is -1 only on the last page, where skipping means sending.
        if (nextId() == -1)
            accept();
        else
            next();
    });

    // The contact fields and the checkbox are prefilled from the values that accept saved earlier.
    QSettings settings = UserSettings();
    settings.beginGroup(kSettingsGroup);
    auto* contact = new QWizardPage(this);
    contact->setTitle(QStringLiteral("Kontaktinformation"));
    eName = new QLineEdit(settings.value("Namn").toString(), contact);
    eAddress = new QLineEdit(settings.value("Epost").toString(), contact);
    cbRemember = new QCheckBox(QString::fromUtf8("Kom ihåg mig"), contact);
    cbRemember->setChecked(settings.value("KomIhag", false).toBool());
    auto* contactForm = new QFormLayout(contact);
    contactForm->addRow(QStringLiteral("Ditt namn:"), eName);
    contactForm->addRow(QStringLiteral("Din epostadress:"), eAddress);
    contactForm->addRow(cbRemember);
    addPage(contact);

    auto* details = new QWizardPage(this);
    details->setTitle(QStringLiteral("Feldetaljer"));
    mWhere = new QPlainTextEdit(details);
    auto* detailsLayout = new QVBoxLayout(details);
    detailsLayout->addWidget(new QLabel(QString::fromUtf8("Var hände felet?"), details));
    detailsLayout->addWidget(mWhere);
    addPage(details);

    auto* screenshot = new QWizardPage(this);
    screenshot->setTitle(QString::fromUtf8("Konfigurering av skärmdump"));
    cbAttach = new QCheckBox(QStringLiteral("Bifoga buggrapport"), screenshot);
    // Checked and enabled only if the screenshot file exists when the wizard is built.
    cbAttach->setChecked(QFile::exists(screenshotFile_));
    cbAttach->setEnabled(QFile::exists(screenshotFile_));
    iScreenshot = new QLabel(screenshot);
    iScreenshot->setAlignment(Qt::AlignCenter);
    iScreenshot->setCursor(Qt::PointingHandCursor);
    // Lets eventFilter catch clicks on the picture.
    iScreenshot->installEventFilter(this);
    auto* screenshotLayout = new QVBoxLayout(screenshot);
    screenshotLayout->addWidget(cbAttach);
    screenshotLayout->addWidget(iScreenshot, 1);
    screenshotLayout->addWidget(new QLabel(QString::fromUtf8("(klicka för att redigera bild)"), screenshot));
    addPage(screenshot);
    // The picture is read from disk on every page change, so edits made in the external program
    // show up when the page is shown again.
    connect(this, &QWizard::currentIdChanged, this, [this] { ShowScreenshot(); });
}

void TBugReportAssistant::ShowScreenshot() {
    const QPixmap picture(screenshotFile_);
    iScreenshot->setPixmap(picture.isNull()
                               ? QPixmap()
                               : picture.scaled(360, 200, Qt::KeepAspectRatio, Qt::SmoothTransformation));
}

// Only a button release on the picture, with the file present, is consumed; returning true keeps
// the label from handling it too.
bool TBugReportAssistant::eventFilter(QObject* watched, QEvent* event) {
    if (watched == iScreenshot && event->type() == QEvent::MouseButtonRelease &&
        QFile::exists(screenshotFile_)) {
        // Edited in the desktop's image program; the picture is read again when the page is shown.
        QDesktopServices::openUrl(QUrl::fromLocalFile(screenshotFile_));
        return true;
    }
    return QWizard::eventFilter(watched, event);
}

TBugReportDetails TBugReportAssistant::Details() const {
    return {eName->text(), eAddress->text(), mWhere->toPlainText(), cbAttach->isChecked()};
}

// The settings are saved or cleared before the wizard closes, so the choice holds even if the
// sending fails later.
void TBugReportAssistant::accept() {
    QSettings settings = UserSettings();
    settings.beginGroup(kSettingsGroup);
    if (cbRemember->isChecked()) {
        settings.setValue("Namn", eName->text());
        settings.setValue("Epost", eAddress->text());
        settings.setValue("KomIhag", true);
    } else {
        // Within the group, removing the empty key deletes all of the group's keys: name, address
        // and the remember flag.
        settings.remove("");
    }
    QWizard::accept();
}

TBugReportSender::TBugReportSender(QObject* parent) : QObject(parent) {}

std::filesystem::path TBugReportSender::AttachmentFolder() {
    return std::filesystem::path(
               QStandardPaths::writableLocation(QStandardPaths::CacheLocation).toStdString()) /
           "buggrapport";
}

// False before the first Send, while process_ is still null.
bool TBugReportSender::Running() const {
    return process_ && process_->state() != QProcess::NotRunning;
}

void TBugReportSender::Send(const QString& report, const QString& screenshotFile,
                            const TBugReportDetails& details) {
    // A Send while one is running is ignored, and no signal is emitted for it.
    if (Running())
        return;
    Q_EMIT Progress(QStringLiteral("Skickar en buggrapport..."));
    Q_EMIT Progress(QStringLiteral("Förbereder bilaga"));
    const QString folder = QString::fromStdString(AttachmentFolder().string());
    QStringList attachments;
    QDir().mkpath(folder);
    QFile text(folder + QStringLiteral("/bugreport.txt"));
    // If the report text cannot be written, no process is started and Finished(false) is the only
    // outcome.
    if (!text.open(QIODevice::WriteOnly | QIODevice::Truncate) || text.write(report.toUtf8()) < 0) {
        Q_EMIT Finished(false);
        return;
    }
    text.close();
    attachments << text.fileName();
    const QString picture = folder + QStringLiteral("/screenshot.png");
    if (details.AttachScreenshot && QFile::exists(screenshotFile)) {
        // When the screenshot already is the target file, it is neither removed nor copied, since
        // removing it would delete the source.
        if (screenshotFile != picture) {
            QFile::remove(picture);
            QFile::copy(screenshotFile, picture);
        }
        // A failed copy leaves the screenshot out without reporting it.
        if (QFile::exists(picture))
            attachments << picture;
    }

    Q_EMIT Progress(QStringLiteral("Ansluter till server..."));
    // Running() was false, so the old process has ended and can be deleted before a new one takes
    // its place.
    delete process_;
    process_ = new QProcess(this);
    // The child's errors go to this program's standard error, and its standard output is
    // discarded.
    process_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_->setStandardOutputFile(QProcess::nullDevice());
    connect(process_, &QProcess::started, this,
            [this] { Q_EMIT Progress(QStringLiteral("Skickar e-post...")); });
    connect(process_, &QProcess::finished, this, [this](int code, QProcess::ExitStatus status) {
        const bool ok = status == QProcess::NormalExit && code == 0;
        if (ok)
            Q_EMIT Progress(QStringLiteral("Avslutar..."));
        Q_EMIT Finished(ok);
    });
    // Only FailedToStart emits Finished here; other errors are left to the finished handler, so a
    // started process yields one Finished.
    connect(process_, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            Q_EMIT Finished(false);
    });
    process_->start(QStringLiteral("xdg-email"),
                    BugReportMailArguments(QString::fromStdString(SupportAddress()),
                                           BugReportMailBody(details), attachments));
}
