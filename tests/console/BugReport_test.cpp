// The crash reporter's report window: showing, restarting, and sending the report through the send
// assistant and xdg-email to a fake mail program.
#include "BugReport.h"
#include "HttpThread.h"
#include "TestEnv.h"
#include "engine/sys/MachineSettings.h"
#include "mymadErrorF.h"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>

namespace {
// A user of their own: settings, cache, machine settings, and the desktop's mail program.
class ReportWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Each variable points at its own entry below the temporary home, so settings, cache and
        // the mail program never touch the real user's.
        for (const char* var : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "PENDRIX_CONFIG_DIR", "MAILER"})
            setenv(var, (home.path() / var).c_str(), 1);
        // Only the configuration folder is created in advance; the others are left to whatever
        // writes into them.
        std::filesystem::create_directories(home.path() / "PENDRIX_CONFIG_DIR");
        // A mailer that succeeds is in place before each test; the sending test replaces it for
        // each case.
        setMailer(0);
    }
    void TearDown() override {
        // Unset so that later tests in the same process do not see this test's paths.
        for (const char* var : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "PENDRIX_CONFIG_DIR", "MAILER"})
            unsetenv(var);
    }
    // The fake mail program: writes the mailto link it is given, then exits with the code.
    void setMailer(int code) {
        const auto mailer = home.path() / "MAILER";
        // The script writes its first argument, the mailto link, with no trailing newline, so
        // Mailto() reads exactly the link.
        testenv::WriteFile(mailer, "#!/bin/sh\nprintf '%s' \"$1\" > \"" + (home.path() / "mailto").string() +
                                       "\"\nexit " + std::to_string(code) + "\n");
        // Without the execute bits the script could not be started as a program.
        chmod(mailer.c_str(), 0755);
    }
    // The mailto link the mail program received, decoded.
    QString Mailto() {
        const auto file = home.path() / "mailto";
        // A missing file means no mail program ran; the empty string then fails every startsWith
        // and contains check.
        return std::filesystem::exists(file)
                   ? QUrl::fromPercentEncoding(QByteArray::fromStdString(testenv::ReadFile(file)))
                   : QString();
    }
    // Runs the send assistant when it opens: the contact page, where it happened, then the screenshot.
    std::unique_ptr<QTimer> AnswerAssistant(bool remember) {
        auto timer = std::make_unique<QTimer>();
        timer->setInterval(10);
        // Polls every 10 ms because the assistant is modal and opens inside the click, so the test
        // cannot reach it after click returns.
        QObject::connect(timer.get(), &QTimer::timeout, [t = timer.get(), remember] {
            // Ticks that come before the assistant is the active modal widget do nothing.
            auto* w = qobject_cast<TBugReportAssistant*>(QApplication::activeModalWidget());
            if (!w)
                return;
            // Stopped first so that the assistant is answered only once, even if another tick
            // comes while it closes.
            t->stop();
            EXPECT_EQ(w->currentPage()->title(), QStringLiteral("Kontaktinformation"));
            w->eName->setText(QString::fromUtf8("Åsa Ek"));
            w->eAddress->setText(QStringLiteral("asa@example.test"));
            w->cbRemember->setChecked(remember);
            w->next();
            EXPECT_EQ(w->currentPage()->title(), QStringLiteral("Feldetaljer"));
            w->mWhere->setPlainText(QString::fromUtf8("Vid import av inställningar"));
            w->next();
            EXPECT_EQ(w->currentPage()->title(), QString::fromUtf8("Konfigurering av skärmdump"));
            // The screenshot page starts with attaching already chosen.
            EXPECT_TRUE(w->cbAttach->isChecked());
            // accept() ends the modal assistant and lets the sending go on.
            w->accept();
        });
        timer->start();
        // The caller keeps the timer alive until the assistant has been answered; destroying it
        // stops the polling.
        return timer;
    }

    testenv::TempDir home{"torvane-user"};
    const QString report = QString::fromUtf8("Ett fel inträffade i programmet\n\nMeddelande: skickas");
};
} // namespace

TEST_F(ReportWindowTest, ShowsTheReportAndRestartsTheProgram) {
    int starts = 0;
    const auto saved = TErrorReportForm::StartProgramAgain;
    // Counts restarts instead of starting the program, and is restored right after the click,
    // before any check.
    TErrorReportForm::StartProgramAgain = [&] { return ++starts > 0; };
    TErrorReportForm form(nullptr, report, home.path() / "bugreport.txt", false);
    form.show();
    // The report text stays hidden until bShow is clicked.
    EXPECT_FALSE(form.mReport->isVisible());
    form.bShow->click();
    EXPECT_TRUE(form.mReport->isVisible());
    EXPECT_EQ(form.bShow->text(), QString::fromUtf8("visa  buggrapport"));
    form.bRestart->click();
    TErrorReportForm::StartProgramAgain = saved;
    EXPECT_EQ(starts, 1);
    // Restarting answers close, so the failing program ends after starting its successor.
    EXPECT_EQ(form.Svar, mmsClose) << "this program ends";
    EXPECT_FALSE(form.isVisible());
}

