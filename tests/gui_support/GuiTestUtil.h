// Helpers for driving modal dialogs in tests: a timer acts on the dialog once it is shown.
#pragma once

#include <QApplication>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <memory>

namespace guitest {
// Runs act on the active modal widget (polling until one appears, for at most about five seconds).
inline void OnModal(std::function<void(QWidget*)> act) {
    auto* timer = new QTimer;
    auto tries = std::make_shared<int>(0);
    QObject::connect(timer, &QTimer::timeout, [timer, act, tries] {
        QWidget* w = QApplication::activeModalWidget();
        if (!w && ++*tries < 500)
            return;
        timer->stop();
        timer->deleteLater();
        if (w)
            act(w);
    });
    timer->start(10);
}
} // namespace guitest
