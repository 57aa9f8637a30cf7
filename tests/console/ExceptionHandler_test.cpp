/*
 * Tests the console's failure handling: how the exception handler sorts each kind of failure into
 * a message, an error form or a report, and whether it closes the program; the error and report
 * windows; and the crash handlers that write a report and start a viewer on a fatal signal.
 * PromptRecorder records each window shown as one string such as "Error: …", "ErrorForm: …" or
 * "Report: …", and the answers of the error form and the report are set in advance. Fatal signals
 * are raised in forked children so the test process survives, and the parent checks the child's
 * ending signal, the viewer's arguments and the report file.
 */
#include "ExceptionHandler.h"
#include "PromptRecorder.h"
#include "TestEnv.h"
#include "engine/CentralHandler.h"
#include "engine/CrashReport.h"
#include "engine/db/Firebird.h"
#include "mymadErrorF.h"
#include "support/brFunc.h"

#include <QApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>
#include <thread>

#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {
// Wraps a failure of any exception type in an exception_ptr, so that all cases fit one table.
template <class E> std::exception_ptr Failure(E e) {
    return std::make_exception_ptr(std::move(e));
}
} // namespace

TEST(ConsoleExceptionHandler, EachKindOfFailureHasItsOutcome) {
    struct Case {
        const char* name;
        std::exception_ptr failure;
        TmymadSvar answer;
        bool handled;
        int closes;
        QStringList shown;
    };
    // This suffix marks the failures after which the program closes.
    const QString ends = QString::fromUtf8("\n\nProgrammet kommer att avslutas!");
    // Own failures, duplicate keys and refused logins show a plain message and go on. A lost file
    // or server shows the message with the closing note and closes once. Other failures go to the
    // error form, whose answer decides: continue goes on, close closes, and send or no answer
    // leaves the failure unhandled. A lower-case "i/o error" is not taken as a lost file, and a
    // fault of the program is shown under a general message instead of its own.
    const Case cases[] = {
        {"own failure",
         Failure(EmyException("Kan inte stanna tjänsten BroviPendrixSyncService")),
         mmsUnknown,
         true,
         0,
         {QString::fromUtf8("Error: Kan inte stanna tjänsten BroviPendrixSyncService")}},
        {"duplicate key",
         Failure(fb::DatabaseError(fb::gdsUniqueViolation, "violation of PRIMARY or UNIQUE KEY")),
         mmsUnknown,
         true,
         0,
         {QString::fromUtf8("Error: Post med nyckel finns redan i tabellen!")}},
        {"refused login",
         Failure(fb::DatabaseError(fb::gdsLoginFailed,
                                   "Your user name and password are not defined. Ask your "
                                   "database administrator to set up a Firebird login.")),
         mmsUnknown,
         true,
         0,
         {QString::fromUtf8(
             "Error: Användarnamn och lösenord finns inte Firebird Servern.\nKontakta administratören "
             "av Brovi Pendrix")}},
        {"lost file",
         Failure(Exception("I/O error during \"open\" operation")),
         mmsUnknown,
         true,
         1,
         {QString::fromUtf8("Error: I/O error during \"open\" operation") + ends}},
        {"lost server",
         Failure(fb::DatabaseError(335544721, "Unable to complete network request to host")),
         mmsUnknown,
         true,
         1,
         {QString::fromUtf8("Error: Unable to complete network request to host") + ends}},
        {"continue",
         Failure(Exception("Tjänsten startade inte!")),
         mmsContiue,
         true,
         0,
         {QString::fromUtf8("ErrorForm: Tjänsten startade inte!")}},
        {"close",
         Failure(Exception("Tjänsten startade inte!")),
         mmsClose,
         true,
         1,
         {QString::fromUtf8("ErrorForm: Tjänsten startade inte!")}},
        {"other database error",
         Failure(fb::DatabaseError(335544569, "Dynamic SQL Error")),
         mmsContiue,
         true,
         0,
         {QString::fromUtf8("ErrorForm: Dynamic SQL Error")}},
        {"case matters",
         Failure(std::runtime_error("i/o error")),
         mmsContiue,
         true,
         0,
         {QString::fromUtf8("ErrorForm: i/o error")}},
        {"fault of the program",
         Failure(std::out_of_range("vector::_M_range_check: __n (which is 0) >= this->size() (which is 0)")),
         mmsContiue,
         true,
         0,
         {QString::fromUtf8("ErrorForm: Ett fel inträffade i programmet")}},
        {"report",
         Failure(std::runtime_error("trasigt")),
         mmsSend,
         false,
         0,
         {QString::fromUtf8("ErrorForm: trasigt")}},
        {"closed without answer",
         Failure(std::runtime_error("trasigt")),
         mmsUnknown,
         false,
         0,
         {QString::fromUtf8("ErrorForm: trasigt")}},
    };
    // A fresh recorder and handler for each case, so that answers and counts do not carry over.
    for (const auto& c : cases) {
        PromptRecorder prompts;
        prompts.errorFormAnswer = c.answer;
        int closes = 0;
        TConsoleExceptionHandler handler([&] { ++closes; });
        // With true as the second argument the error form allows continuing, unlike the "(no
        // continue)" form shown when false is passed.
        EXPECT_EQ(handler.MadExceptionHandler1Exception(c.failure, true), c.handled) << c.name;
        EXPECT_EQ(closes, c.closes) << c.name;
        EXPECT_EQ(prompts.shown, c.shown) << c.name;
    }
}

