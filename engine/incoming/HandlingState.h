// The message being handled, kept on disk: before a fetched message is handled its identity is written to
// a small state file in the worker's state folder, and the mark is cleared once the handling is over, also
// when it throws. Only a worker that died leaves the mark behind: the next run counts it as one crash of
// that message. A message that crashed the worker SetAsideAt times is not handled again; the run returns
// it to a person instead.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

struct TMessageIdentity {
    std::string Account;   // the mailbox: protocol, user and server, e.g. "POP3 user@host:110"
    std::string MessageId; // POP3: the unique id (UIDL); IMAP4: "UIDVALIDITY/UID"; blank when none
    std::string Sha256;    // of the message's bytes as fetched, in lower-case hexadecimal
    bool operator==(const TMessageIdentity&) const = default;
};

// The identity of fetched bytes.
TMessageIdentity MessageIdentity(const std::string& account, const std::string& messageId,
                                 const std::string& raw);

class THandlingState {
public:
    static constexpr int SetAsideAt = 2;
    static constexpr size_t MaxRecords = 100; // the oldest records go first
    static constexpr const char* FileName = "message.state";
    // The file in which the fetch runs mark the message they handle; blank: no marks. The worker that
    // holds the installation's lock sets it beside the lock.
    static std::filesystem::path WorkerFile;

    struct TRecord {
        TMessageIdentity Identity;
        int Crashes = 0;
        bool Handling = false; // marked as being handled
    };
    using TWarning = std::function<void(const std::string&)>;

    // Reads the file. A record left marked as being handled counts one crash of its message (written back
    // at once), and is listed by Crashed(). A file that cannot be read or is damaged counts as no state,
    // with a warning; nothing here raises. Warnings also tell of a file that cannot be written.
    THandlingState(std::filesystem::path file, TWarning warn);

    // How often the message crashed the worker.
    int Crashes(const TMessageIdentity& id) const;
    // The records whose crash the load counted.
    const std::vector<TRecord>& Crashed() const { return crashed_; }
    const std::vector<TRecord>& Records() const { return records_; }

    // Marks the message as being handled (another record of its account and message id is replaced).
    void Begin(const TMessageIdentity& id);
    // The handling is over: the mark goes; the record stays while it counts crashes.
    void End(const TMessageIdentity& id);
    // The message is done with: its record goes.
    void Forget(const TMessageIdentity& id);
    // The records of the account whose message is not listed in the mailbox any more go.
    void KeepListed(const std::string& account, const std::vector<std::string>& messageIds);

private:
    void Save();

    std::filesystem::path file_;
    TWarning warn_;
    std::vector<TRecord> records_;
    std::vector<TRecord> crashed_;
};

// Marks the message as being handled for the guard's lifetime (nothing with no state).
class THandlingGuard {
public:
    THandlingGuard(THandlingState* state, TMessageIdentity id);
    ~THandlingGuard();
    THandlingGuard(const THandlingGuard&) = delete;
    THandlingGuard& operator=(const THandlingGuard&) = delete;

private:
    THandlingState* state_;
    TMessageIdentity id_;
};
