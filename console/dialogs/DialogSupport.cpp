/*
 * Implements the helpers that the console's dialogs share. DialogPrompts hands out one mutable set
 * of prompt functions, filled from DefaultDialogPrompts on first use, which a caller may
 * overwrite. OkCancelButtons builds the two-button box, either wired straight to accept and
 * reject, or mirroring and triggering a dialog's own actions. RunGuarded routes exceptions to the
 * central handler, TWaitCursor holds the wait cursor for its lifetime, and RunInBackground runs
 * work on a thread while a nested event loop keeps the GUI painting.
 */
#include "DialogSupport.h"

#include "engine/CentralHandler.h"
#include "support/gui/Msgdlg.h"

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QEventLoop>
#include <QInputDialog>
#include <QPushButton>
#include <QWidget>

#include <exception>
#include <thread>

TDialogPrompts DefaultDialogPrompts() {
    TDialogPrompts p;
    p.Confirm = [](const QString& text) {
        // True only for the Yes button. Any other result counts as No.
        return MessageDialog(text, mtConfirmation, MsgDlgButtons({mbYes, mbNo}), 0) == mrYes;
    };
    p.Information = [](const QString& text) { MessageDialog(text, mtInformation, MsgDlgButtons({mbOK}), 0); };
    p.Error = [](const QString& text) { ShowErrorMessage(text); };
    p.InputQuery = [](const QString& caption, const QString& prompt, QString& answer) {
        bool ok = false;
        const QString text = QInputDialog::getText(QApplication::activeWindow(), caption, prompt,
                                                   QLineEdit::Normal, answer, &ok);
        // On cancel, answer keeps the default it came in with.
        if (ok)
            answer = text;
        return ok;
    };
    return p;
}

TDialogPrompts& DialogPrompts() {
    // A function-local static, initialised once on the first call. Every later call returns the
    // same object, so a replaced function stays in effect until it is set back.
    static TDialogPrompts prompts = DefaultDialogPrompts();
    return prompts;
}

QDialogButtonBox* OkCancelButtons(QDialog* dialog) {
    auto* buttons = new QDialogButtonBox(dialog);
    buttons->addButton("&Ok", QDialogButtonBox::AcceptRole)->setObjectName("bOk");
    buttons->addButton("&Avbryt", QDialogButtonBox::RejectRole)->setObjectName("bAvbryt");
    QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    return buttons;
}

QDialogButtonBox* OkCancelButtons(QDialog* dialog, QAction* ok, QAction* cancel) {
    auto* buttons = new QDialogButtonBox(dialog);
    const std::pair<QAction*, QDialogButtonBox::ButtonRole> roles[] = {
        {ok, QDialogButtonBox::AcceptRole}, {cancel, QDialogButtonBox::RejectRole}};
    for (const auto& [action, role] : roles) {
        QPushButton* b = buttons->addButton(action->text(), role);
        // The button's name is the action's name with its first character replaced by "b": "aOk"
        // gives "bOk", and "aClose" gives "bClose".
        b->setObjectName("b" + action->objectName().mid(1));
        b->setEnabled(action->isEnabled());
        // QAction::changed fires when the enabled state changes, and the button follows it. With b
        // as the context object, the connection ends when the button is destroyed.
        QObject::connect(action, &QAction::changed, b, [b, action] { b->setEnabled(action->isEnabled()); });
        QObject::connect(b, &QPushButton::clicked, action, &QAction::trigger);
    }
    return buttons;
}

void RunGuarded(const std::function<void()>& action) {
    try {
        action();
    } catch (...) {
        HandleCentralException(std::current_exception());
    }
}

TWaitCursor::TWaitCursor() {
    // Override cursors stack. Each object pushes one and its destructor pops it, so nested waits
    // restore correctly.
    QApplication::setOverrideCursor(Qt::WaitCursor);
}

TWaitCursor::~TWaitCursor() {
    QApplication::restoreOverrideCursor();
}

void RunInBackground(const std::function<void()>& work) {
    // The worker quits the loop with a queued call. If the work ends before exec starts, the quit
    // waits in the queue and ends the loop as soon as it runs.
    QEventLoop loop;
    std::exception_ptr failure;
    // The lambda captures loop and failure by reference. They stay valid because the thread is
    // joined before the function returns.
    std::thread worker([&] {
        try {
            work();
        } catch (...) {
            failure = std::current_exception();
        }
        // Delivered after everything the work posted before it (its log lines).
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    // Paint and deliver posted events, but no clicks or keys: nothing can run into the work under way.
    loop.exec(QEventLoop::ExcludeUserInputEvents);
    // The loop has ended, so the thread has already left work. join only waits for it to finish.
    worker.join();
    // The work's exception is raised again on the calling thread.
    if (failure)
        std::rethrow_exception(failure);
}