TEST(ConsoleExceptionHandler, AnUnhandledFailureEndsInItsReport) {
    PromptRecorder prompts;
    prompts.errorFormAnswer = mmsSend;
    // An empty close callback, because this test checks only what is shown.
    TConsoleExceptionHandler handler({});
    handler.HandleException(Failure(Exception("Tjänsten startade inte!")), false);
    // Answering send on the error form opens the report, so two prompts are recorded: the form,
    // then the report's text.
    ASSERT_EQ(prompts.shown.size(), 2);
    EXPECT_EQ(prompts.shown[0], QString::fromUtf8("ErrorForm(no continue): Tjänsten startade inte!"));
    EXPECT_TRUE(prompts.shown[1].startsWith(QStringLiteral("Report: "))) << prompts.shown[1].toStdString();
    EXPECT_TRUE(prompts.shown[1].contains(QString::fromUtf8("Meddelande: Tjänsten startade inte!")));
    // The report names the failure's type, here Exception.
    EXPECT_TRUE(prompts.shown[1].contains(QStringLiteral("Feltyp: Exception")));
}

TEST(ConsoleExceptionHandler, EngineFailuresAreShownOnTheGuiThread) {
    PromptRecorder prompts;
    {
        TConsoleExceptionHandler handler({});
        // Install makes this handler the one that HandleCentralException hands failures to.
        handler.Install();
        // The failure is raised on a worker thread, as the engine's own threads would raise it.
        std::thread worker([] { HandleCentralException(Failure(EmyException("från arbetstråden"))); });
        worker.join();
        // Handed over, not shown on the handing thread.
        EXPECT_TRUE(prompts.shown.isEmpty());
        // The prompt appears only once the GUI thread's event loop runs, which qWaitFor does while
        // it polls.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !prompts.shown.isEmpty(); }, 5000));
        EXPECT_EQ(prompts.shown, QStringList{QString::fromUtf8("Error: från arbetstråden")});
        EXPECT_TRUE(prompts.onGuiThread);
    }
    // Gone with its handler: a later failure shows nothing.
    HandleCentralException(Failure(EmyException("efteråt")));
    QTest::qWait(100);
    EXPECT_EQ(prompts.shown.size(), 1);
}

TEST(ErrorForm, EachButtonGivesItsAnswer) {
    // Pointers to members let one loop click each button on a fresh form.
    const std::pair<QPushButton * TmadErrorForm::*, TmymadSvar> cases[] = {
        {&TmadErrorForm::bSend, mmsSend},
        {&TmadErrorForm::bAvsluta, mmsClose},
        {&TmadErrorForm::bContinue, mmsContiue}};
    for (const auto& [button, answer] : cases) {
        // true allows continuing, so bContinue is enabled and clickable.
        TmadErrorForm form(nullptr, QStringLiteral("fel"), true);
        EXPECT_EQ(form.Svar, mmsUnknown);
        form.show();
        (form.*button)->click();
        EXPECT_EQ(form.Svar, answer);
        EXPECT_EQ(form.result(), QDialog::Accepted);
        EXPECT_FALSE(form.isVisible());
    }
    // With continuing not allowed, bContinue is disabled and focus starts on bAvsluta.
    TmadErrorForm form(nullptr, QStringLiteral("fel"), false);
    form.show();
    EXPECT_FALSE(form.bContinue->isEnabled());
    EXPECT_EQ(form.lMessage->text(), QStringLiteral("fel"));
    EXPECT_EQ(form.focusWidget(), form.bAvsluta);
}

