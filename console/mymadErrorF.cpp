#include "mymadErrorF.h"

#include "support/gui/Focus.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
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
