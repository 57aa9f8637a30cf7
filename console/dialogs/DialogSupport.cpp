#include "DialogSupport.h"

#include "engine/CentralHandler.h"

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QEvent>
#include <QEventLoop>
#include <QInputDialog>
#include <QKeyEvent>
#include <QPushButton>
#include <QWidget>

#ifdef PENDRIX_HAVE_SUPPORT_GUI
#include "support/gui/Msgdlg.h"
#else
#include <QMessageBox>
#endif

#include <exception>
#include <thread>

namespace {
#ifndef PENDRIX_HAVE_SUPPORT_GUI
// Qt's message box with the console's Swedish captions and buttons.
bool QtBox(QMessageBox::Icon icon, const char* caption, const QString& text, bool yesNo) {
    QMessageBox box(icon, QString::fromUtf8(caption), text, QMessageBox::NoButton,
                    QApplication::activeWindow());
    QPushButton* first = nullptr;
    if (yesNo) {
        first = box.addButton(QString::fromUtf8("&Ja"), QMessageBox::YesRole);
        box.addButton(QString::fromUtf8("&Nej"), QMessageBox::NoRole);
    } else {
        first = box.addButton(QString::fromUtf8(icon == QMessageBox::Critical ? "&Avbryt" : "&Ok"),
                              QMessageBox::AcceptRole);
    }
    box.setDefaultButton(first);
    box.exec();
    return box.clickedButton() == first;
}
#endif
} // namespace

TDialogPrompts DefaultDialogPrompts() {
    TDialogPrompts p;
#ifdef PENDRIX_HAVE_SUPPORT_GUI
    p.Confirm = [](const QString& text) {
        return MessageDialog(text, mtConfirmation, MsgDlgButtons({mbYes, mbNo}), 0) == mrYes;
    };
    p.Information = [](const QString& text) { MessageDialog(text, mtInformation, MsgDlgButtons({mbOK}), 0); };
    p.Error = [](const QString& text) { ShowErrorMessage(text); };
#else
    p.Confirm = [](const QString& text) { return QtBox(QMessageBox::Question, "Bekräfta", text, true); };
    p.Information = [](const QString& text) { QtBox(QMessageBox::Information, "Information", text, false); };
    p.Error = [](const QString& text) { QtBox(QMessageBox::Critical, "Fel", text, false); };
#endif
    p.InputQuery = [](const QString& caption, const QString& prompt, QString& answer) {
        bool ok = false;
        const QString text = QInputDialog::getText(QApplication::activeWindow(), caption, prompt,
                                                   QLineEdit::Normal, answer, &ok);
        if (ok)
            answer = text;
        return ok;
    };
    return p;
}

TDialogPrompts& DialogPrompts() {
    static TDialogPrompts prompts = DefaultDialogPrompts();
    return prompts;
}

TEnterMovesFocus::TEnterMovesFocus(QWidget* dialog) : QObject(dialog), dialog_(dialog) {
    // The filter sits on the application, so the dialog sees the key before whichever of its controls
    // has the focus, also controls created later.
    qApp->installEventFilter(this);
}

bool TEnterMovesFocus::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::KeyPress || !watched->isWidgetType())
        return false;
    auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter)
        return false;
    auto* widget = static_cast<QWidget*>(watched);
    if (widget->window() != dialog_)
        return false;
    QWidget* next = widget->nextInFocusChain();
    while (next && next != widget &&
           (!(next->focusPolicy() & Qt::TabFocus) || !next->isEnabled() || !next->isVisibleTo(dialog_) ||
            next->window() != dialog_))
        next = next->nextInFocusChain();
    if (next && next != widget)
        next->setFocus(Qt::TabFocusReason);
    return true;
}

QDialogButtonBox* OkCancelButtons(QDialog* dialog) {
    auto* buttons = new QDialogButtonBox(dialog);
    buttons->addButton("&Ok", QDialogButtonBox::AcceptRole)->setObjectName("bOk");
    buttons->addButton("&Avbryt", QDialogButtonBox::RejectRole)->setObjectName("bAvbryt");
    QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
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
    QApplication::setOverrideCursor(Qt::WaitCursor);
}

TWaitCursor::~TWaitCursor() {
    QApplication::restoreOverrideCursor();
}

void RunInBackground(const std::function<void()>& work) {
    QEventLoop loop;
    std::exception_ptr failure;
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
    worker.join();
    if (failure)
        std::rethrow_exception(failure);
}
