/*
 * Drives the main console window, TMainForm, which MakeForm builds with options that point at a
 * FakeSystemctl script, a lock file and updater folder in temporary folders, and callbacks that
 * count logins and record which settings were opened. SetUp installs three companies. Showing the
 * form leads to the login callback, so most tests first wait until LoggedIn holds before
 * triggering actions. Results are read from the enabled state of actions, the prompts the
 * PromptRecorder collected, the systemctl calls other than "show" and the console pane's text.
 */
#include "../datamodule/Fixture.h"
#include "ConsoleF.h"
#include "FakeSystemctl.h"
#include "HttpThread.h"
#include "MainF.h"
#include "PromptRecorder.h"
#include "SYSDBALoginF.h"
#include "engine/DataModule.h"
#include "engine/db/Firebird.h"
#include "engine/sys/MachineSettings.h"
#include "engine/worker/CycleFactory.h"
#include "engine/worker/EmailThread.h"
#include "engine/worker/WorkerLock.h"

#include <csignal>
#include <filesystem>

#include <QAction>
#include <QCheckBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QSignalSpy>
#include <QSortFilterProxyModel>
#include <QTableView>
#include <QTcpServer>
#include <QTest>
#include <QToolBar>
#include <QToolButton>

using namespace std::chrono_literals;

class MainFormTest : public InstallationTest {
protected:
    void SetUp() override {
        InstallationTest::SetUp();
        TInstallation inst = MakeInstallation(true);
        // The sixth field is what the grid's Server column shows: "Bygg AB" has "N" and is
        // unchecked, "Åkeri AB" has "J" and is checked.
        inst.Companies = {
            {"{A0000000-0000-4000-8000-00000000000A}",
             "a.fdb",
             "Östra AB",
             "{AAAA}",
             "o@example.test",
             "J",
             "",
             {}},
            {"{B0000000-0000-4000-8000-00000000000B}", "b.fdb", "Bygg AB", "", "b@example.test", "N", "", {}},
            {"{C0000000-0000-4000-8000-00000000000C}", "c.fdb", "Åkeri AB", "{CCCC}", "", "J", "", {}},
        };
        Install(inst);
        folder = inst.DataFolder;
    }

    // Builds and shows a form; when waitForLogin is set it waits up to five seconds for the login
    // callback. The login answer comes from the login member when set, else from loginAnswer;
    // company settings record the current company's name, e-mail settings record "e-post" and then
    // run onEMailSettings.
    std::unique_ptr<TMainForm> MakeForm(bool loginAnswer, int logPort = 0, bool waitForLogin = true) {
        TMainFormOptions o;
        o.Service = std::make_shared<TSystemctlServiceManager>(systemctl.path());
        o.ServiceWait = {2s, 20ms};
        o.CycleFactory = MakeCycleFactory();
        o.Login = [this, loginAnswer](TMainForm& f) {
            ++logins;
            return login ? login(f) : loginAnswer;
        };
        o.CompanySettings = [this](TMainForm& f) { opened.push_back(f.dmData->cdsCompanies.Current().NAME); };
        o.EMailSettings = [this](TMainForm& f) {
            opened.push_back("e-post");
            if (onEMailSettings)
                onEMailSettings(f);
        };
        o.LogPort = logPort;
        o.WorkerLockFile = lockFile;
        o.Updater = {(updaterFolder.path() / "torvane").string(), versionServer};
        auto form = std::make_unique<TMainForm>(std::move(o));
        form->show();
        if (waitForLogin) {
            // EXPECT rather than ASSERT, since gtest's ASSERT macros can only be used in functions
            // returning void and this one returns the form.
            EXPECT_TRUE(QTest::qWaitFor([&] { return logins > 0; }, 5000));
        }
        return form;
    }

    // The enabled state of the actions that depend on the worker and the service.
    static std::string States(TMainForm& f) {
        std::string s;
        // One character per action in this fixed order, e.g. "111011" means every action enabled
        // except aStop.
        for (QAction* a :
             {f.aStarta, f.aStartLokal, f.aStartService, f.aStop, f.aDetaljeradLog, f.aUppdatera})
            s += a->isEnabled() ? '1' : '0';
        return s;
    }

