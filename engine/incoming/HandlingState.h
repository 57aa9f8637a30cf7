// The message being handled, kept on disk: before a fetched message is handled its identity is written to
// a small state file in the worker's state folder, and the mark is cleared once the handling is over, also
// when it throws. Only a worker that died leaves the mark behind. The fatal-signal and terminate handlers
// turn the mark into a fault of the message (an async-signal-safe write, see ArmFaultMark); a mark left as
// it was counts as an interruption (the process was killed: by a person, by systemd, out of memory). A
// message that faulted SetAsideAtFaults times or was interrupted SetAsideAtInterruptions times is not
// handled again; the run returns it to a person instead.
// The same file records the messages set aside: kept in the mailbox because they can never be returned
// (nowhere to send them, or the SMTP server refuses them for good), and not fetched again while listed.
#pragma once

#include <filesystem>
#include <functional>
#include <set>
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
    static constexpr int SetAsideAtFaults = 2;
    static constexpr int SetAsideAtInterruptions = 3;
    // Records that count crashes are kept up to this many (the oldest go first); records of messages set
    // aside stay while their mailbox lists them.
    static constexpr size_t MaxRecords = 100;
    static constexpr const char* FileName = "message.state";
    // The file in which the fetch runs mark the message they handle; blank: no marks. Set by WorkerStarted.
    static std::filesystem::path WorkerFile;
    // A worker of the installation starts, with its marks in file (blank: none; the worker that holds the
    // installation's lock keeps them beside the lock). The messages set aside are named again once. The
    // records of pending blob uploads (TPendingUploads) go into the same folder.
    static void WorkerStarted(std::filesystem::path file);

    struct TRecord {
        TMessageIdentity Identity;
        int Faults = 0;        // handlings that ended in a fatal signal or an uncaught exception
        int Interruptions = 0; // handlings that ended with the process killed
        bool Handling = false; // marked as being handled
        bool SetAside = false; // kept in the mailbox, not fetched again
        std::string Note;      // why it was set aside
        // A message without a unique id set aside: its size and the checksum of its header lines as the
        // server gives them before the message is fetched (TPop3Session::HeadKey); blank when the server
        // cannot give them.
        std::string HeadKey;
        // It is not to be handled again.
        bool Due() const { return Faults >= SetAsideAtFaults || Interruptions >= SetAsideAtInterruptions; }
    };
    struct TCrash {
        TRecord Record; // as counted
        bool Fault = false;
    };
    using TWarning = std::function<void(const std::string&)>;

    // Reads the file. A record left marked as being handled counts one fault or one interruption of its
    // message (written back at once), and is listed by Crashed(). A file that cannot be read or is damaged
    // counts as no state, with a warning; nothing here raises. Warnings also tell of a file that cannot be
    // written.
    THandlingState(std::filesystem::path file, TWarning warn);

    // The record of the message (account, id and bytes all the same), or none.
    const TRecord* Find(const TMessageIdentity& id) const;
    // The record of a message set aside that the account lists under this unique id (none for a blank id).
    const TRecord* SetAsideUnder(const std::string& account, const std::string& messageId) const;
    // The records whose crash the load counted.
    const std::vector<TCrash>& Crashed() const { return crashed_; }
    const std::vector<TRecord>& Records() const { return records_; }

    // Marks the message as being handled (a record of another message that the account lists under the
    // same non-blank id goes: the server gave the id anew).
    void Begin(const TMessageIdentity& id);
    // The handling is over: the mark goes; the record stays while it counts crashes or sets it aside.
    void End(const TMessageIdentity& id);
    // The message stays in the mailbox and is not fetched again, for the reason in note (headKey: see
    // TRecord).
    void SetAside(const TMessageIdentity& id, const std::string& note, const std::string& headKey = {});
    // The record of a message set aside without a unique id that the account lists under this head key (none
    // for a blank key).
    const TRecord* SetAsideByHead(const std::string& account, const std::string& headKey) const;
    // The account has messages set aside without a unique id.
    bool SetAsideWithoutId(const std::string& account) const;
    // The message is done with: its record goes.
    void Forget(const TMessageIdentity& id);
    // The records of the account whose unique id is not listed in the mailbox any more go.
    void KeepListed(const std::string& account, const std::vector<std::string>& messageIds);
    // The records of the account without a unique id whose bytes a run over every message of the mailbox
    // did not fetch go.
    void KeepFetched(const std::string& account, const std::set<std::string>& sha256s);

    // True the first time it is asked for the message since the worker started.
    static bool FirstNaming(const TMessageIdentity& id);

private:
    void Trim();
    void Save();

    std::filesystem::path file_;
    TWarning warn_;
    std::vector<TRecord> records_;
    std::vector<TCrash> crashed_;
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
