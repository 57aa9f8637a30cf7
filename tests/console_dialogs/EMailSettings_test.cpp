// The e-mail settings dialog against a real installation: loading with the dialog's defaults and
// conversions, saving every key (passwords enciphered), importing a company's settings, the template
// editor's OK and cancel, and the Enter key.
#include "DialogFixture.h"
#include "console/dialogs/CompanyF.h"
#include "console/dialogs/CompanySettingsF.h"
#include "console/dialogs/EMailSettingsF.h"
#include "console/dialogs/MeddelandeF.h"
#include "console/dialogs/TestLoggF.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QHeaderView>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTableView>
#include <QToolButton>

#include <filesystem>

// A failed EXPECT_EQ on two records prints these fields. Passwords and the templates are left out.
void PrintTo(const TEMailSettingsRecord& r, std::ostream* os) {
    *os << "{" << r.popprotokoll << " smtp " << r.smtpserver << "/" << r.smtpusername << ":" << r.smtpport
        << " ssl " << r.smtpSSL << " tls " << r.smtpTLS << " auth " << r.smtpauth << "; pop " << r.popserver
        << "/" << r.popusername << ":" << r.popport << " ssl " << r.popSSL << " tls " << r.popTLS << "; namn "
        << r.epostnamn << " adress " << r.epostadress << " retur " << r.returnaddress << " intervall "
        << r.intervall << " separata " << r.separata << "}";
}

namespace {
const std::string kGuidA = "{A1000000-0000-4000-8000-00000000000A}";
const std::string kGuidB = "{B1000000-0000-4000-8000-00000000000B}";
} // namespace

class EMailSettingsTest : public DialogTest {
protected:
    // Opens the dialog as the console does (shown, which loads the installation's settings).
    std::unique_ptr<TEMailSettings> Dialog() {
        // Built on the test's data module, the same one the tests store settings through.
        auto d = std::make_unique<TEMailSettings>(nullptr, dm.get());
        d->show();
        return d;
    }
};

TEST_F(EMailSettingsTest, NothingStoredLoadsTheDialogDefaults) {
    Open();
    auto d = Dialog();
    // Fields not set here keep the record's default values, which the dialog must show when
    // nothing is stored.
    TEMailSettingsRecord expected;
    expected.popprotokoll = "POP3";
    expected.popport = 110;
    expected.smtpport = 25;
    expected.remsmtpport = 25;
    expected.intervall = 10;
    expected.separata = "N";
    expected.subject = kDefaultSubject;
    expected.body = kDefaultBody;
    expected.remsubject = kDefaultRemSubject;
    expected.rembody = kDefaultRemBody;
    EXPECT_EQ(d->Record(), expected);
    EXPECT_TRUE(failures.empty()) << failures[0];
    EXPECT_FALSE(d->IsChanged());
    EXPECT_FALSE(d->aOk->isEnabled());
    // The editors show the record.
    EXPECT_TRUE(d->rbPOP3->isChecked());
    EXPECT_EQ(d->ePopPort->value(), 110);
    EXPECT_EQ(d->eSmtpPort->value(), 25);
    EXPECT_EQ(d->eIntervall->value(), 10);
    EXPECT_FALSE(d->cbSMTPAut->isChecked());
    // With nothing stored, the TLS choice 0 shows as "NoTLSSupport".
    EXPECT_EQ(d->cbPopTLS->currentText(), "NoTLSSupport");
    EXPECT_EQ(d->ePopPassword->echoMode(), QLineEdit::Password);
    EXPECT_EQ(d->eSMTPPassword->echoMode(), QLineEdit::Password);
    EXPECT_EQ(d->focusWidget(), d->eEpostNamn);
    // Nothing to test yet, and the empty log cannot be cleared.
    EXPECT_FALSE(d->aPopTest->isEnabled());
    EXPECT_FALSE(d->aSMTPTest->isEnabled());
    EXPECT_FALSE(d->frmTestLogg->aRensa->isEnabled());
}

