/*
 * Drives the SYSDBA login dialog against an installation with one company, which SetUp builds with
 * no stored server password. Each test attaches a TdmData to the dialog, types or sets a password
 * and triggers OK, Enter or Escape. It then checks the prompts the PromptRecorder collected, the
 * dialog's result and visibility, and the value StoredPassword reads back from the machine
 * settings.
 */
#include "../datamodule/Fixture.h"
#include "PromptRecorder.h"
#include "SYSDBALoginF.h"
#include "engine/DataModule.h"
#include "engine/sys/MachineSettings.h"

#include <QLineEdit>
#include <QPushButton>
#include <QTest>

class LoginTest : public InstallationTest {
protected:
    void SetUp() override {
        InstallationTest::SetUp();
        // The company list is filled in before Install, so the installed data holds "Åkeri AB",
        // which the Enter test later reads back through a second data module.
        inst = MakeInstallation();
        inst.Companies = {
            {"{A0000000-0000-4000-8000-00000000000A}", "a.fdb", "Åkeri AB", "", "", "J", "", {}}};
        Install(inst);
        // The installation starts without a stored password: the login is what stores it.
        MachineSettings().WriteString(kServerSection, kServerPasswordValue, "");
    }
    static std::string StoredPassword() {
        return MachineSettings().ReadString(kServerSection, kServerPasswordValue);
    }

    TInstallation inst;
    PromptRecorder prompts;
};

// The password "felt" does not log in: one error prompt appears, it does not contain the typed
// text, and the dialog stays open with the field kept.
TEST_F(LoginTest, AWrongPasswordIsShownAndNothingIsStored) {
    TdmData dm;
    TSYSDBALoginForm login(nullptr);
    login.dmData = &dm;
    login.show();
    EXPECT_EQ(login.eUser->text(), QStringLiteral("SYSDBA"));
    EXPECT_FALSE(login.eUser->isEnabled());
    EXPECT_EQ(login.ePassword->echoMode(), QLineEdit::Password);

    // OK is enabled only from four characters: "fel" (3) leaves aOk and bOk disabled, and the
    // added "t" (4) enables aOk.
    QTest::keyClicks(login.ePassword, QStringLiteral("fel"));
    EXPECT_FALSE(login.aOk->isEnabled()) << "3 characters";
    EXPECT_FALSE(login.bOk->isEnabled());
    QTest::keyClicks(login.ePassword, QStringLiteral("t"));
    EXPECT_TRUE(login.aOk->isEnabled()) << "4 characters";

    login.aOk->trigger();
    ASSERT_EQ(prompts.shown.size(), 1);
    EXPECT_TRUE(prompts.shown[0].startsWith(QStringLiteral("ErrorOk: Inloggningen misslyckades!")))
        << prompts.shown[0].toStdString();
    EXPECT_FALSE(prompts.shown[0].contains(QStringLiteral("felt")));
    EXPECT_TRUE(login.isVisible());
    EXPECT_EQ(login.ePassword->text(), QStringLiteral("felt"));
    EXPECT_EQ(StoredPassword(), "");
}

TEST_F(LoginTest, EnterLogsInAndTheEncipheredPasswordServesTheNextDataModule) {
    TdmData dm;
    TSYSDBALoginForm login(nullptr);
    login.dmData = &dm;
    login.show();
    // Key clicks go to the focused widget, so the window must be active and the focus on ePassword
    // before typing, or the Enter below would land elsewhere.
    login.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&login));
    ASSERT_TRUE(QTest::qWaitFor([&] { return login.focusWidget() == login.ePassword; }, 5000));

    QTest::keyClicks(login.ePassword, QString::fromStdString(inst.Password));
    // The first Enter only moves the focus to bOk; a second Enter on bOk is what accepts the
    // dialog.
    QTest::keyClick(login.ePassword, Qt::Key_Return);
    EXPECT_EQ(login.focusWidget(), login.bOk);
    EXPECT_TRUE(login.isVisible()) << "Enter in the password field only moves on";
    QTest::keyClick(login.bOk, Qt::Key_Return);

    EXPECT_TRUE(prompts.shown.isEmpty()) << prompts.shown.join(QLatin1Char('|')).toStdString();
    EXPECT_EQ(login.result(), QDialog::Accepted);
    const std::string stored = StoredPassword();
    ASSERT_FALSE(stored.empty());
    // The stored value must not contain the password in the clear, yet DecodeString on the same
    // data module must give it back exactly.
    EXPECT_EQ(stored.find(inst.Password), std::string::npos) << "never in the clear";
    EXPECT_EQ(dm.DecodeString(stored), inst.Password);
    // Masking with perms::all keeps only the permission bits, so this requires the settings file
    // to be exactly owner read and write.
    EXPECT_EQ(std::filesystem::status(MachineSettings().FileName()).permissions() &
                  std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    // A data module built after the login lists the one installed company, which the test's name
    // takes as the stored password serving it.
    TdmData next;
    next.GetCompanies();
    ASSERT_EQ(next.cdsCompanies.RecordCount(), 1u);
    EXPECT_EQ(next.cdsCompanies.Rows()[0].NAME, "Åkeri AB");
}

TEST_F(LoginTest, CancelLeavesTheSettingsAlone) {
    TdmData dm;
    TSYSDBALoginForm login(nullptr);
    login.dmData = &dm;
    login.show();
    // Escape rejects and hides the dialog without writing anything, so the stored value stays
    // empty.
    QTest::keyClick(&login, Qt::Key_Escape);
    EXPECT_EQ(login.result(), QDialog::Rejected);
    EXPECT_FALSE(login.isVisible());
    EXPECT_EQ(StoredPassword(), "");
}

TEST_F(LoginTest, APasswordWindows1252CannotHoldIsRefusedNamingTheField) {
    TdmData dm;
    TSYSDBALoginForm login(nullptr);
    login.dmData = &dm;
    login.show();
    // setText rather than key clicks; "Ł" is outside Windows-1252 while "ö" is inside, so the
    // message names only "Ł" and the field "Lösenord", and nothing is stored.
    login.ePassword->setText(QString::fromUtf8("Łösen-ord"));
    login.aOk->trigger();
    ASSERT_EQ(prompts.shown.size(), 1);
    EXPECT_EQ(
        prompts.shown[0],
        QString::fromUtf8("ErrorOk: Fältet \"Lösenord\" kan inte sparas: tecknet \"Ł\" kan inte lagras med "
                          "teckenuppsättningen Windows-1252"));
    EXPECT_TRUE(login.isVisible());
    EXPECT_EQ(login.ePassword->text(), QString::fromUtf8("Łösen-ord"));
    EXPECT_EQ(StoredPassword(), "");
}
