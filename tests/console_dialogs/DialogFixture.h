// A test installation with the console's data module, the dialogs' message boxes answered by the test,
// and the failures that reach the central exception handler kept for the test to read.
#pragma once

#include "../datamodule/Fixture.h"
#include "console/dialogs/DialogSupport.h"
#include "engine/CentralHandler.h"
#include "engine/DataModule.h"
#include "engine/db/Firebird.h"

#include <QApplication>
#include <QLineEdit>
#include <QTimer>
#include <QtTest/QTest>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class DialogTest : public InstallationTest {
protected:
    void SetUp() override {
        InstallationTest::SetUp();
        savedPrompts_ = DialogPrompts();
        DialogPrompts().Confirm = [this](const QString& text) {
            asked.push_back("Confirm: " + text.toStdString());
            return confirmAnswer;
        };
        DialogPrompts().Information = [this](const QString& text) {
            asked.push_back("Information: " + text.toStdString());
        };
        DialogPrompts().Error = [this](const QString& text) {
            asked.push_back("Error: " + text.toStdString());
        };
        DialogPrompts().InputQuery = [this](const QString& caption, const QString& prompt, QString& answer) {
            asked.push_back("Input: " + caption.toStdString() + " " + prompt.toStdString());
            answer = QString::fromStdString(inputAnswer);
            return inputGiven;
        };
        SetCentralExceptionHandler([this](std::exception_ptr e) { failures.push_back(ExceptionMessage(e)); });
    }
    void TearDown() override {
        SetCentralExceptionHandler(nullptr);
        DialogPrompts() = savedPrompts_;
        dm.reset();
        InstallationTest::TearDown();
    }

    // Lays out the installation with the companies and opens the data module on it.
    void Open(std::vector<TInstallationCompany> companies = {}) {
        TInstallation inst = MakeInstallation();
        inst.Companies = std::move(companies);
        Install(inst);
        dm = std::make_unique<TdmData>();
        dm->GetCompanies();
    }

    // The stored DATA and TEXTER of an installation setting of group "epost" ("<none>" without a row).
    std::pair<std::string, std::string> Stored(const std::string& key) {
        fb::Transaction tr(dm->Licenser());
        fb::Statement st(tr, "SELECT DATA, TEXTER FROM defaults WHERE GRUPP = 'epost' AND ID = ?");
        st.SetText(0, key);
        st.Execute();
        if (!st.Fetch())
            return {"<none>", "<none>"};
        return {st.GetText(0), st.GetText(1)};
    }
    int StoredCount() {
        fb::Transaction tr(dm->Licenser());
        fb::Statement st(tr, "SELECT COUNT(*) FROM defaults WHERE GRUPP = 'epost'");
        st.Execute();
        st.Fetch();
        return std::stoi(st.GetText(0));
    }
    std::string CompanyColumn(const std::string& guid, const char* column) {
        fb::Transaction tr(dm->Licenser());
        fb::Statement st(tr, std::string("SELECT ") + column + " FROM companies WHERE GUID = ?");
        st.SetText(0, guid);
        st.Execute();
        return st.Fetch() ? st.GetText(0) : "<none>";
    }

    // Types into an editor as a user does (the editor's text is replaced). A letter beyond ASCII comes as
    // a key press with that text, as from a keyboard layout that has it.
    static void Type(QLineEdit* edit, const std::string& text) {
        edit->setFocus();
        edit->selectAll();
        if (text.empty())
            QTest::keyClick(edit, Qt::Key_Delete);
        for (QChar c : QString::fromStdString(text)) {
            if (c.unicode() < 0x80)
                QTest::keyClick(edit, c.toLatin1());
            else
                QTest::sendKeyEvent(QTest::Click, edit, Qt::Key_unknown, QString(c), Qt::NoModifier);
        }
    }

    // Runs handler on the first modal dialog of type T that opens while the returned timer lives.
    template <typename T> std::unique_ptr<QTimer> OnModal(std::function<void(T*)> handler) {
        auto timer = std::make_unique<QTimer>();
        timer->setInterval(10);
        QObject::connect(timer.get(), &QTimer::timeout, [t = timer.get(), handler] {
            if (auto* dialog = qobject_cast<T*>(QApplication::activeModalWidget())) {
                t->stop();
                handler(dialog);
            }
        });
        timer->start();
        return timer;
    }

    std::unique_ptr<TdmData> dm;
    std::vector<std::string> asked;
    std::vector<std::string> failures;
    bool confirmAnswer = true;
    bool inputGiven = true;
    std::string inputAnswer;

private:
    TDialogPrompts savedPrompts_;
};