TEST_F(EMailSettingsTest, StoredTextsLoadAsTheirFields) {
    Open();
    struct Case {
        const char* key;
        std::string stored;
        bool text; // long text column
        std::function<void(const TEMailSettingsRecord&)> check;
    };
    // Each case gives a conversion. "0" becomes port 110, " 15" becomes 15, and "3 (explicit)"
    // reads its leading 3. "j" counts as true but "Ja" does not. A blank body gives the default
    // text. The cases are built after Open because the password case enciphers with dm.
    const Case cases[] = {
        {"pop_port", "0", false, [](auto& r) { EXPECT_EQ(r.popport, 110) << "port 0 is the default port"; }},
        {"smtp_port", "587", false, [](auto& r) { EXPECT_EQ(r.smtpport, 587); }},
        {"intervall", " 15", false, [](auto& r) { EXPECT_EQ(r.intervall, 15) << "leading blanks"; }},
        {"pop_tls", "3 (explicit)", false, [](auto& r) { EXPECT_EQ(r.popTLS, 3) << "leading digits"; }},
        {"remsmtp_tls", "-1", false, [](auto& r) { EXPECT_EQ(r.remsmtpTLS, -1); }},
        {"protokoll", "IMAP4", false, [](auto& r) { EXPECT_EQ(r.popprotokoll, "IMAP4"); }},
        {"smtp_ssl", "j", false, [](auto& r) { EXPECT_TRUE(r.smtpSSL) << "J in any case"; }},
        {"pop_ssl", "Ja", false, [](auto& r) { EXPECT_FALSE(r.popSSL) << "only J is true"; }},
        {"separatakonto", "J", false, [](auto& r) { EXPECT_EQ(r.separata, "J"); }},
        {"remärende", "Påminn mig", true, [](auto& r) { EXPECT_EQ(r.remsubject, "Påminn mig"); }},
        {"body", " ", true,
         [](auto& r) { EXPECT_EQ(r.body, kDefaultBody) << "a blank text gives the default"; }},
        // Only a password: authentication counts as required.
        {"smtp_password", dm->EncodeString("hemligt"), true,
         [](auto& r) {
             EXPECT_EQ(r.smtppassword, "hemligt");
             EXPECT_TRUE(r.smtpauth);
         }},
    };
    // Each key goes to the long text column or the plain data column, as the case says.
    for (const auto& c : cases)
        c.text ? dm->ADefault.SaveDefaultText("", "epost", c.key, c.stored)
               : dm->ADefault.SaveDefault("", "epost", c.key, c.stored);
    auto d = Dialog();
    ASSERT_TRUE(failures.empty()) << failures[0];
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        c.check(d->Record());
    }
    // These follow from the stored values. "IMAP4" selects its radio button, a lone password ticks
    // authentication, and pop_tls 3 shows "UseExplicitTLS".
    EXPECT_TRUE(d->rbIMAP4->isChecked());
    EXPECT_TRUE(d->cbSMTPAut->isChecked());
    EXPECT_TRUE(d->cbSeparata->isChecked());
    EXPECT_EQ(d->cbPopTLS->currentText(), "UseExplicitTLS");
    EXPECT_FALSE(d->IsChanged());
}

