/*
 * Builds the SYSDBA login dialog, whose fixed user field and password field feed an OK action. The
 * action is enabled once the password has more than three characters. It checks the password
 * through the data module and, on success, writes it enciphered into the machine settings and
 * accepts. Any exception shows an error prompt and leaves the dialog open. The opener must set
 * dmData before OK is pressed, or the attempt reports that there is no data module.
 */
#include "SYSDBALoginF.h"

#include "ConsolePrompts.h"
#include "engine/DataModule.h"
#include "engine/sys/FieldCipher.h"
#include "engine/sys/MachineSettings.h"
#include "support/gui/Focus.h"

#include <QEvent>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

TSYSDBALoginForm::TSYSDBALoginForm(QWidget* owner) : QDialog(owner) {
    setWindowTitle(QStringLiteral("Login"));
    setFont(QFont(QStringLiteral("Tahoma"), 8));

    auto* logo = new QLabel(QStringLiteral("BROVI Pendrix"), this);
    logo->setFixedHeight(49);
    logo->setAlignment(Qt::AlignCenter);
    QFont logoFont = font();
    logoFont.setPointSize(14);
    logoFont.setBold(true);
    logo->setFont(logoFont);
    auto* heading = new QLabel(QString::fromUtf8("Rutinen kräver inloggning som SYSDBA"), this);
    QFont bold = font();
    bold.setBold(true);
    heading->setFont(bold);

    eUser = new QLineEdit(this);
    // The user cannot be edited; event() writes SYSDBA back each time the window is activated.
    eUser->setEnabled(false);
    eUser->setText(QStringLiteral("SYSDBA"));
    ePassword = new QLineEdit(this);
    ePassword->setEchoMode(QLineEdit::Password);
    auto* form = new QFormLayout;
    form->addRow(QString::fromUtf8("&Signatur:"), eUser);
    form->addRow(QString::fromUtf8("Lösenord:"), ePassword);

    aOk = new QAction(QStringLiteral("&OK"), this);
    bOk = new QPushButton(this);
    bOk->setText(aOk->text());
    bAvbryt = new QPushButton(QStringLiteral("&Avbryt"), this);
    for (QPushButton* b : {bOk, bAvbryt})
        b->setAutoDefault(false);
    // The button mirrors the action: its enabled state follows the action's, and a click triggers
    // it, so aOkExecute's guard covers both.
    connect(aOk, &QAction::changed, bOk, [this] { bOk->setEnabled(aOk->isEnabled()); });
    connect(bOk, &QPushButton::clicked, aOk, &QAction::trigger);
    connect(aOk, &QAction::triggered, this, &TSYSDBALoginForm::aOkExecute);
    connect(bAvbryt, &QPushButton::clicked, this, &QDialog::reject);
    connect(ePassword, &QLineEdit::textChanged, this, &TSYSDBALoginForm::aOkUpdate);
    setTabOrder(ePassword, bOk);
    setTabOrder(bOk, bAvbryt);

    auto* strip = new QHBoxLayout;
    strip->addStretch(1);
    strip->addWidget(bOk);
    strip->addWidget(bAvbryt);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(logo);
    layout->addWidget(heading);
    layout->addLayout(form);
    layout->addStretch(1);
    layout->addLayout(strip);

    new TEnterMovesFocus(this);
    // Sets OK's first state; the password is still empty, so OK starts disabled.
    aOkUpdate();
    // 258 by 227 at the least; wider where the font on this machine needs it for the texts.
    setFixedSize(sizeHint().expandedTo(QSize(258, 227)));
}

void TSYSDBALoginForm::aOkUpdate() {
    aOk->setEnabled(ePassword->text().size() > 3);
}

void TSYSDBALoginForm::aOkExecute() {
    // Ignores a trigger that arrives while the password is still too short.
    if (!aOk->isEnabled())
        return;
    try {
        if (!dmData)
            throw EmyException("Ingen datamodul");
        const std::string password = ePassword->text().toStdString();
        // Stored with "?" in place of a character, it would serve this login and fail every later connect.
        RequireEncodable(password, "Fältet \"Lösenord\"");
        // When CheckLogin throws, the settings are not written and the catch below keeps the
        // dialog open.
        dmData->CheckLogin(password);
        MachineSettings().WriteString(kServerSection, kServerPasswordValue, dmData->EncodeString(password));
        accept();
    } catch (const std::exception& e) {
        ConsolePrompts().ErrorOk(QString::fromStdString(e.what()));
    }
}

void TSYSDBALoginForm::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // The first focus once the dialog is on the screen.
    QTimer::singleShot(0, this, [this] { FocusIfPossible(ePassword); });
}

bool TSYSDBALoginForm::event(QEvent* event) {
    // Puts SYSDBA back whenever the window is activated.
    if (event->type() == QEvent::WindowActivate)
        eUser->setText(QStringLiteral("SYSDBA"));
    return QDialog::event(event);
}
