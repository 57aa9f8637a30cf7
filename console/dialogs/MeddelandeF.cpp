/*
 * Builds the "Meddelanden" dialog, with two tabs that each hold a subject editor and a body
 * editor, and the size-limited body editor that it uses. TLimitedTextEdit counts text the way
 * FromEditor will store it. Its keystroke, input-method and paste handlers all test that count
 * against the limit through StoredSize and Fits. SetRecord fills the editors and keeps a snapshot
 * of each body in editor form. Record compares the bodies with those snapshots and converts only
 * the texts that changed. The popup menu's actions call InsertPlaceholder, which builds the text
 * with Placeholder, puts it into the focused editor and refuses it when the field would grow past
 * its size.
 */
#include "MeddelandeF.h"

#include "DialogSupport.h"

#include <QAction>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTextCursor>
#include <QVBoxLayout>

namespace {
// Sizes in stored characters. QLineEdit::setMaxLength counts the subject in QChars, and
// TLimitedTextEdit counts the body with CR LF as two.
constexpr int kSubjectWidth = 200;
constexpr int kBodyWidth = 1024;

// The body as the editor holds it and as the record holds it. A CR LF is a paragraph break, a bare LF a
// line break inside the paragraph, so that both come back as they were; a lone CR becomes a paragraph
// break (CR LF once the text is edited).
QString ToEditor(const std::string& text) {
    // The CR LF pair has to be replaced first. Otherwise its LF would become a line break and its
    // CR a separate paragraph break.
    return QStr(text)
        .replace("\r\n", QChar(QChar::ParagraphSeparator))
        .replace('\n', QChar(QChar::LineSeparator))
        .replace('\r', QChar(QChar::ParagraphSeparator));
}
// Example: the editor text a¶b↵c, with a paragraph break and a line break, becomes "a\r\nb\nc".
// That is 2+2+1+1+1 = 7 stored characters, the same number that StoredSize gives.
std::string FromEditor(const QString& text) {
    return StdStr(QString(text)
                      .replace(QChar(QChar::ParagraphSeparator), "\r\n")
                      .replace(QChar(QChar::LineSeparator), "\n"));
}
// The editor's text with its paragraph and line breaks told apart.
QString EditorText(const QPlainTextEdit* editor) {
    // toPlainText would turn both kinds of break into '\n'. The raw text keeps U+2029 and U+2028
    // apart, and FromEditor needs that difference.
    return editor->document()->toRawText();
}

// One page: "Ärende:" with its single-line editor, and the multi-line editor below it.
QWidget* Page(QWidget* parent, QLineEdit*& subject, QPlainTextEdit*& body, const char* subjectName,
              const char* bodyName) {
    auto* page = new QWidget(parent);
    subject = new QLineEdit(page);
    subject->setObjectName(subjectName);
    subject->setMaxLength(kSubjectWidth);
    // The limit applies only to user input. A setPlainText from the program goes around it.
    body = new TLimitedTextEdit(kBodyWidth, page);
    body->setObjectName(bodyName);
    body->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    auto* row = new QHBoxLayout;
    row->addWidget(new QLabel("Ärende:", page));
    row->addWidget(subject);
    auto* layout = new QVBoxLayout(page);
    layout->addLayout(row);
    layout->addWidget(body);
    return page;
}
} // namespace

TLimitedTextEdit::TLimitedTextEdit(int limit, QWidget* parent) : QPlainTextEdit(parent), limit_(limit) {}

int TLimitedTextEdit::StoredSize(const QString& text) {
    // Each character counts once. A '\n' (a typed Enter or pasted LF) or a paragraph separator
    // adds one more for the CR it gains when stored.
    int size = int(text.size());
    for (QChar c : text)
        if (c == '\n' || c == QChar::ParagraphSeparator)
            ++size;
    return size;
}

bool TLimitedTextEdit::Fits(const QString& text) const {
    // The size after the edit is the whole text, minus the selection it replaces, plus the new
    // text. Example: with a limit of 1024 and 1023 stored characters, a letter fits (1024), but
    // Enter (counted 2) gives 1025 and is refused.
    return StoredSize(EditorText(this)) - StoredSize(textCursor().selectedText()) + StoredSize(text) <=
           limit_;
}

