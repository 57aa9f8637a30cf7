/*
 * Sends log lines to a TCP listener from a thread of their own. Post formats a line, queues it
 * under mutex_ and wakes Run. Run takes one entry at a time, releases the lock and delivers the
 * entry over a new non-blocking connection. The queue is bounded in lines and bytes; lines that do
 * not fit are counted, and the count is queued as a line of its own once room returns. Stop gives
 * the thread StopBound to drain, then sets abort_ and writes to an eventfd that every socket wait
 * also polls, so a pending connect or send ends at once.
 */
#include "engine/LogQueue.h"

#include "engine/Defines.h"
#include "support/CodePage.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
// Closes its descriptor on scope exit, so every return in Deliver releases the sockets it opened.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0)
            ::close(fd);
    }
};

// Waits until the socket is ready for the events, the stop gives up (abortFd readable) or the time is up.
bool WaitReady(int fd, short events, int abortFd, std::chrono::milliseconds timeout) {
    pollfd p[2] = {{fd, events, 0}, {abortFd, POLLIN, 0}};
    for (;;) {
        const int n = ::poll(p, abortFd >= 0 ? 2 : 1, static_cast<int>(timeout.count()));
        if (n < 0 && errno == EINTR)
            continue;
        // A readable abortFd or a timeout makes the wait fail even when the socket is ready too.
        return n > 0 && (p[1].revents & POLLIN) == 0 && (p[0].revents & events) != 0;
    }
}

bool ConnectWithin(int fd, const sockaddr* addr, socklen_t len, int abortFd,
                   std::chrono::milliseconds timeout) {
    if (::connect(fd, addr, len) == 0)
        return true;
    // A non-blocking connect reports EINPROGRESS; writability then marks completion, and SO_ERROR
    // tells whether it succeeded.
    if (errno != EINPROGRESS || !WaitReady(fd, POLLOUT, abortFd, timeout))
        return false;
    int err = 0;
    socklen_t elen = sizeof err;
    return getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) == 0 && err == 0;
}

bool WriteWithin(int fd, const std::string& data, int abortFd, std::chrono::milliseconds timeout) {
    size_t off = 0;
    while (off < data.size()) {
        // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; a partial send only advances off.
        const ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!WaitReady(fd, POLLOUT, abortFd, timeout))
                return false;
            continue;
        }
        if (n <= 0)
            return false;
        off += static_cast<size_t>(n);
    }
    return true;
}
} // namespace

std::string LogLineBytes(const std::string& guid, const std::string& text) {
    std::string oneLine = text;
    // Replacing CR and LF keeps one call to one wire line: "a\nb" goes out as "a b".
    for (char& c : oneLine)
        if (c == '\r' || c == '\n')
            c = ' ';
    return Utf8ToAnsi(guid + "|" + oneLine) + "\r\n";
}

std::string DroppedLinesText(std::size_t count) {
    return "Loggkön var full, " + std::to_string(count) + " rader togs bort";
}

// The eventfd exists before the thread starts; if eventfd fails, abortFd_ stays -1 and the waits
// watch the socket alone.
TLogQueue::TLogQueue(TLimits limits) : limits_(limits), owner_(::getpid()) {
    abortFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this] { Run(); });
}

TLogQueue::~TLogQueue() {
    Stop();
    if (abortFd_ >= 0)
        ::close(abortFd_);
}

TLogQueue& TLogQueue::Process() {
    // Never destroyed: a thread still logging at the program's end meets a stopped queue, not a freed one.
    static TLogQueue* const queue = [] {
        auto* q = new TLogQueue();
        std::atexit([] { Process().Stop(); });
        return q;
    }();
    return *queue;
}

bool TLogQueue::HasRoom(std::size_t bytes) const {
    // Counts the entry about to be added: with MaxLines 4096 the queue holds at most 4096 lines,
    // and bytes_ never passes MaxBytes.
    return queue_.size() < limits_.MaxLines && bytes_ + bytes <= limits_.MaxBytes;
}

void TLogQueue::Push(TEntry entry) {
    bytes_ += entry.Bytes.size();
    queue_.push_back(std::move(entry));
}