TEST_F(EMailSettingsTest, OkSavesEveryKeyWithPasswordsEnciphered) {
    Open();
    // Keys the dialog has no editor for keep their values; "send" is always saved as "N".
    dm->ADefault.SaveDefault("", "epost", "remsmtp_server", "rem.example.test");
    dm->ADefault.SaveDefaultText("", "epost", "fakt_password", dm->EncodeString("faktura"));
    dm->ADefault.SaveDefault("", "epost", "send", "J");
    auto d = Dialog();
    ASSERT_TRUE(failures.empty()) << failures[0];

    Type(d->eEpostNamn, "Ekonomi");
    EXPECT_TRUE(d->aOk->isEnabled());
    Type(d->eEpostAdress, "ekonomi@example.test");
    Type(d->eSMTPServer, "smtp.example.test");
    d->cbSMTPAut->click();
    Type(d->eSMTPUser, "ekonomi");
    Type(d->eSMTPPassword, "Smtp-L0senord");
    Type(d->ePopPassword, "Pop-L0senord");
    d->rbIMAP4->click();
    d->cbPopSSL->click();
    // Stored as pop_tls "1" (see the expected table below).
    d->cbPopTLS->setCurrentIndex(d->cbPopTLS->findText("UseImplicitTLS"));
    d->eIntervall->setValue(-1);
    d->cbSeparata->click();
    const TEMailSettingsRecord edited = d->Record();
    // Choosing IMAP4 does not switch pop_port to another number.
    EXPECT_EQ(edited.popport, 110) << "choosing IMAP4 leaves the port";

    d->aOk->trigger();
    ASSERT_TRUE(failures.empty()) << failures[0];
    EXPECT_EQ(d->result(), QDialog::Accepted);
    EXPECT_FALSE(d->IsChanged());

    // After OK, group "epost" holds 36 rows. That covers every key the dialog saves, plus those it
    // keeps without an editor.
    EXPECT_EQ(StoredCount(), 36);
    struct Expect {
        const char* key;
        std::string data, texter;
    };
    // Subjects and bodies are checked in TEXTER with blank DATA. Rows with an empty texter
    // expectation are checked only in DATA.
    const Expect expected[] = {
        {"namn", "Ekonomi", ""},
        {"protokoll", "IMAP4", ""},
        {"pop_ssl", "J", ""},
        {"pop_tls", "1", ""},
        {"pop_port", "110", ""},
        {"smtp_port", "25", ""},
        {"intervall", "-1", ""},
        {"separatakonto", "J", ""},
        {"send", "N", ""},
        {"receive", "N", ""},
        {"remsmtp_ssl", "N", ""},
        {"remsmtp_server", "rem.example.test", ""},
        {"ärende", "", kDefaultSubject},
        {"rembody", "", kDefaultRemBody},
    };
    for (const auto& e : expected) {
        SCOPED_TRACE(e.key);
        auto [data, texter] = Stored(e.key);
        EXPECT_EQ(data, e.data);
        if (!e.texter.empty()) {
            EXPECT_EQ(texter, e.texter);
        }
    }
    // Passwords only in enciphered form; a blank one stays blank.
    for (auto [key, plain] : {std::pair<const char*, const char*>{"smtp_password", "Smtp-L0senord"},
                              {"pop_password", "Pop-L0senord"},
                              {"fakt_password", "faktura"},
                              {"remsmtp_password", ""}}) {
        SCOPED_TRACE(key);
        const std::string texter = Stored(key).second;
        EXPECT_EQ(texter.find(plain == std::string() ? "\x01" : plain), std::string::npos);
        EXPECT_EQ(dm->DecodeString(texter), plain);
    }

    // A new dialog loads what was saved.
    auto again = Dialog();
    EXPECT_EQ(again->Record(), edited);
}

struct ImportCase {
    const char* name;
    bool twoCompanies;
    bool pickB; // in the picker: choose B (else cancel); unused with one company
    bool confirm;
    bool imported;
};
void PrintTo(const ImportCase& c, std::ostream* os) {
    *os << c.name;
}

class ImportTest : public EMailSettingsTest, public ::testing::WithParamInterface<ImportCase> {};

TEST_P(ImportTest, TakesTheChosenCompanysSettings) {
    const ImportCase& c = GetParam();
    std::vector<TInstallationCompany> companies;
    // Company A exists only in the two-company cases, and only those show the picker.
    if (c.twoCompanies)
        companies.push_back({kGuidA, "a.fdb", "Åkeri AB", "", "", "J", "", {}});
    companies.push_back({kGuidB,
                         "b.fdb",
                         "Bygg AB",
                         "",
                         "",
                         "J",
                         "",
                         {{"epost", "smtp_server", "smtp.bygg.test"}, {"epost", "pop_port", "995"}}});
    Open(companies);
    // pop_password is stored enciphered in B's own database and committed. Import must read it
    // from there.
    dm->OpenCompany(kGuidB, "");
    dm->CDefault.SaveDefaultText("", "epost", "pop_password", dm->EncodeString("bygg-pop"));
    dm->Commit();
    // The installation's interval is set to 5, so the test can show that import does not keep it.
    dm->ADefault.SaveDefault("", "epost", "intervall", "5");
    confirmAnswer = c.confirm;

    auto d = Dialog();
    // An edit made before the import. Import either replaces it or, when not done, leaves it in
    // place.
    Type(d->ePopServer, "pop.edited.test");
    const TEMailSettingsRecord before = d->Record();
    bool pickerShown = false;
    // OnModal polls for the picker, because opening it blocks inside click().
    auto picker = OnModal<TCompanyForm>([&](TCompanyForm* f) {
        pickerShown = true;
        f->SelectIndex(1);
        c.pickB ? f->accept() : f->reject();
    });
    d->bImportera->click();
    ASSERT_TRUE(failures.empty()) << failures[0];
    EXPECT_EQ(pickerShown, c.twoCompanies);
    // The question is asked whenever a company is chosen, either in the picker or as the only one.
    // A cancelled picker asks nothing.
    const bool asksToConfirm = c.pickB || !c.twoCompanies;
    EXPECT_EQ(asked, asksToConfirm
                         ? std::vector<std::string>{"Confirm: Importera e-postinställningar från Bygg AB?"}
                         : std::vector<std::string>{});
    if (!c.imported) {
        EXPECT_EQ(d->Record(), before);
        return;
    }
    EXPECT_EQ(d->Record().smtpserver, "smtp.bygg.test");
    EXPECT_EQ(d->Record().popport, 995);
    EXPECT_EQ(d->Record().poppassword, "bygg-pop");
    // Import replaces every field. The typed incoming server becomes blank because B stores none.
    EXPECT_EQ(d->Record().popserver, "") << "the company has none";
    EXPECT_EQ(d->Record().intervall, 10) << "the dialog's default, not the installation's value";
    EXPECT_EQ(d->eSMTPServer->text(), "smtp.bygg.test");
    EXPECT_TRUE(d->aOk->isEnabled());
    d->aOk->trigger();
    ASSERT_TRUE(failures.empty()) << failures[0];
    // OK saves the imported values, the interval and B's password included.
    EXPECT_EQ(Stored("smtp_server").first, "smtp.bygg.test");
    EXPECT_EQ(Stored("intervall").first, "10");
    EXPECT_EQ(dm->DecodeString(Stored("pop_password").second), "bygg-pop");
}