    std::string versionServer = "https://versions.example";
    // The service starts out installed and inactive; a start leaves it "active" and a stop
    // "inactive" unless a test changes that.
    FakeSystemctl systemctl{"inactive"};
    testenv::TempDir updaterFolder{"pendrix-console"};
    testenv::TempDir stateFolder{"pendrix-console-state"};
    // The same path is handed to the form and used by tests that take a TWorkerLock themselves, so
    // both compete for one lock.
    std::filesystem::path lockFile = stateFolder.path() / "worker.lock";
    PromptRecorder prompts;
    std::string folder;
    int logins = 0;
    std::vector<std::string> opened;
    std::function<void(TMainForm&)> onEMailSettings;
    std::function<bool(TMainForm&)> login; // in place of the answer given to MakeForm
};

// A refused login hides the form with no companies loaded and no start or stop sent to systemctl;
// the login callback ran exactly once.
TEST_F(MainFormTest, CancellingTheLoginClosesBeforeAnyCompany) {
    auto form = MakeForm(false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !form->isVisible(); }, 5000));
    EXPECT_FALSE(form->LoggedIn());
    EXPECT_EQ(form->cxgCompanies->model()->rowCount(), 0);
    EXPECT_FALSE(form->aCompanySettings->isEnabled()) << "no company";
    EXPECT_EQ(form->sbDataFolder->text(), QString());
    EXPECT_EQ(systemctl.requests(), "");
    EXPECT_EQ(logins, 1);
}

TEST_F(MainFormTest, TheLoginLoadsCompaniesServiceStateAndDataFolder) {
    systemctl.setState("active");
    auto form = MakeForm(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return form->LoggedIn(); }, 5000));
    QAbstractItemModel* grid = form->cxgCompanies->model();
    ASSERT_EQ(grid->rowCount(), 3);
    QStringList names;
    // The grid lists the companies by name, not in install order (Östra, Bygg, Åkeri): "Å" sorts
    // before "Ö" as in the Swedish alphabet.
    for (int r = 0; r < 3; ++r)
        names << grid->index(r, TCompanyModel::colName).data().toString();
    EXPECT_EQ(names, (QStringList{QStringLiteral("Bygg AB"), QString::fromUtf8("Åkeri AB"),
                                  QString::fromUtf8("Östra AB")}));
    EXPECT_EQ(grid->index(0, TCompanyModel::colServer).data(Qt::CheckStateRole).toInt(), Qt::Unchecked);
    EXPECT_EQ(grid->index(1, TCompanyModel::colServer).data(Qt::CheckStateRole).toInt(), Qt::Checked);
    EXPECT_EQ(grid->index(0, TCompanyModel::colAddress).data().toString(), QStringLiteral("b@example.test"));
    EXPECT_EQ(form->sbDataFolder->text(), QString::fromStdString(folder));
    EXPECT_TRUE(form->ServiceLightOn());
    EXPECT_TRUE(form->dmData->ServiceIsRunning);
    EXPECT_TRUE(prompts.shown.isEmpty()) << prompts.shown.join(QLatin1Char('|')).toStdString();

    // The first row is the current company; a double-click on a cell and the action open its settings.
    form->cxgCompaniesDblClick(grid->index(0, 0));
    // The double-click on row 0 opened "Bygg AB"; selecting row 2 makes the action open "Östra
    // AB", and the double-click on an invalid index opens nothing.
    form->cxgCompanies->setCurrentIndex(grid->index(2, 1));
    form->aCompanySettings->trigger();
    form->cxgCompaniesDblClick(QModelIndex());
    form->aEMailSettings->trigger();
    EXPECT_EQ(opened, (std::vector<std::string>{"Bygg AB", "Östra AB", "e-post"}));

    // The import's company picker moves the shared company list; the grid shows that company as current.
    onEMailSettings = [](TMainForm& f) { f.dmData->cdsCompanies.SetRecNo(1); }; // "Bygg AB"
    // The hook moves the data module's current record to "Bygg AB" while e-mail settings are open,
    // and the grid's current row and the next company settings follow it.
    form->aEMailSettings->trigger();
    EXPECT_EQ(form->cxgCompanies->currentIndex().siblingAtColumn(TCompanyModel::colName).data().toString(),
              QStringLiteral("Bygg AB"));
    form->aCompanySettings->trigger();
    EXPECT_EQ(opened.back(), "Bygg AB");
}

