// The log console: the receiving end of the log channel. A TCP server on the loopback address reads the lines
// that the worker and the data modules send and shows them in two panes, the main pane for progress,
// database and error lines and the detail pane for the mail protocol traffic.
#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QString>
#include <QThread>
#include <QWidget>

#include <optional>
#include <string>

class QPlainTextEdit;
class QSplitter;
class QTcpServer;
class QTcpSocket;
class QTimer;

// Longest line (in bytes, before its LF) that the console reads; a longer one is discarded.
inline constexpr int MaxLogLineBytes = 16384;
// Lines kept per pane.
inline constexpr int MaxPaneLines = 501;

// Bounds of the server's connections, so that no local process can exhaust it: at most MaxConnections are
// open (a new one beyond them closes the one that has been idle longest), and one that sends nothing for
// IdleTimeoutMs is closed. The engine's sender opens one connection per line, so neither touches it.
struct TLogServerLimits {
    int MaxConnections = 32;
    int IdleTimeoutMs = 30000;
};

// A received line that belongs in a pane.
struct TLogLine {
    bool Detail = false; // the protocol channel: the detail pane
    QString Text;
};
// Reads one line (Windows-1252, without CR LF): the channel is the first item before "}", compared without
// regard to case with the four channels; the text is every further item joined. Items end at a "}" outside
// quotes (an apostrophe or a quotation mark opens a quoted stretch to the next one of its kind or the end);
// empty items are dropped. No value for an empty line or a line of another channel.
std::optional<TLogLine> ParseLogLine(const std::string& ansiLine);

// The TCP server; it lives on the console's server thread.
class TLogServer : public QObject {
    Q_OBJECT
public:
    explicit TLogServer(TLogServerLimits limits = {}) : limits_(limits) {}
    // Listens on 127.0.0.1 at the port (0: any free port). Empty on success, else why not.
    Q_INVOKABLE QString Listen(int port);
    Q_INVOKABLE void Close();
    Q_INVOKABLE int Port() const;

signals:
    void LineReceived(bool detail, const QString& text);

private:
    struct TConnection {
        QByteArray Buffer;
        bool Discarding = false; // the rest of an overlong line is being skipped
        QElapsedTimer Idle;      // since the last bytes arrived
    };
    void OnNewConnection();
    void OnReadyRead(QTcpSocket* socket);
    void HandleLine(const QByteArray& line);
    // Closes one connection without reading further; what it left without a line end is dropped.
    void Drop(QTcpSocket* socket);
    void DropIdle();

    const TLogServerLimits limits_;
    QTcpServer* server_ = nullptr;
    QTimer* idleCheck_ = nullptr;
    QHash<QTcpSocket*, TConnection> connections_;
};

class TConsoleForm : public QWidget {
    Q_OBJECT
public:
    explicit TConsoleForm(QWidget* owner = nullptr);
    ~TConsoleForm() override;

    QPlainTextEdit* mKonsoll; // the main pane
    QPlainTextEdit* mItems;   // the detail pane, hidden at start
    QSplitter* SplitterItems;

    // (Re)starts the server on the port (0: any free port); raises Exception when it cannot listen.
    void StartServer(int port, TLogServerLimits limits = {});
    // Stops the server; lines still on their way are dropped.
    void StopServer();
    bool ServerActive() const { return server_ != nullptr; }
    int ServerPort() const;

    // Empties both panes.
    void ClearMessages();
    // Shows or hides the detail pane (and its splitter with it).
    void SetDetailVisible(bool visible);

    // Appends the text as a new last line of its pane, the first line dropped when the pane is full.
    void AddLine(bool detail, const QString& text);

private:
    QThread serverThread_;
    TLogServer* server_ = nullptr;
};