INSTANTIATE_TEST_SUITE_P(Cases, ImportTest,
                         ::testing::Values(ImportCase{"PickedAndConfirmed", true, true, true, true},
                                           ImportCase{"PickerCancelled", true, false, true, false},
                                           ImportCase{"NotConfirmed", true, true, false, false},
                                           ImportCase{"OneCompanyNeedsNoPicker", false, false, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(EMailSettingsTest, TemplateEditorOkTakesTheTextsCancelDropsThem) {
    Open();
    auto d = Dialog();
    // Avbryt runs first, on an unchanged dialog, so that case can expect IsChanged() to stay
    // false.
    for (bool ok : {false, true}) {
        SCOPED_TRACE(ok ? "OK" : "Avbryt");
        const TEMailSettingsRecord before = d->Record();
        auto editor = OnModal<TMeddelandeForm>([&](TMeddelandeForm* f) {
            Type(f->eSubject, "Ny rubrik");
            f->mBody->setFocus();
            f->mBody->selectAll();
            // Return in the body is saved as "\r\n" (see the OK case).
            QTest::keyClicks(f->mBody, "Rad 1");
            QTest::keyClick(f->mBody, Qt::Key_Return);
            QTest::keyClicks(f->mBody, "Rad 2");
            // The reminder texts are on the editor's second page.
            f->pcPages->setCurrentIndex(1);
            Type(f->eRemSubject, "Ny påminnelse");
            ok ? f->accept() : f->reject();
        });
        d->bMeddelande->click();
        if (ok) {
            EXPECT_EQ(d->Record().subject, "Ny rubrik");
            EXPECT_EQ(d->Record().body, "Rad 1\r\nRad 2");
            EXPECT_EQ(d->Record().remsubject, "Ny påminnelse");
            EXPECT_EQ(d->Record().rembody, before.rembody);
            EXPECT_TRUE(d->IsChanged());
        } else {
            EXPECT_EQ(d->Record(), before);
            EXPECT_FALSE(d->IsChanged());
        }
    }
    // A server edit before a cancelled template edit keeps OK enabled.
    Type(d->eSMTPServer, "smtp.example.test");
    auto cancel = OnModal<TMeddelandeForm>([](TMeddelandeForm* f) { f->reject(); });
    d->bMeddelande->click();
    EXPECT_TRUE(d->aOk->isEnabled());
}

TEST_F(EMailSettingsTest, EnterMovesTheFocusAndCancelSavesNothing) {
    Open();
    auto d = Dialog();
    d->activateWindow();
    Type(d->eEpostNamn, "Namn");
    QTest::keyClick(d->eEpostNamn, Qt::Key_Return);
    EXPECT_EQ(d->focusWidget(), d->eEpostAdress);
    EXPECT_TRUE(d->isVisible()) << "Enter does not close the dialog";
    d->aAvbryt->trigger();
    EXPECT_EQ(d->result(), QDialog::Rejected);
    // Enter neither closed nor saved, and Avbryt stored nothing in group "epost".
    EXPECT_EQ(StoredCount(), 0);
}

TEST_F(EMailSettingsTest, YesNoAndChoiceSettingsShowInAnyLetterCase) {
    Open();
    struct Case {
        const char* key;
        const char* stored;
        std::function<bool(TEMailSettings&)> shown;
    };
    const Case cases[] = {
        {"separatakonto", "j", [](TEMailSettings& d) { return d.cbSeparata->isChecked(); }},
        {"protokoll", "pop3",
         [](TEMailSettings& d) { return d.rbPOP3->isChecked() && !d.rbIMAP4->isChecked(); }},
        {"protokoll", "Imap4",
         [](TEMailSettings& d) { return d.rbIMAP4->isChecked() && !d.rbPOP3->isChecked(); }},
    };
    // Each case stores its value and then opens a fresh dialog. The second "protokoll" case
    // overwrites the first.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.stored);
        dm->ADefault.SaveDefault("", "epost", c.key, c.stored);
        auto d = Dialog();
        ASSERT_TRUE(failures.empty()) << failures[0];
        EXPECT_TRUE(c.shown(*d));
        EXPECT_FALSE(d->IsChanged());
    }
}

TEST_F(EMailSettingsTest, ASettingThatCannotBeReadIsShownBlankAndNeverSavedUnlessTyped) {
    struct Case {
        const char* name;
        bool typeNewPassword;
    };
    Open();
    // The incoming password is stored in a form the cipher rejects; everything else reads.
    dm->ADefault.SaveDefault("", "epost", "pop_server", "pop.example.test");
    dm->ADefault.SaveDefault("", "epost", "smtp_server", "smtp.example.test");
    dm->ADefault.SaveDefaultText("", "epost", "smtp_password", dm->EncodeString("Smtp-L0senord"));
    // "abc" is not a value EncodeString produced.
    dm->ADefault.SaveDefaultText("", "epost", "pop_password", "abc");
    dm->ADefault.SaveDefaultText("", "epost", "body", "Egen text");
    // In this order: the first OK leaves the password as stored, so the second reads the same.
    for (const Case c : {Case{"another field typed", false}, Case{"new password typed", true}}) {
        SCOPED_TRACE(c.name);
        failures.clear();
        auto d = Dialog();
        // Loading reports one failure and still shows the dialog.
        ASSERT_EQ(failures.size(), 1u);
        // rfind with position 0 returning 0 means the message starts with this text.
        EXPECT_EQ(failures[0].rfind("Fältet \"Lösenord\" under \"Inkommande server\" kunde inte läsas", 0),
                  0u)
            << failures[0];
        EXPECT_NE(failures[0].find("Värdet kan inte dekrypteras: värdet är skadat eller krypterades med en "
                                   "annan nyckel än installationens"),
                  std::string::npos)
            << failures[0];
        EXPECT_EQ(failures[0].find("Twofish"), std::string::npos) << failures[0];
        // The interval was read, so the message says nothing about running without a pause.
        EXPECT_EQ(failures[0].find("utan paus"), std::string::npos) << "the interval was read";
        // Only the key that failed to read is kept out of the save, unless its field is typed.
        EXPECT_EQ(d->Unloaded(), std::set<std::string>{"pop_password"});
        // Every other key as stored; the one that failed blank.
        EXPECT_EQ(d->ePopServer->text(), "pop.example.test");
        EXPECT_EQ(d->eSMTPServer->text(), "smtp.example.test");
        EXPECT_EQ(d->Record().smtppassword, "Smtp-L0senord");
        EXPECT_EQ(d->Record().body, "Egen text");
        EXPECT_EQ(d->ePopPassword->text(), "");
        EXPECT_TRUE(d->isVisible());

        if (c.typeNewPassword) {
            Type(d->ePopPassword, "Nytt-L0senord");
        } else {
            Type(d->eEpostNamn, "E");
        }
        // OK adds no failure. The one from loading remains the only entry.
        d->aOk->trigger();
        ASSERT_EQ(failures.size(), 1u) << failures.back();
        EXPECT_EQ(d->result(), QDialog::Accepted);
        EXPECT_EQ(Stored("pop_server").first, "pop.example.test");
        EXPECT_EQ(Stored("smtp_server").first, "smtp.example.test");
        EXPECT_EQ(dm->DecodeString(Stored("smtp_password").second), "Smtp-L0senord");
        EXPECT_EQ(Stored("body").second, "Egen text");
        if (c.typeNewPassword) {
            EXPECT_EQ(dm->DecodeString(Stored("pop_password").second), "Nytt-L0senord");
        } else {
            EXPECT_EQ(Stored("pop_password").second, "abc") << "left as stored";
        }
    }
}

TEST_F(EMailSettingsTest, APasswordWindows1252CannotHoldIsRefusedBeforeAnythingIsSaved) {
    struct Case {
        const char* key;
        QLineEdit* TEMailSettings::*editor;
        std::string typed;
        std::string refusal; // empty: saved
    };
    // "Ł" and "Ą" are outside Windows-1252, so these refusals name the field with its group label.
    // The euro case must save.
    const Case cases[] = {
        {"pop_password", &TEMailSettings::ePopPassword, "Łösen-ord",
         "Fältet \"Lösenord\" (Inkommande server) kan inte sparas: tecknet \"Ł\" kan inte lagras med "
         "teckenuppsättningen Windows-1252"},
        {"smtp_password", &TEMailSettings::eSMTPPassword, "Ąb-123",
         "Fältet \"Lösenord\" (Utgående server (SMTP)) kan inte sparas: tecknet \"Ą\" kan inte lagras med "
         "teckenuppsättningen Windows-1252"},
        // The euro sign is in Windows-1252.
        {"smtp_password", &TEMailSettings::eSMTPPassword, "€uro-lösen", ""},
    };
    Open();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        failures.clear();
        auto d = Dialog();
        // The name is typed so something else would be saved too. The refusal must prevent that as
        // well.
        Type(d->eEpostNamn, "Ekonomi");
        Type((*d).*c.editor, c.typed);
        d->aOk->trigger();
        if (c.refusal.empty()) {
            EXPECT_TRUE(failures.empty()) << failures[0];
            EXPECT_EQ(d->result(), QDialog::Accepted);
            EXPECT_EQ(dm->DecodeString(Stored(c.key).second), c.typed);
            continue;
        }
        ASSERT_EQ(failures.size(), 1u);
        EXPECT_EQ(failures[0], c.refusal);
        EXPECT_TRUE(d->isVisible());
        EXPECT_TRUE(d->IsChanged());
        // Nothing in group "epost" was saved, not even the name.
        EXPECT_EQ(StoredCount(), 0) << "nothing saved";
    }
}

TEST_F(EMailSettingsTest, ANumberThatCannotBeReadIsShownBlankAndSavedOnlyWhenTypedAnew) {
    struct Case {
        const char* key;
        const char* stored;
        std::function<QString(TEMailSettings&)> shown;
        std::function<void(TEMailSettings&)> typeAnew;
        const char* saved; // after the new value
        const char* named; // how the message names the field
    };
    // Selects the spin box's text and types over it, as a user would.
    auto typeInto = [](QSpinBox* spin, const char* text) {
        spin->setFocus();
        spin->selectAll();
        QTest::keyClicks(spin, text);
    };
    // "tio", "port110" and "TLS" are stored where numbers are expected. Each case lists the value
    // typed anew and the DATA stored after it.
    const Case cases[] = {
        {"intervall", "tio", [](auto& d) { return d.eIntervall->text(); },
         [&](auto& d) { typeInto(d.eIntervall, "10"); }, "10", "\"Intervall\""},
        {"pop_port", "port110", [](auto& d) { return d.ePopPort->text(); },
         [&](auto& d) { typeInto(d.ePopPort, "995"); }, "995", "\"Port\" under \"Inkommande server\""},
        {"smtp_tls", "TLS", [](auto& d) { return d.cbSmtpTLS->currentText(); },
         [](auto& d) { d.cbSmtpTLS->setCurrentIndex(d.cbSmtpTLS->findText("UseExplicitTLS")); }, "3",
         "\"TLS\" under \"Utgående server (SMTP)\""},
    };
    Open();
    for (const auto& c : cases)
        dm->ADefault.SaveDefault("", "epost", c.key, c.stored);
    // In this order: the first OK leaves the numbers as stored, so the second reads the same.
    for (const bool anew : {false, true}) {
        SCOPED_TRACE(anew ? "typed anew" : "another field typed");
        failures.clear();
        auto d = Dialog();
        ASSERT_EQ(failures.size(), 1u);
        EXPECT_EQ(d->Unloaded(), (std::set<std::string>{"intervall", "pop_port", "smtp_tls"}));
        // The fields are named as the dialog shows them, never by their stored keys, and the worker's
        // pause is told.
        EXPECT_EQ(
            failures[0].rfind(std::string("Fälten \"Port\" under \"Inkommande server\", \"TLS\" under "
                                          "\"Utgående server (SMTP)\" och \"Intervall\" kunde inte läsas"),
                              0),
            0u)
            << failures[0];
        EXPECT_NE(failures[0].find("Tills ett tal sparas i fältet \"Intervall\" körs e-posthanteringen utan "
                                   "paus mellan körningarna."),
                  std::string::npos)
            << failures[0];
        for (const auto& c : cases) {
            SCOPED_TRACE(c.key);
            // The key names must not appear quoted in the message. The dialog labels and the
            // stored texts must.
            EXPECT_EQ(failures[0].find(std::string("\"") + c.key + "\""), std::string::npos) << failures[0];
            EXPECT_NE(failures[0].find(std::string(c.named) + ": "), std::string::npos) << failures[0];
            EXPECT_NE(failures[0].find(std::string("\"") + c.stored + "\""), std::string::npos)
                << failures[0];
            EXPECT_EQ(c.shown(*d).trimmed(), QString()) << "blank, not 0 or the default";
        }
        // Passing through a blank field leaves it blank.
        d->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(d.get()));
        // Focusing each spin box and then leaving it must not fill in 0 or a default.
        for (QSpinBox* spin : {d->eIntervall, d->ePopPort}) {
            spin->setFocus();
            d->eEpostNamn->setFocus();
            EXPECT_EQ(spin->text().trimmed(), QString()) << spin->objectName().toStdString();
        }
        Type(d->eEpostNamn, "Ekonomi");
        if (anew)
            for (const auto& c : cases)
                c.typeAnew(*d);
        d->aOk->trigger();
        ASSERT_EQ(failures.size(), 1u) << failures.back();
        EXPECT_EQ(d->result(), QDialog::Accepted);
        EXPECT_EQ(Stored("namn").first, "Ekonomi");
        for (const auto& c : cases)
            EXPECT_EQ(Stored(c.key).first, anew ? c.saved : c.stored) << c.key;
    }
}

