/*
 * Tests the console's check for newer builds and its start of the updater. A loopback HTTP server
 * answers each request with a chosen status and body. OfferedBuild runs one TbrHttpTh against it
 * and reads the build carried by its ShowNewVersion signal. Other tests cover how the server
 * setting becomes an address, when plain http draws a warning, and what happens when no server
 * answers. UpdaterTest puts a shell script in place of the updater and lets a PromptRecorder
 * answer the yes/no question, so that RunUpdater's arguments can be read back from a file.
 */
#include "FunkVCL.h"
#include "HttpThread.h"
#include "PromptRecorder.h"
#include "TestEnv.h"
#include "support/brFunc.h"

#include <QPointer>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {
// A version server on the loopback address: answers every request with the status and body given, and keeps
// the request lines.
class VersionServer : public QObject {
public:
    VersionServer() {
        EXPECT_TRUE(server_.listen(QHostAddress::LocalHost));
        connect(&server_, &QTcpServer::newConnection, this, [this] {
            // Each connection is served on its own readyRead. The socket is the connection's
            // context, so the handler goes away with the socket.
            while (QTcpSocket* s = server_.nextPendingConnection())
                connect(s, &QTcpSocket::readyRead, s, [this, s] {
                    // The whole request is taken in one read, and only its first line, up to the
                    // first carriage return, is kept.
                    const QByteArray request = s->readAll();
                    requests << QString::fromLatin1(request.left(request.indexOf('\r')));
                    // Content-Length and Connection: close tell the client where the body ends,
                    // and the server then closes its side.
                    s->write("HTTP/1.1 " + status + "\r\nContent-Type: text/plain\r\nContent-Length: " +
                             QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
                    s->disconnectFromHost();
                });
        });
    }
    QString address() const { return QStringLiteral("http://127.0.0.1:%1").arg(server_.serverPort()); }

    QByteArray status = "200 OK";
    QByteArray body;
    QStringList requests;

private:
    QTcpServer server_;
};

// Runs one version check for a console of build 27; the build it offered, or 0.
int OfferedBuild(const QString& address) {
    // The thread deletes itself when done, and the QPointer then turns null, which is what the
    // wait below watches for.
    QPointer<TbrHttpTh> check = new TbrHttpTh(address, 27);
    // The spy is attached before start so that an early signal is not missed.
    QSignalSpy offered(check.data(), &TbrHttpTh::ShowNewVersion);
    check->TimeoutMs = 5000;
    check->start();
    EXPECT_TRUE(QTest::qWaitFor([&] { return check.isNull(); }, 15000)) << "the thread frees itself";
    // The first argument of the first signal is the build; no signal means nothing was offered.
    return offered.isEmpty() ? 0 : offered.first().first().toInt();
}
} // namespace

TEST(VersionCheck, OffersOnlyAGreaterBuild) {
    struct Case {
        QByteArray status, body;
        int offered;
    };
    // A console of build 27 is offered only a larger positive build, read from the start of the
    // body. Leading spaces and text after the number are allowed, so "  31 (nytt)" gives 31, while
    // "27", "0", "-5" and plain text give 0.
    const Case cases[] = {
        {"200 OK", "28", 28},
        {"200 OK", "28\r\n", 28},
        {"200 OK", "  31 (nytt)", 31},
        {"200 OK", "27", 0},
        {"200 OK", "0", 0},
        {"200 OK", "-5", 0},
        {"200 OK", "ny version", 0},
        {"200 OK", "", 0},
        // Only a proper answer counts, whatever its body begins with.
        {"404 Not Found", "404 page not found", 0},
        {"404 Not Found", "29", 0},
        {"500 Internal Server Error", "30", 0},
        {"204 No Content", "", 0},
        {"203 Non-Authoritative Information", "31", 0},
    };
    VersionServer server;
    for (const auto& c : cases) {
        server.status = c.status;
        server.body = c.body;
        EXPECT_EQ(OfferedBuild(server.address()), c.offered) << c.body.toStdString();
    }
    ASSERT_FALSE(server.requests.isEmpty());
    // Every case requests the same path, so checking the first request line is enough.
    EXPECT_EQ(server.requests.first(), QStringLiteral("GET /tp/version.php?pn=PendrixSyncServer HTTP/1.1"));
}

