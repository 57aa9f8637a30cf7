// What the console's dialogs share: their message boxes (replaceable, so that tests can answer them),
// the Enter key that moves the focus, failures handed to the central exception handler, the hourglass
// cursor, and network work that runs off the GUI thread while the dialog waits.
#pragma once

#include "support/gui/Focus.h" // the Enter key that moves the focus, and the first focus

#include <QObject>
#include <QString>

#include <functional>
#include <string>

class QAction;
class QDialog;
class QDialogButtonBox;
class QWidget;

// The message boxes and the input box of the dialogs. Every dialog asks through DialogPrompts(); a
// test replaces the functions and restores them afterwards.
struct TDialogPrompts {
    // A question with the buttons Yes and No; true for Yes.
    std::function<bool(const QString& text)> Confirm;
    // Information with the OK button.
    std::function<void(const QString& text)> Information;
    // The console's error box.
    std::function<void(const QString& text)> Error;
    // An input box; false when it is cancelled. answer holds the default on entry.
    std::function<bool(const QString& caption, const QString& prompt, QString& answer)> InputQuery;
};
TDialogPrompts& DialogPrompts();
// The console's own boxes.
TDialogPrompts DefaultDialogPrompts();

// The buttons "&Ok" (accepts the dialog) and "&Avbryt" (rejects it) of a modal dialog.
QDialogButtonBox* OkCancelButtons(QDialog* dialog);
// The same two push buttons for the dialog's own actions: each shows its action's text, access key
// included, is enabled as the action is, and triggers it when pressed.
QDialogButtonBox* OkCancelButtons(QDialog* dialog, QAction* ok, QAction* cancel);

// Runs an action of a dialog; a failure goes to the program's central exception handler instead of
// leaving the event handler.
void RunGuarded(const std::function<void()>& action);

// The hourglass cursor for as long as it lives.
class TWaitCursor {
public:
    TWaitCursor();
    ~TWaitCursor();
    TWaitCursor(const TWaitCursor&) = delete;
    TWaitCursor& operator=(const TWaitCursor&) = delete;
};

// Runs work on a thread of its own while the GUI thread keeps processing events, and returns when it
// has ended. A failure of the work is raised again here.
void RunInBackground(const std::function<void()>& work);

// UTF-8 <-> QString.
inline QString QStr(const std::string& s) {
    return QString::fromStdString(s);
}
inline std::string StdStr(const QString& s) {
    return s.toStdString();
}
