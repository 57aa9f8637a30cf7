// A loopback proxy in front of an HTTP server that passes every request on except the first whose bytes
// match a pattern (say a block upload's query): that one is read and never answered, as a server that
// hangs in the middle of an upload.
#pragma once

#include "LoopbackProxy.h"

#include <poll.h>
#include <regex>

namespace testenv {
class StallingProxy : public LoopbackProxy {
public:
    StallingProxy(const std::string& upstreamHost, int upstreamPort, std::regex marker)
        : LoopbackProxy(upstreamHost, upstreamPort), marker_(std::move(marker)) {
        Start();
    }
    ~StallingProxy() override { Stop(); }

    // The marked request has come and is being held.
    bool stalled() const { return stalled_; }

private:
    // Passes bytes both ways until either side ends; once the marker has come from the client, nothing
    // more goes on and nothing comes back, while the client's bytes are still read.
    void Serve(int client, int upstream) override {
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
    }

    std::regex marker_;
    std::atomic<bool> stalled_{false};
};
} // namespace testenv