TEST(VersionCheck, AddressAndWarningForPlainHttp) {
    struct Case {
        std::string setting, address;
        bool warned;
    };
    const Case cases[] = {
        {"", "", false},
        {"  ", "", false},
        {"versions.example", "https://versions.example", false},
        {" versions.example:8443/ ", "https://versions.example:8443", false},
        {"https://versions.example//", "https://versions.example", false},
        {"http://versions.example", "http://versions.example", true},
        {"HTTP://versions.example/", "HTTP://versions.example", true},
    };
    for (const Case& c : cases) {
        const std::string address = VersionServerAddress(c.setting);
        EXPECT_EQ(address, c.address) << c.setting;
        const std::string warning = VersionServerWarning(address);
        EXPECT_EQ(!warning.empty(), c.warned) << c.setting;
        if (c.warned) {
            EXPECT_NE(warning.find(address), std::string::npos) << warning;
        }
    }
}

TEST(VersionCheck, AnUnreachableServerOffersNothing) {
    QTcpServer closed;
    // Listening and then closing leaves a loopback port where nothing answers.
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
    const QString address = QStringLiteral("http://127.0.0.1:%1").arg(closed.serverPort());
    closed.close();
    EXPECT_EQ(OfferedBuild(address), 0);
    // Names under .invalid never resolve, so this case covers a failed lookup.
    EXPECT_EQ(OfferedBuild(QStringLiteral("http://host.invalid")), 0);
}

class UpdaterTest : public ::testing::Test {
protected:
    void SetUp() override { settings = {(folder.path() / "torvane").string(), "https://versions.example"}; }
    // An updater that writes its arguments, one per line, beside itself.
    void InstallUpdater(const std::string& name) {
        const auto script = folder.path() / name;
        // The arguments go to args.tmp and are then renamed to args, so the file the test waits
        // for is never read half written.
        testenv::WriteFile(
            script, "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done >\"$(dirname \"$0\")/args.tmp\"\n"
                    "mv \"$(dirname \"$0\")/args.tmp\" \"$(dirname \"$0\")/args\"\n");
        ::chmod(script.c_str(), 0755);
    }
    // The space in the folder name checks that a program path containing a space reaches the
    // updater intact.
    testenv::TempDir folder{"pendrix-updater folder"};
    TUpdaterSettings settings;
    PromptRecorder prompts;
};

TEST_F(UpdaterTest, StartsTheUpdaterWithTheDownloadAddress) {
    // The updater is also found under this differently cased name.
    InstallUpdater("broviupdate.EXE");
    ASSERT_TRUE(RunUpdater(27, settings));
    ASSERT_EQ(prompts.shown.size(), 1);
    EXPECT_EQ(prompts.shown[0],
              QString::fromUtf8(
                  "YesNo: Det finns en ny version av BROVI Pendrix.\nAvsluta programmet och hämta den?"));
    const auto args = folder.path() / "args";
    ASSERT_TRUE(QTest::qWaitFor([&] { return std::filesystem::exists(args); }, 10000));
    EXPECT_EQ(testenv::ReadFile(args),
              "dummy.zip\n" + settings.ProgramPath +
                  "\n/url=https://versions.example/nyversion/PendrixSyncServer27.zip\n");
}

TEST_F(UpdaterTest, DecliningOrAMissingUpdaterLeavesTheConsoleOpen) {
    InstallUpdater("BroviUpdate.exe");
    prompts.yes = false;
    EXPECT_FALSE(RunUpdater(27, settings));
    // Gives an updater started by mistake time to write its file, so the file's absence shows that
    // none was started.
    QTest::qWait(300);
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "args"));

    std::filesystem::remove(folder.path() / "BroviUpdate.exe");
    prompts.yes = true;
    try {
        RunUpdater(27, settings);
        // Reached only if RunUpdater returns instead of throwing.
        FAIL() << "a missing updater is an error";
    } catch (const EmyException& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Uppdateringsprogrammet saknas!\n" + folder.str() + "/BroviUpdate.exe");
    }
}
