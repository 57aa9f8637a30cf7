// The console's central exception handler: every failure that escapes to the user interface, and every
// failure that the engine hands to the program's central handler, ends here, on the GUI thread.
#pragma once

#include <QObject>
#include <QString>

#include <atomic>
#include <exception>
#include <filesystem>
#include <functional>

// The console's name in its crash reports.
inline constexpr const char* ConsoleReportProgram = "Torvane";

class TConsoleExceptionHandler : public QObject {
    Q_OBJECT
public:
    // closeMainWindow ends the program (the main window's close).
    explicit TConsoleExceptionHandler(std::function<void()> closeMainWindow, QObject* parent = nullptr);
    // Uninstalls itself when it is the installed central handler.
    ~TConsoleExceptionHandler() override;

    // The rules, the first that applies decides: the system's own failures as an error box; a duplicate key
    // and a refused database login with their texts; a lost database connection ("I/O error", "Unable to
    // complete network request") as a message and then the program's end; anything else in the error
    // dialog. True when handled; false when the error report is to follow.
    bool MadExceptionHandler1Exception(std::exception_ptr failure, bool canContinue);
    // The rules, then the error report when they did not handle the failure: a failure of a kind and
    // message that were reported before in this run is not reported again. The report window saves the
    // report to ReportFile (its button, or when it closes unsaved), then the program goes on or ends.
    void HandleException(std::exception_ptr failure, bool canContinue = true);

    // Becomes the program's central exception handler: a failure handed over on any thread is handled on
    // this object's thread, after the handing thread has gone on.
    void Install();

    // While the program starts (its window and data module are being created), a failure handed over
    // cannot be continued from: "&Fortsätt" is not offered.
    void SetStarting(bool starting) { starting_ = starting; }
    // A failure is handed over and not yet handled, or its dialog is open.
    bool Busy() const { return pending_ > 0; }

    // The text that the error dialog shows for a failure: its message, or, for a fault of the program itself
    // (a logic error, anything that is not a runtime failure), "Ett fel inträffade i programmet"; the report
    // carries the details.
    static QString ShownMessage(std::exception_ptr failure);

    // The error report of a failure: the heading "Ett fel inträffade i programmet", then program, version,
    // time, computer, kind and message; then the symbolised stack where it was thrown, the threads and the
    // modules. Nothing else (no settings, no environment): a report holds no secret.
    static QString ErrorReport(std::exception_ptr failure);

    // The console's report file (bugreport.txt): PENDRIX_STATE_DIR, STATE_DIRECTORY, the program's folder,
    // or the user's state folder when the program's folder is not writable.
    static std::filesystem::path DefaultReportFile();
    std::filesystem::path ReportFile = DefaultReportFile();

signals:
    // No failure is waiting or shown any more.
    void Idle();

private:
    std::function<void()> closeMainWindow_;
    bool installed_ = false;
    std::atomic<bool> starting_{false};
    std::atomic<int> pending_{0};
};
