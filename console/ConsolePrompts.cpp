#include "ConsolePrompts.h"

#include "mymadErrorF.h"
#include "support/gui/Msgdlg.h"

#include <QApplication>

namespace {
// The window a failure's dialog belongs to: the open modal dialog (the login, a settings dialog), else the
// active window, so that it shows above everything the program has open.
QWidget* FailureOwner() {
    if (QWidget* modal = QApplication::activeModalWidget())
        return modal;
    return QApplication::activeWindow();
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
        TmadErrorForm form(FailureOwner(), message, canContinue);
        form.exec();
        return form.Svar;
    };
    p.Report = [](const QString& report, const std::filesystem::path& reportFile, bool canContinue,
                  const QImage& screenshot) {
        TErrorReportForm form(FailureOwner(), report, reportFile, canContinue, screenshot);
        form.exec();
        return form.Svar;
    };
    return p;
}

TConsolePrompts& ConsolePrompts() {
    static TConsolePrompts prompts = DefaultConsolePrompts();
    return prompts;
}
