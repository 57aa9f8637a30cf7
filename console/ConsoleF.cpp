/*
 * Receives log lines over TCP on the loopback address and shows them in the console's two panes.
 * TLogServer runs on the form's server thread: it accepts connections, collects each connection's
 * bytes up to a line feed, parses every complete line with ParseLogLine and emits LineReceived.
 * The signal is queued to TConsoleForm::AddLine on the GUI thread. The form starts the thread
 * before it moves the server there. It then runs Listen, Close and Port on that thread through
 * blocking queued calls, so the GUI thread waits for each result.
 */
#include "ConsoleF.h"

#include "engine/Defines.h"
#include "support/CodePage.h"
#include "support/brFunc.h"

#include <QHostAddress>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QSplitter>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTextBlock>
#include <QTextCursor>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <vector>

namespace {
// The items of a line: separated by "}" outside quotes, ending at CR, LF or NUL, empty ones dropped.
} // namespace

// Splitting removes the "}" separators, so the channel gets its "}" back before it is compared,
// and the remaining items are joined without one; for example "C}one}two" gives the channel "C}"
// and the text "onetwo".
std::optional<TLogLine> ParseLogLine(const std::string& ansiLine) {
    const std::vector<std::string> items = SplitQuotedItems(ansiLine, '}');
    if (items.empty())
        return std::nullopt;
    const std::string channel = items[0] + "}";
    bool known = false;
    for (const char* guid : {MsgCatProgress, MsgCatDatabase, MsgCatError, MsgCatProtocol})
        known = known || SameTextAscii(channel, guid);
    if (!known)
        return std::nullopt;
    std::string text;
    for (size_t i = 1; i < items.size(); ++i)
        text += items[i];
    // Only the protocol channel goes to the detail pane; the joined text is converted from the
    // line's ANSI bytes to UTF-8 before it becomes a QString.
    return TLogLine{SameTextAscii(channel, MsgCatProtocol), QString::fromStdString(AnsiToUtf8(text))};
}

// Closing first lets a repeated Listen replace the old server and its connections. A failure
// returns "?" when Qt gives no text, so an empty result means success and nothing else.
QString TLogServer::Listen(int port) {
    Close();
    server_ = new QTcpServer(this);
    if (!server_->listen(QHostAddress::LocalHost, static_cast<quint16>(port))) {
        const QString error = server_->errorString();
        delete server_;
        server_ = nullptr;
        return error.isEmpty() ? QStringLiteral("?") : error;
    }
    connect(server_, &QTcpServer::newConnection, this, &TLogServer::OnNewConnection);
    idleCheck_ = new QTimer(this);
    connect(idleCheck_, &QTimer::timeout, this, &TLogServer::DropIdle);
    // The check runs at a quarter of the timeout, with at least 10 ms between checks; with the
    // default 30000 ms it runs every 7500 ms, so an idle connection closes 30 to 37.5 s after its
    // last bytes.
    idleCheck_->start(std::max(10, limits_.IdleTimeoutMs / 4));
    return {};
}

// Runs on the server thread through StopServer. Each socket's signals to this object are cut
// before it is deleted, so no lambda from OnNewConnection runs for a deleted socket.
void TLogServer::Close() {
    for (auto it = connections_.begin(); it != connections_.end(); ++it) {
        it.key()->disconnect(this);
        it.key()->abort();
        delete it.key();
    }
    connections_.clear();
    delete idleCheck_;
    idleCheck_ = nullptr;
    delete server_;
    server_ = nullptr;
}

// Removing the socket from the hash and cutting its signals first keeps the disconnected lambda
// from handling the buffered remainder, which is why that remainder is lost.
void TLogServer::Drop(QTcpSocket* socket) {
    connections_.remove(socket);
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
}

// Sockets are collected first because Drop removes entries from connections_, which would
// invalidate the loop's iterators.
void TLogServer::DropIdle() {
    QList<QTcpSocket*> idle;
    for (auto it = connections_.cbegin(); it != connections_.cend(); ++it)
        if (it->Idle.hasExpired(limits_.IdleTimeoutMs))
            idle << it.key();
    for (QTcpSocket* socket : idle)
        Drop(socket);
}