TEST_F(EMailSettingsTest, OkAndAvbrytArePushButtonsWhoseAccessKeysWork) {
    // One company, so TCompanySettingsForm has a current row to edit.
    Open({{kGuidA, "a.fdb", "Åkeri AB", "", "", "N", "", {}}});
    struct Case {
        const char* name;
        std::function<std::unique_ptr<QDialog>()> make;
        std::function<void(QDialog&)> change;
        std::function<std::string()> stored;
        std::string changed;
    };
    const Case cases[] = {
        {"TEMailSettings", [&] { return std::unique_ptr<QDialog>(Dialog()); },
         [](QDialog& d) { Type(static_cast<TEMailSettings&>(d).eEpostNamn, "Ekonomi"); },
         [&] { return Stored("namn").first; }, "Ekonomi"},
        {"TCompanySettingsForm", [&] { return std::make_unique<TCompanySettingsForm>(nullptr, dm.get()); },
         [](QDialog& d) { Type(static_cast<TCompanySettingsForm&>(d).eEpostReminder, "retur@example.test"); },
         [&] { return CompanyColumn(kGuidA, "EPOSTREMINDER"); }, "retur@example.test"},
    };
    for (const auto& c : cases) {
        for (const Qt::Key key : {Qt::Key_A, Qt::Key_O}) {
            SCOPED_TRACE(std::string(c.name) + (key == Qt::Key_A ? " Alt+A" : " Alt+O"));
            failures.clear();
            auto d = c.make();
            d->show();
            d->activateWindow();
            ASSERT_TRUE(QTest::qWaitForWindowActive(d.get()));
            // Each dialog must have one button box, holding only push buttons labelled "&Avbryt"
            // and "&Ok".
            auto* box = d->findChild<QDialogButtonBox*>();
            ASSERT_NE(box, nullptr);
            QStringList texts;
            for (QAbstractButton* b : box->buttons()) {
                EXPECT_NE(qobject_cast<QPushButton*>(b), nullptr) << b->text().toStdString();
                texts << b->text();
            }
            texts.sort();
            EXPECT_EQ(texts, (QStringList{"&Avbryt", "&Ok"}));
            // No tool button may repeat OK or Avbryt.
            for (QToolButton* b : d->findChildren<QToolButton*>())
                EXPECT_FALSE(b->text().contains("Ok") || b->text().contains("Avbryt"))
                    << b->text().toStdString();

            c.change(*d);
            // Alt plus the access key is sent to whatever has the focus after the edit.
            QTest::keyClick(QApplication::focusWidget(), key, Qt::AltModifier);
            // A button pressed by its access key is released a moment later.
            EXPECT_TRUE(QTest::qWaitFor([&] { return !d->isVisible(); }, 5000));
            EXPECT_TRUE(failures.empty()) << failures[0];
            EXPECT_EQ(d->result(), key == Qt::Key_O ? QDialog::Accepted : QDialog::Rejected);
            // The edit is stored only when Alt+O pressed OK.
            EXPECT_EQ(c.stored() == c.changed, key == Qt::Key_O);
        }
    }
}

