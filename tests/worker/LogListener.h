// A loopback log console for tests: accepts one connection per line, keeps the lines in UTF-8. A held
// console listens but accepts nothing until Accept(): its accept queue fills and further connections wait.
#pragma once

#include "support/CodePage.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

class LogListener {
public:
    enum Mode { Accepting, Held };
    explicit LogListener(Mode mode = Accepting) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(fd_, mode == Held ? 0 : Backlog) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("log listener: no loopback port");
        port_ = ntohs(a.sin_port);
        if (mode == Accepting)
            Accept();
    }
    ~LogListener() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        ::close(fd_);
    }
    int port() const { return port_; }

    // A held console starts taking connections.
    void Accept() {
        if (thread_.joinable())
            return;
        ::listen(fd_, Backlog);
        thread_ = std::thread([this] { run(); });
    }

    // What each connection carried, unchanged.
    std::vector<std::string> raw() const {
        std::lock_guard lock(mutex_);
        return raw_;
    }
    // Waits until at least n lines arrived; false after the bound.
    bool waitForCount(size_t n, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, bound, [&] { return lines_.size() >= n; });
    }

    // The lines received so far, each "{GUID}|text" without CR LF.
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // Waits until a line containing the text arrived; false after the bound.
    bool waitFor(const std::string& text, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
        return waitForCount(text, 1, bound);
    }
    // Waits until n lines containing the text arrived; false after the bound.
    bool waitForCount(const std::string& text, size_t n,
                      std::chrono::milliseconds bound = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, bound, [&] {
            size_t found = 0;
            for (const auto& l : lines_)
                found += l.find(text) != std::string::npos;
            return found >= n;
        });
    }

private:
    // The sender does not wait for a connection to be accepted: a burst of lines queues here.
    static constexpr int Backlog = 4096;

    void run() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) != 1)
                continue;
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                continue;
            std::string data;
            char buf[1024];
            ssize_t r;
            while ((r = ::read(c, buf, sizeof buf)) > 0)
                data.append(buf, static_cast<size_t>(r));
            ::close(c);
            std::string whole = data;
            if (data.size() >= 2 && data.compare(data.size() - 2, 2, "\r\n") == 0)
                data.resize(data.size() - 2);
            {
                std::lock_guard lock(mutex_);
                raw_.push_back(std::move(whole));
                lines_.push_back(AnsiToUtf8(data));
            }
            changed_.notify_all();
        }
    }

    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    std::vector<std::string> raw_;
};
