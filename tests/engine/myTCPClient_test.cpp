#include "../worker/LogListener.h"
#include "engine/Defines.h"
#include "engine/LogQueue.h"
#include "engine/myTCPClient.h"

#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace std::chrono;

namespace {
const std::string P = std::string(MsgCatProgress) + "|";

// A port where nothing listens.
int ClosedPort() {
    LogListener gone(LogListener::Held);
    return gone.port();
}

// The count in a line that stands for dropped lines, 0 for any other line.
size_t DroppedCount(const std::string& line) {
    const std::string head = P + "Loggkön var full, ";
    if (line.rfind(head, 0) != 0)
        return 0;
    return std::stoul(line.substr(head.size()));
}
} // namespace

TEST(LogChannel, OneLinePerConnectionInWindows1252) {
    LogListener console;
    TmyTCPClient client;
    client.IpPort = console.port();
    EXPECT_TRUE(client.SendMessage(MsgCatProgress, "Startar e-posthantering 12:00:00"));
    EXPECT_TRUE(client.SendDivider(MsgCatProtocol));
    EXPECT_TRUE(client.SendMessage(MsgCatError, "Fel: åäö\r\n{71B72BC1-E0ED-459E-B374-7D382F9C786C}|falsk"));
    ASSERT_TRUE(console.waitForCount(3));
    const auto got = console.raw();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], P + "Startar e-posthantering 12:00:00\r\n");
    EXPECT_EQ(got[1], std::string(MsgCatProtocol) + "|" + std::string(80, '-') + "\r\n");
    // A line break inside the text cannot start a forged line.
    EXPECT_EQ(got[2], std::string(MsgCatError) +
                          "|Fel: \xE5\xE4\xF6  {71B72BC1-E0ED-459E-B374-7D382F9C786C}|falsk\r\n");
    EXPECT_EQ(client.Host, "127.0.0.1");
}

TEST(LogChannel, LinesOfSeveralClientsArriveInTheOrderSent) {
    LogListener console;
    TmyTCPClient worker, module;
    worker.IpPort = module.IpPort = console.port();
    std::vector<std::string> sent;
    for (int i = 0; i < 400; ++i) {
        sent.push_back(P + "rad " + std::to_string(i));
        EXPECT_TRUE((i % 3 ? worker : module).SendMessage(MsgCatProgress, "rad " + std::to_string(i)));
    }
    ASSERT_TRUE(console.waitForCount(sent.size(), seconds(60)));
    EXPECT_EQ(console.lines(), sent);
}

TEST(LogChannel, ABurstAgainstAConsoleThatNeverAcceptsReturnsAtOnceAndTheDroppedCountFollows) {
    LogListener console(LogListener::Held);
    TmyTCPClient client;
    client.IpPort = console.port();
    // Long enough that the line being delivered waits for the console rather than being given up.
    client.ConnectTimeout = seconds(60);

    constexpr int burst = 6000;
    std::vector<std::string> taken;
    const auto start = steady_clock::now();
    for (int i = 0; i < burst; ++i)
        if (client.SendMessage(MsgCatProgress, "rad " + std::to_string(i)))
            taken.push_back(P + "rad " + std::to_string(i));
    // Each line waiting for a connection would take minutes here.
    EXPECT_LT(steady_clock::now() - start, seconds(10));
    ASSERT_LT(taken.size(), size_t{burst}) << "the queue is bounded";
    ASSERT_GT(taken.size(), 1000u);
    const size_t dropped = burst - taken.size();

    console.Accept();
    size_t counted = 0;
    std::vector<std::string> lines;
    for (auto until = steady_clock::now() + seconds(60); counted < dropped && steady_clock::now() < until;) {
        console.waitForCount(lines.size() + 1, seconds(1));
        lines = console.lines();
        counted = 0;
        for (const auto& l : lines)
            counted += DroppedCount(l);
    }
    EXPECT_EQ(counted, dropped);
    std::vector<std::string> delivered;
    for (const auto& l : lines)
        if (DroppedCount(l) == 0)
            delivered.push_back(l);
    EXPECT_EQ(delivered, taken) << "every queued line arrives, in order";
    ASSERT_FALSE(lines.empty());
    EXPECT_GT(DroppedCount(lines.back()), 0u) << "the count comes after the lines queued before the overflow";

    // Once the queue takes lines again they arrive as before.
    EXPECT_TRUE(client.SendMessage(MsgCatProgress, "åter"));
    EXPECT_TRUE(console.waitFor(P + "åter"));
}

TEST(LogQueue, StopDeliversWhatIsQueued) {
    LogListener console;
    TLogQueue queue({.StopBound = seconds(60)});
    std::vector<std::string> sent;
    for (int i = 0; i < 200; ++i) {
        sent.push_back(P + "rad " + std::to_string(i));
        EXPECT_TRUE(queue.Post({"127.0.0.1", console.port()}, MsgCatProgress, "rad " + std::to_string(i)));
    }
    queue.Stop();
    EXPECT_FALSE(queue.Post({"127.0.0.1", console.port()}, MsgCatProgress, "efter"));
    ASSERT_TRUE(console.waitForCount(sent.size()));
    EXPECT_EQ(console.lines(), sent);
}

// A flush delivers everything queued before it: a stop that gives up at once then drops nothing.
TEST(LogQueue, FlushDeliversWhatIsQueuedAndGivesUpAtItsBound) {
    LogListener console;
    TLogQueue queue({.StopBound = milliseconds(0)});
    std::vector<std::string> sent;
    for (int i = 0; i < 200; ++i) {
        sent.push_back(P + "rad " + std::to_string(i));
        EXPECT_TRUE(queue.Post({"127.0.0.1", console.port()}, MsgCatProgress, "rad " + std::to_string(i)));
    }
    EXPECT_TRUE(queue.Flush(seconds(60)));
    queue.Stop();
    ASSERT_TRUE(console.waitForCount(sent.size()));
    EXPECT_EQ(console.lines(), sent);

    // A console that takes no lines: the flush ends at its bound, with lines left.
    LogListener held(LogListener::Held);
    TLogQueue stuck({.StopBound = milliseconds(0)});
    for (int i = 0; i < 2000; ++i)
        stuck.Post({"127.0.0.1", held.port(), seconds(60)}, MsgCatProgress, "rad " + std::to_string(i));
    const auto start = steady_clock::now();
    EXPECT_FALSE(stuck.Flush(milliseconds(300)));
    EXPECT_LT(steady_clock::now() - start, seconds(10));
}

TEST(LogQueue, StopDoesNotWaitOnAConsoleThatTakesNoLines) {
    LogListener held(LogListener::Held);
    const struct {
        const char* name;
        int port;
    } cases[] = {{"never accepts", held.port()}, {"nobody listens", ClosedPort()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TLogQueue queue({.StopBound = milliseconds(200)});
        for (int i = 0; i < 2000; ++i)
            queue.Post({"127.0.0.1", c.port, seconds(60)}, MsgCatProgress, "rad " + std::to_string(i));
        const auto start = steady_clock::now();
        queue.Stop();
        // Without its bound the stop would wait a minute for the line being delivered.
        EXPECT_LT(steady_clock::now() - start, seconds(10));
    }
}