int TLogServer::Port() const {
    return server_ ? server_->serverPort() : 0;
}

void TLogServer::OnNewConnection() {
    // The loop takes every connection that is waiting, not only one per signal.
    while (QTcpSocket* socket = server_->nextPendingConnection()) {
        // At the cap the connection idle longest makes room.
        while (!connections_.isEmpty() && connections_.size() >= std::max(1, limits_.MaxConnections)) {
            auto idlest = connections_.cbegin();
            for (auto it = connections_.cbegin(); it != connections_.cend(); ++it)
                if (it->Idle.elapsed() > idlest->Idle.elapsed())
                    idlest = it;
            Drop(idlest.key());
        }
        // The socket moves from the QTcpServer to this object, so deleting server_ does not take
        // the socket with it.
        socket->setParent(this);
        connections_.insert(socket, {});
        connections_[socket].Idle.start();
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { OnReadyRead(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            OnReadyRead(socket);
            // What the sender left without a line end is its last line.
            auto it = connections_.find(socket);
            if (it != connections_.end()) {
                if (!it->Discarding && !it->Buffer.isEmpty())
                    HandleLine(it->Buffer);
                connections_.erase(it);
            }
            socket->deleteLater();
        });
        // Bytes that came in before readyRead was connected would raise no new signal, so they are
        // read here.
        if (socket->bytesAvailable() > 0)
            OnReadyRead(socket);
    }
}

// A socket that was already dropped has no entry and is ignored. Each read restarts the
// connection's idle clock.
void TLogServer::OnReadyRead(QTcpSocket* socket) {
    auto it = connections_.find(socket);
    if (it == connections_.end())
        return;
    TConnection& c = *it;
    c.Idle.start();
    c.Buffer += socket->readAll();
    // Each pass takes one line through its LF; a buffer of "a\nb" handles "a" and keeps "b" until
    // more bytes arrive.
    for (;;) {
        const qsizetype lf = c.Buffer.indexOf('\n');
        if (lf < 0) {
            // Too long already: drop what came and skip the rest of this line.
            if (c.Buffer.size() > MaxLogLineBytes) {
                c.Buffer.clear();
                c.Discarding = true;
            }
            return;
        }
        QByteArray line = c.Buffer.left(lf);
        c.Buffer.remove(0, lf + 1);
        // This LF ends a line whose start was already thrown away, so this last piece is skipped
        // as well.
        if (c.Discarding) {
            c.Discarding = false;
            continue;
        }
        // A whole overlong line that arrived in one read never set Discarding, so it is dropped
        // here.
        if (line.size() > MaxLogLineBytes)
            continue;
        HandleLine(line);
    }
}

// A CR before the LF is removed for senders that end lines with CR LF. The signal is emitted on
// the server thread and reaches the form through its queued connection.
void TLogServer::HandleLine(const QByteArray& bytes) {
    try {
        QByteArray line = bytes;
        if (line.endsWith('\r'))
            line.chop(1);
        if (auto parsed = ParseLogLine(line.toStdString()))
            emit LineReceived(parsed->Detail, parsed->Text);
    } catch (...) {
        // A line that cannot be read is dropped; the connection stays usable.
    }
}

