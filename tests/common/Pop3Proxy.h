// A loopback proxy in front of a plain POP3 server that passes every command on and counts the messages
// fetched (RETR); with refuseUidl it answers UIDL itself with "-ERR", as a server without unique ids does,
// and with refuseTop the same for TOP (a server that gives no header lines alone).
#pragma once

#include "LoopbackProxy.h"

namespace testenv {
class Pop3Proxy : public LoopbackProxy {
public:
    Pop3Proxy(int upstreamPort, bool refuseUidl, bool refuseTop = false)
        : LoopbackProxy("127.0.0.1", upstreamPort), refuseUidl_(refuseUidl), refuseTop_(refuseTop) {
        Start();
    }
    ~Pop3Proxy() override { Stop(); }

    // RETR commands passed on so far.
    int fetched() const { return fetched_; }

private:
    // The client's commands go on line by line (the client waits for each reply, so a refused UIDL is
    // answered in its turn); the server's replies pass as they come.
    void Serve(int client, int upstream) override {
        std::string pending;
        Relay(client, upstream, [&](const char* data, size_t size, bool&) {
            pending.append(data, size);
            for (size_t end; (end = pending.find("\r\n")) != std::string::npos;) {
                const std::string line = pending.substr(0, end + 2);
                pending.erase(0, end + 2);
                const std::string verb = line.substr(0, line.find_first_of(" \r"));
                bool ok;
                if ((refuseUidl_ && (verb == "UIDL" || verb == "uidl")) ||
                    (refuseTop_ && (verb == "TOP" || verb == "top"))) {
                    const std::string refusal = "-ERR Unknown command: " + verb + "\r\n";
                    ok = WriteAll(client, refusal.data(), refusal.size());
                } else {
                    if (verb == "RETR" || verb == "retr")
                        ++fetched_;
                    ok = WriteAll(upstream, line.data(), line.size());
                }
                if (!ok)
                    return false;
            }
            return true;
        });
    }

    bool refuseUidl_;
    bool refuseTop_;
    std::atomic<int> fetched_{0};
};
} // namespace testenv
