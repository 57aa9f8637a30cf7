// The mail template editor "Meddelanden": subject and body of the approval-request mails and of the
// reminder mails, with a popup menu on the request body that inserts the placeholders the engine
// replaces. It edits a copy of the settings dialog's record; the opener takes the texts back on OK.
#pragma once

#include "EMailSettingsData.h"

#include <QDialog>
#include <QPlainTextEdit>

class QLineEdit;
class QMenu;
class QTabWidget;

// A multi-line editor for a text field of a fixed size, counted as the record stores the text (a paragraph
// break as CR LF, a line break inside a paragraph as a bare LF). A keystroke that would pass the size is
// refused, text and cursor left as they were; a paste or a drop is cut to fit at the cursor. A text set by
// the program is taken whole.
class TLimitedTextEdit : public QPlainTextEdit {
    Q_OBJECT
public:
    TLimitedTextEdit(int limit, QWidget* parent = nullptr);
    int Limit() const { return limit_; }
    // The stored size of a text as the editor holds it (a paragraph break or LF counts two, a line break
    // one).
    static int StoredSize(const QString& text);
    // Whether replacing the selection by text keeps within the size.
    bool Fits(const QString& text) const;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void insertFromMimeData(const QMimeData* source) override;
    void inputMethodEvent(QInputMethodEvent* event) override;

private:
    int limit_;
};

class TMeddelandeForm : public QDialog {
    Q_OBJECT
public:
    explicit TMeddelandeForm(QWidget* parent = nullptr);

    // The record whose four templates are edited.
    void SetRecord(const TEMailSettingsRecord& record);
    // The record with the edited templates (a text that was not edited is returned as it was given).
    TEMailSettingsRecord Record() const;

    // The placeholder of a menu item: its caption without "&", in lower case and without blanks, in
    // braces; any tag but 0 gives the conditional form "{@name,SANT,FALSKT}".
    static QString Placeholder(const QString& caption, int tag);
    // Replaces the selection of the focused editor by the item's placeholder (inserts it at the cursor
    // when nothing is selected). Nothing happens when no editor has the focus.
    void InsertPlaceholder(const QString& caption, int tag);

    QTabWidget* pcPages = nullptr;
    QLineEdit* eSubject = nullptr;
    QPlainTextEdit* mBody = nullptr;
    QLineEdit* eRemSubject = nullptr;
    QPlainTextEdit* mRemBody = nullptr;
    QMenu* pmVariabler = nullptr;

private:
    TEMailSettingsRecord record_;
    QString loadedBody_, loadedRemBody_; // the bodies as they were shown
};