TConsoleForm::TConsoleForm(QWidget* owner) : QWidget(owner) {
    setWindowTitle(QStringLiteral("Konsoll"));
    setWindowFlag(Qt::FramelessWindowHint);
    setFont(QFont(QStringLiteral("Tahoma"), 8));

    auto makePane = [this](const char* name) {
        auto* pane = new QPlainTextEdit(this);
        pane->setObjectName(QString::fromLatin1(name));
        pane->setReadOnly(true);
        pane->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        pane->setLineWrapMode(QPlainTextEdit::NoWrap);
        // Each pane keeps 501 blocks; QPlainTextEdit drops the oldest block first.
        pane->setMaximumBlockCount(MaxPaneLines);
        // The pane follows new lines while it stands at its end: whenever its range grows (a new line, or a
        // long line that brings the horizontal scroll bar and so takes room from the lines) a pane that stood
        // at the old end moves to the new one. One that the administrator scrolled away stays put.
        QScrollBar* bar = pane->verticalScrollBar();
        // The property "rangeEnd" holds the previous maximum. Before the first change it is unset
        // and reads as 0, so a new pane counts as being at its end. If the value is 100, rangeEnd
        // is 100 and the maximum becomes 120, the pane moves to 120; a pane scrolled back to 50
        // stays at 50.
        connect(bar, &QScrollBar::rangeChanged, pane, [pane, bar](int, int max) {
            const bool atEnd = bar->value() >= pane->property("rangeEnd").toInt();
            pane->setProperty("rangeEnd", max);
            if (atEnd)
                bar->setValue(max);
        });
        return pane;
    };
    mKonsoll = makePane("mKonsoll");
    mItems = makePane("mItems");
    SplitterItems = new QSplitter(Qt::Vertical, this);
    SplitterItems->setObjectName(QStringLiteral("SplitterItems"));
    SplitterItems->setHandleWidth(8);
    SplitterItems->addWidget(mKonsoll);
    SplitterItems->addWidget(mItems);
    // The main pane takes any extra height; the detail pane keeps its size and starts hidden.
    SplitterItems->setStretchFactor(0, 1);
    SplitterItems->setStretchFactor(1, 0);
    SplitterItems->setSizes({400, 225});
    mItems->hide();

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(SplitterItems);

    // The thread is only named here; StartServer starts it.
    serverThread_.setObjectName(QStringLiteral("log console"));
}

// The server and its thread are stopped before serverThread_ is destroyed, because Qt does not
// allow a QThread to be destroyed while it is still running.
TConsoleForm::~TConsoleForm() {
    StopServer();
}

void TConsoleForm::StartServer(int port, TLogServerLimits limits) {
    StopServer();
    serverThread_.start();
    // The server is created without a parent, because Qt cannot move an object that has a parent
    // to another thread.
    server_ = new TLogServer(limits);
    server_->moveToThread(&serverThread_);
    connect(server_, &TLogServer::LineReceived, this, &TConsoleForm::AddLine, Qt::QueuedConnection);
    QString error;
    // Listen runs on the server thread, so the QTcpServer and QTimer it creates as its children
    // live there too. The GUI thread waits for the error text.
    QMetaObject::invokeMethod(server_, "Listen", Qt::BlockingQueuedConnection, Q_RETURN_ARG(QString, error),
                              Q_ARG(int, port));
    if (!error.isEmpty()) {
        // The server and thread are stopped before the exception leaves, so a failed start leaves
        // no server behind.
        StopServer();
        throw Exception("Loggkonsollen kan inte ta emot rader på port " + std::to_string(port) + ": " +
                        error.toStdString());
    }
}

void TConsoleForm::StopServer() {
    if (server_) {
        server_->disconnect(this);
        // Close runs on the server thread, where the sockets and timer live. The thread is then
        // stopped and waited for before the server object is deleted on this thread.
        QMetaObject::invokeMethod(server_, "Close", Qt::BlockingQueuedConnection);
    }
    serverThread_.quit();
    serverThread_.wait();
    delete server_;
    server_ = nullptr;
}

int TConsoleForm::ServerPort() const {
    int port = 0;
    if (server_)
        QMetaObject::invokeMethod(server_, "Port", Qt::BlockingQueuedConnection, Q_RETURN_ARG(int, port));
    return port;
}

void TConsoleForm::ClearMessages() {
    for (QPlainTextEdit* pane : {mKonsoll, mItems}) {
        pane->clear();
        // Resetting "hasLines" makes the next line fill the first block again.
        pane->setProperty("hasLines", false);
    }
}

void TConsoleForm::SetDetailVisible(bool visible) {
    mItems->setVisible(visible);
}

void TConsoleForm::AddLine(bool detail, const QString& text) {
    QPlainTextEdit* pane = detail ? mItems : mKonsoll;
    QTextDocument* document = pane->document();
    // The document's first block stands for no line until something was added.
    const bool empty = document->characterCount() <= 1 && !pane->property("hasLines").toBool();
    QTextCursor cursor(document);
    cursor.movePosition(QTextCursor::End);
    if (!empty)
        cursor.insertBlock();
    cursor.insertText(text);
    pane->setProperty("hasLines", true);
}