// Needs mutex_ held. The note goes to the destination of the last dropped line; when there is no
// room for it, it waits and the count keeps growing.
void TLogQueue::QueueDroppedCount() {
    if (dropped_ == 0)
        return;
    std::string note = LogLineBytes(MsgCatProgress, DroppedLinesText(dropped_));
    if (!HasRoom(note.size()))
        return;
    Push({droppedTo_, std::move(note)});
    dropped_ = 0;
}

bool TLogQueue::Post(const TLogDestination& to, const std::string& guid, const std::string& text) {
    std::string bytes = LogLineBytes(guid, text);
    {
        std::lock_guard lock(mutex_);
        if (stopping_)
            return false;
        // The pending count goes in before the new line, so it sits where the gap in the stream
        // is.
        QueueDroppedCount();
        if (!HasRoom(bytes.size())) {
            ++dropped_;
            droppedTo_ = to;
            return false;
        }
        Push({to, std::move(bytes)});
    }
    wake_.notify_one();
    return true;
}

void TLogQueue::Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        // While stopping, lines still queued are delivered; the loop ends on an empty queue or on
        // abort.
        wake_.wait(lock, [&] { return !queue_.empty() || stopping_; });
        if (queue_.empty() || abort_)
            break;
        const TEntry entry = std::move(queue_.front());
        queue_.pop_front();
        bytes_ -= entry.Bytes.size();
        // Room again: the count of what was dropped goes out right after the lines queued before it.
        QueueDroppedCount();
        // delivering_ keeps Flush waiting while the last entry is on the wire, even though the
        // queue is already empty.
        delivering_ = true;
        lock.unlock();
        Deliver(entry);
        lock.lock();
        delivering_ = false;
        if (queue_.empty())
            idle_.notify_all();
    }
    threadEnded_ = true;
    ended_.notify_all();
    idle_.notify_all();
}

bool TLogQueue::Flush(std::chrono::milliseconds bound) {
    if (::getpid() != owner_)
        return false;
    std::unique_lock lock(mutex_);
    // The trailing queue_.empty() makes a thread that ended with lines left report false.
    return idle_.wait_for(lock, bound, [&] { return (queue_.empty() && !delivering_) || threadEnded_; }) &&
           queue_.empty();
}

bool TLogQueue::Deliver(const TEntry& entry) const {
    try {
        if (entry.To.Port <= 0 || entry.To.Port > 65535)
            return false;
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* res = nullptr;
        if (getaddrinfo(entry.To.Host.c_str(), std::to_string(entry.To.Port).c_str(), &hints, &res) != 0 ||
            !res)
            return false;
        Fd sock;
        // Resolved addresses are tried in order until one connects; abort_ ends the loop between
        // tries, and the swap hands the connected descriptor to sock.
        for (addrinfo* ai = res; ai && sock.fd < 0 && !abort_; ai = ai->ai_next) {
            Fd candidate;
            candidate.fd =
                ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
            if (candidate.fd >= 0 &&
                ConnectWithin(candidate.fd, ai->ai_addr, ai->ai_addrlen, abortFd_, entry.To.ConnectTimeout))
                std::swap(sock.fd, candidate.fd);
        }
        freeaddrinfo(res);
        return sock.fd >= 0 && WriteWithin(sock.fd, entry.Bytes, abortFd_, entry.To.ConnectTimeout);
    } catch (...) {
        return false;
    }
}

void TLogQueue::Stop() {
    // A child process forked from this one has the queue but not its thread.
    if (::getpid() != owner_)
        return;
    {
        std::unique_lock lock(mutex_);
        if (!thread_.joinable() || stopping_)
            return;
        stopping_ = true;
        wake_.notify_all();
        // On timeout, abort_ makes Run stop at its next check, and the eventfd write wakes any
        // poll in Deliver.
        if (!ended_.wait_for(lock, limits_.StopBound, [&] { return threadEnded_; })) {
            // Time is up: the line being delivered is given up and the rest dropped.
            abort_ = true;
            const std::uint64_t one = 1;
            if (abortFd_ >= 0)
                (void)!::write(abortFd_, &one, sizeof one);
        }
    }
    // Joined outside the lock, because Run needs mutex_ to finish.
    thread_.join();
    std::lock_guard lock(mutex_);
    // stopping_ stays set, so later Posts are refused and the lines cleared here are never
    // delivered.
    queue_.clear();
    bytes_ = 0;
}
