// Sender of log lines to the log console: one TCP connection per line, "{GUID}|text" CR LF in Windows-1252.
#pragma once

#include <chrono>
#include <string>

class TmyTCPClient {
public:
    TmyTCPClient() = default;
    TmyTCPClient(const TmyTCPClient&) = delete;
    TmyTCPClient& operator=(const TmyTCPClient&) = delete;

    // Host to connect to; blank means the local console on the loopback address.
    std::string Host;
    int IpPort = 0;
    // Bound on the connection attempt, so an unreachable console never stalls the caller.
    std::chrono::milliseconds ConnectTimeout{2000};

    // Sends one line on the channel; line breaks inside the text become blanks, so a text can never
    // forge a line of its own. True when the line was written. Never raises.
    bool SendMessage(const std::string& guid, const std::string& text);
    // A line of exactly 80 "-".
    bool SendDivider(const std::string& guid);
};

// Creates a client that talks to the console port, honouring PENDRIX_LOG_PORT (tests and the demo).
int LogChannelPort();
