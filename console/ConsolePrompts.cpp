#include "ConsolePrompts.h"

#include "mymadErrorF.h"
#include "support/gui/Msgdlg.h"

#include <QApplication>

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
    p.Report = [](const QString& report, const std::filesystem::path& reportFile, bool canContinue) {
        TErrorReportForm form(QApplication::activeWindow(), report, reportFile, canContinue);
        form.exec();
        return form.Svar;
    };
    return p;
}

TConsolePrompts& ConsolePrompts() {
    static TConsolePrompts prompts = DefaultConsolePrompts();
    return prompts;
}
