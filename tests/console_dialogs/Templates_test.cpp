// The template editor on its own: the placeholders of the popup menu, where they go, and the sizes of
// the texts.
#include "console/dialogs/MeddelandeF.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QInputMethodEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QTabWidget>
#include <QTextCursor>
#include <QtTest/QTest>
#include <gtest/gtest.h>

namespace {
// Starting texts for every case; the body has CRLF breaks, which the editor shows as single LFs,
// so editor positions count each break as one character.
TEMailSettingsRecord Templates() {
    TEMailSettingsRecord r;
    r.subject = "Faktura väntar";
    r.body = "Hej!\r\n\r\nVänligen attestera";
    r.remsubject = "Påminnelse";
    r.rembody = "Följande fakturor";
    return r;
}

// Matches the displayed text exactly, including any '&' marker, and returns nullptr when nothing
// matches; callers trigger the result unchecked, so the caption must match an item exactly.
QAction* MenuItem(TMeddelandeForm& f, const QString& caption) {
    for (QAction* a : f.pmVariabler->actions())
        if (a->text() == caption)
            return a;
    return nullptr;
}
} // namespace

// Goes through the items in menu order and builds each placeholder from the item's text and data
// value, so the expected string fixes both the order and the names.
TEST(TemplateEditor, EveryMenuItemInsertsItsPlaceholder) {
    TMeddelandeForm f;
    QStringList inserted;
    // Separators are skipped because they carry no placeholder.
    for (QAction* a : f.pmVariabler->actions())
        if (!a->isSeparator())
            inserted << TMeddelandeForm::Placeholder(a->text(), a->data().toInt());
    EXPECT_EQ(inserted.join(" ").toStdString(),
              "{företag} {leverantörsnamn} {löpnr} {fakturadatum} {förfallodatum} {fakturanr} {referensnr} "
              "{attesttyp} {@attest,SANT,FALSKT}");
    // Access-key markers are not part of the name.
    EXPECT_EQ(TMeddelandeForm::Placeholder("&Faktura Nr", 0), "{fakturanr}");
}

