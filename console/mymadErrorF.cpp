#include "mymadErrorF.h"

#include "ExceptionHandler.h"
#include "engine/CrashReport.h"
#include "support/gui/Focus.h"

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
    bContinue->setEnabled(canContinue);
    for (QPushButton* b : {bSend, bAvsluta, bContinue}) {
        b->setFixedHeight(25);
        b->setAutoDefault(false);
    }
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
    if (!FocusIfPossible(bContinue))
        FocusIfPossible(bAvsluta);
}

void TmadErrorForm::bSendClick(TmymadSvar answer) {
    Svar = answer;
    done(QDialog::Accepted);
}

TErrorReportForm::TErrorReportForm(QWidget* owner, const QString& report, std::filesystem::path reportFile,
                                   bool canContinue)
    : QDialog(owner), report_(report), reportFile_(std::move(reportFile)) {
    setWindowTitle(QString::fromUtf8("Felrapport"));
    auto* layout = new QVBoxLayout(this);
    mReport = new QPlainTextEdit(report, this);
    mReport->setReadOnly(true);
    mReport->setMinimumSize(560, 280);
    layout->addWidget(mReport);
    lSaved = new QLabel(this);
    lSaved->setWordWrap(true);
    layout->addWidget(lSaved);

    bSave = new QPushButton(QString::fromUtf8("spara buggrapport"), this);
    bContinue = new QPushButton(QString::fromUtf8("Fortsätt"), this);
    bContinue->setEnabled(canContinue);
    bClose = new QPushButton(QString::fromUtf8("Stäng"), this);
    for (QPushButton* b : {bSave, bContinue, bClose})
        b->setAutoDefault(false);
    connect(bSave, &QPushButton::clicked, this, [this] { SaveReport(); });
    connect(bContinue, &QPushButton::clicked, this, [this] {
        Svar = mmsContiue;
        accept();
    });
    connect(bClose, &QPushButton::clicked, this, [this] {
        Svar = mmsClose;
        accept();
    });
    auto* strip = new QHBoxLayout;
    strip->addWidget(bSave);
    strip->addStretch(1);
    strip->addWidget(bContinue);
    strip->addWidget(bClose);
    layout->addLayout(strip);
}

void TErrorReportForm::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (!FocusIfPossible(bContinue))
        FocusIfPossible(bClose);
}

bool TErrorReportForm::SaveReport() {
    if (Saved)
        return true;
    const QString where = QString::fromStdString(reportFile_.string());
    Saved = SaveCrashReport(reportFile_, ConsoleReportProgram, report_.toStdString());
    lSaved->setText(Saved ? QString::fromUtf8("Buggrapporten sparades i %1").arg(where)
                          : QString::fromUtf8("Buggrapporten kunde inte sparas i %1").arg(where));
    bSave->setEnabled(!Saved);
    return Saved;
}

void TErrorReportForm::done(int result) {
    // A report that was not saved is saved now, also when the window is closed by its close box.
    SaveReport();
    if (Svar == mmsUnknown)
        Svar = bContinue->isEnabled() ? mmsContiue : mmsClose;
    QDialog::done(result);
}
