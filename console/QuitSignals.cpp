/*
 * Carries SIGTERM and SIGINT onto the thread that created the instance: the handler writes the
 * signal number as one byte into a socket pair, whose other end a notifier watches and Read turns
 * into Received. Reclaim creates the instance first, so the write end is set before any handler
 * runs.
 */
#include "QuitSignals.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
int writeFd = -1;

void OnQuitSignal(int signal) {
    // errno is restored so the interrupted code sees it unchanged.
    const int saved = errno;
    const unsigned char number = static_cast<unsigned char>(signal);
    if (writeFd >= 0) {
        [[maybe_unused]] const ssize_t n = write(writeFd, &number, 1);
    }
    errno = saved;
}
} // namespace

TQuitSignals::TQuitSignals() {
    // If the pair cannot be made, writeFd stays -1 and the handler drops every signal.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds_) != 0)
        return;
    writeFd = fds_[0];
    notifier_ = new QSocketNotifier(fds_[1], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &TQuitSignals::Read);
}

TQuitSignals& TQuitSignals::Instance() {
    static TQuitSignals* instance =
        new TQuitSignals; // lives as long as the process: a handler may still fire
    return *instance;
}

void TQuitSignals::Reclaim() {
    Instance();
    struct sigaction action = {};
    action.sa_handler = OnQuitSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

void TQuitSignals::Read() {
    unsigned char number = 0;
    // The non-blocking end lets the loop drain every pending byte, one Received each, and then
    // stop.
    while (read(fds_[1], &number, 1) == 1)
        Q_EMIT Received(number);
}
