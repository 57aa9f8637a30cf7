// A loopback port whose peer accepts connections and never answers: a server that hangs.
#pragma once

#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace testenv {
class SilentPeer {
public:
    SilentPeer() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        // The kernel completes the connections of the backlog; nobody reads them.
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd_, 16) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("silent peer: no loopback port");
        port_ = ntohs(addr.sin_port);
    }
    ~SilentPeer() {
        for (const int c : accepted_)
            close(c);
        close(fd_);
    }
    SilentPeer(const SilentPeer&) = delete;
    SilentPeer& operator=(const SilentPeer&) = delete;
    int port() const { return port_; }

    // The connections made to it so far. Each is taken from the backlog and kept open, unanswered.
    size_t connections() {
        for (int c; (c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;)
            accepted_.push_back(c);
        return accepted_.size();
    }

private:
    std::vector<int> accepted_;
    int fd_ = -1;
    int port_ = 0;
};
} // namespace testenv
