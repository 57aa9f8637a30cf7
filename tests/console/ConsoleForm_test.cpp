#include "ConsoleF.h"
#include "engine/Defines.h"
#include "engine/myTCPClient.h"
#include "support/Text.h"
#include "support/brFunc.h"

#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <gtest/gtest.h>

namespace {
const std::string kProgress = MsgCatProgress;
const std::string kProtocol = MsgCatProtocol;

QStringList Lines(QPlainTextEdit* pane) {
    if (!pane->property("hasLines").toBool())
        return {};
    return pane->toPlainText().split(QLatin1Char('\n'));
}

// Writes raw bytes on one connection and closes it.
void SendRaw(int port, const QByteArray& bytes) {
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), static_cast<quint16>(port));
    ASSERT_TRUE(socket.waitForConnected(5000));
    socket.write(bytes);
    ASSERT_TRUE(socket.waitForBytesWritten(5000));
    socket.disconnectFromHost();
    if (socket.state() != QAbstractSocket::UnconnectedState)
        socket.waitForDisconnected(5000);
}

bool WaitForLast(QPlainTextEdit* pane, const QString& last) {
    return QTest::qWaitFor([&] { return !Lines(pane).isEmpty() && Lines(pane).last() == last; }, 10000);
}
} // namespace

TEST(LogLine, ChannelAndTextAsTheConsoleReadsThem) {
    struct Case {
        std::string line;
        bool shown;
        bool detail;
        const char* text;
    };
    const Case cases[] = {
        {kProgress + "|Startar e-posthantering 2024-01-02 10:00:00", true, false,
         "|Startar e-posthantering 2024-01-02 10:00:00"},
        {LowerAscii(kProgress) + "|liten", true, false, "|liten"},
        {std::string(MsgCatDatabase) + "|Databas: /data/", true, false, "|Databas: /data/"},
        {std::string(MsgCatError) + "|Fel", true, false, "|Fel"},
        {kProtocol + "|+OK ready", true, true, "|+OK ready"},
        {"{00000000-0000-0000-0000-000000000000}|annan kanal", false, false, ""},
        {"ingen klammer alls", false, false, ""},
        {"", false, false, ""},
        {kProgress, true, false, ""},
        {kProgress + "|a}b", true, false, "|ab"},
        {kProgress + "|it's}x", true, false, "|it's}x"},
        {kProgress + "|\"a}b\"}c", true, false, "|\"a}b\"c"},
        {"}}" + kProgress + "|x", true, false, "|x"},
        {kProgress + "|R\xE4kning \x80", true, false, "|Räkning €"},
    };
    for (const auto& c : cases) {
        const auto parsed = ParseLogLine(c.line);
        ASSERT_EQ(parsed.has_value(), c.shown) << c.line;
        if (!parsed)
            continue;
        EXPECT_EQ(parsed->Detail, c.detail) << c.line;
        EXPECT_EQ(parsed->Text.toStdString(), c.text) << c.line;
    }
}

class ConsoleFormTest : public ::testing::Test {
protected:
    void SetUp() override {
        form.StartServer(0);
        port = form.ServerPort();
        ASSERT_GT(port, 0);
    }
    TConsoleForm form;
    int port = 0;
};

TEST_F(ConsoleFormTest, LinesFromTheEnginesSenderReachTheirPanes) {
    TmyTCPClient sender;
    sender.IpPort = port;
    ASSERT_TRUE(sender.SendMessage(MsgCatProgress, "Startar e-posthantering 2024-01-02 10:00:00 (Åre)"));
    ASSERT_TRUE(sender.SendMessage(MsgCatProtocol, "USER kalle"));
    ASSERT_TRUE(
        WaitForLast(form.mKonsoll, QString::fromUtf8("|Startar e-posthantering 2024-01-02 10:00:00 (Åre)")));
    // The detail pane receives its lines while it is hidden.
    EXPECT_FALSE(form.mItems->isVisibleTo(&form));
    ASSERT_TRUE(WaitForLast(form.mItems, QStringLiteral("|USER kalle")));
    EXPECT_EQ(Lines(form.mKonsoll).size(), 1);

    form.ClearMessages();
    EXPECT_TRUE(Lines(form.mKonsoll).isEmpty());
    EXPECT_TRUE(Lines(form.mItems).isEmpty());
}

TEST_F(ConsoleFormTest, DroppedLinesLeaveTheConnectionUsable) {
    // On one connection, in order: another channel, no brace, an empty line, a line longer than the limit,
    // a bare channel (an empty line in its pane) and a valid line.
    QByteArray bytes;
    bytes += "{11111111-2222-3333-4444-555555555555}|fremmed\r\n";
    bytes += "ingen klammer\r\n";
    bytes += "\r\n";
    bytes += QByteArray::fromStdString(kProgress) + "|" + QByteArray(MaxLogLineBytes + 100, 'x') + "\r\n";
    bytes += QByteArray::fromStdString(kProgress) + "\r\n";
    bytes += QByteArray::fromStdString(kProgress) + "|sist\r\n";
    SendRaw(port, bytes);
    ASSERT_TRUE(WaitForLast(form.mKonsoll, QStringLiteral("|sist")));
    EXPECT_EQ(Lines(form.mKonsoll), (QStringList{QString(), QStringLiteral("|sist")}));
    EXPECT_TRUE(Lines(form.mItems).isEmpty());
}