namespace {
// The heading that each saved report file starts with.
const char* const TorvaneHead = "==== Torvane crash report ====\n";

// Overlapping occurrences are counted too, since each new search starts one character past the
// last match.
size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1))
        ++n;
    return n;
}
} // namespace

TEST(ErrorReportForm, EveryWayOfClosingLeavesTheReportSavedOnce) {
    enum How { SaveThenContinue, Continue, Close, CloseBox, SaveTwiceThenCloseBox };
    struct Case {
        const char* name;
        How how;
        bool canContinue;
        TmymadSvar answer;
    };
    // Closing with the close box answers continue when continuing is allowed, and close otherwise;
    // every way of closing leaves the report saved exactly once, even after it was saved twice.
    const Case cases[] = {
        {"save, then continue", SaveThenContinue, true, mmsContiue},
        {"continue unsaved", Continue, true, mmsContiue},
        {"close unsaved", Close, true, mmsClose},
        {"close box", CloseBox, true, mmsContiue},
        {"close box, cannot continue", CloseBox, false, mmsClose},
        {"saved twice", SaveTwiceThenCloseBox, true, mmsContiue},
    };
    const QString report = QString::fromUtf8("Ett fel inträffade i programmet\n\nMeddelande: fönstret");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh folder for each case, so each case's file starts absent.
        testenv::TempDir dir("torvane-report");
        const auto file = dir.path() / "bugreport.txt";
        TErrorReportForm form(nullptr, report, file, c.canContinue);
        EXPECT_EQ(form.mReport->toPlainText(), report);
        EXPECT_TRUE(form.mReport->isReadOnly());
        EXPECT_EQ(form.bContinue->isEnabled(), c.canContinue);
        form.show();
        EXPECT_EQ(form.focusWidget(), c.canContinue ? form.bContinue : form.bClose);
        if (c.how == SaveThenContinue || c.how == SaveTwiceThenCloseBox) {
            form.bSave->click();
            EXPECT_TRUE(form.Saved);
            EXPECT_FALSE(form.bSave->isEnabled());
            EXPECT_TRUE(form.lSaved->text().contains(QString::fromStdString(file.string())));
            EXPECT_TRUE(form.isVisible()) << "saving leaves the window open";
        }
        // A second save after the button's save must not write the report again.
        if (c.how == SaveTwiceThenCloseBox)
            form.SaveReport();
        if (c.how == SaveThenContinue || c.how == Continue)
            form.bContinue->click();
        else if (c.how == Close)
            form.bClose->click();
        else
            form.close();
        EXPECT_FALSE(form.isVisible());
        EXPECT_EQ(form.Svar, c.answer);
        EXPECT_TRUE(form.Saved);
        // The file holds the heading, the report and two line feeds, only once.
        EXPECT_EQ(testenv::ReadFile(file), TorvaneHead + report.toStdString() + "\n\n");
    }
}

TEST(ErrorReportForm, AReportThatCannotBeSavedSaysSo) {
    testenv::TempDir dir("torvane-report");
    // The file's parent folder is a regular file, so creating the report there fails.
    const auto file = dir.path() / "fil" / "bugreport.txt";
    testenv::WriteFile(dir.path() / "fil", "en fil, ingen mapp");
    TErrorReportForm form(nullptr, QStringLiteral("rapport"), file, true);
    form.show();
    form.bSave->click();
    EXPECT_FALSE(form.Saved);
    // The button stays enabled so the user can try again.
    EXPECT_TRUE(form.bSave->isEnabled());
    EXPECT_TRUE(form.lSaved->text().startsWith(QString::fromUtf8("Buggrapporten kunde inte sparas i ")));
    form.close();
    EXPECT_FALSE(form.isVisible());
    // The close box after a failed save still answers continue.
    EXPECT_EQ(form.Svar, mmsContiue);
}

