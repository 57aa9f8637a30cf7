// Torvane, the desktop console.
#include "ExceptionHandler.h"
#include "MainF.h"
#include "engine/CentralHandler.h"
#include "engine/CrashReport.h"
#include "engine/ImageConvert.h"

#include <QApplication>

#ifdef PENDRIX_HAVE_CONSOLE_DIALOGS
#include "console/dialogs/CompanySettingsF.h"
#include "console/dialogs/EMailSettingsF.h"
#endif

namespace {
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

int main(int argc, char** argv) {
    // A crash of the console (an uncaught exception, a fatal signal) leaves its report too.
    InstallCrashHandlers(TConsoleExceptionHandler::DefaultReportFile(), ConsoleReportProgram, false);
    // Decoder limits and accepted image formats are the program's own, whatever the host's policy says.
    ImageConvert::InitImaging();
    return ConsoleProgramMain(argc, argv);
}