TEST(TemplateEditor, PlaceholderReplacesTheSelectionOrGoesInAtTheCursor) {
    struct Case {
        const char* name;
        bool body;         // mBody, else eSubject
        int start, length; // in the editor's text (line breaks as LF)
        const char* item;
        std::string expected;
    };
    // BodySelection traced: the editor text is "Hej!\n\nVänligen attestera", so start 6 and length
    // 8 select "Vänligen"; the placeholder replaces it and Record gives the CRLF breaks back.
    // SubjectMiddleOfAWord shows that insertion ignores word boundaries.
    const Case cases[] = {
        {"BodySelection", true, 6, 8, "Leverantörsnamn", "Hej!\r\n\r\n{leverantörsnamn} attestera"},
        {"BodyCursor", true, 0, 0, "Attest", "{@attest,SANT,FALSKT}Hej!\r\n\r\nVänligen attestera"},
        {"SubjectMiddleOfAWord", false, 3, 0, "Löp Nr", "Fak{löpnr}tura väntar"},
        {"SubjectSelection", false, 0, 7, "Faktura Nr", "{fakturanr} väntar"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TMeddelandeForm f;
        f.SetRecord(Templates());
        // Shown so the setFocus calls below take effect; the placeholder goes into the focused
        // editor, and the last check proves the other field is left as it was.
        f.show();
        if (c.body) {
            f.mBody->setFocus();
            QTextCursor cursor = f.mBody->textCursor();
            cursor.setPosition(c.start);
            cursor.setPosition(c.start + c.length, QTextCursor::KeepAnchor);
            f.mBody->setTextCursor(cursor);
        } else {
            f.eSubject->setFocus();
            f.eSubject->setSelection(c.start, c.length);
        }
        MenuItem(f, QString::fromUtf8(c.item))->trigger();
        const TEMailSettingsRecord r = f.Record();
        EXPECT_EQ(c.body ? r.body : r.subject, c.expected);
        EXPECT_EQ(c.body ? r.subject : r.body, c.body ? Templates().subject : Templates().body);
    }
}

// A 1100-character subject comes back from Record cut to 200 characters, while the untouched body
// comes back byte for byte, CRLF included.
TEST(TemplateEditor, TextsKeepToTheirFieldSizes) {
    TMeddelandeForm f;
    f.SetRecord(Templates());
    f.show();
    const std::string longLine(1100, 'x');
    f.eSubject->setText(QString::fromStdString(longLine));
    const TEMailSettingsRecord r = f.Record();
    EXPECT_EQ(r.subject.size(), 200u);
    EXPECT_EQ(r.body, Templates().body) << "an unedited text comes back as it was";
}

TEST(TemplateEditor, AStoredBodyLoadsAsItIsAndOnlyTypingKeepsToTheSize) {
    // 25 lines of 40 characters with bare LFs between them: 1024 characters as stored.
    std::string bareLines;
    for (int i = 0; i < 25; ++i)
        bareLines += (i ? "\n" : "") + std::string(40, char('a' + i));
    std::string overCrLf; // 1120 characters
    for (int i = 0; i < 11; ++i)
        overCrLf += (i ? "\r\n" : "") + std::string(100, 'y');
    struct Case {
        const char* name;
        std::string stored;
        QString typed; // at the end
        std::string expected;
    };
    // bareLines is 25 × 40 = 1000 letters plus 24 LFs, 1024 in all, and overCrLf is 11 × 100 + 10
    // × 2 = 1120. Both load unchanged even past the size, and then typing is refused. From 1020
    // characters, "1234z" stops after "1234", which proves a stored bare LF counts as one.
    const Case cases[] = {
        {"BareLineFeedsAtTheSize", bareLines, "", bareLines},
        {"BareLineFeedsAtTheSizeRefuseMore", bareLines, "z", bareLines},
        {"ABareLineFeedCountsOne", bareLines.substr(0, 1020), "1234z", bareLines.substr(0, 1020) + "1234"},
        {"OverTheSize", overCrLf, "", overCrLf},
        {"OverTheSizeRefusesMore", overCrLf, "z", overCrLf},
        {"BothBreaksKeptWhenEdited", "Hej!\r\n\nRad", "!", "Hej!\r\n\nRad!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TMeddelandeForm f;
        TEMailSettingsRecord r = Templates();
        r.rembody = c.stored;
        f.SetRecord(r);
        f.show();
        f.mRemBody->setFocus();
        // Moved to the end so typed text appends and the expected text is the stored text plus
        // what fits.
        f.mRemBody->moveCursor(QTextCursor::End);
        QTest::keyClicks(f.mRemBody, c.typed);
        EXPECT_EQ(f.Record().rembody, c.expected);
        // Editing the reminder body must not touch the main body.
        EXPECT_EQ(f.Record().body, Templates().body);
    }
}

TEST(TemplateEditor, AtTheBodyLimitAKeystrokeIsRefusedAndAPasteIsCutToFit) {
    enum Do { Key, Return, Paste, Menu, InputMethod };
    struct Case {
        const char* name;
        int size;           // characters in the body before (one line)
        int cursor, select; // cursor position and selected characters after it
        Do what;
        QString input;
        QString inserted; // what goes in at the cursor; empty: refused
    };
    // The limit is 1024. Over a one-character selection a key fits because it replaces that
    // character. A typed line break needs two places, refused at 1023 and allowed at 1022. A paste
    // at 1020 has four places: "ab" takes two, CRLF two, and "cd" is dropped. A placeholder is all
    // or nothing: 1010 + 17 for "{leverantörsnamn}" = 1027, so it is refused.
    const Case cases[] = {
        {"KeyAtTheLimit", 1024, 10, 0, Key, "a", ""},
        {"KeyBelowTheLimit", 1023, 10, 0, Key, "a", "a"},
        {"KeyOverASelection", 1024, 10, 1, Key, "a", "a"},
        {"LineBreakNeedsTwo", 1023, 10, 0, Return, "", ""},
        {"LineBreakWithRoom", 1022, 10, 0, Return, "", "\n"},
        {"PasteCutAtTheCursor", 1020, 5, 0, Paste, "ab\r\ncd", "ab\n"},
        {"PasteThatFits", 1000, 5, 0, Paste, "abc", "abc"},
        {"PlaceholderThatDoesNotFit", 1010, 5, 0, Menu, "Leverantörsnamn", ""},
        {"InputMethodAtTheLimit", 1024, 10, 0, InputMethod, "å", ""},
        {"InputMethodBelowTheLimit", 1023, 10, 0, InputMethod, "å", "å"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TMeddelandeForm f;
        TEMailSettingsRecord r = Templates();
        // One line of 'x' keeps cursor positions equal to string offsets.
        const QString before = QString(c.size, 'x');
        r.body = before.toStdString();
        f.SetRecord(r);
        f.show();
        f.mBody->setFocus();
        QTextCursor cursor = f.mBody->textCursor();
        cursor.setPosition(c.cursor);
        cursor.setPosition(c.cursor + c.select, QTextCursor::KeepAnchor);
        f.mBody->setTextCursor(cursor);
        if (c.what == Key)
            QTest::keyClicks(f.mBody, c.input);
        else if (c.what == Return)
            QTest::keyClick(f.mBody, Qt::Key_Return);
        else if (c.what == Paste) {
            // The clipboard takes ownership of the QMimeData.
            auto* data = new QMimeData;
            data->setText(c.input);
            QApplication::clipboard()->setMimeData(data);
            f.mBody->paste();
        } else if (c.what == InputMethod) {
            QInputMethodEvent event;
            event.setCommitString(c.input);
            QApplication::sendEvent(f.mBody, &event);
        } else
            MenuItem(f, c.input)->trigger();
        const bool refused = c.inserted.isEmpty();
        // A refused input leaves the text alone and the cursor at the selection's end; an accepted
        // one replaces the selection and puts the cursor after the inserted text.
        const QString expected =
            refused ? before : before.left(c.cursor) + c.inserted + before.mid(c.cursor + c.select);
        EXPECT_EQ(f.mBody->toPlainText(), expected);
        EXPECT_EQ(f.mBody->textCursor().position(),
                  refused ? c.cursor + c.select : c.cursor + int(c.inserted.size()));
        // Counted as a QString, because the std::string holds UTF-8 bytes and "å" takes more than
        // one.
        EXPECT_LE(QString::fromStdString(f.Record().body).size(), 1024); // characters
    }
}
