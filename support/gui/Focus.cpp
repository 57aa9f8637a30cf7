/*
 * Handles focus for a window's controls in two ways. FocusIfPossible checks a control before
 * setting its focus. TEnterMovesFocus is an application-wide event filter bound to one window: it
 * turns Enter into a button click or into a move to the next tab stop. The filter is parented to
 * the window, so Qt deletes it with the window.
 */
#include "support/gui/Focus.h"

#include <QApplication>
#include <QKeyEvent>
#include <QPushButton>
#include <QToolButton>
#include <QWidget>

bool FocusIfPossible(QWidget* control) {
    if (!control)
        return false;
    QWidget* target = control;
    // The focus policy is read from the end of the proxy chain, since Qt hands the focus on to
    // that widget; visibility and enabled state are checked on the control and its window.
    while (target->focusProxy())
        target = target->focusProxy();
    const bool can = control->isVisible() && control->isEnabled() && target->focusPolicy() != Qt::NoFocus &&
                     control->window()->isVisible() && control->window()->isEnabled();
    if (can)
        control->setFocus(Qt::OtherFocusReason);
    return can;
}

TEnterMovesFocus::TEnterMovesFocus(QWidget* window) : QObject(window), window_(window) {
    // The filter sits on the application, so the window sees the key before whichever of its controls has
    // the focus, also controls created later.
    qApp->installEventFilter(this);
}

bool TEnterMovesFocus::eventFilter(QObject* watched, QEvent* event) {
    // Only key presses on widgets are handled; everything else passes on unchanged (false).
    if (event->type() != QEvent::KeyPress || !watched->isWidgetType())
        return false;
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (key != Qt::Key_Return && key != Qt::Key_Enter)
        return false;
    auto* widget = static_cast<QWidget*>(watched);
    // Widgets of other windows, including dialogs opened from this one, are left alone.
    if (widget->window() != window_)
        return false;
    if (qobject_cast<QPushButton*>(widget) || qobject_cast<QToolButton*>(widget)) {
        static_cast<QAbstractButton*>(widget)->click();
        return true;
    }
    QWidget* next = widget->nextInFocusChain();
    // The focus chain is circular, so the walk wraps from the last control to the first. Stopping
    // at the widget itself ends the walk when no other control qualifies; the focus then stays
    // put, and the key is still consumed.
    while (next && next != widget &&
           (!(next->focusPolicy() & Qt::TabFocus) || !next->isEnabled() || !next->isVisibleTo(window_) ||
            next->window() != window_))
        next = next->nextInFocusChain();
    if (next && next != widget)
        next->setFocus(Qt::TabFocusReason);
    return true;
}