TEST_F(MainFormTest, AStoredPasswordThatCannotBeReadIsNamedAndTheLoginStoresANewOne) {
    // "abc" cannot be deciphered; the login callback copies the prompts shown so far, to prove the
    // message came before the login, then logs in through a real dialog with "embedded".
    MachineSettings().WriteString(kServerSection, kServerPasswordValue, "abc");
    QStringList shownBeforeLogin;
    login = [&](TMainForm& f) {
        shownBeforeLogin = prompts.shown;
        TSYSDBALoginForm dialog(&f);
        dialog.dmData = f.dmData.get();
        dialog.ePassword->setText(QStringLiteral("embedded"));
        dialog.aOk->trigger();
        return dialog.result() == QDialog::Accepted;
    };
    auto form = MakeForm(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return form->LoggedIn(); }, 5000));
    ASSERT_EQ(shownBeforeLogin.size(), 1) << prompts.shown.join(QLatin1Char('|')).toStdString();
    const QString shown = shownBeforeLogin[0];
    EXPECT_TRUE(
        shown.startsWith(QString::fromUtf8("ErrorOk: Värdet \"Password\" i avsnittet [Server] i filen ") +
                         QString::fromStdString(MachineSettings().FileName().string())))
        << shown.toStdString();
    // In Swedish throughout: the cipher's own English text stays out.
    EXPECT_TRUE(shown.contains(QString::fromUtf8(
        "kunde inte läsas: det kan inte dekrypteras, värdet är skadat eller krypterades med en annan "
        "nyckel än installationens")))
        << shown.toStdString();
    EXPECT_FALSE(shown.contains(QStringLiteral("Twofish"))) << shown.toStdString();
    EXPECT_TRUE(shown.contains(QString::fromUtf8("Logga in, så sparas ett nytt lösenord.")))
        << shown.toStdString();
    EXPECT_EQ(prompts.shown, shownBeforeLogin) << "nothing after the login";
    // The data folder was found all the same: the companies are listed, and the login stored a new password.
    EXPECT_EQ(form->cxgCompanies->model()->rowCount(), 3);
    EXPECT_EQ(form->sbDataFolder->text(), QString::fromStdString(folder));
    EXPECT_EQ(form->dmData->DecodeString(MachineSettings().ReadString(kServerSection, kServerPasswordValue)),
              "embedded");
    // The service's data module reports it on the error channel.
    ASSERT_TRUE(Settled());
    // Once the fixture reports Settled, exactly one line on the error channel must name the
    // "Password" value.
    const auto errors = Lines(MsgCatError);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("\"Password\""), std::string::npos) << errors[0];
}

// The data module names the damaged password on the error channel before the console listens; the line
// still reaches the console's pane, once.
TEST_F(MainFormTest, TheDamagedPasswordsErrorLineReachesTheConsolesPane) {
    MachineSettings().WriteString(kServerSection, kServerPasswordValue, "abc");
    quint16 port = 0;
    {
        // Listening on port 0 picks a free port; the probe closes at the end of the block so the
        // form can listen there.
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
        port = probe.serverPort();
    }
    // The console listens where the data module sends its lines, as it does outside the tests.
    setenv("PENDRIX_LOG_PORT", std::to_string(port).c_str(), 1);
    // The variable is set before MakeForm so the data module the form creates sends its lines to
    // the form's own port.
    auto form = MakeForm(false, port);
    const QString line = QString::fromUtf8("Värdet \"Password\" i avsnittet [Server] i filen ");
    const auto pane = [&] { return form->frmConsole->mKonsoll->toPlainText(); };
    ASSERT_TRUE(QTest::qWaitFor([&] { return pane().contains(line); }, 5000)) << pane().toStdString();
    // Waiting a further 200 ms before counting catches a duplicate line that arrives late.
    QTest::qWait(200);
    EXPECT_EQ(pane().count(line), 1) << pane().toStdString();
    EXPECT_FALSE(pane().contains(QStringLiteral("Twofish"))) << pane().toStdString();
}

