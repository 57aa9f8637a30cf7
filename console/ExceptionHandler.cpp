/*
 * Handles program failures on the GUI thread. Install gives the central handler a callback that
 * runs on the failing thread: it decides whether the failure can be continued from, counts it as
 * pending and queues HandleException. HandleException takes a screenshot, tries the fixed rules in
 * MadExceptionHandler1Exception, skips any kind and message already reported in this run, and
 * otherwise shows the report built by ErrorReport. pending_ goes up at hand-over and inside
 * HandleException and down when each finishes; Idle is emitted when it comes back to zero.
 */
#include "ExceptionHandler.h"

#include "BugReport.h"
#include "ConsolePrompts.h"
#include "FailureTrace.h"
#include "engine/CentralHandler.h"
#include "engine/CrashReport.h"
#include "engine/db/Firebird.h"
#include "support/SwedishFormat.h"
#include "support/Text.h"
#include "support/brFunc.h"

#include <QCoreApplication>
#include <QPointer>

#include <cxxabi.h>
#include <memory>
#include <mutex>
#include <set>
#include <typeinfo>

namespace {
// The class name of the failure's object.
std::string KindOf(std::exception_ptr failure) {
    // Rethrowing shows the failure's dynamic type: typeid for a std::exception, and the ABI's
    // current exception type for anything else. The name is demangled, and the mangled name is
    // used when demangling fails.
    const std::type_info* type = nullptr;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        type = &typeid(e);
    } catch (...) {
        type = abi::__cxa_current_exception_type();
    }
    if (!type)
        return "?";
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type->name(), nullptr, nullptr, &status),
                                                std::free);
    return status == 0 && name ? name.get() : type->name();
}

// True the first time a failure of this kind and message is reported in this run.
bool FirstReport(const std::string& kind, const std::string& message) {
    // The set lives for the whole run and is guarded by the mutex. emplace returns true only for a
    // kind and message pair that has not been seen before.
    static std::mutex lock;
    static std::set<std::pair<std::string, std::string>> reported;
    const std::lock_guard guard(lock);
    return reported.emplace(kind, message).second;
}
} // namespace

TConsoleExceptionHandler::TConsoleExceptionHandler(std::function<void()> closeMainWindow, QObject* parent)
    : QObject(parent), closeMainWindow_(std::move(closeMainWindow)) {}

TConsoleExceptionHandler::~TConsoleExceptionHandler() {
    // Clears the central handler only if Install ran.
    if (installed_)
        SetCentralExceptionHandler(nullptr);
}

bool TConsoleExceptionHandler::MadExceptionHandler1Exception(std::exception_ptr failure, bool canContinue) {
    // A null failure counts as handled.
    if (!failure)
        return true;
    const std::string message = ExceptionMessage(failure);
    const QString text = QString::fromStdString(message);
    TConsolePrompts& prompts = ConsolePrompts();
    // The rethrow only chooses a rule by type. The empty catch lets other types, and database
    // errors with other codes, fall through to the message checks.
    try {
        std::rethrow_exception(failure);
    } catch (const EmyException&) {
        prompts.Error(text);
        return true;
    } catch (const fb::DatabaseError& e) {
        if (e.Code() == fb::gdsUniqueViolation || e.Code() == 335544349 /* isc_no_dup */) {
            prompts.Error(QString::fromUtf8("Post med nyckel finns redan i tabellen!"));
            return true;
        }
        if (e.Code() == fb::gdsLoginFailed ||
            Contains(message, "Your user name and password are not defined")) {
            prompts.Error(QString::fromUtf8("Användarnamn och lösenord finns inte Firebird Servern.\n"
                                            "Kontakta administratören av Brovi Pendrix"));
            return true;
        }
    } catch (...) {
    }
    // These texts are checked in the message of a failure of any type.
    if (Contains(message, "I/O error") || Contains(message, "Unable to complete network request")) {
        prompts.Error(text + QString::fromUtf8("\n\nProgrammet kommer att avslutas!"));
        if (closeMainWindow_)
            closeMainWindow_();
        return true;
    }
    switch (prompts.ErrorForm(ShownMessage(failure), canContinue)) {
    case mmsContiue:
        return true;
    case mmsClose:
        if (closeMainWindow_)
            closeMainWindow_();
        return true;
    // mmsSend and mmsUnknown give false, so the caller goes on to the error report.
    default:
        return false;
    }
}

