/*
 * Finds the log console's port and queues log lines for it. SendMessage fills in the loopback host
 * when Host is blank, drops a line whose port is outside 1 to 65535, and turns any exception into
 * false.
 */
#include "engine/myTCPClient.h"

#include "engine/Defines.h"
#include "engine/LogQueue.h"
#include "support/brFunc.h"

#include <cstdlib>

int LogChannelPort() {
    // An unset, empty or non-numeric value, for which atoi gives 0, keeps LogConsolePort.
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
        return TLogQueue::Process().Post({Host, IpPort, ConnectTimeout}, guid, text);
    } catch (...) {
        return false;
    }
}

bool TmyTCPClient::SendDivider(const std::string& guid) {
    return SendMessage(guid, std::string(80, '-'));
}
