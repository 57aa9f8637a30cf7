// Sender of log lines to the log console: "{GUID}|text" CR LF in Windows-1252, one TCP connection per line,
// delivered from the program's log queue so that the caller never waits on the console.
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
    // Bound on the connection attempt, so an unreachable console never stalls the sending thread.
    std::chrono::milliseconds ConnectTimeout{2000};

    // Queues one line on the channel; line breaks inside the text become blanks, so a text can never
    // forge a line of its own. True when the line was taken for sending, false when it was dropped (the
    // queue is full or the port is not valid). Never raises and never waits on the socket.
    bool SendMessage(const std::string& guid, const std::string& text);
    // A line of exactly 80 "-".
    bool SendDivider(const std::string& guid);
};

// The console's port, honouring PENDRIX_LOG_PORT (tests and the demo).
int LogChannelPort();
