#include "engine/Defines.h"
#include "engine/myTCPClient.h"

#include <arpa/inet.h>
#include <chrono>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {
// A loopback listener on a free port that records each connection's bytes.
class Listener {
public:
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 8);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~Listener() { ::close(fd_); }
    int port() const { return port_; }
    // Accepts n connections and returns what each carried.
    std::vector<std::string> accept(int n) {
        std::vector<std::string> out;
        for (int i = 0; i < n; ++i) {
            int c = ::accept(fd_, nullptr, nullptr);
            std::string data;
            char buf[512];
            ssize_t r;
            while ((r = ::read(c, buf, sizeof buf)) > 0)
                data.append(buf, static_cast<size_t>(r));
            ::close(c);
            out.push_back(data);
        }
        return out;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};
} // namespace

TEST(LogChannel, OneLinePerConnectionInWindows1252) {
    Listener l;
    TmyTCPClient client;
    client.IpPort = l.port();
    std::vector<std::string> got;
    std::thread t([&] { got = l.accept(3); });
    EXPECT_TRUE(client.SendMessage(MsgCatProgress, "Startar e-posthantering 12:00:00"));
    EXPECT_TRUE(client.SendDivider(MsgCatProtocol));
    EXPECT_TRUE(client.SendMessage(MsgCatError, "Fel: åäö\r\n{71B72BC1-E0ED-459E-B374-7D382F9C786C}|falsk"));
    t.join();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], std::string(MsgCatProgress) + "|Startar e-posthantering 12:00:00\r\n");
    EXPECT_EQ(got[1], std::string(MsgCatProtocol) + "|" + std::string(80, '-') + "\r\n");
    // A line break inside the text cannot start a forged line.
    EXPECT_EQ(got[2], std::string(MsgCatError) + "|Fel: \xE5\xE4\xF6  {71B72BC1-E0ED-459E-B374-7D382F9C786C}|falsk\r\n");
    EXPECT_EQ(client.Host, "127.0.0.1");
}

TEST(LogChannel, NothingListeningReturnsFalseQuickly) {
    int port;
    {
        Listener l;
        port = l.port();
    }
    TmyTCPClient client;
    client.IpPort = port;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(client.SendMessage(MsgCatProgress, "ingen lyssnar"));
    EXPECT_FALSE(client.SendDivider(MsgCatProgress));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}