TEST_F(ConsoleFormTest, APaneKeepsItsLast501Lines) {
    QByteArray bytes;
    for (int i = 1; i <= 600; ++i)
        bytes += QByteArray::fromStdString(kProgress) + "|rad " + QByteArray::number(i) + "\r\n";
    SendRaw(port, bytes);
    ASSERT_TRUE(WaitForLast(form.mKonsoll, QStringLiteral("|rad 600")));
    const QStringList lines = Lines(form.mKonsoll);
    ASSERT_EQ(lines.size(), MaxPaneLines);
    EXPECT_EQ(lines.first(), QStringLiteral("|rad 100"));
    EXPECT_TRUE(Lines(form.mItems).isEmpty());
}

TEST(ConsoleFormPanes, ThePaneFollowsNewLinesUnlessScrolledAwayAlsoAfterALongLine) {
    TConsoleForm form;
    form.SetDetailVisible(true);
    form.resize(500, 600);
    form.show();
    QPlainTextEdit* pane = form.mItems;
    QScrollBar* bar = pane->verticalScrollBar();
    auto add = [&](const QString& text) {
        form.AddLine(true, text);
        QTest::qWait(20); // the scroll bars settle as the window would show them
    };
    for (int i = 1; i <= 30; ++i)
        add(QStringLiteral("|Sent: RETR %1").arg(i));
    ASSERT_GT(bar->maximum(), 0);
    EXPECT_EQ(bar->value(), bar->maximum());
    EXPECT_FALSE(pane->horizontalScrollBar()->isVisible());

    // A long line of mail traffic brings the horizontal scroll bar; the following lines are still followed.
    add(QStringLiteral("|Received: ") + QString(2000, QLatin1Char('x')));
    ASSERT_TRUE(pane->horizontalScrollBar()->isVisible());
    for (int i = 1; i <= 3; ++i) {
        add(QStringLiteral("|Received: +OK %1").arg(i));
        EXPECT_EQ(bar->value(), bar->maximum()) << "line " << i;
    }

    // Scrolled up by the administrator, the pane stays where it is; back at the end it follows again.
    bar->triggerAction(QAbstractSlider::SliderPageStepSub);
    const int kept = bar->value();
    ASSERT_LT(kept, bar->maximum());
    add(QStringLiteral("|Sent: QUIT"));
    EXPECT_EQ(bar->value(), kept);
    bar->triggerAction(QAbstractSlider::SliderToMaximum);
    add(QStringLiteral("|Received: +OK Logging out."));
    EXPECT_EQ(bar->value(), bar->maximum());
    // Also once the pane is full and each new line drops the first.
    for (int i = 1; i <= MaxPaneLines; ++i)
        form.AddLine(true, QStringLiteral("|Sent: NOOP %1").arg(i));
    add(QStringLiteral("|Sent: QUIT"));
    EXPECT_EQ(bar->value(), bar->maximum());
}

TEST_F(ConsoleFormTest, ListensOnLoopbackOnlyAndReportsATakenPort) {
    // Another console already holds the port.
    TConsoleForm second;
    EXPECT_THROW(second.StartServer(port), Exception);
    EXPECT_FALSE(second.ServerActive());

    QTcpServer probe;
    // The console holds 127.0.0.1 alone: another address of the same port is still free (it would not be
    // if the console listened on every address).
    EXPECT_FALSE(probe.listen(QHostAddress::LocalHost, static_cast<quint16>(port)));
    EXPECT_TRUE(probe.listen(QHostAddress(QStringLiteral("127.0.0.2")), static_cast<quint16>(port)))
        << probe.errorString().toStdString();

    form.StopServer();
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), static_cast<quint16>(port));
    EXPECT_FALSE(socket.waitForConnected(2000));
}

TEST(LogServerLimits, IdleConnectionsAndThoseBeyondTheCapAreClosed) {
    TConsoleForm form;
    form.StartServer(0, {2, 1500});
    const auto port = static_cast<quint16>(form.ServerPort());
    auto open = [port](QTcpSocket& s) {
        s.connectToHost(QStringLiteral("127.0.0.1"), port);
        return s.waitForConnected(5000);
    };
    auto closedByServer = [](QTcpSocket& s) {
        return QTest::qWaitFor([&] { return s.state() == QAbstractSocket::UnconnectedState; }, 10000);
    };

    // A sender that keeps writing stays connected beyond the idle time; a silent one is closed.
    QTcpSocket busy, silent;
    ASSERT_TRUE(open(busy));
    ASSERT_TRUE(open(silent));
    for (int i = 1; i <= 25; ++i) {
        busy.write(QByteArray::fromStdString(kProgress) + "|rad " + QByteArray::number(i) + "\r\n");
        QTest::qWait(100);
    }
    EXPECT_EQ(busy.state(), QAbstractSocket::ConnectedState);
    EXPECT_TRUE(closedByServer(silent));
    EXPECT_TRUE(WaitForLast(form.mKonsoll, QStringLiteral("|rad 25")));
    busy.disconnectFromHost();
    ASSERT_TRUE(QTest::qWaitFor([&] { return busy.state() == QAbstractSocket::UnconnectedState; }, 5000));

    // At the cap a new connection closes the one idle longest; the others go on.
    QTcpSocket first, second, third;
    ASSERT_TRUE(open(first));
    QTest::qWait(100);
    ASSERT_TRUE(open(second));
    QTest::qWait(100);
    ASSERT_TRUE(open(third));
    EXPECT_TRUE(closedByServer(first));
    third.write(QByteArray::fromStdString(kProgress) + "|tredje\r\n");
    second.write(QByteArray::fromStdString(kProgress) + "|andra\r\n");
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            const QStringList lines = Lines(form.mKonsoll);
            return lines.contains(QStringLiteral("|andra")) && lines.contains(QStringLiteral("|tredje"));
        },
        10000));
}
