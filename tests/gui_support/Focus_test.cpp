#include "support/gui/Focus.h"

#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>
#include <gtest/gtest.h>

namespace {
// A window with its controls in tab order: a, c (check box), d (disabled), h (hidden), b (button), z.
struct Window {
    QWidget w;
    QLineEdit* a = new QLineEdit(&w);
    QCheckBox* c = new QCheckBox(QStringLiteral("Kryss"), &w);
    QLineEdit* d = new QLineEdit(&w);
    QLineEdit* h = new QLineEdit(&w);
    QPushButton* b = new QPushButton(QStringLiteral("&Ok"), &w);
    QLineEdit* z = new QLineEdit(&w);
    QLabel* label = new QLabel(QStringLiteral("Etikett"), &w);
    int clicks = 0;
    Window() {
        auto* layout = new QVBoxLayout(&w);
        for (QWidget* control : std::initializer_list<QWidget*>{a, c, d, h, b, z, label})
            layout->addWidget(control);
        d->setEnabled(false);
        h->hide();
        QObject::connect(b, &QPushButton::clicked, [this] { ++clicks; });
        new TEnterMovesFocus(&w);
        w.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&w));
    }
};
} // namespace

TEST(FocusIfPossible, GivesTheFocusOnlyToAControlThatCanTakeItNow) {
    Window win;
    win.z->setFocus();
    QWidget hiddenWindow;
    auto* notShown = new QLineEdit(&hiddenWindow);
    const std::pair<QWidget*, const char*> refused[] = {{win.d, "disabled"},
                                                        {win.h, "hidden"},
                                                        {win.label, "takes no focus"},
                                                        {notShown, "window not shown"},
                                                        {nullptr, "no control"}};
    for (const auto& [control, why] : refused) {
        EXPECT_FALSE(FocusIfPossible(control)) << why;
        EXPECT_EQ(win.w.focusWidget(), win.z) << why;
    }
    EXPECT_TRUE(FocusIfPossible(win.a));
    EXPECT_EQ(win.w.focusWidget(), win.a);
}

TEST(EnterMovesFocus, MovesToTheNextTabStopAndPressesButtons) {
    Window win;
    struct Step {
        QWidget* from;
        Qt::Key key;
        QWidget* to;
    };
    const Step steps[] = {
        {win.a, Qt::Key_Return, win.c}, // the next control
        {win.c, Qt::Key_Enter, win.b},  // a check box is not ticked; disabled and hidden controls are skipped
        {win.z, Qt::Key_Return, win.a}, // after the last comes the first
    };
    for (const Step& s : steps) {
        s.from->setFocus();
        QTest::keyClick(s.from, s.key);
        EXPECT_EQ(win.w.focusWidget(), s.to) << s.from->metaObject()->className();
    }
    EXPECT_FALSE(win.c->isChecked());
    EXPECT_EQ(win.clicks, 0);

    // On a button Enter presses it.
    win.b->setFocus();
    QTest::keyClick(win.b, Qt::Key_Return);
    EXPECT_EQ(win.clicks, 1);
    EXPECT_EQ(win.w.focusWidget(), win.b);

    // Other keys pass, and so does Enter in a window opened from this one.
    win.a->setFocus();
    QTest::keyClicks(win.a, QStringLiteral("ab"));
    EXPECT_EQ(win.a->text(), QStringLiteral("ab"));
    QDialog child(&win.w);
    auto* text = new QPlainTextEdit(&child);
    child.show();
    text->setFocus();
    QTest::keyClicks(text, QStringLiteral("x"));
    QTest::keyClick(text, Qt::Key_Return);
    QTest::keyClicks(text, QStringLiteral("y"));
    EXPECT_EQ(text->toPlainText(), QStringLiteral("x\ny"));
}
