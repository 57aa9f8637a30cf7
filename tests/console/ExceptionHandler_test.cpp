#include "ExceptionHandler.h"
#include "PromptRecorder.h"
#include "engine/CentralHandler.h"
#include "engine/db/Firebird.h"
#include "mymadErrorF.h"
#include "support/brFunc.h"

#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>
#include <thread>

namespace {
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
    const QString ends = QString::fromUtf8("\n\nProgrammet kommer att avslutas!");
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
    for (const auto& c : cases) {
        PromptRecorder prompts;
        prompts.errorFormAnswer = c.answer;
        int closes = 0;
        TConsoleExceptionHandler handler([&] { ++closes; });
        EXPECT_EQ(handler.MadExceptionHandler1Exception(c.failure, true), c.handled) << c.name;
        EXPECT_EQ(closes, c.closes) << c.name;
        EXPECT_EQ(prompts.shown, c.shown) << c.name;
    }
}

TEST(ConsoleExceptionHandler, AnUnhandledFailureEndsInItsReport) {
    PromptRecorder prompts;
    prompts.errorFormAnswer = mmsSend;
    TConsoleExceptionHandler handler({});
    handler.HandleException(Failure(Exception("Tjänsten startade inte!")), false);
    ASSERT_EQ(prompts.shown.size(), 2);
    EXPECT_EQ(prompts.shown[0], QString::fromUtf8("ErrorForm(no continue): Tjänsten startade inte!"));
    EXPECT_TRUE(prompts.shown[1].startsWith(QStringLiteral("Report: "))) << prompts.shown[1].toStdString();
    EXPECT_TRUE(prompts.shown[1].contains(QString::fromUtf8("Meddelande: Tjänsten startade inte!")));
    EXPECT_TRUE(prompts.shown[1].contains(QStringLiteral("Feltyp: Exception")));
}

TEST(ConsoleExceptionHandler, EngineFailuresAreShownOnTheGuiThread) {
    PromptRecorder prompts;
    {
        TConsoleExceptionHandler handler({});
        handler.Install();
        std::thread worker([] { HandleCentralException(Failure(EmyException("från arbetstråden"))); });
        worker.join();
        // Handed over, not shown on the handing thread.
        EXPECT_TRUE(prompts.shown.isEmpty());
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
    const std::pair<QPushButton * TmadErrorForm::*, TmymadSvar> cases[] = {
        {&TmadErrorForm::bSend, mmsSend},
        {&TmadErrorForm::bAvsluta, mmsClose},
        {&TmadErrorForm::bContinue, mmsContiue}};
    for (const auto& [button, answer] : cases) {
        TmadErrorForm form(nullptr, QStringLiteral("fel"), true);
        EXPECT_EQ(form.Svar, mmsUnknown);
        form.show();
        (form.*button)->click();
        EXPECT_EQ(form.Svar, answer);
        EXPECT_EQ(form.result(), QDialog::Accepted);
        EXPECT_FALSE(form.isVisible());
    }
    TmadErrorForm form(nullptr, QStringLiteral("fel"), false);
    form.show();
    EXPECT_FALSE(form.bContinue->isEnabled());
    EXPECT_EQ(form.lMessage->text(), QStringLiteral("fel"));
    EXPECT_EQ(form.focusWidget(), form.bAvsluta);
}
