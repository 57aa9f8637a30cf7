// The version check: once per console start a thread asks the version server for the newest published build
// and reports it when it is greater than the console's own.
#pragma once

#include <QByteArray>
#include <QString>
#include <QThread>

#include <string>

// Section and value of the machine settings that hold the version server's base address (scheme and host,
// for example "https://versions.example"); no address means no version check and no updates.
inline constexpr const char* kConsoleSection = "Torvane";
inline constexpr const char* kVersionServerValue = "VersionServer";
// The base address without trailing "/" (blank when none is set).
std::string VersionServerAddress();

class TbrHttpTh : public QThread {
    Q_OBJECT
public:
    // A thread that frees itself when it has ended.
    TbrHttpTh(QString versionServer, int version);

    // The console's own build number.
    const int Version;
    // Time limit of the request.
    int TimeoutMs = 15000;

    // The build number that an answer's body begins with: blanks before it skipped, the number read up to the
    // first character that does not belong to it; 0 when the body begins with no number.
    static int ReadBuild(const QByteArray& body);
    // The address that is asked.
    QString VersionAddress() const;

signals:
    // A newer build than Version is published (delivered on the receiver's thread).
    void ShowNewVersion(int build);

protected:
    void run() override;

private:
    const QString versionServer_;
};
