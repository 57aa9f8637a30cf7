/*
 * Tests the message dialog unit: which buttons appear and in what order, the value each button
 * returns, the title and icon for each dialog type, keyboard handling, a layout measured in
 * average character units, placement on the screen, and the glyph bitmaps. MessageDialog and
 * ShowErrorMessage block until the dialog closes, so the modal tests queue their action with
 * guitest::OnModal before making the call. Layout and caption tests use CreateMessageDialog
 * instead, which returns the built dialog without running it. Buttons are always compared in
 * on-screen order, found by sorting on x, so every check assumes the buttons sit in one row.
 */
#include "GuiTestUtil.h"
#include "support/gui/Msgdlg.h"

#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <gtest/gtest.h>

namespace {

// findChildren returns the buttons in creation order, which can differ from screen order. Sorting
// on x lets the tests compare captions as a user sees them, left to right.
std::vector<QPushButton*> ButtonsLeftToRight(QWidget* dlg) {
    auto list = dlg->findChildren<QPushButton*>();
    std::vector<QPushButton*> v(list.begin(), list.end());
    std::sort(v.begin(), v.end(), [](QPushButton* a, QPushButton* b) { return a->x() < b->x(); });
    return v;
}

// Keeps the ampersand mnemonics, so the expected captions must include them.
QStringList Captions(const std::vector<QPushButton*>& v) {
    QStringList s;
    for (auto* b : v)
        s << b->text();
    return s;
}

// Shows the dialog and clicks the button with the given caption (the first one when several match).
uint16_t ShowAndClick(TMsgDlgType type, TMsgDlgButtons buttons, const QString& caption) {
    // The action is queued before MessageDialog starts its modal loop, and the polling timer fires
    // inside that loop. If no caption matches, the test fails but still closes the dialog, so the
    // blocking call returns instead of hanging.
    guitest::OnModal([caption](QWidget* dlg) {
        for (auto* b : ButtonsLeftToRight(dlg))
            if (b->text() == caption) {
                b->click();
                return;
            }
        ADD_FAILURE() << "no button " << caption.toStdString();
        dlg->close();
    });
    return MessageDialog(QStringLiteral("Text"), type, buttons, 0);
}

// One table row: the button set as passed, the captions expected left to right, the caption to
// click, and the value MessageDialog must then return.
struct ClickCase {
    TMsgDlgType type;
    TMsgDlgButtons buttons;
    QStringList captions; // expected, left to right
    QString click;
    uint16_t result;
};

TEST(MessageDialog, ButtonsStandInKindOrderAndReturnTheirResults) {
    // The order inside MsgDlgButtons does not matter: {mbNo, mbYes} still shows Ja before Nej, so
    // buttons are placed by kind. Ja till Alla returns 12, the same value as the mbAll button. Nej
    // till Alla returns 7, the same as plain Nej.
    const std::vector<ClickCase> cases = {
        {mtError, MsgDlgButtons({mbCancel}), {"&Avbryt"}, "&Avbryt", 2},
        {mtConfirmation, MsgDlgButtons({mbNo, mbYes}), {"&Ja", "&Nej"}, "&Ja", 6},
        {mtConfirmation, MsgDlgButtons({mbNo, mbYes}), {"&Ja", "&Nej"}, "&Nej", 7},
        {mtWarning, MsgDlgButtons({mbOK}), {"&Ok"}, "&Ok", 1},
        {mtWarning,
         MsgDlgButtons({mbAbort, mbRetry, mbIgnore}),
         {"&Avbryt", "&Försök igen", "&Ignorera"},
         "&Avbryt",
         3},
        {mtWarning,
         MsgDlgButtons({mbAbort, mbRetry, mbIgnore}),
         {"&Avbryt", "&Försök igen", "&Ignorera"},
         "&Försök igen",
         4},
        {mtWarning,
         MsgDlgButtons({mbAbort, mbRetry, mbIgnore}),
         {"&Avbryt", "&Försök igen", "&Ignorera"},
         "&Ignorera",
         5},
        {mtInformation, MsgDlgButtons({mbAll}), {"A&lla"}, "A&lla", 12},
        {mtCustom,
         MsgDlgButtons({mbYesToAll, mbNoToAll}),
         {"Nej &till Alla", "Ja till A&lla"},
         "Nej &till Alla",
         7},
        {mtCustom,
         MsgDlgButtons({mbYesToAll, mbNoToAll}),
         {"Nej &till Alla", "Ja till A&lla"},
         "Ja till A&lla",
         12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.click.toStdString());
        // Each case is checked twice. The layout is read from a dialog that is built but never
        // run. The return value comes from a real modal run.
        auto dlg = CreateMessageDialog("Text", c.type, c.buttons, 0);
        EXPECT_EQ(Captions(ButtonsLeftToRight(dlg.get())), c.captions);
        EXPECT_EQ(ShowAndClick(c.type, c.buttons, c.click), c.result);
    }
}

TEST(MessageDialog, CaptionAndIconFollowTheType) {
    // Each type has its own caption and an icon id, which is stored as the SystemIcon property of
    // the label named Image. A 0 marks mtCustom, which gets no image label at all.
    const std::vector<std::tuple<TMsgDlgType, QString, int>> cases = {
        {mtWarning, "Varning", 32515},       {mtError, "Fel", 32513},  {mtInformation, "Information", 32516},
        {mtConfirmation, "Bekräfta", 32514}, {mtCustom, "Torvane", 0},
    };
    for (const auto& [type, caption, icon] : cases) {
        auto dlg = CreateMessageDialog("Text", type, MsgDlgButtons({mbOK}), 0);
        EXPECT_EQ(dlg->windowTitle(), caption);
        auto* image = dlg->findChild<QLabel*>("Image");
        if (icon == 0) {
            EXPECT_EQ(image, nullptr);
        } else {
            ASSERT_NE(image, nullptr);
            EXPECT_EQ(image->property("SystemIcon").toInt(), icon);
            // The property alone is not enough; the label must also hold a loaded pixmap.
            EXPECT_FALSE(image->pixmap().isNull());
        }
    }
    // The custom caption is the application's title, which a program may set apart from its name.
    QGuiApplication::setApplicationDisplayName("Torvane – Pendrix");
    EXPECT_EQ(CreateMessageDialog("Text", mtCustom, MsgDlgButtons({mbOK}), 0)->windowTitle(),
              "Torvane – Pendrix");
    QGuiApplication::setApplicationDisplayName("Torvane");
}

// ShowErrorMessage returns only after the box has closed. The checks therefore read values the
// queued action captured while the dialog was open: an error caption and a single cancel button.
TEST(MessageDialog, ShowErrorMessageShowsTheErrorBoxAndWaitsForIt) {
    QString caption;
    QStringList buttons;
    QString text;
    guitest::OnModal([&](QWidget* dlg) {
        caption = dlg->windowTitle();
        buttons = Captions(ButtonsLeftToRight(dlg));
        text = dlg->findChild<QLabel*>("Message")->text();
        ButtonsLeftToRight(dlg).front()->click();
    });
    ShowErrorMessage(std::string("Databasen kunde inte öppnas"));
    EXPECT_EQ(caption, "Fel");
    EXPECT_EQ(buttons, QStringList{"&Avbryt"});
    EXPECT_EQ(text, "Databasen kunde inte öppnas");
}

TEST(MessageDialog, HelpDoesNotCloseAndTheCloseBoxGivesTwo) {
    // Help first, then the close box: the dialog was still open after Help.
    guitest::OnModal([](QWidget* dlg) {
        auto buttons = ButtonsLeftToRight(dlg);
        ASSERT_EQ(Captions(buttons), (QStringList{"&Ok", "&Hjälp"}));
        // Help is the right-hand button. processEvents lets any close request run before
        // visibility is checked, so a Help that closed the dialog would be caught here.
        buttons[1]->click();
        QApplication::processEvents();
        EXPECT_TRUE(dlg->isVisible());
        dlg->close();
    });
    // Closing through the window's close box makes MessageDialog return 2, the same value the
    // cancel button gives in the click table.
    EXPECT_EQ(MessageDialog("Text", mtInformation, MsgDlgButtons({mbOK, mbHelp}), 7), 2);

    // Bits 11 and higher are ignored: no button at all, only the close box ends it.
    guitest::OnModal([](QWidget* dlg) {
        EXPECT_TRUE(dlg->findChildren<QPushButton*>().isEmpty());
        dlg->close();
    });
    // 0xF800 sets only bits 11 to 15, so no button kind is selected.
    EXPECT_EQ(MessageDialog("Text", mtWarning, 0xF800, 0), 2);
}

TEST(MessageDialog, EscapeDoesNothingAndEnterPressesTheFirstButton) {
    guitest::OnModal([](QWidget* dlg) {
        // Escape is sent straight to the dialog. A plain QDialog would reject on Escape, but this
        // dialog must stay visible.
        QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        QApplication::sendEvent(dlg, &esc);
        QApplication::processEvents();
        EXPECT_TRUE(dlg->isVisible());
        QWidget* focus = dlg->focusWidget();
        ASSERT_NE(focus, nullptr);
        // Initial focus is on the leftmost button. Return on that button clicks it, so the result
        // is 6, the Ja value from the click table.
        EXPECT_EQ(qobject_cast<QPushButton*>(focus)->text(), "&Ja");
        QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
        QApplication::sendEvent(focus, &enter);
    });
    EXPECT_EQ(MessageDialog("Fortsätta?", mtConfirmation, MsgDlgButtons({mbYes, mbNo}), 0), 6);
}

TEST(MessageDialog, LayoutFollowsTheAverageCharacterSize) {
    const QFontMetrics fm(msgdlg::DialogFont());
    const QSize avg = GetAverageCharSize(fm);
    ASSERT_GT(avg.width(), 0);
    // Expected sizes use the unit's own MulDiv, with widths in quarters and heights in eighths of
    // the average character. With an 8 by 16 average: horizontal margin 16, vertical margin 12,
    // vertical spacing 16, button height 36, button width 110 and button spacing 16.
    const int hm = msgdlg::MulDiv(8, avg.width(), 4), vm = msgdlg::MulDiv(6, avg.height(), 8);
    const int vs = msgdlg::MulDiv(8, avg.height(), 8), bh = msgdlg::MulDiv(18, avg.height(), 8);
    const int bw = msgdlg::MulDiv(55, avg.width(), 4), bs = msgdlg::MulDiv(8, avg.width(), 4);

    // A one-line text lower than the icon: 32 pixels of text area for an icon type, the text's own height
    // for the custom type.
    for (auto type : {mtError, mtCustom}) {
        auto dlg = CreateMessageDialog("Kort", type, MsgDlgButtons({mbOK}), 0);
        // For an icon type the text area is raised to 32 pixels. The assertion below makes sure
        // the font is shorter than that, so the two types really differ.
        const int th = type == mtCustom ? fm.height() : 32;
        ASSERT_LT(fm.height(), 32);
        // The height is the text area, one button row, the gap between them and a margin above and
        // below. With the 8 by 16 example and an icon type: 32 + 36 + 16 + 24 = 108.
        EXPECT_EQ(dlg->height(), th + bh + vs + 2 * vm) << type;
        auto* ok = ButtonsLeftToRight(dlg.get()).front();
        EXPECT_EQ(ok->y(), vm + th + vs);
        // The label itself keeps the one-line height even when the text area is raised to 32.
        EXPECT_EQ(dlg->findChild<QLabel*>("Message")->height(), fm.height());
    }

    // The wide buttons: 10 pixels wider, 20 more that the row must fit, the row starts at (cw - group) / 2.
    auto dlg = CreateMessageDialog("K", mtCustom, MsgDlgButtons({mbRetry, mbNoToAll, mbYesToAll}), 0);
    auto row = ButtonsLeftToRight(dlg.get());
    ASSERT_EQ(row.size(), 3u);
    // Worked example with bw 110 and bs 16: group is 362 and the width is 362 + 60 + 32 = 454. The
    // first button sits at (454 - 362) / 2 = 46. Three buttons of 120 plus two gaps of 16 end at
    // 438, leaving exactly the 16-pixel margin on the right.
    const int group = 3 * bw + 2 * bs;
    EXPECT_EQ(dlg->width(), group + 60 + 2 * hm);
    EXPECT_EQ(row[0]->x(), (dlg->width() - group) / 2);
    for (size_t i = 0; i < row.size(); ++i) {
        EXPECT_EQ(row[i]->width(), bw + 10);
        if (i > 0) {
            EXPECT_EQ(row[i]->x(), row[i - 1]->x() + bw + 10 + bs);
        }
    }
}

TEST(MessageDialog, LongTextWrapsAtHalfTheScreenWidth) {
    // For 200 words the label must stay within half the primary screen's width and fill more than
    // three quarters of it, so the text wraps onto more than three lines.
    const int half = QGuiApplication::primaryScreen()->geometry().width() / 2;
    QString longText;
    for (int i = 0; i < 200; ++i)
        longText += "ord ";
    auto shortDlg = CreateMessageDialog("ord", mtInformation, MsgDlgButtons({mbOK}), 0);
    auto longDlg = CreateMessageDialog(longText, mtInformation, MsgDlgButtons({mbOK}), 0);
    auto* label = longDlg->findChild<QLabel*>("Message");
    EXPECT_LE(label->width(), half);
    EXPECT_GT(label->width(), half * 3 / 4);
    EXPECT_GT(label->height(), 3 * QFontMetrics(msgdlg::DialogFont()).height());
    EXPECT_GT(longDlg->height(), shortDlg->height());
}

TEST(MessageDialog, NegativeXOrYCentresOnTheScreen) {
    const QPoint centre = QGuiApplication::primaryScreen()->availableGeometry().center();
    // A negative x or y, alone or together, centres the whole dialog on the available area; the
    // one-pixel tolerance covers odd sizes. Only a pair of non-negative values is used as the
    // position.
    for (auto [x, y] : {std::pair{-1, -1}, std::pair{100, -1}, std::pair{-5, 100}}) {
        auto dlg = CreateMessageDialog("Text", mtWarning, MsgDlgButtons({mbOK}), 0, x, y);
        EXPECT_LE(std::abs(dlg->geometry().center().x() - centre.x()), 1);
        EXPECT_LE(std::abs(dlg->geometry().center().y() - centre.y()), 1);
    }
    auto placed = CreateMessageDialog("Text", mtWarning, MsgDlgButtons({mbOK}), 0, 40, 30);
    EXPECT_EQ(placed->pos(), QPoint(40, 30));
}

TEST(MessageDialog, GlyphBitmapsHoldANormalAndAGreyHalfOnMagenta) {
    // Glyphs 0 to 4 are each a 32 by 16 palette image on a magenta background. The left half holds
    // the coloured glyph; the right half holds only low-saturation pixels.
    for (int n = 0; n <= 4; ++n) {
        const QImage img = msgdlg::GlyphBitmap(n);
        EXPECT_EQ(img.size(), QSize(32, 16));
        EXPECT_EQ(img.format(), QImage::Format_Indexed8);
        EXPECT_EQ(img.pixelColor(0, 0), QColor(255, 0, 255));
        bool colouredLeft = false, colouredRight = false;
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 32; ++x) {
                const QColor c = img.pixelColor(x, y);
                if (c == QColor(255, 0, 255))
                    continue;
                // Saturation above 40 on Qt's 0 to 255 scale counts as coloured. Magenta pixels
                // are skipped above as background.
                const bool coloured = c.hslSaturation() > 40;
                (x < 16 ? colouredLeft : colouredRight) |= coloured;
            }
        EXPECT_TRUE(colouredLeft) << n;
        EXPECT_FALSE(colouredRight) << n;
    }
}

} // namespace
