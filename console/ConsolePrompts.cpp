#include "ConsolePrompts.h"

#include "mymadErrorF.h"
#include "support/gui/Msgdlg.h"

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace {
// The report of an unexpected failure, read-only, with a button to close it.
void ShowReportDialog(const QString& report) {
    QDialog dialog(QApplication::activeWindow());
    dialog.setWindowTitle(QString::fromUtf8("Felrapport"));
    auto* layout = new QVBoxLayout(&dialog);
    auto* text = new QPlainTextEdit(report, &dialog);
    text->setReadOnly(true);
    text->setMinimumSize(560, 280);
    layout->addWidget(text);
    auto* buttons = new QDialogButtonBox(&dialog);
    buttons->addButton(QString::fromUtf8("&Stäng"), QDialogButtonBox::AcceptRole);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    layout->addWidget(buttons);
    dialog.exec();
}
} // namespace

TConsolePrompts DefaultConsolePrompts() {
    TConsolePrompts p;
    p.Error = [](const QString& text) { ShowErrorMessage(text); };
    p.ErrorOk = [](const QString& text) { MessageDialog(text, mtError, MsgDlgButtons({mbOK}), 0); };
    p.InformationYesNo = [](const QString& text) {
        return MessageDialog(text, mtInformation, MsgDlgButtons({mbYes, mbNo}), 0) == mrYes;
    };
    p.ErrorForm = [](const QString& message, bool canContinue) {
        TmadErrorForm form(QApplication::activeWindow(), message, canContinue);
        form.exec();
        return form.Svar;
    };
    p.Report = ShowReportDialog;
    return p;
}

TConsolePrompts& ConsolePrompts() {
    static TConsolePrompts prompts = DefaultConsolePrompts();
    return prompts;
}