TEST_F(EMailSettingsTest, DialogsFitASmallScreenWithTheirButtonsVisible) {
    Open({{kGuidA, "a.fdb", "Åkeri AB", "", "", "J", "", {}}});
    struct Case {
        const char* name;
        std::function<std::unique_ptr<QDialog>()> make;
        // Width by height in pixels.
        QSize size; // as designed (the e-mail settings dialog was 773 high)
    };
    const Case cases[] = {
        {"TEMailSettings", [&] { return std::make_unique<TEMailSettings>(nullptr, dm.get()); }, {613, 657}},
        {"TCompanySettingsForm",
         [&] { return std::make_unique<TCompanySettingsForm>(nullptr, dm.get()); },
         {477, 258}},
        {"TMeddelandeForm", [&] { return std::make_unique<TMeddelandeForm>(nullptr); }, {683, 421}},
        {"TCompanyForm", [&] { return std::make_unique<TCompanyForm>(nullptr, dm.get()); }, {290, 309}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = c.make();
        d->show();
        // 1366 by 768 less the desktop's panel and the title bar; as designed where the content allows.
        EXPECT_LE(d->minimumSizeHint().width(), 1366);
        EXPECT_LE(d->minimumSizeHint().height(), 700);
        // The size is the designed size, grown to the minimum size hint where the content needs
        // it. For example, a hint of 600 by 700 would make TEMailSettings 613 by 700.
        EXPECT_EQ(d->size(), c.size.expandedTo(d->minimumSizeHint()));
        for (QAbstractButton* b : d->findChildren<QAbstractButton*>()) {
            // Hidden buttons and buttons placed inside another button are skipped.
            if (!b->isVisibleTo(d.get()) || qobject_cast<QAbstractButton*>(b->parentWidget()))
                continue;
            // The button's rectangle in dialog coordinates must lie inside the dialog.
            const QRect at(b->mapTo(d.get(), QPoint(0, 0)), b->size());
            EXPECT_TRUE(d->rect().contains(at))
                << b->text().toStdString() << " at " << at.x() << "," << at.y();
        }
        if (std::string(c.name) == "TEMailSettings") {
            // The screenshot is written to "screenshots", two folders above the test build folder.
            const auto folder =
                std::filesystem::path(QT_TESTCASE_BUILDDIR).parent_path().parent_path() / "screenshots";
            std::filesystem::create_directories(folder);
            EXPECT_TRUE(d->grab().save(QString::fromStdString((folder / "settings-dialog.png").string())));
        }
    }
}

TEST_F(EMailSettingsTest, TheTlsListShowsItsColumnHeader) {
    Open();
    auto d = Dialog();
    for (QComboBox* combo : {d->cbPopTLS, d->cbSmtpTLS}) {
        // The TLS drop-down list must be a table view, and it must show its "Benämning" header.
        auto* list = qobject_cast<QTableView*>(combo->view());
        ASSERT_NE(list, nullptr);
        EXPECT_FALSE(list->horizontalHeader()->isHidden());
        EXPECT_EQ(list->model()->headerData(0, Qt::Horizontal).toString(), QString::fromUtf8("Benämning"));
    }
}