void TLimitedTextEdit::keyPressEvent(QKeyEvent* event) {
    QString typed;
    // Shift+Enter inserts a line break, stored as a bare LF and counted one. A plain Enter inserts
    // a paragraph break, counted two.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)
        typed = (event->modifiers() & Qt::ShiftModifier) ? QString(QChar(QChar::LineSeparator)) : "\n";
    else if (!event->text().isEmpty() && (event->text()[0].isPrint() || event->text()[0] == '\t'))
        typed = event->text();
    // Keys with Ctrl are shortcuts, and they pass on unchecked: a Ctrl+V paste is cut in
    // insertFromMimeData instead. Keys with no printable text, such as Backspace, also pass on.
    if (!typed.isEmpty() && !(event->modifiers() & Qt::ControlModifier) && !Fits(typed)) {
        event->accept(); // refused: text and cursor stay
        return;
    }
    QPlainTextEdit::keyPressEvent(event);
}

void TLimitedTextEdit::inputMethodEvent(QInputMethodEvent* event) {
    // Only committed input-method text adds characters. A preedit-only event goes on to the base
    // class.
    if (!event->commitString().isEmpty() && !Fits(event->commitString())) {
        event->accept(); // refused as a keystroke is
        return;
    }
    QPlainTextEdit::inputMethodEvent(event);
}

void TLimitedTextEdit::insertFromMimeData(const QMimeData* source) {
    if (!source->hasText()) {
        QPlainTextEdit::insertFromMimeData(source);
        return;
    }
    QString text = source->text();
    // Every pasted line end becomes one LF. The loop below counts each LF as two, because it
    // becomes a paragraph break.
    text.replace("\r\n", "\n").replace('\r', '\n');
    int room = limit_ - (StoredSize(EditorText(this)) - StoredSize(textCursor().selectedText()));
    int keep = 0;
    // Takes whole characters while they fit. Example: with 3 free and the text "ab\ncd", it keeps
    // a and b, stops at the LF that needs 2 with 1 left, and inserts "ab".
    while (keep < text.size() && room >= StoredSize(text.mid(keep, 1))) {
        room -= StoredSize(text.mid(keep, 1));
        ++keep;
    }
    // insertText replaces the selection, and the room computed above already gave that selection
    // back.
    textCursor().insertText(text.left(keep));
    ensureCursorVisible();
}

TMeddelandeForm::TMeddelandeForm(QWidget* parent) : QDialog(parent) {
    setObjectName("TMeddelandeForm");
    setWindowTitle("Meddelanden");
    resize(683, 421);

    pcPages = new QTabWidget(this);
    pcPages->addTab(Page(pcPages, eSubject, mBody, "eSubject", "mBody"), "E-post attest");
    pcPages->addTab(Page(pcPages, eRemSubject, mRemBody, "eRemSubject", "mRemBody"), "Påminnelser");

    pmVariabler = new QMenu(this);
    pmVariabler->setObjectName("pmVariabler");
    struct Item {
        const char* caption;
        int tag;
    };
    // Tag 0 gives a plain placeholder and tag 1 the conditional form. A null caption stands for a
    // separator line.
    const Item items[] = {{"Företag", 0},      {"Leverantörsnamn", 0}, {"Löp Nr", 0},
                          {"Fakturadatum", 0}, {"Förfallodatum", 0},   {"Faktura Nr", 0},
                          {"Referens Nr", 0},  {"Attesttyp", 0},       {nullptr, 0},
                          {"Attest", 1}};
    for (const Item& item : items) {
        if (!item.caption) {
            pmVariabler->addSeparator();
            continue;
        }
        QAction* a = pmVariabler->addAction(QString::fromUtf8(item.caption));
        a->setData(item.tag);
        // The lambda reads the caption and tag from the action when it fires, so Placeholder gets
        // exactly what the menu shows.
        connect(a, &QAction::triggered, this, [this, a] { InsertPlaceholder(a->text(), a->data().toInt()); });
    }
    // Only the request body gets this menu. It replaces the editor's standard context menu there.
    mBody->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(mBody, &QPlainTextEdit::customContextMenuRequested, this,
            [this](const QPoint& pos) { pmVariabler->popup(mBody->viewport()->mapToGlobal(pos)); });

    auto* buttons = OkCancelButtons(this);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(pcPages);
    layout->addWidget(buttons);
    pcPages->setCurrentIndex(0);
}

