// SIGTERM and SIGINT as a request to quit, delivered on the GUI thread. The database client library sets its
// own handlers for these signals when it starts; Reclaim takes them back.
#pragma once

#include <QObject>

class QSocketNotifier;

class TQuitSignals : public QObject {
    Q_OBJECT
public:
    // The process's one instance; created on the first call, which must be on the GUI thread.
    static TQuitSignals& Instance();
    // (Re)installs the handlers of SIGTERM and SIGINT.
    static void Reclaim();

Q_SIGNALS:
    // A quit signal arrived (its number).
    void Received(int signal);

private:
    TQuitSignals();
    void Read();

    int fds_[2] = {-1, -1};
    QSocketNotifier* notifier_ = nullptr;
};
