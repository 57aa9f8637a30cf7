// A loopback proxy in front of a plain POP3 server that passes every command on and counts the messages
// fetched (RETR); with refuseUidl it answers UIDL itself with "-ERR", as a server without unique ids does.
#pragma once

#include "LoopbackProxy.h"

#include <poll.h>

namespace testenv {
class Pop3Proxy : public LoopbackProxy {
public:
    Pop3Proxy(int upstreamPort, bool refuseUidl)
        : LoopbackProxy("127.0.0.1", upstreamPort), refuseUidl_(refuseUidl) {
        Start();
    }
    ~Pop3Proxy() override { Stop(); }

    // RETR commands passed on so far.
    int fetched() const { return fetched_; }

private:
    // The client's commands go on line by line (the client waits for each reply, so a refused UIDL is
    // answered in its turn); the server's replies pass as they come.
    void Serve(int client, int upstream) override {
        pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
        std::string pending;
        char buffer[16384];
        while (upstream >= 0 && poll(fds, 2, -1) > 0) {
            if (fds[0].revents) {
                const ssize_t n = recv(client, buffer, sizeof buffer, 0);
                if (n <= 0)
                    break;
                pending.append(buffer, static_cast<size_t>(n));
                bool ok = true;
                for (size_t end; ok && (end = pending.find("\r\n")) != std::string::npos;) {
                    const std::string line = pending.substr(0, end + 2);
                    pending.erase(0, end + 2);
                    const std::string verb = line.substr(0, line.find_first_of(" \r"));
                    if (refuseUidl_ && (verb == "UIDL" || verb == "uidl")) {
                        static const std::string refusal = "-ERR Unknown command: UIDL\r\n";
                        ok = WriteAll(client, refusal.data(), refusal.size());
                        continue;
                    }
                    if (verb == "RETR" || verb == "retr")
                        ++fetched_;
                    ok = WriteAll(upstream, line.data(), line.size());
                }
                if (!ok)
                    break;
            }
            if (fds[1].revents) {
                const ssize_t n = recv(upstream, buffer, sizeof buffer, 0);
                if (n <= 0 || !WriteAll(client, buffer, static_cast<size_t>(n)))
                    break;
            }
        }
    }

    bool refuseUidl_;
    std::atomic<int> fetched_{0};
};
} // namespace testenv