TEST_F(MainFormTest, ActionStatesFollowTheServiceAndTheLocalWorker) {
    auto form = MakeForm(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return form->LoggedIn(); }, 5000));
    // Starta, Lokalt, Windows tjänst, Stop, Detaljerad loggning, Uppdatera.
    const std::pair<const char*, const char*> cases[] = {
        {"not-found", "111011"},  {"inactive", "111011"},     {"failed", "111011"},
        {"activating", "111011"}, {"deactivating", "000101"}, {"active", "000101"},
    };
    // Starts, local start and detailed logging are enabled only while the service is not running;
    // "deactivating" counts as running, like "active", and "activating" as not running.
    for (const auto& [state, expected] : cases) {
        systemctl.setState(state);
        form->RefreshServiceState();
        EXPECT_EQ(States(*form), expected) << state;
        // The detailed-logging checkbox follows the enabled state of its action, the fifth
        // character of the expected string.
        EXPECT_EQ(form->cbDetaljeradLogg->isEnabled(), expected[4] == '1') << state;
    }

    // A local worker, with the detail pane switched on; its lines come to the embedded console.
    systemctl.setState("inactive");
    form->RefreshServiceState();
    // The worker sends its lines to the port in this variable, so pointing it at the embedded
    // console's port makes them appear in the pane.
    setenv("PENDRIX_LOG_PORT", std::to_string(form->frmConsole->ServerPort()).c_str(), 1);
    form->cbDetaljeradLogg->setChecked(true);
    EXPECT_TRUE(form->frmConsole->mItems->isVisibleTo(form.get()));
    form->aStartLokal->trigger();
    ASSERT_NE(form->AEmailThread, nullptr);
    EXPECT_TRUE(form->AEmailThread->DetaljeradLog);
    // While a local worker runs, Starta, local start and detailed logging are off, and Stop,
    // service start and Uppdatera stay on.
    EXPECT_EQ(States(*form), "001101") << "a worker runs";
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return form->frmConsole->mKonsoll->toPlainText().contains(
                QStringLiteral("|Startar e-posthantering"));
        },
        10000));
    form->aStop->trigger();
    EXPECT_EQ(form->AEmailThread, nullptr);
    EXPECT_EQ(States(*form), "111011");
    // requests leaves out "show", so this proves the local worker never started or stopped the
    // service.
    EXPECT_EQ(systemctl.requests(), "") << "the service was not touched";

    // Closing stops a worker that runs.
    form->aStartLokal->trigger();
    ASSERT_NE(form->AEmailThread, nullptr);
    form->close();
    EXPECT_EQ(form->AEmailThread, nullptr);
    EXPECT_FALSE(form->isVisible());
}

TEST_F(MainFormTest, TheLocalWorkerDoesNotStartBesideAnotherWorkerOfTheInstallation) {
    auto form = MakeForm(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return form->LoggedIn(); }, 5000));
    {
        // Holding the lock here makes the local start refuse; since this process holds it, the
        // message names getpid(), and the lock is released at the end of the block.
        TWorkerLock other(lockFile);
        form->aStartLokal->trigger();
        EXPECT_EQ(form->AEmailThread, nullptr);
        EXPECT_EQ(prompts.shown,
                  QStringList{
                      QString::fromUtf8("Error: E-posthanteringen körs redan för installationen (process ") +
                      QString::number(getpid()) + QStringLiteral(").")});
        EXPECT_TRUE(form->aStartLokal->isEnabled());
    }
    // Once the other worker is gone the local one starts, and holds the lock until it stops.
    form->aStartLokal->trigger();
    ASSERT_NE(form->AEmailThread, nullptr);
    // While the form's worker runs it holds the lock, so a second lock throws; after aStop a lock
    // can be taken again.
    EXPECT_THROW(TWorkerLock{lockFile}, EWorkerRunning);
    form->aStop->trigger();
    EXPECT_EQ(form->AEmailThread, nullptr);
    EXPECT_NO_THROW(TWorkerLock{lockFile});
}

