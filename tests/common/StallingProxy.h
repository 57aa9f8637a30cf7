// A loopback proxy in front of an HTTP server that passes every request on except the first whose bytes
// match a pattern (say a block upload's query): that one is read and never answered, as a server that
// hangs in the middle of an upload.
#pragma once

#include <atomic>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace testenv {
class StallingProxy {
public:
    StallingProxy(const std::string& upstreamHost, int upstreamPort, std::regex marker)
        : host_(upstreamHost), upstreamPort_(std::to_string(upstreamPort)), marker_(std::move(marker)) {
        listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
            listen(listen_, 16) != 0 || getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("stalling proxy: no loopback port");
        port_ = ntohs(addr.sin_port);
        acceptor_ = std::thread([this] { AcceptLoop(); });
    }
    ~StallingProxy() {
        closing_ = true;
        shutdown(listen_, SHUT_RDWR);
        acceptor_.join();
        close(listen_);
        std::vector<std::thread> connections;
        {
            std::lock_guard lock(mutex_);
            for (const int fd : fds_)
                shutdown(fd, SHUT_RDWR);
            connections.swap(connections_);
        }
        for (auto& t : connections)
            t.join();
    }
    StallingProxy(const StallingProxy&) = delete;
    StallingProxy& operator=(const StallingProxy&) = delete;

    int port() const { return port_; }
    // The marked request has come and is being held.
    bool stalled() const { return stalled_; }

private:
    void AcceptLoop() {
        for (;;) {
            const int client = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0 || closing_) {
                if (client >= 0)
                    close(client);
                return;
            }
            const int upstream = Connect();
            std::lock_guard lock(mutex_);
            fds_.push_back(client);
            fds_.push_back(upstream);
            connections_.emplace_back([this, client, upstream] { Serve(client, upstream); });
        }
    }

    int Connect() const {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        if (getaddrinfo(host_.c_str(), upstreamPort_.c_str(), &hints, &found) != 0)
            return -1;
        int fd = -1;
        for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
            fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
            if (fd >= 0 && connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
                close(fd);
                fd = -1;
            }
        }
        freeaddrinfo(found);
        return fd;
    }

    static bool WriteAll(int fd, const char* data, size_t size) {
        while (size > 0) {
            const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            data += n;
            size -= static_cast<size_t>(n);
        }
        return true;
    }

    // Passes bytes both ways until either side ends; once the marker has come from the client, nothing
    // more goes on and nothing comes back, while the client's bytes are still read.
    void Serve(int client, int upstream) {
        pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
        std::string recent; // the client's latest bytes, for a marker split across reads
        constexpr size_t kKept = 256;
        bool holding = false;
        char buffer[16384];
        while (upstream >= 0 && poll(fds, 2, -1) > 0) {
            if (fds[0].revents) {
                const ssize_t n = recv(client, buffer, sizeof buffer, 0);
                if (n <= 0)
                    break;
                if (holding)
                    continue;
                recent.append(buffer, static_cast<size_t>(n));
                if (std::regex_search(recent, marker_) && !stalled_.exchange(true)) {
                    holding = true;
                    fds[1].fd = -1;
                    continue;
                }
                if (recent.size() > kKept)
                    recent.erase(0, recent.size() - kKept);
                if (!WriteAll(upstream, buffer, static_cast<size_t>(n)))
                    break;
            }
            if (fds[1].revents) {
                const ssize_t n = recv(upstream, buffer, sizeof buffer, 0);
                if (n <= 0 || !WriteAll(client, buffer, static_cast<size_t>(n)))
                    break;
            }
        }
        std::lock_guard lock(mutex_);
        std::erase(fds_, client);
        std::erase(fds_, upstream);
        close(client);
        if (upstream >= 0)
            close(upstream);
    }

    std::string host_, upstreamPort_;
    std::regex marker_;
    int listen_ = -1;
    int port_ = 0;
    std::atomic<bool> closing_{false}, stalled_{false};
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<int> fds_;
    std::vector<std::thread> connections_;
};
} // namespace testenv
