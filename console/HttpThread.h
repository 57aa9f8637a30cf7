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
// The base address of a setting: blanks and trailing "/" removed, "https://" put before an address given
// without a scheme (blank when none is set).
std::string VersionServerAddress(const std::string& setting);
// The same for the machine settings' value.
std::string VersionServerAddress();
// The warning the console shows for a version server reached over plain http; blank for any other address.
std::string VersionServerWarning(const std::string& address);

class TbrHttpTh : public QThread {
    Q_OBJECT
public:
    // A thread that frees itself when it has ended.
    TbrHttpTh(QString versionServer, int version);

    // The console's own build number.
    const int Version;
    // Time limit of the request.
    int TimeoutMs = 15000;

    // The build number that an answer's body begins with (only an answer with status 200 is read): blanks
    // before it skipped, the number read up to the first character that does not belong to it; 0 when the
    // body begins with no number.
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