TEST_F(MainFormTest, ServiceStartAndStop) {
    auto form = MakeForm(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return form->LoggedIn(); }, 5000));
    // With "failed" as the state after a start, the start leaves the service failed and shows
    // "Tjänsten startade inte!" while the window stays open.
    systemctl.setAfterStart("failed");
    form->aStartService->trigger();
    EXPECT_EQ(prompts.shown, QStringList{QString::fromUtf8("ErrorForm: Tjänsten startade inte!")});
    EXPECT_FALSE(form->ServiceLightOn());
    EXPECT_TRUE(form->isVisible());

    prompts.shown.clear();
    systemctl.setState("inactive");
    systemctl.setAfterStart("active");
    form->aStartService->trigger();
    EXPECT_TRUE(form->ServiceLightOn());
    EXPECT_TRUE(form->aStop->isEnabled());
    form->aStop->trigger();
    EXPECT_FALSE(form->ServiceLightOn());
    EXPECT_TRUE(prompts.shown.isEmpty()) << prompts.shown.join(QLatin1Char('|')).toStdString();
    const std::string unit = std::string(SyncServiceName) + ".service";
    // Both start attempts are recorded, the failed one and the successful one, followed by the
    // single stop.
    EXPECT_EQ(systemctl.requests(), "start -- " + unit + "\nstart -- " + unit + "\nstop -- " + unit + "\n");
}

TEST_F(MainFormTest, ANewBuildIsOfferedAndItsFailuresKeepTheConsoleOpen) {
    auto form = MakeForm(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return form->LoggedIn(); }, 5000));
    EXPECT_FALSE(form->aNyVersion->isVisible());
    // Offering build 28 makes the "Ny version" action visible and NyVersionBuild returns that
    // number.
    form->ShowNewVersion(28);
    EXPECT_TRUE(form->aNyVersion->isVisible());
    EXPECT_EQ(form->NyVersionBuild(), 28);

    // A service that will not stop.
    systemctl.setState("active");
    // "refuse" makes the script exit with status 1, so the stop fails and the update ends with an
    // error naming the service.
    systemctl.setAfterStop("refuse");
    form->aNyVersion->trigger();
    EXPECT_EQ(prompts.shown,
              QStringList{QStringLiteral("Error: Kan inte stanna tjänsten BroviPendrixSyncService")});

    // The service stops, the administrator declines: the service stays stopped, the console open.
    prompts.shown.clear();
    systemctl.setAfterStop("inactive");
    prompts.yes = false;
    form->aNyVersion->trigger();
    ASSERT_EQ(prompts.shown.size(), 1);
    EXPECT_TRUE(prompts.shown[0].startsWith(QStringLiteral("YesNo: ")));
    // A separate service manager on the same script reads the state file, which the successful
    // stop left "inactive", so the service reads as stopped.
    EXPECT_EQ(GetWinServiceState(*std::make_shared<TSystemctlServiceManager>(systemctl.path()), "",
                                 SyncServiceName),
              ssStopped);

    // No updater beside the console.
    prompts.shown.clear();
    // With yes, the YesNo prompt is followed by an error naming BroviUpdate.exe in updaterFolder,
    // the folder of the Updater path given to MakeForm.
    prompts.yes = true;
    form->aNyVersion->trigger();
    ASSERT_EQ(prompts.shown.size(), 2);
    EXPECT_EQ(prompts.shown[1], QString::fromStdString("Error: Uppdateringsprogrammet saknas!\n" +
                                                       updaterFolder.str() + "/BroviUpdate.exe"));
    EXPECT_TRUE(form->isVisible());
}