void TMeddelandeForm::SetRecord(const TEMailSettingsRecord& record) {
    record_ = record;
    eSubject->setText(QStr(record.subject));
    mBody->setPlainText(ToEditor(record.body));
    eRemSubject->setText(QStr(record.remsubject));
    mRemBody->setPlainText(ToEditor(record.rembody));
    // A stored text is shown as it is, also one at or over the size: the size holds for what is typed.
    loadedBody_ = EditorText(mBody);
    loadedRemBody_ = EditorText(mRemBody);
}

TEMailSettingsRecord TMeddelandeForm::Record() const {
    TEMailSettingsRecord r = record_;
    // An unchanged subject keeps the record's own bytes, so it does not go through the QString
    // round trip.
    if (eSubject->text() != QStr(record_.subject))
        r.subject = StdStr(eSubject->text());
    if (eRemSubject->text() != QStr(record_.remsubject))
        r.remsubject = StdStr(eRemSubject->text());
    // Only an edited body goes through FromEditor. Example: a stored "a\rb" shows as two
    // paragraphs and comes back as "a\rb" if untouched, but as "a\r\nb" once the body is edited.
    if (EditorText(mBody) != loadedBody_)
        r.body = FromEditor(EditorText(mBody));
    if (EditorText(mRemBody) != loadedRemBody_)
        r.rembody = FromEditor(EditorText(mRemBody));
    return r;
}

QString TMeddelandeForm::Placeholder(const QString& caption, int tag) {
    const QString name = QString(caption).remove('&').toLower();
    // Example: "Löp Nr" with tag 0 gives "{löp nr}", and removing the blanks gives "{löpnr}".
    // "Attest" with tag 1 gives "{@attest,SANT,FALSKT}".
    QString placeholder = tag == 0 ? "{" + name + "}" : QString("{@%1,SANT,FALSKT}").arg(name);
    return placeholder.remove(' ');
}

void TMeddelandeForm::InsertPlaceholder(const QString& caption, int tag) {
    const QString placeholder = Placeholder(caption, tag);
    QWidget* focused = focusWidget();
    // focusWidget is the child that had the focus in this dialog, which is still the editor while
    // the popup menu is open. Editors outside the four fields are ignored.
    if (auto* line = qobject_cast<QLineEdit*>(focused); line && (line == eSubject || line == eRemSubject)) {
        const QString text = line->text();
        const int start = line->hasSelectedText() ? line->selectionStart() : line->cursorPosition();
        const int length = line->hasSelectedText() ? int(line->selectedText().size()) : 0;
        // The same test as Fits, but counted in QChars against maxLength. Example: 198 characters
        // plus "{löpnr}" (7) is 205, over 200, so nothing is inserted.
        if (text.size() - length + placeholder.size() > line->maxLength())
            return; // it does not fit
        line->setText(text.left(start) + placeholder + text.mid(start + length));
        // setText puts the cursor at the end, so the cursor is moved back to just after the
        // inserted text.
        line->setCursorPosition(start + int(placeholder.size()));
    } else if (auto* body = qobject_cast<QPlainTextEdit*>(focused);
               body && (body == mBody || body == mRemBody)) {
        auto* limited = qobject_cast<TLimitedTextEdit*>(body);
        // The body fields are TLimitedTextEdit, so a placeholder that does not fit is refused like
        // a keystroke would be.
        if (limited && !limited->Fits(placeholder))
            return; // it does not fit
        QTextCursor cursor = body->textCursor();
        cursor.insertText(placeholder); // replaces the selection
        // insertText moved only the local copy of the cursor. Setting it back puts the visible
        // cursor after the placeholder.
        body->setTextCursor(cursor);
    }
}
