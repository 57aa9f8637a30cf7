// The console's central exception handler: every failure that escapes to the user interface, and every
// failure that the engine hands to the program's central handler, ends here, on the GUI thread.
#pragma once

#include <QObject>
#include <QString>

#include <exception>
#include <functional>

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
    // The rules, then the error report when they did not handle the failure.
    void HandleException(std::exception_ptr failure, bool canContinue = true);

    // Becomes the program's central exception handler: a failure handed over on any thread is handled on
    // this object's thread, after the handing thread has gone on.
    void Install();

    // The error report of a failure: program, version, time, computer, kind and message.
    static QString ErrorReport(std::exception_ptr failure);

private:
    std::function<void()> closeMainWindow_;
    bool installed_ = false;
};
