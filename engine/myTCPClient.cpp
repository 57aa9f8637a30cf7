#include "engine/myTCPClient.h"

#include "engine/Defines.h"
#include "support/CodePage.h"
#include "support/brFunc.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0)
            ::close(fd);
    }
};

bool connectWithTimeout(int fd, const sockaddr* addr, socklen_t len, int timeoutMs) {
    const int flags = fcntl(fd, F_GETFL, 0);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int rc = ::connect(fd, addr, len);
    if (rc != 0) {
        if (errno != EINPROGRESS)
            return false;
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, timeoutMs) != 1)
            return false;
        int err = 0;
        socklen_t elen = sizeof err;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) != 0 || err != 0)
            return false;
    }
    fcntl(fd, F_SETFL, flags);
    return true;
}

bool writeAll(int fd, const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
        const ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        off += static_cast<size_t>(n);
    }
    return true;
}
} // namespace

int LogChannelPort() {
    if (const char* p = std::getenv("PENDRIX_LOG_PORT"); p && *p) {
        const int port = std::atoi(p);
        if (port > 0 && port < 65536)
            return port;
    }
    return LogConsolePort;
}

bool TmyTCPClient::SendMessage(const std::string& guid, const std::string& text) {
    try {
        if (IsBlank(Host))
            Host = "127.0.0.1";
        if (IpPort <= 0 || IpPort > 65535)
            return false;

        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* res = nullptr;
        if (getaddrinfo(Host.c_str(), std::to_string(IpPort).c_str(), &hints, &res) != 0 || !res)
            return false;
        Fd sock;
        bool connected = false;
        for (addrinfo* ai = res; ai && !connected; ai = ai->ai_next) {
            Fd candidate;
            candidate.fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
            if (candidate.fd < 0)
                continue;
            if (connectWithTimeout(candidate.fd, ai->ai_addr, ai->ai_addrlen,
                                   static_cast<int>(ConnectTimeout.count()))) {
                std::swap(sock.fd, candidate.fd);
                connected = true;
            }
        }
        freeaddrinfo(res);
        if (!connected)
            return false;

        std::string oneLine = text;
        for (char& c : oneLine)
            if (c == '\r' || c == '\n')
                c = ' ';
        const std::string line = Utf8ToAnsi(guid + "|" + oneLine) + "\r\n";
        return writeAll(sock.fd, line);
    } catch (...) {
        return false;
    }
}

bool TmyTCPClient::SendDivider(const std::string& guid) {
    return SendMessage(guid, std::string(80, '-'));
}
