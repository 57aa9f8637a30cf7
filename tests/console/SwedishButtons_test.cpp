// No English button anywhere: every dialog and message box the console shows, and the toolkit's own boxes
// it may show, carry Swedish button texts.
#include "../datamodule/Fixture.h"
#include "BugReport.h"
#include "SYSDBALoginF.h"
#include "ToolkitTexts.h"
#include "console/dialogs/CompanyF.h"
#include "console/dialogs/CompanySettingsF.h"
#include "console/dialogs/DialogSupport.h"
#include "console/dialogs/EMailSettingsF.h"
#include "console/dialogs/MeddelandeF.h"
#include "engine/CentralHandler.h"
#include "engine/DataModule.h"
#include "mymadErrorF.h"
#include "support/gui/Msgdlg.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QTest>
#include <QTimer>

#include <functional>

namespace {
// The toolkit's English texts of standard, wizard and file dialog buttons, without access-key markers.
bool IsEnglish(QString text) {
    static const QStringList english = {"Cancel",
                                        "Yes",
                                        "No",
                                        "Close",
                                        "Save",
                                        "Open",
                                        "Apply",
                                        "Help",
                                        "Discard",
                                        "Reset",
                                        "Abort",
                                        "Retry",
                                        "Ignore",
                                        "Yes to All",
                                        "No to All",
                                        "Save All",
                                        "Restore Defaults",
                                        "Don't Save",
                                        "Close without Saving",
                                        "Back",
                                        "Next",
                                        "Finish",
                                        "Commit",
                                        "Choose",
                                        "Show Details...",
                                        "Hide Details..."};
    // Access-key markers and the arrows of wizard buttons are stripped before the case-insensitive
    // compare. For example, "< &Back" becomes " Back", which trims to "Back" and counts as
    // English, while "&Avbryt" becomes "Avbryt" and does not.
    text.remove('&');
    text.remove('<');
    text.remove('>');
    return english.contains(text.trimmed(), Qt::CaseInsensitive);
}

// The texts of the buttons that the window shows.
QStringList ButtonTexts(QWidget* window) {
    // Only buttons visible within the window are counted, so hidden buttons and buttons without
    // text add nothing.
    QStringList texts;
    for (QAbstractButton* b : window->findChildren<QAbstractButton*>())
        if (b->isVisibleTo(window) && !b->text().isEmpty())
            texts << b->text();
    return texts;
}

// The button texts of the modal window that opens while ask runs; the window is then closed.
QStringList ModalButtonTexts(const std::function<void()>& ask) {
    // If no modal window opens while ask runs, the result stays this marker, which matches none of
    // the expected Swedish texts, so the case fails.
    QStringList texts = {"<no window>"};
    QTimer timer;
    timer.setInterval(10);
    // ask blocks in the modal window's own event loop, and this timer fires inside that loop every
    // 10 ms. The first time a modal widget is active, the timer stops, reads the widget's buttons
    // and rejects or closes it, which lets ask return.
    QObject::connect(&timer, &QTimer::timeout, [&] {
        if (QWidget* w = QApplication::activeModalWidget()) {
            timer.stop();
            texts = ButtonTexts(w);
            if (auto* dialog = qobject_cast<QDialog*>(w))
                dialog->reject();
            else
                w->close();
        }
    });
    timer.start();
    ask();
    return texts;
}
} // namespace

class SwedishButtonsTest : public InstallationTest {
protected:
    void SetUp() override {
        InstallationTest::SetUp();
        // One company is installed so that the company dialogs have a row to show.
        TInstallation inst = MakeInstallation(true);
        inst.Companies = {
            {"{A0000000-0000-4000-8000-00000000000A}", "a.fdb", "Åkeri AB", "", "", "J", "", {}}};
        Install(inst);
        // Installed before any window is built, so that the toolkit's own message boxes and file
        // dialogs below show Swedish buttons.
        InstallSwedishToolkitTexts();
        // Exceptions that reach the central handler are collected instead of shown, and the test
        // ends by requiring that there are none.
        SetCentralExceptionHandler([this](std::exception_ptr e) { failures.push_back(ExceptionMessage(e)); });
        dm = std::make_unique<TdmData>();
        dm->GetCompanies();
    }
    void TearDown() override {
        // The handler captures this, so it is removed before the data module and the fixture go
        // away.
        SetCentralExceptionHandler(nullptr);
        dm.reset();
        InstallationTest::TearDown();
    }

