// A loopback proxy in front of an HTTP server that passes every request on except the first whose bytes
// match a pattern (say a block upload's query): that one is read and never answered, as a server that
// hangs in the middle of an upload.
#pragma once

#include "LoopbackProxy.h"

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
        std::string recent; // the client's latest bytes, for a marker split across reads
        constexpr size_t kKept = 256;
        Relay(client, upstream, [&](const char* data, size_t size, bool& hold) {
            if (hold)
                return true;
            recent.append(data, size);
            if (std::regex_search(recent, marker_) && !stalled_.exchange(true)) {
                hold = true;
                return true;
            }
            if (recent.size() > kKept)
                recent.erase(0, recent.size() - kKept);
            return WriteAll(upstream, data, size);
        });
    }

    std::regex marker_;
    std::atomic<bool> stalled_{false};
};
} // namespace testenv