TEST(ConsoleExceptionHandler, AFailureIsReportedOncePerRun) {
    PromptRecorder prompts;
    prompts.errorFormAnswer = mmsSend;
    int closes = 0;
    TConsoleExceptionHandler handler([&] { ++closes; });
    testenv::TempDir dir("torvane-report");
    // Points the report file at the temporary folder so that reporting writes there.
    handler.ReportFile = dir.path() / "bugreport.txt";
    struct Case {
        const char* name;
        std::exception_ptr failure;
        bool reported;
    };
    // A failure counts as already reported only when both its type and its message match one
    // reported earlier in this run; a different message or type is reported again.
    const Case cases[] = {
        {"first", Failure(std::runtime_error("en gång per körning")), true},
        {"same kind and message", Failure(std::runtime_error("en gång per körning")), false},
        {"another message", Failure(std::runtime_error("en gång per körning, igen")), true},
        {"another kind", Failure(std::logic_error("en gång per körning")), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        prompts.shown.clear();
        handler.HandleException(c.failure);
        // A reported failure gives two prompts, the error form and the report; one already
        // reported gives only the form.
        EXPECT_EQ(prompts.shown.size(), c.reported ? 2 : 1) << prompts.shown.join("|").toStdString();
    }
    // A new handler (the console's main window again) remembers what this run reported.
    TConsoleExceptionHandler again({});
    prompts.shown.clear();
    again.HandleException(Failure(std::runtime_error("en gång per körning")));
    EXPECT_EQ(prompts.shown.size(), 1);
    // No case called the first handler's close callback, so sending never closed the program.
    EXPECT_EQ(closes, 0);
}

TEST(ConsoleExceptionHandler, TheReportGoesToTheReportFileAndItsAnswerDecides) {
    // The report's own answer decides: continue leaves the program running, and close calls the
    // close callback once.
    for (const auto& [answer, closes] : {std::pair{mmsContiue, 0}, std::pair{mmsClose, 1}}) {
        PromptRecorder prompts;
        // With false as the second argument, the report follows the error form even though the
        // form gives no answer.
        prompts.errorFormAnswer = mmsUnknown;
        prompts.reportAnswer = answer;
        int closed = 0;
        TConsoleExceptionHandler handler([&] { ++closed; });
        // This path is never created; the test checks only that the report window is given it.
        handler.ReportFile = "/tmp/annan/bugreport.txt";
        handler.HandleException(Failure(std::runtime_error("svaret " + std::to_string(answer))), false);
        ASSERT_EQ(prompts.shown.size(), 2);
        EXPECT_EQ(prompts.reportFile, handler.ReportFile);
        // The report window is never offered continuing, so its answer alone decides.
        EXPECT_FALSE(prompts.reportCanContinue);
        EXPECT_EQ(closed, closes);
        // The heading, then exactly the six lines of the failure and the three sections of the program's
        // state: nothing from settings or environment.
        const QString text = prompts.shown[1].mid(QStringLiteral("Report: ").size());
        // Blank lines split the report into heading, failure details, stack, threads and modules.
        const QStringList sections = text.split(QStringLiteral("\n\n"));
        ASSERT_EQ(sections.size(), 5) << text.toStdString();
        EXPECT_TRUE(sections[2].startsWith(QString::fromUtf8("Stack där felet uppstod:\n")));
        EXPECT_TRUE(sections[3].startsWith(QString::fromUtf8("Trådar:\n")));
        EXPECT_TRUE(sections[4].startsWith(QString::fromUtf8("Moduler:\n")));
        // The first two sections joined again with their blank line and a trailing newline give
        // nine lines: the heading, a blank line, six labelled lines and an empty last line.
        const QStringList lines = (sections[0] + "\n\n" + sections[1] + "\n").split('\n');
        const QStringList labels = {"Program: ", "Version: ", "Tid: ", "Dator: ", "Feltyp: ", "Meddelande: "};
        ASSERT_EQ(lines.size(), 9) << text.toStdString();
        EXPECT_EQ(lines[0], QString::fromUtf8("Ett fel inträffade i programmet"));
        EXPECT_EQ(lines[1], QString());
        for (int i = 0; i < labels.size(); ++i)
            EXPECT_TRUE(lines[i + 2].startsWith(labels[i])) << lines[i + 2].toStdString();
        EXPECT_EQ(lines[7], QString::fromStdString("Meddelande: svaret " + std::to_string(answer)));
        EXPECT_EQ(lines[8], QString());
    }
}

TEST(ConsoleExceptionHandler, TheReportWindowSavesTheReportWhenClosed) {
    PromptRecorder prompts;
    prompts.errorFormAnswer = mmsSend;
    // Puts the real report window back in place of the recorder's, while the error form stays
    // recorded.
    ConsolePrompts().Report = DefaultConsolePrompts().Report; // the real window
    TConsoleExceptionHandler handler({});
    testenv::TempDir dir("torvane-report");
    handler.ReportFile = dir.path() / "bugreport.txt";
    bool closedIt = false;
    // Queued before the blocking call, it runs inside the report window's own event loop, checks
    // that this is the report window and closes it.
    QTimer::singleShot(0, [&] {
        if (QWidget* w = QApplication::activeModalWidget()) {
            closedIt = w->windowTitle() == QStringLiteral("Felrapport");
            w->close();
        }
    });
    handler.HandleException(Failure(std::runtime_error("sparas när fönstret stängs")));
    EXPECT_TRUE(closedIt);
    const std::string text = testenv::ReadFile(handler.ReportFile);
    // rfind at position 0 checks that the file starts with the heading followed by the report's
    // first lines.
    EXPECT_EQ(text.rfind(std::string(TorvaneHead) + "Ett fel inträffade i programmet\n\nProgram: ", 0), 0u)
        << text;
    // Saved once, although the window was only closed with the close box.
    EXPECT_EQ(Count(text, TorvaneHead), 1u);
    EXPECT_NE(text.find("Meddelande: sparas när fönstret stängs\n\n"), std::string::npos) << text;
}

namespace {
// A report file and a report viewer that notes the arguments it was started with, for a child process
// that installs the crash handlers and then fails.
struct FatalSignalViewer {
    // All paths lie in one temporary folder; seen is where the viewer writes its arguments.
    testenv::TempDir dir{"torvane-fatal"};
    std::filesystem::path file = dir.path() / "bugreport.txt";
    std::filesystem::path viewer = dir.path() / "viewer";
    std::filesystem::path seen = dir.path() / "viewer-args";

    FatalSignalViewer() {
        // The viewer writes all its arguments as one line separated by spaces, then exits.
        testenv::WriteFile(viewer, "#!/bin/sh\necho \"$@\" > \"" + seen.string() + "\"\n");
        chmod(viewer.c_str(), 0755);
    }
    void Install() const {
        // The viewer command is followed by the switch and the report file.
        SetCrashReportViewer({viewer.string(), "--felrapport", file.string()});
        // Called only in the child, so a fatal signal there writes to file and starts the viewer.
        InstallCrashHandlers(file, ConsoleReportProgram, false);
    }
    // True when the viewer was started, within five seconds, with the switch and the report file.
    bool ViewerStarted() const {
        // Waits for a non-empty file, because the viewer may still be running after the child has
        // ended; the contents are then compared exactly.
        return QTest::qWaitFor(
                   [&] { return std::filesystem::exists(seen) && std::filesystem::file_size(seen) > 0; },
                   5000) &&
               testenv::ReadFile(seen) == "--felrapport " + file.string() + "\n";
    }
};
} // namespace

TEST(FatalSignal, ItsReportHoldsRegistersThreadsAndModulesAndItsWindowCannotContinue) {
    const FatalSignalViewer crash;
    const auto& file = crash.file;
    // The signal is raised in a child so that the test process keeps running.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        crash.Install();
        raise(SIGSEGV);
        // Reached only if the signal did not end the child; the parent then sees a normal exit and
        // the check fails.
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // After reporting, the handler lets the child end by the same signal.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV);
    EXPECT_TRUE(crash.ViewerStarted());

    const QString report = LastConsoleReport(file);
    // Signal 11 is SIGSEGV on Linux, the signal raised above.
    for (const char* part :
         {"signal 11", "registers    :", "threads      :", "modules      :", "call stack   :"})
        EXPECT_TRUE(report.contains(QString::fromLatin1(part))) << part << " in " << report.toStdString();
    // The window is built from the report in file and does not allow continuing.
    auto window = FatalReportWindow(file);
    window->show();
    EXPECT_EQ(window->mReport->toPlainText(), report);
    EXPECT_FALSE(window->bContinue->isEnabled());
    EXPECT_EQ(window->focusWidget(), window->bClose);
    window->close();
    EXPECT_EQ(window->Svar, mmsClose);
    // Closing this window must not append the report to the file again.
    EXPECT_EQ(LastConsoleReport(file), report) << "not saved a second time";
}

namespace {
// The lock that a crash inside the allocator leaves held by the failing thread, and the pipe on which an
// at-fork handler that would take it says so.
pthread_mutex_t heldLock = PTHREAD_MUTEX_INITIALIZER;
// Stays -1 until the child stores the pipe's write end here.
int atForkPipe = -1;
} // namespace

// A fatal signal that comes while the failing thread holds a lock an at-fork handler takes (as the
// allocator's handlers take its locks) still starts the report window: the handler runs no at-fork handler.
TEST(FatalSignal, ACrashHoldingALockThatForkWouldTakeStillStartsTheReportWindow) {
    const FatalSignalViewer crash;
    const auto& file = crash.file;
    int fds[2];
    // With O_CLOEXEC a program started by exec does not inherit the write end, so the parent's end
    // of file does not wait for the viewer.
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child keeps only the write end.
        close(fds[0]);
        atForkPipe = fds[1];
        crash.Install();
        // This prepare handler runs before any fork that runs at-fork handlers: it writes P, then
        // blocks on the lock the child already holds, so such a fork would hang.
        pthread_atfork(
            [] {
                if (write(atForkPipe, "P", 1) != 1)
                    _exit(3);
                pthread_mutex_lock(&heldLock);
            },
            nullptr, nullptr);
        // Taken before the signal, as a thread crashing inside the allocator would hold it.
        pthread_mutex_lock(&heldLock);
        raise(SIGSEGV);
        _exit(0);
    }
    // The parent closes its own write end, so read returns 0 once the child's copies are gone.
    close(fds[1]);
    int status = 0;
    // Polling with WNOHANG lets a hung child be killed after 10 s instead of blocking the test.
    const bool ended = QTest::qWaitFor([&] { return waitpid(child, &status, WNOHANG) == child; }, 10000);
    if (!ended) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    char said = 0;
    // A read of 0 is end of file with nothing written, meaning no at-fork handler ran; one byte
    // means one did.
    const ssize_t got = read(fds[0], &said, 1);
    close(fds[0]);
    // Asserted only after the child has been reaped and the pipe closed, so a failure leaves
    // nothing behind.
    ASSERT_TRUE(ended) << "the failing process hung";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV);
    EXPECT_EQ(got, 0) << "an at-fork handler ran";
    EXPECT_TRUE(crash.ViewerStarted());
    EXPECT_TRUE(LastConsoleReport(file).contains(QStringLiteral("signal 11")));
}

