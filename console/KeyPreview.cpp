/*
 * Filters one window's key presses out of the application-wide event stream. Enter on a button
 * clicks it; on any other control it moves the focus along the focus chain.
 */
#include "KeyPreview.h"

#include <QAbstractButton>
#include <QApplication>
#include <QKeyEvent>
#include <QWidget>

TFormKeyPreview::TFormKeyPreview(QWidget* window) : QObject(window), window_(window) {
    qApp->installEventFilter(this);
}

bool TFormKeyPreview::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::KeyPress || !watched->isWidgetType())
        return false;
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (key != Qt::Key_Return && key != Qt::Key_Enter)
        return false;
    auto* widget = static_cast<QWidget*>(watched);
    if (widget->window() != window_)
        return false;
    if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
        button->click();
        return true;
    }
    // The chain is circular, so the walk stops on reaching widget again. Controls without tab
    // focus, disabled or hidden are skipped, and Enter is consumed even when no control is found.
    QWidget* next = widget->nextInFocusChain();
    while (next && next != widget &&
           (!(next->focusPolicy() & Qt::TabFocus) || !next->isEnabled() || !next->isVisibleTo(window_)))
        next = next->nextInFocusChain();
    if (next && next != widget)
        next->setFocus(Qt::TabFocusReason);
    return true;
}
