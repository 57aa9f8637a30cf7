// Mail server sessions over libcurl: one easy handle is one session, and its connection stays open from
// the first command to Disconnect, so the commands of a session share one login.
#pragma once

#include "MailSettings.h"
#include "PasswordMask.h"

#include "support/brFunc.h"

#include <curl/curl.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

// Receives the protocol lines of a session, one line per chunk of traffic.
using TProtocolLog = std::function<void(const std::string& line)>;

enum class TMailProtocol { POP3, IMAP4, SMTP };

// The SMTP server refused a message for good (a 5xx reply): it went to nobody, and sending it again fails
// again.
class ESmtpRefused : public EmyException {
public:
    using EmyException::EmyException;
    long Reply = 0;        // the server's reply code
    bool TooLarge = false; // refused for its size (552 to the message, or the status 5.3.4 or 5.2.3)
};
// The SMTP server refused a recipient for good (a 5xx reply to RCPT TO): the message went to nobody, and
// sending it again to the same address fails again. The session stays usable for other messages.
class ERecipientRefused : public ESmtpRefused {
public:
    using ESmtpRefused::ESmtpRefused;
    std::string Recipient; // the refused address, bare
};
// A listed message left the mailbox before it was fetched (another mail program removed it): there is
// nothing of it to handle, and the other messages can be.
class EMessageVanished : public EmyException {
public:
    using EmyException::EmyException;
};
const char* MailProtocolName(TMailProtocol protocol);

struct TMailSessionOptions {
    // CA certificates (PEM) that the server's certificate must chain to; blank: the system's trust store.
    std::string CaFile;
    std::chrono::milliseconds ConnectTimeout{10000};
    // Longest wait for a server's reply, and longest stall while data flows.
    std::chrono::milliseconds ReadTimeout{10000};
    // Protocol lines of POP3 and SMTP (IMAP4 traffic only with FullProtocolLog); unset: no lines.
    TProtocolLog ProtocolLog;
    // Whether ProtocolLog takes lines now (asked at each piece of traffic); unset: always. While it says
    // no, the traffic is neither gathered nor masked: the log costs nothing when nobody reads it.
    std::function<bool()> LogWanted;
    // The connection tests: IMAP4 traffic is logged too, and the goodbye (QUIT, LOGOUT) is said as a command
    // of its own before the connection closes, so that its exchange shows in the log.
    bool FullProtocolLog = false;
    // Further passwords that no protocol line may show (the other client's).
    std::vector<std::string> MaskAlso;
    // POP3: the deletions take effect in batches. After this many marked messages, or once the batch's
    // first mark is this old, the session says QUIT and logs in again at its next command, so that a
    // program that dies loses at most one batch of deletions. 0 messages: all at Commit.
    size_t DeleteBatch = 10;
    std::chrono::milliseconds DeleteBatchTime{30000};
};

class TMailSession {
public:
    TMailSession(const TMailSession&) = delete;
    TMailSession& operator=(const TMailSession&) = delete;
    virtual ~TMailSession();

    TMailProtocol Protocol() const { return protocol_; }
    const TMailServerSettings& Server() const { return server_; }
    bool Connected() const { return connected_; }
    // The connection runs over TLS (implicit, or upgraded by the start-TLS command).
    bool Encrypted() const { return encrypted_; }
    // Connects and logs in; nothing when the session is connected already.
    void Connect();
    // The protocol log on (a receiver) or off (an empty function). IMAP4 sessions log only with
    // FullProtocolLog.
    void SetProtocolLog(TProtocolLog log);
    // New connections that the last command opened: 0 when it used the session's open connection.
    long LastNewConnections() const { return lastNewConnections_; }

protected:
    TMailSession(TMailProtocol protocol, const TMailServerSettings& server, TMailSessionOptions options);
    const TMailSessionOptions& Options() const { return options_; }