    std::unique_ptr<TdmData> dm;
    std::vector<std::string> failures;
    testenv::TempDir reports{"pendrix-buttons"};
};

TEST_F(SwedishButtonsTest, NoDialogOrMessageBoxShowsAnEnglishButton) {
    // Takes ownership of the window and shows it, so that isVisibleTo holds for its buttons; the
    // window is destroyed once its texts are read.
    auto shown = [](std::unique_ptr<QWidget> w) {
        w->show();
        return ButtonTexts(w.get());
    };
    struct Case {
        const char* name;
        std::function<QStringList()> texts;
        // These texts must appear exactly, access-key marker included, and no text shown may count
        // as English.
        QStringList swedish; // among them
    };
    const Case cases[] = {
        {"login", [&] { return shown(std::make_unique<TSYSDBALoginForm>(nullptr)); }, {"&OK", "&Avbryt"}},
        {"e-mail settings",
         [&] { return shown(std::make_unique<TEMailSettings>(nullptr, dm.get())); },
         {"&Ok", "&Avbryt", "&Meddelande", "&Importera..."}},
        {"templates", [&] { return shown(std::make_unique<TMeddelandeForm>(nullptr)); }, {"&Ok", "&Avbryt"}},
        {"company settings",
         [&] { return shown(std::make_unique<TCompanySettingsForm>(nullptr, dm.get())); },
         {"&Ok", "&Avbryt"}},
        {"company picker",
         [&] { return shown(std::make_unique<TCompanyForm>(nullptr, dm.get())); },
         {"&Ok", "&Avbryt"}},
        {"error dialog",
         [&] { return shown(std::make_unique<TmadErrorForm>(nullptr, "Fel", true)); },
         {"&Fortsätt", "&Avsluta"}},
        {"error report",
         [&] {
             // The report file lies in the fixture's own temporary folder.
             return shown(std::make_unique<TErrorReportForm>(nullptr, "Rapport",
                                                             reports.path() / "bugreport.txt", true));
         },
         {"Stäng"}},
        {"send assistant",
         [&] { return shown(std::make_unique<TBugReportAssistant>(nullptr, QString())); },
         {"Fortsätt", "Avbryt"}},
        {"message dialog, every button",
         [&] { return shown(CreateMessageDialog("Text", mtConfirmation, 0x07FF, 0)); },
         {"&Ja", "&Nej", "&Ok", "&Avbryt"}},
        {"address prompt of the SMTP test",
         [] {
             // The input prompt opens its own modal dialog, which ModalButtonTexts reads and
             // cancels.
             return ModalButtonTexts([] {
                 QString answer;
                 DefaultDialogPrompts().InputQuery("E-post test", "Adress:", answer);
             });
         },
         {"OK", "Avbryt"}},
        {"message box, standard buttons",
         [] {
             return ModalButtonTexts([] {
                 // Seven standard buttons in one box, each expected in its Swedish form.
                 QMessageBox::question(nullptr, "Fråga", "Text",
                                       QMessageBox::Ok | QMessageBox::Cancel | QMessageBox::Yes |
                                           QMessageBox::No | QMessageBox::Close | QMessageBox::Save |
                                           QMessageBox::Open);
             });
         },
         {"OK", "Avbryt", "&Ja", "&Nej", "Stäng", "Spara", "Öppna"}},
        {"file dialog, save",
         [] {
             QFileDialog d;
             // Forces the toolkit's own dialog, so that its buttons are child widgets that
             // ButtonTexts can find.
             d.setOption(QFileDialog::DontUseNativeDialog);
             d.setAcceptMode(QFileDialog::AcceptSave);
             d.show();
             return ButtonTexts(&d);
         },
         {"&Spara", "Avbryt"}},
        {"file dialog, open",
         [] {
             QFileDialog d;
             d.setOption(QFileDialog::DontUseNativeDialog);
             d.show();
             return ButtonTexts(&d);
         },
         {"&Öppna", "Avbryt"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QStringList texts = c.texts();
        for (const QString& t : texts)
            EXPECT_FALSE(IsEnglish(t)) << t.toStdString() << " among " << texts.join('|').toStdString();
        for (const QString& t : c.swedish)
            EXPECT_TRUE(texts.contains(t))
                << t.toStdString() << " not among " << texts.join('|').toStdString();
    }
    // The message after << is evaluated only when the expectation fails, so failures[0] is read
    // only when there is at least one entry.
    EXPECT_TRUE(failures.empty()) << failures[0];
}
