// A loopback proxy in front of a TCP server: accepts connections on a port of its own, opens one to the
// server for each and hands both to Serve on a thread of their own. A proxy calls Start at the end of its
// constructor and Stop at the start of its destructor, so that no connection outlives its members.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace testenv {
class LoopbackProxy {
public:
    LoopbackProxy(const LoopbackProxy&) = delete;
    LoopbackProxy& operator=(const LoopbackProxy&) = delete;
    int port() const { return port_; }

protected:
    LoopbackProxy(std::string upstreamHost, int upstreamPort)
        : host_(std::move(upstreamHost)), upstreamPort_(std::to_string(upstreamPort)) {
        listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
            listen(listen_, 16) != 0 || getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("proxy: no loopback port");
        port_ = ntohs(addr.sin_port);
    }
    virtual ~LoopbackProxy() { Stop(); }

    void Start() {
        acceptor_ = std::thread([this] { AcceptLoop(); });
    }
    // Ends the acceptor and every connection, and waits for their threads.
    void Stop() {
        if (!acceptor_.joinable())
            return;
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

    // Passes bytes between the two until either ends (upstream is -1 when the server could not be reached);
    // the proxy closes both afterwards.
    virtual void Serve(int client, int upstream) = 0;

    // Passes the server's bytes to the client as they come and hands the client's to fromClient, which passes
    // on what it will (false ends the connection; setting hold stops reading the server for good), until
    // either side ends.
    using ClientBytes = std::function<bool(const char* data, size_t size, bool& hold)>;
    static void Relay(int client, int upstream, const ClientBytes& fromClient) {
        pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
        char buffer[16384];
        bool hold = false;
        while (upstream >= 0 && poll(fds, 2, -1) > 0) {
            if (fds[0].revents) {
                const ssize_t n = recv(client, buffer, sizeof buffer, 0);
                if (n <= 0 || !fromClient(buffer, static_cast<size_t>(n), hold))
                    break;
                if (hold && fds[1].fd >= 0) {
                    fds[1].fd = -1; // nothing more comes back, not even what has come already
                    continue;
                }
            }
            if (fds[1].revents) {
                const ssize_t n = recv(upstream, buffer, sizeof buffer, 0);
                if (n <= 0 || !WriteAll(client, buffer, static_cast<size_t>(n)))
                    break;
            }
        }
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
            connections_.emplace_back([this, client, upstream] {
                Serve(client, upstream);
                std::lock_guard lock(mutex_);
                std::erase(fds_, client);
                std::erase(fds_, upstream);
                close(client);
                if (upstream >= 0)
                    close(upstream);
            });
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

    std::string host_, upstreamPort_;
    int listen_ = -1;
    int port_ = 0;
    std::atomic<bool> closing_{false};
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<int> fds_;
    std::vector<std::thread> connections_;
};
} // namespace testenv