// Each pass builds a new form with the versionServer member changed; the login is refused, so only
// what the form writes before or during the login reaches the pane.
TEST_F(MainFormTest, APlainHttpVersionServerIsWarnedAboutInTheConsole) {
    const QString warning = QString::fromStdString(VersionServerWarning("http://versions.example"));
    ASSERT_FALSE(warning.isEmpty());
    for (const bool plain : {false, true}) {
        versionServer = plain ? "http://versions.example" : "https://versions.example";
        auto form = MakeForm(false);
        const QString pane = form->frmConsole->mKonsoll->toPlainText();
        EXPECT_EQ(pane.contains(warning), plain) << pane.toStdString();
        EXPECT_EQ(pane.contains(QStringLiteral("versionsservern")), plain) << pane.toStdString();
    }
}

TEST_F(MainFormTest, AFailedRefreshShowsWhatWasLoadedAndEveryActionFollows) {
    auto form = MakeForm(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return form->LoggedIn(); }, 5000));
    ASSERT_EQ(form->cxgCompanies->model()->rowCount(), 3);
    EXPECT_TRUE(form->aCompanySettings->isEnabled());
    {
        // The installation's blob account, read first, can no longer be read.
        fb::Transaction tr(form->dmData->Licenser());
        // Renaming the column makes the next read of the installation's account fail.
        fb::Statement st(tr, "ALTER TABLE instans ALTER COLUMN ACCOUNTNAME TO KONTONAMN");
        st.Execute();
        st.Close();
        tr.Commit();
    }
    prompts.errorFormAnswer = mmsContiue;
    // The refresh error is answered with continue; the grid is then empty and company settings
    // disabled.
    form->aUppdatera->trigger();
    ASSERT_EQ(prompts.shown.size(), 1);
    EXPECT_TRUE(prompts.shown[0].startsWith(QStringLiteral("ErrorForm: "))) << prompts.shown[0].toStdString();
    EXPECT_EQ(form->cxgCompanies->model()->rowCount(), 0);
    EXPECT_FALSE(form->aCompanySettings->isEnabled());
    // Nothing to open, and nothing of the library's own reaches a dialog.
    form->aCompanySettings->trigger();
    // Triggering the disabled action opens nothing and shows no further prompt.
    EXPECT_TRUE(opened.empty());
    EXPECT_EQ(prompts.shown.size(), 1) << prompts.shown.join('|').toStdString();
}

TEST_F(MainFormTest, AStartFailureIsAnsweredBeforeTheLoginAndAvslutaEndsTheProgram) {
    // Another console holds the log port.
    QTcpServer other;
    // The form's listen on this port fails, and closing the error form ends the program before any
    // login, checked again after 100 ms.
    ASSERT_TRUE(other.listen(QHostAddress::LocalHost, 0));
    prompts.errorFormAnswer = mmsClose;
    auto form = MakeForm(true, other.serverPort(), false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !form->isVisible(); }, 5000));
    ASSERT_EQ(prompts.shown.size(), 1);
    EXPECT_TRUE(prompts.shown[0].startsWith(QStringLiteral("ErrorForm(no continue): ")))
        << prompts.shown[0].toStdString();
    EXPECT_TRUE(form->Ending());
    QTest::qWait(100);
    EXPECT_EQ(logins, 0) << "no login after the program was ended";
}

TEST_F(MainFormTest, QuitSignalsCloseTheWindowAsAQuitDoes) {
    // For each signal a new form is logged in and a local worker started; the signal must close
    // the window and stop the worker.
    for (const int quit : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(quit);
        auto form = MakeForm(true);
        ASSERT_TRUE(QTest::qWaitFor([&] { return form->LoggedIn(); }, 5000));
        form->aStartLokal->trigger();
        ASSERT_NE(form->AEmailThread, nullptr);
        ASSERT_EQ(raise(quit), 0);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !form->isVisible(); }, 10000));
        EXPECT_EQ(form->AEmailThread, nullptr) << "the local worker was stopped";
        // The database connections still serve.
        form->dmData->GetCompanies();
        // The data module still lists all three companies after the window closed.
        EXPECT_EQ(form->dmData->cdsCompanies.RecordCount(), 3u);
    }
}