namespace {
// noinline keeps the function as its own frame, so its name can appear in the report's stack.
[[gnu::noinline]] void FailDeepInTheProgram() {
    throw std::runtime_error("djupt nere");
}
} // namespace

TEST(ConsoleExceptionHandler, TheReportShowsWhereTheFailureWasThrownTheThreadsAndTheModules) {
    std::exception_ptr failure;
    // Thrown on another thread and reported later on this one, so the stack must be the one
    // captured where the exception was thrown.
    std::thread worker([&] {
        try {
            FailDeepInTheProgram();
        } catch (...) {
            failure = std::current_exception();
        }
    });
    worker.join();
    const std::string report = TConsoleExceptionHandler::ErrorReport(failure).toStdString();
    const size_t stack = report.find("Stack där felet uppstod:\n");
    const size_t threads = report.find("\nTrådar:\n");
    const size_t modules = report.find("\nModuler:\n");
    ASSERT_NE(stack, std::string::npos) << report;
    ASSERT_NE(threads, std::string::npos) << report;
    ASSERT_NE(modules, std::string::npos) << report;
    // The throwing function by name, with its source file.
    const std::string frames = report.substr(stack, threads - stack);
    EXPECT_NE(frames.find("FailDeepInTheProgram"), std::string::npos) << frames;
    EXPECT_NE(frames.find("ExceptionHandler_test.cpp:"), std::string::npos) << frames;
    // This thread is listed by its id, the test program among the modules.
    EXPECT_NE(report.find("  " + std::to_string(gettid()) + " "), std::string::npos)
        << report.substr(threads);
    EXPECT_NE(report.find("libQt6Core"), std::string::npos);
    EXPECT_NE(report.find("(programmet)"), std::string::npos);
}
