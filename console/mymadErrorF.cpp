/*
 * Builds the two error dialogs and the functions that reopen a crash report. TmadErrorForm asks
 * for one of three answers. Each button stores its answer in Svar and closes the dialog as
 * accepted. TErrorReportForm shows the report and may store a screenshot for sending. It sends
 * through TBugReportSender in the background and appends to the report file through SaveReport.
 * Its done override makes every way of closing the window save an unsent report and settle Svar.
 * LastConsoleReport and FatalReportWindow read the console's report back from the file and show it
 * in a separate process after a fatal signal.
 */
#include "mymadErrorF.h"

#include "ExceptionHandler.h"
#include "engine/CrashReport.h"
#include "support/brFunc.h"
#include "support/gui/Focus.h"

#include <QCoreApplication>
#include <QProcess>
#include <fstream>
#include <iterator>

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

namespace {
// A white cross on a red square.
QPixmap ErrorPicture() {
    // 32 by 32 pixels, the same size the label is fixed to.
    QPixmap picture(32, 32);
    picture.fill(QColor(0xC4, 0x2B, 0x1C));
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(Qt::white, 4, Qt::SolidLine, Qt::RoundCap));
    painter.drawLine(9, 9, 23, 23);
    painter.drawLine(23, 9, 9, 23);
    return picture;
}
} // namespace

TmadErrorForm::TmadErrorForm(QWidget* owner, const QString& message, bool canContinue) : QDialog(owner) {
    setWindowTitle(QString::fromUtf8("Fel"));
    setFont(QFont(QStringLiteral("Tahoma"), 8));
    setMinimumSize(507, 117);

    auto* picture = new QLabel(this);
    picture->setPixmap(ErrorPicture());
    picture->setFixedSize(32, 32);
    lMessage = new QLabel(message, this);
    QFont bold = font();
    bold.setBold(true);
    lMessage->setFont(bold);
    lMessage->setWordWrap(true);
    lMessage->setMinimumSize(430, 63);
    lMessage->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    bSend = new QPushButton(QString::fromUtf8("V&isa felrapport..."), this);
    bSend->setIcon(style()->standardIcon(QStyle::SP_FileDialogDetailedView));
    bSend->setFixedWidth(116);
    bAvsluta = new QPushButton(QString::fromUtf8("&Avsluta"), this);
    bAvsluta->setIcon(style()->standardIcon(QStyle::SP_DialogCloseButton));
    bAvsluta->setFixedWidth(75);
    bContinue = new QPushButton(QString::fromUtf8("&Fortsätt"), this);
    bContinue->setIcon(style()->standardIcon(QStyle::SP_DialogApplyButton));
    bContinue->setFixedWidth(75);
    // When continuing is not offered, showEvent gives the focus to "Avsluta" instead.
    bContinue->setEnabled(canContinue);
    for (QPushButton* b : {bSend, bAvsluta, bContinue}) {
        b->setFixedHeight(25);
        // With autoDefault off, no button becomes the default just by having the focus, so Enter
        // alone does not pick an answer.
        b->setAutoDefault(false);
    }
    // All three buttons close through bSendClick. The caller reads the answer from Svar, not from
    // the dialog's result.
    connect(bSend, &QPushButton::clicked, this, [this] { bSendClick(mmsSend); });
    connect(bAvsluta, &QPushButton::clicked, this, [this] { bSendClick(mmsClose); });
    connect(bContinue, &QPushButton::clicked, this, [this] { bSendClick(mmsContiue); });
    setTabOrder(bSend, bAvsluta);
    setTabOrder(bAvsluta, bContinue);

    auto* top = new QHBoxLayout;
    top->addWidget(picture, 0, Qt::AlignTop);
    top->addSpacing(24);
    top->addWidget(lMessage, 1);
    auto* strip = new QHBoxLayout;
    strip->addWidget(bSend);
    strip->addStretch(1);
    strip->addWidget(bAvsluta);
    strip->addWidget(bContinue);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top, 1);
    layout->addLayout(strip);
}

void TmadErrorForm::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Above every other window of the program, also one that opened while it was being made.
    raise();
    activateWindow();
    // Falls back to "Avsluta" when bContinue cannot take the focus, as when it is disabled.
    if (!FocusIfPossible(bContinue))
        FocusIfPossible(bAvsluta);
}

void TmadErrorForm::bSendClick(TmymadSvar answer) {
    Svar = answer;
    // The result is Accepted for every answer. Only Svar tells the answers apart.
    done(QDialog::Accepted);
}

// The default restart runs the same program file with the same arguments. The first argument is
// removed because it is the program name.
std::function<bool()> TErrorReportForm::StartProgramAgain = [] {
    QStringList arguments = QCoreApplication::arguments();
    if (!arguments.isEmpty())
        arguments.removeFirst();
    return QProcess::startDetached(QString::fromStdString(ProgramPath()), arguments);
};

