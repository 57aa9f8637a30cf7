// The protocol log of the mail connection tests: one line per event or chunk of traffic, with a button
// that clears it. Embedded without a border in the e-mail settings dialog.
#pragma once

#include <QWidget>

class QAction;
class QPlainTextEdit;
class QToolButton;

class TTestLogForm : public QWidget {
    Q_OBJECT
public:
    explicit TTestLogForm(QWidget* parent = nullptr);

    // Appends one line. Callable from the GUI thread only; see PostLine for other threads.
    void AddLine(const QString& line);
    // Appends one line from any thread; it appears in the order of posting.
    void PostLine(const QString& line);
    void Clear();
    // The lines shown.
    QStringList Lines() const;

    QPlainTextEdit* mLog = nullptr;
    QAction* aRensa = nullptr;

private:
    void aRensaUpdate();
};
