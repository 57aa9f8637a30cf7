// Focus helpers of the console's windows: the first focus of a window, and the Enter key that moves the
// focus on instead of closing or confirming anything.
#pragma once

#include <QObject>

class QWidget;

// Asks the control whether it can take the focus now (enabled and shown, in a shown window, and a control
// that takes the focus at all); if so gives it the focus. Returns that answer.
bool FocusIfPossible(QWidget* control);

// The window's key preview for the Enter key (Return or the keypad's Enter): on a push or tool button it
// presses the button; anywhere else it moves the focus to the next control in tab order that can take it
// (after the last comes the first). Either way the key is consumed. Keys of other windows, including
// windows opened from this one, pass. Owned by the window.
class TEnterMovesFocus : public QObject {
public:
    explicit TEnterMovesFocus(QWidget* window);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* window_;
};