void TConsoleExceptionHandler::HandleException(std::exception_ptr failure, bool canContinue) {
    // Counting here as well means a direct call also ends with Idle: 0 goes to 1 and back to 0.
    // Through Install the count goes 1, then 2, back to 1 when this call returns, and to 0 in the
    // queued lambda. The guard lowers the count on every return.
    ++pending_;
    struct Done {
        TConsoleExceptionHandler* self;
        ~Done() {
            if (--self->pending_ == 0)
                Q_EMIT self->Idle();
        }
    } done{this};
    // The program's windows as they are when the failure comes, before any dialog of it.
    const QImage screenshot = ProgramScreenshot();
    if (MadExceptionHandler1Exception(failure, canContinue))
        return;
    // The report is skipped for a kind and message pair that was already reported.
    if (!FirstReport(KindOf(failure), ExceptionMessage(failure))) {
        // Reported before; a failure the program cannot go on from still ends it.
        if (!canContinue && closeMainWindow_)
            closeMainWindow_();
        return;
    }
    // Only mmsClose ends the program here; any other answer goes on.
    if (ConsolePrompts().Report(ErrorReport(failure), ReportFile, canContinue, screenshot) == mmsClose &&
        closeMainWindow_)
        closeMainWindow_();
}

// Only a std::runtime_error shows its own text; every other type gets the general sentence.
QString TConsoleExceptionHandler::ShownMessage(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::runtime_error& e) {
        return QString::fromStdString(e.what());
    } catch (...) {
    }
    return QString::fromUtf8("Ett fel inträffade i programmet");
}

std::filesystem::path TConsoleExceptionHandler::DefaultReportFile() {
    return UserCrashReportPath(std::filesystem::path(ProgramPath()).parent_path());
}

void TConsoleExceptionHandler::Install() {
    QPointer<TConsoleExceptionHandler> self(this);
    TConsoleExceptionHandler* handler = this;
    // handler is used on the handing thread, where only the atomics starting_ and pending_ are
    // touched. self is checked when the queued call runs.
    SetCentralExceptionHandler([self, handler](std::exception_ptr failure) {
        // Counted as waiting from the hand-over on; this object outlives the handler it installed.
        const bool canContinue = !handler->starting_;
        ++handler->pending_;
        // Always queued, also on the GUI thread: the failing operation goes on first, as the engine expects.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, failure, canContinue] {
                // If the handler was destroyed before the queued call ran, nothing is shown and no
                // count is lowered.
                if (!self)
                    return;
                self->HandleException(failure, canContinue);
                if (--self->pending_ == 0)
                    Q_EMIT self->Idle();
            },
            Qt::QueuedConnection);
    });
    installed_ = true;
}

QString TConsoleExceptionHandler::ErrorReport(std::exception_ptr failure) {
    int32_t build = 0;
    const std::string version = ReadFileVersion("", build);
    std::string report = "Ett fel inträffade i programmet\n\n";
    report += "Program: " + ProgramPath() + "\n";
    // An unreadable version is shown as "-", and a failure with no recorded throw frames as "  -".
    report += "Version: " + (version.empty() ? std::string("-") : version) + "\n";
    report += "Tid: " + SwedishFormat::DateTime(std::chrono::system_clock::now()) + "\n";
    report += "Dator: " + GetComputerNameText() + "\n";
    report += "Feltyp: " + KindOf(failure) + "\n";
    report += "Meddelande: " + ExceptionMessage(failure) + "\n";
    const std::string stack = ThrowStack(failure);
    report += "\nStack där felet uppstod:\n" + (stack.empty() ? std::string("  -\n") : stack);
    report += "\nTrådar:\n" + ThreadList();
    report += "\nModuler:\n" + ModuleList();
    return QString::fromStdString(report);
}