TErrorReportForm::TErrorReportForm(QWidget* owner, const QString& report, std::filesystem::path reportFile,
                                   bool canContinue, const QImage& screenshot)
    : QDialog(owner), report_(report), reportFile_(std::move(reportFile)) {
    setWindowTitle(QString::fromUtf8("Felrapport"));
    auto* layout = new QVBoxLayout(this);
    lMessage = new QLabel(QString::fromUtf8("Ett fel inträffade i programmet"), this);
    QFont bold = lMessage->font();
    bold.setBold(true);
    lMessage->setFont(bold);
    layout->addWidget(lMessage);
    mReport = new QPlainTextEdit(report, this);
    mReport->setReadOnly(true);
    mReport->setMinimumSize(560, 280);
    // Hidden until "visa  buggrapport" is toggled on.
    mReport->setVisible(false);
    layout->addWidget(mReport, 1);
    lSaved = new QLabel(this);
    lSaved->setWordWrap(true);
    layout->addWidget(lSaved);

    // The screenshot of the program's windows as they were when the failure came.
    if (!screenshot.isNull()) {
        const auto folder = TBugReportSender::AttachmentFolder();
        std::error_code ec;
        // The error_code form does not throw. If the folder cannot be made, the save below fails
        // and ScreenshotFile stays empty.
        std::filesystem::create_directories(folder, ec);
        const QString file = QString::fromStdString((folder / "screenshot.png").string());
        if (screenshot.save(file, "PNG"))
            ScreenshotFile = file;
    }

    bSend = new QPushButton(QString::fromUtf8("skicka buggrapport"), this);
    bSave = new QPushButton(QString::fromUtf8("spara buggrapport"), this);
    bShow = new QPushButton(QString::fromUtf8("visa  buggrapport"), this);
    bShow->setCheckable(true);
    bContinue = new QPushButton(QString::fromUtf8("Fortsätt"), this);
    bContinue->setEnabled(canContinue);
    bRestart = new QPushButton(QString::fromUtf8("Återställ"), this);
    bClose = new QPushButton(QString::fromUtf8("Stäng"), this);
    for (QPushButton* b : {bSend, bSave, bShow, bContinue, bRestart, bClose})
        b->setAutoDefault(false);
    Sender = new TBugReportSender(this);
    connect(Sender, &TBugReportSender::Progress, lSaved, &QLabel::setText);
    // Sent stays true once any send has succeeded. The button is enabled again so that a failed
    // send can be retried.
    connect(Sender, &TBugReportSender::Finished, this, [this](bool ok) {
        Sent = Sent || ok;
        bSend->setEnabled(true);
        lSaved->setText(ok ? QString() : QString::fromUtf8("Gick inte att skicka buggrapporten"));
    });
    connect(bSend, &QPushButton::clicked, this, [this] { SendReport(); });
    connect(bSave, &QPushButton::clicked, this, [this] { SaveReport(); });
    connect(bShow, &QPushButton::toggled, this, [this](bool on) {
        mReport->setVisible(on);
        // adjustSize grows the window to show the report and shrinks it again when the report is
        // hidden.
        adjustSize();
    });
    connect(bContinue, &QPushButton::clicked, this, [this] {
        Svar = mmsContiue;
        accept();
    });
    connect(bRestart, &QPushButton::clicked, this, [this] {
        // If the restart fails, the window stays open with a message and Svar is left unchanged.
        if (!StartProgramAgain()) {
            lSaved->setText(QString::fromUtf8("Programmet kunde inte startas igen"));
            return;
        }
        Svar = mmsClose;
        accept();
    });
    connect(bClose, &QPushButton::clicked, this, [this] {
        Svar = mmsClose;
        accept();
    });
    auto* strip = new QHBoxLayout;
    strip->addWidget(bSend);
    strip->addWidget(bSave);
    strip->addWidget(bShow);
    strip->addStretch(1);
    strip->addWidget(bContinue);
    strip->addWidget(bRestart);
    strip->addWidget(bClose);
    layout->addLayout(strip);
}

void TErrorReportForm::SendReport() {
    TBugReportAssistant assistant(this, ScreenshotFile);
    if (assistant.exec() != QDialog::Accepted)
        return;
    // Kept disabled until Finished arrives, so only one send runs at a time.
    bSend->setEnabled(false);
    Sender->Send(report_, ScreenshotFile, assistant.Details());
}

void TErrorReportForm::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (!FocusIfPossible(bContinue))
        FocusIfPossible(bClose);
}

bool TErrorReportForm::SaveReport() {
    // The report is appended only once, so a save from the button followed by the save in done
    // does not write it twice.
    if (Saved)
        return true;
    const QString where = QString::fromStdString(reportFile_.string());
    Saved = SaveCrashReport(reportFile_, ConsoleReportProgram, report_.toStdString());
    lSaved->setText(Saved ? QString::fromUtf8("Buggrapporten sparades i %1").arg(where)
                          : QString::fromUtf8("Buggrapporten kunde inte sparas i %1").arg(where));
    // The button stays enabled after a failure, so the save can be tried again.
    bSave->setEnabled(!Saved);
    return Saved;
}

// The buttons close through accept, and the close box and Escape through reject. Both paths end up
// here.
void TErrorReportForm::done(int result) {
    // A report that was neither sent nor saved is saved now, also when the window is closed by its close box.
    if (!Sent)
        SaveReport();
    // Example: closed by the close box with "Fortsätt" disabled, Svar becomes mmsClose.
    if (Svar == mmsUnknown)
        Svar = bContinue->isEnabled() ? mmsContiue : mmsClose;
    QDialog::done(result);
}

QString LastConsoleReport(const std::filesystem::path& reportFile) {
    // A missing file reads as empty text. The search below then fails and the result is empty.
    std::ifstream in(reportFile, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string head = CrashReportHead(ConsoleReportProgram) + "\n";
    // rfind finds the console's last report when the file holds several.
    const size_t at = text.rfind(head);
    if (at == std::string::npos)
        return {};
    std::string report = text.substr(at + head.size());
    // Up to the next program's report, if another program wrote after it.
    if (const size_t next = report.find("\n==== "); next != std::string::npos)
        report.resize(next + 1);
    return QString::fromStdString(report);
}

std::unique_ptr<TErrorReportForm> FatalReportWindow(const std::filesystem::path& reportFile) {
    auto form = std::make_unique<TErrorReportForm>(nullptr, LastConsoleReport(reportFile), reportFile, false);
    // The failing console already wrote this report, so done must not append it a second time.
    form->Saved = true;
    return form;
}