TEST_F(MainFormTest, TheToolbarsAccessKeysWork) {
    auto form = MakeForm(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return form->LoggedIn(); }, 5000));
    form->ShowNewVersion(28);
    prompts.yes = false;
    form->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
    // Each of these actions has a toolbar button whose text equals the action's text, access-key
    // marker included.
    for (QAction* a : {form->aStop, form->aUppdatera, form->aNyVersion}) {
        QToolButton* button = nullptr;
        for (QToolButton* b : form->findChildren<QToolButton*>())
            if (b->defaultAction() == a)
                button = b;
        ASSERT_NE(button, nullptr) << a->text().toStdString();
        EXPECT_EQ(button->text(), a->text()) << "the access key is underlined";
    }
    const std::pair<Qt::Key, QAction*> keys[] = {{Qt::Key_U, form->aUppdatera},
                                                 {Qt::Key_V, form->aNyVersion}};
    // Alt with U or V must trigger Uppdatera or "Ny version" exactly once within two seconds.
    for (const auto& [key, action] : keys) {
        QSignalSpy triggered(action, &QAction::triggered);
        QTest::keyClick(form.get(), key, Qt::AltModifier);
        EXPECT_TRUE(QTest::qWaitFor([&] { return triggered.count() == 1; }, 2000))
            << action->text().toStdString();
    }
}

TEST_F(MainFormTest, TheWindowCarriesItsImagesBandsAndWholeCaptions) {
    auto form = MakeForm(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return form->LoggedIn(); }, 5000));
    // Every toolbar button and menu entry has its image, and so has the status bar's image panel.
    QToolBar* bar = form->findChild<QToolBar*>();
    // Only buttons visible in the form are checked for an icon.
    ASSERT_NE(bar, nullptr);
    for (QToolButton* b : bar->findChildren<QToolButton*>())
        if (b->isVisibleTo(form.get())) {
            EXPECT_FALSE(b->icon().isNull()) << b->text().toStdString();
        }
    for (QMenu* menu : {form->bpmStart, form->bpmSettings})
        for (QAction* a : menu->actions())
            EXPECT_FALSE(a->icon().isNull()) << a->text().toStdString();
    EXPECT_FALSE(form->sbImage->pixmap().isNull());
    // No two separators side by side, with and without "Ny version".
    for (bool offered : {false, true}) {
        if (offered)
            form->ShowNewVersion(28);
        // Starting from true makes a leading separator count as a second one in a row.
        bool previousSeparator = true; // none at the start either
        for (QAction* a : bar->actions()) {
            if (!a->isVisible())
                continue;
            EXPECT_FALSE(previousSeparator && a->isSeparator()) << "offered " << offered;
            previousSeparator = a->isSeparator();
        }
    }
    // The bands stand over their columns; "Server" shows its whole caption.
    QHeaderView* columns = form->cxgCompanies->horizontalHeader();
    EXPECT_EQ(form->cxgBands->model()->headerData(0, Qt::Horizontal).toString(),
              QString::fromUtf8("Företag"));
    EXPECT_EQ(form->cxgBands->model()->headerData(1, Qt::Horizontal).toString(), QStringLiteral("E-post"));
    // The band header's first section is as wide as the name column, and its second as wide as the
    // server, address and reminder columns together.
    EXPECT_EQ(form->cxgBands->sectionSize(0), columns->sectionSize(TCompanyModel::colName));
    EXPECT_EQ(form->cxgBands->sectionSize(1), columns->sectionSize(TCompanyModel::colServer) +
                                                  columns->sectionSize(TCompanyModel::colAddress) +
                                                  columns->sectionSize(TCompanyModel::colReminder));
    EXPECT_GE(columns->sectionSize(TCompanyModel::colServer),
              columns->sectionSizeHint(TCompanyModel::colServer));

    // The screenshot is written to a "screenshots" folder two levels above the build folder, with
    // the window at a fixed 1052 by 610 size.
    const auto folder =
        std::filesystem::path(QT_TESTCASE_BUILDDIR).parent_path().parent_path() / "screenshots";
    std::filesystem::create_directories(folder);
    form->resize(1052, 610);
    EXPECT_TRUE(form->grab().save(QString::fromStdString((folder / "main-window.png").string())));
}