TEST_F(ReportWindowTest, SendsTheReportToTheSupportAddressThroughTheMailProgram) {
    struct Case {
        const char* name;
        std::string support;
        int mailerExit;
        bool sent;
    };
    // An empty support address still sends, with a mailto link that has no recipient; a mail
    // program that exits with 3 counts as not sent.
    const Case cases[] = {
        {"to the support address", "support@example.test", 0, true},
        {"no support address", "", 0, true},
        {"the mail program fails", "support@example.test", 3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removed so that a case cannot pass on the link left behind by the case before it.
        std::filesystem::remove(home.path() / "mailto");
        setMailer(c.mailerExit);
        // Sending reads the support address from the machine settings, so each case writes its
        // own.
        MachineSettings().WriteString(kConsoleSection, kSupportAddressValue, c.support);
        QImage shot(64, 48, QImage::Format_RGB32);
        shot.fill(QColor(20, 120, 200));
        // The screenshot is handed over as an 8-bit indexed image, and the saved PNG is later
        // checked to keep that depth.
        TErrorReportForm form(nullptr, report, home.path() / "bugreport.txt", true,
                              shot.convertToFormat(QImage::Format_Indexed8));
        form.show();
        // Started before the click, because the click blocks inside the modal assistant.
        auto assistant = AnswerAssistant(true);
        form.bSend->click();
        // The wait ends once bSend is enabled again, which marks the end of the sending; 10 s
        // bounds it.
        ASSERT_TRUE(QTest::qWaitFor([&] { return form.bSend->isEnabled(); }, 10000));
        EXPECT_EQ(form.Sent, c.sent);
        EXPECT_EQ(form.lSaved->text(),
                  c.sent ? QString() : QString::fromUtf8("Gick inte att skicka buggrapporten"));
        const QString mailto = Mailto();
        EXPECT_TRUE(mailto.startsWith(QString::fromStdString("mailto:" + c.support + "?")))
            << mailto.toStdString();
        EXPECT_TRUE(mailto.contains(QString::fromUtf8("subject=Buggrapport från ") +
                                    QCoreApplication::applicationName()))
            << mailto.toStdString();
        EXPECT_TRUE(mailto.contains(QString::fromUtf8("bifogar en buggrapport"))) << mailto.toStdString();
        EXPECT_TRUE(mailto.contains(QString::fromUtf8("Åsa Ek"))) << mailto.toStdString();
        EXPECT_TRUE(mailto.contains(QString::fromUtf8("Vid import av inställningar")))
            << mailto.toStdString();
        // The attachments are copied into the sender's own folder, and the link names them there,
        // not at the form's report path.
        const auto folder = TBugReportSender::AttachmentFolder();
        for (const char* attachment : {"bugreport.txt", "screenshot.png"})
            EXPECT_TRUE(mailto.contains(QString::fromStdString("attach=" + (folder / attachment).string())))
                << attachment << " in " << mailto.toStdString();
        EXPECT_EQ(testenv::ReadFile(folder / "bugreport.txt"), report.toStdString());
        EXPECT_EQ(QImage(QString::fromStdString((folder / "screenshot.png").string())).depth(), 8);
        form.bClose->click();
        // Closing saves the report at the form's path only when it was not sent.
        EXPECT_EQ(std::filesystem::exists(home.path() / "bugreport.txt"), !c.sent)
            << "a report not sent is saved";
        // Removed so that the next case starts with no saved report.
        std::filesystem::remove(home.path() / "bugreport.txt");
    }
    // The contact details were remembered.
    TBugReportAssistant again(nullptr, QString());
    EXPECT_EQ(again.eName->text(), QString::fromUtf8("Åsa Ek"));
    EXPECT_EQ(again.eAddress->text(), QStringLiteral("asa@example.test"));
    EXPECT_TRUE(again.cbRemember->isChecked());
}

TEST_F(ReportWindowTest, TheReportWindowAsTheAdministratorSeesIt) {
    TErrorReportForm form(nullptr, report, home.path() / "bugreport.txt", false);
    form.show();
    form.bShow->click();
    // The form was built with continuing not allowed, so bContinue is disabled.
    EXPECT_FALSE(form.bContinue->isEnabled());
    // The picture goes into a screenshots folder two levels above the test's build folder, which
    // is created if needed.
    const auto folder =
        std::filesystem::path(QT_TESTCASE_BUILDDIR).parent_path().parent_path() / "screenshots";
    std::filesystem::create_directories(folder);
    // grab() renders the shown window with the report opened by bShow.
    EXPECT_TRUE(form.grab().save(QString::fromStdString((folder / "crash-reporter.png").string())));
    form.bClose->click();
}