    struct TCommand {
        std::string What{};        // for the error text, e.g. "hämtningen av meddelande 3"
        std::string Path{};        // URL path after host and port, starting with "/" or empty
        std::string Custom{};      // a command of our own instead of the URL's default
        bool NoBody = false;       // a command with a one-line reply (POP3 DELE, NOOP, QUIT)
        std::string_view Upload{}; // SMTP: the message to send
        std::string MailFrom{};    // SMTP envelope
        std::vector<std::string> MailRcpt{};
    };
    // Runs one command on the session's connection; the reply's data, or EmyException on a failure.
    std::string Perform(const TCommand& command);
    // Closes the connection; curl says the protocol's goodbye (QUIT or LOGOUT) on the way.
    void CloseConnection();
    // Called when a command had to open a new connection although the session was connected: whatever
    // the server kept for the old connection is gone.
    virtual void ConnectionReplaced() {}
    // "POP3-servern host:port", the start of every error text.
    std::string ServerLabel() const;
    // The message of a failure as EmyException text: server, port, what failed, the reason (blank: the
    // reason of curl's code), curl's code and text.
    std::string FailureText(const std::string& what, int code, const std::string& detail,
                            const std::string& reason = {}) const;
    const TPasswordMask& Mask() const { return mask_; }

private:
    struct CurlDeleter {
        void operator()(CURL* h) const;
    };
    CURL* Handle();
    static size_t WriteCallback(char* data, size_t size, size_t count, void* self);
    static int DebugCallback(CURL*, int type, char* data, size_t size, void* self);
    static int ProgressCallback(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
    static CURLcode TlsCallback(CURL*, void* sslContext, void* self);
    void Debug(int type, std::string_view data);
    void Log(const std::string& line);
    void FlushData();
    // Protocol lines are wanted now.
    bool Logging() const { return options_.ProtocolLog && (!options_.LogWanted || options_.LogWanted()); }

    TMailProtocol protocol_;
    TMailServerSettings server_;
    TMailSessionOptions options_;
    TPasswordMask mask_;
    std::unique_ptr<CURL, CurlDeleter> curl_;
    bool connected_ = false;
    bool encrypted_ = false;
    bool tlsStarted_ = false;   // a TLS handshake began during the current command
    bool logConnected_ = false; // "Connected." written and no "Disconnected." yet
    bool saidGoodbye_ = false;  // the last command was the protocol's goodbye
    long lastNewConnections_ = 0;
    std::chrono::steady_clock::time_point commandStart_{};
    std::string errorBuffer_;
    std::string* body_ = nullptr; // the reply of the command under way
    std::string pendingData_;     // reply data not yet logged
    std::string lastRcpt_;        // SMTP: the last RCPT TO command of the command under way
    std::string lastReply_;       // and the server's last reply line
    std::string lastLine_;        // SMTP: the server's last reply line of the command under way
};

// The incoming mailbox: POP3 (message numbers) or IMAP4 folder "Inbox" (UIDs). MarkDeleted is called once
// what the message carried is committed or returned.
// POP3: a mark lives only as long as its connection; the marks take effect in batches (see DeleteBatch)
// and at Commit, and a session that ends without Commit undoes the marks of its current batch.
// IMAP4: a mark is the message's \Deleted flag, which the server keeps; a flagged message is never listed
// again, so it is never handled twice. Commit removes the flagged messages; Close leaves them flagged.
class TIncomingMailSession : public TMailSession {
public:
    // The ids of the messages in the mailbox that are not marked for deletion, in the server's order.
    virtual std::vector<std::string> ListMessages() = 0;
    // The whole message, byte for byte as the server holds it. IMAP4: EMessageVanished when the message is
    // no longer in the folder.
    virtual std::string FetchMessage(const std::string& id) = 0;
    virtual void MarkDeleted(const std::string& id) = 0;
    // What names a listed message lastingly on the server: POP3 its unique id (UIDL; blank when the server
    // gives none), IMAP4 "UIDVALIDITY/UID" (only the UID when the server gives no UIDVALIDITY; the first call
    // after a listing asks the server for it).
    virtual std::string UniqueId(const std::string& id) = 0;
    // What names a listed message without a unique id before it is fetched (see TPop3Session); blank when
    // nothing does.
    virtual std::string HeadKey(const std::string& id) {
        (void)id;
        return {};
    }
    // Removes the marked messages and closes the connection.
    virtual void Commit() = 0;
    // Closes the connection without removing anything more (POP3: the current batch's marks are undone).
    virtual void Close() = 0;

protected:
    using TMailSession::TMailSession;
    // An id as a command may carry it: digits only.
    static const std::string& CheckedId(const std::string& id);
};

class TPop3Session final : public TIncomingMailSession {
public:
    TPop3Session(const TMailServerSettings& server, TMailSessionOptions options);
    ~TPop3Session() override;
    std::vector<std::string> ListMessages() override;
    std::string FetchMessage(const std::string& id) override;
    void MarkDeleted(const std::string& id) override;
    std::string UniqueId(const std::string& id) override;
    // What names a message without a unique id before it is fetched: its size and the SHA-256 of its
    // header lines (TOP n 0); blank when the server gives unique ids or no header lines alone.
    std::string HeadKey(const std::string& id) override;
    void Commit() override;
    void Close() override;

private:
    void ConnectionReplaced() override;
    std::string LostMarksText() const;
    // The message's number on the current connection: the listing's number until a batch ended, then
    // found again by its unique id.
    std::string Number(const std::string& id);
    void EndBatchIfDue();
    std::vector<std::string> marked_;
    std::chrono::steady_clock::time_point batchStart_{};
    bool withUids_ = false;                     // the server gave unique ids
    bool topWorks_ = false;                     // the server gives a message's header lines alone (TOP)
    bool renumber_ = false;                     // a batch ended: the next command lists the mailbox again
    std::map<std::string, std::string> uidOf_;  // listing's number -> unique id
    std::map<std::string, std::string> sizeOf_; // without unique ids: listing's number -> size
    // After a batch: unique id -> number on the current connection; without unique ids, number on the
    // current connection -> size.
    std::map<std::string, std::string> numberOf_;
    std::set<std::string> removed_; // the listing's numbers of the messages that batches removed
};

class TImap4Session final : public TIncomingMailSession {
public:
    static constexpr const char* Folder = "Inbox";
    TImap4Session(const TMailServerSettings& server, TMailSessionOptions options);
    ~TImap4Session() override;
    std::vector<std::string> ListMessages() override;
    std::string FetchMessage(const std::string& id) override;
    void MarkDeleted(const std::string& id) override;
    std::string UniqueId(const std::string& id) override;
    void Commit() override;
    void Close() override;

private:
    // The message is in the folder still (its UID is found).
    bool Listed(const std::string& id);
    std::vector<std::string> marked_;
    std::optional<std::string> uidValidity_; // of the folder since it was listed; none: not asked yet
};

// The incoming session that the settings select (POP3 or IMAP4).
std::unique_ptr<TIncomingMailSession> CreateIncomingSession(const TMailSettings& settings,
                                                            TMailSessionOptions options);

class TSmtpSession final : public TMailSession {
public:
    TSmtpSession(const TMailServerSettings& server, TMailSessionOptions options);
    ~TSmtpSession() override;
    // Sends one message over the session's connection (several messages share one connection).
    // Addresses are bare (name@domain); the message's line ends go out as CR LF.
    void Send(const std::string& from, const std::vector<std::string>& recipients, std::string_view message);
    // Says goodbye to the server (QUIT) and closes the connection.
    void Disconnect();
};
