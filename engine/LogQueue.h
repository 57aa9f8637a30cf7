// The sending side of the log channel: lines wait in a bounded queue and a thread of their own delivers
// them to the console, one TCP connection per line, so whoever logs never waits on the console's socket.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>

// Where a line goes.
struct TLogDestination {
    std::string Host;
    int Port = 0;
    // Bound on connecting and on writing, so an unreachable console never stalls the sending thread.
    std::chrono::milliseconds ConnectTimeout{2000};
};

class TLogQueue {
public:
    struct TLimits {
        std::size_t MaxLines = 4096;
        std::size_t MaxBytes = 2 * 1024 * 1024;
        // How long a stop goes on delivering what is still queued before it drops the rest.
        std::chrono::milliseconds StopBound{500};
    };

    explicit TLogQueue(TLimits limits);
    TLogQueue() : TLogQueue(TLimits{}) {}
    TLogQueue(const TLogQueue&) = delete;
    TLogQueue& operator=(const TLogQueue&) = delete;
    ~TLogQueue();

    // Queues one line on the channel; never waits on the socket. False when the line is dropped: the queue
    // is full (their count goes out as a line of its own once the queue takes lines again) or stopped.
    bool Post(const TLogDestination& to, const std::string& guid, const std::string& text);
    // Delivers what is queued for at most StopBound, drops the rest and ends the sending thread; lines
    // posted afterwards are dropped.
    void Stop();
    // Waits until every line queued before the call has been delivered (or given up), at most the bound;
    // true when nothing is left. A process that is about to be ended by a signal sends its lines first.
    bool Flush(std::chrono::milliseconds bound);

    // The program's queue; it is stopped when the program exits.
    static TLogQueue& Process();

private:
    struct TEntry {
        TLogDestination To;
        std::string Bytes;
    };

    void Run();
    bool Deliver(const TEntry& entry) const;
    bool HasRoom(std::size_t bytes) const;
    void Push(TEntry entry);
    void QueueDroppedCount();

    const TLimits limits_;
    const pid_t owner_;
    int abortFd_ = -1;
    std::atomic<bool> abort_{false};
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable ended_;
    std::condition_variable idle_;
    std::deque<TEntry> queue_;
    std::size_t bytes_ = 0;
    std::size_t dropped_ = 0;
    TLogDestination droppedTo_;
    bool stopping_ = false;
    bool delivering_ = false;
    bool threadEnded_ = false;
    std::thread thread_;
};

// One line of the channel: "{GUID}|text" CR LF in Windows-1252. Line breaks inside the text become blanks,
// so a text can never forge a line of its own.
std::string LogLineBytes(const std::string& guid, const std::string& text);
// The progress line that stands for lines a full queue dropped.
std::string DroppedLinesText(std::size_t count);
