/*
 * Derives the version server's base address from the settings and checks that server for a newer
 * published build on a thread of its own. run builds the version address and sends one GET,
 * waiting on an event loop of its own. It emits ShowNewVersion only for an answer with status 200
 * whose leading number exceeds Version.
 */
#include "HttpThread.h"

#include "engine/sys/MachineSettings.h"
#include "engine/worker/EmailThread.h"
#include "support/brFunc.h"

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

std::string VersionServerAddress(const std::string& setting) {
    std::string address = TrimBlanks(setting);
    while (!address.empty() && address.back() == '/')
        address.pop_back();
    if (!address.empty() && address.find("://") == std::string::npos)
        address = "https://" + address;
    return address;
}

std::string VersionServerAddress() {
    return VersionServerAddress(MachineSettings().ReadString(kConsoleSection, kVersionServerValue, ""));
}

std::string VersionServerWarning(const std::string& address) {
    if (!SameTextAscii(address.substr(0, 7), "http://"))
        return {};
    return "Varning: versionsservern " + address +
           " nås med okrypterad http. Svaret och nya versioner kan förfalskas på vägen; ange https:// i " +
           kConsoleSection + "/" + kVersionServerValue + ".";
}

TbrHttpTh::TbrHttpTh(QString versionServer, int version)
    : Version(version), versionServer_(std::move(versionServer)) {
    // finished runs deleteLater, so the object frees itself after run returns, including the early
    // return for a blank server.
    connect(this, &QThread::finished, this, &QObject::deleteLater);
}

int TbrHttpTh::ReadBuild(const QByteArray& body) {
    // The same integer reading as the worker's interval setting.
    return TEMailThread::IntervalFromText(body.toStdString());
}

QString TbrHttpTh::VersionAddress() const {
    return versionServer_ + "/tp/version.php?pn=PendrixSyncServer";
}

void TbrHttpTh::run() {
    try {
        if (versionServer_.trimmed().isEmpty())
            return;
        // The manager and the loop live on this thread, so the reply's signals are handled here
        // while loop.exec runs.
        QNetworkAccessManager client;
        QNetworkRequest request{QUrl(VersionAddress())};
        request.setTransferTimeout(TimeoutMs);
        QEventLoop loop;
        QNetworkReply* reply = client.get(request);
        connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        // The owner may ask the thread to end early (the console closing).
        QTimer interruption;
        // Every 100 ms the timer looks for an interruption request; abort ends the reply, and its
        // finished signal quits the loop.
        connect(&interruption, &QTimer::timeout, &loop, [&] {
            if (isInterruptionRequested())
                reply->abort();
        });
        interruption.start(100);
        loop.exec();
        const QByteArray body = reply->readAll();
        // Only a proper answer counts: an error page may well begin with digits.
        const bool failed = reply->error() != QNetworkReply::NoError ||
                            reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 200;
        delete reply;
        // An aborted or timed-out reply counts as failed, so an interruption never reports a
        // build.
        if (failed || isInterruptionRequested())
            return;
        const int ANyVer = ReadBuild(body);
        if (Version < ANyVer)
            emit ShowNewVersion(ANyVer);
    } catch (...) {
        // The version check never reports a failure.
    }
}
