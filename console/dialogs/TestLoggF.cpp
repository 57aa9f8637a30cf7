/*
 * Builds the protocol log: a read-only text view under a "Rensa" button that clears it. Lines go
 * in through AddLine on the GUI thread. PostLine queues them from other threads onto the form's
 * own thread.
 */
#include "TestLoggF.h"

#include <QAction>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QPointer>
#include <QThread>
#include <QToolButton>
#include <QVBoxLayout>

TTestLogForm::TTestLogForm(QWidget* parent) : QWidget(parent) {
    setObjectName("TTestLogForm");
    setWindowTitle("Testlogg");

    aRensa = new QAction("Rensa", this);
    aRensa->setObjectName("aRensa");
    connect(aRensa, &QAction::triggered, this, &TTestLogForm::Clear);

    auto* bar = new QHBoxLayout;
    bar->addStretch();
    auto* bRensa = new QToolButton(this);
    bRensa->setDefaultAction(aRensa);
    bar->addWidget(bRensa);

    auto* group = new QGroupBox("Logg", this);
    mLog = new QPlainTextEdit(group);
    mLog->setObjectName("mLog");
    mLog->setReadOnly(true);
    // No wrapping, so each line of the protocol stays on one screen line.
    mLog->setLineWrapMode(QPlainTextEdit::NoWrap);
    auto* groupLayout = new QVBoxLayout(group);
    groupLayout->addWidget(mLog);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addLayout(bar);
    layout->addWidget(group);

    // "Rensa" is enabled only while the log has text. The call below sets the starting state,
    // which is disabled.
    connect(mLog, &QPlainTextEdit::textChanged, this, &TTestLogForm::aRensaUpdate);
    aRensaUpdate();
}

void TTestLogForm::AddLine(const QString& line) {
    mLog->appendPlainText(line);
}

void TTestLogForm::PostLine(const QString& line) {
    if (QThread::currentThread() == thread()) {
        AddLine(line);
        return;
    }
    // If the form is destroyed before the queued call runs, the QPointer becomes null and the line
    // is dropped.
    QPointer<TTestLogForm> self(this);
    // Queued calls to one receiver run in the order they were posted, so lines keep their order.
    QMetaObject::invokeMethod(
        this,
        [self, line] {
            if (self)
                self->AddLine(line);
        },
        Qt::QueuedConnection);
}

void TTestLogForm::Clear() {
    mLog->clear();
}

QStringList TTestLogForm::Lines() const {
    const QString text = mLog->toPlainText();
    // An empty log gives an empty list rather than one empty line.
    return text.isEmpty() ? QStringList() : text.split('\n');
}

void TTestLogForm::aRensaUpdate() {
    aRensa->setEnabled(!mLog->document()->isEmpty());
}
