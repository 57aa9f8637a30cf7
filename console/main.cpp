// Torvane, the desktop console.
#include "ExceptionHandler.h"
#include "MainF.h"
#include "ToolkitTexts.h"
#include "engine/CentralHandler.h"
#include "engine/CrashReport.h"
#include "engine/db/Firebird.h"

#include "mymadErrorF.h"
#include "support/brFunc.h"

#include <QApplication>
#include <QProcess>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#ifdef PENDRIX_HAVE_CONSOLE_DIALOGS
#include "console/dialogs/CompanySettingsF.h"
#include "console/dialogs/EMailSettingsF.h"
#endif

namespace {
constexpr const char* kFatalReportSwitch = "--felrapport";

// A failure that escapes an event handler goes to the central exception handler instead of through Qt.
class TConsoleApplication : public QApplication {
public:
    using QApplication::QApplication;
    bool notify(QObject* receiver, QEvent* event) override {
        try {
            return QApplication::notify(receiver, event);
        } catch (...) {
            HandleCentralException(std::current_exception());
            return false;
        }
    }
};
} // namespace

int ConsoleProgramMain(int argc, char** argv) {
    TConsoleApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Torvane"));
    InstallSwedishToolkitTexts();
    TMainFormOptions options = DefaultMainFormOptions();
#ifdef PENDRIX_HAVE_CONSOLE_DIALOGS
    // The settings dialogs: owned by the window, given its data module, shown modally, released afterwards.
    options.EMailSettings = [](TMainForm& form) {
        TEMailSettings dialog(&form, form.dmData.get());
        dialog.exec();
    };
    options.CompanySettings = [](TMainForm& form) {
        TCompanySettingsForm dialog(&form, form.dmData.get());
        dialog.exec();
    };
#endif
    TMainForm form(std::move(options));
    form.showMaximized();
    return app.exec();
}

// After a fatal signal: the report window for the report that the failing console wrote.
int FatalReportMain(int argc, char** argv, const std::filesystem::path& reportFile) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Torvane"));
    InstallSwedishToolkitTexts();
    // "Återställ" starts the console itself, not this window again.
    TErrorReportForm::StartProgramAgain = [] {
        return QProcess::startDetached(QString::fromStdString(ProgramPath()));
    };
    auto form = FatalReportWindow(reportFile);
    form->show();
    return app.exec();
}

int main(int argc, char** argv) {
    if (argc == 3 && std::string_view(argv[1]) == kFatalReportSwitch)
        return FatalReportMain(argc, argv, argv[2]);
    // A crash of the console (an uncaught exception, a fatal signal) leaves its report too; after a fatal
    // signal the report window shows it.
    const auto reportFile = TConsoleExceptionHandler::DefaultReportFile();
    InstallCrashHandlers(reportFile, ConsoleReportProgram, false);
    SetCrashReportViewer({ProgramPath(), kFatalReportSwitch, reportFile.string()});
    const int rc = ConsoleProgramMain(argc, argv);
    // A connect given up on is still inside the database client: end without the exit handlers that would
    // run under it.
    if (fb::Connection::AbandonedAttaches() > 0) {
        std::fflush(nullptr);
        std::_Exit(rc);
    }
    return rc;
}
