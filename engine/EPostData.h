// The mail data module: the incoming client (POP3 or IMAP4), the SMTP client, and the copy of their
// protocol traffic on the log channel. Its operations (fetching, returning, request mails, reminder
// digests) live in files of their own.
#pragma once

#include "engine/Defines.h"
#include "engine/mail/MailSession.h"
#include "engine/mail/MailSettings.h"
#include "engine/myTCPClient.h"

#include <memory>
#include <string>

class TdmData;

class TdmEPost {
public:
    TdmEPost(); // DataModuleCreate: the log client and the time-outs
    ~TdmEPost();
    TdmEPost(const TdmEPost&) = delete;
    TdmEPost& operator=(const TdmEPost&) = delete;

    TdmData* dmData = nullptr; // handed in by the creator; not owned
    TTerminatedEvent AvbrytEvent;
    bool DetaljeradLog = false;

    // Configures the clients that are not connected from the installation's settings of group "epost"
    // (read afresh), with AUserName in place of "pop_username" when it is not blank. Raises EmyException
    // when the settings are incomplete.
    void SetInloggning(const std::string& AUserName = {});

    // Connects the incoming client that the settings select (POP3 or IMAP4), or the SMTP client.
    TIncomingMailSession& ConnectIncoming();
    TSmtpSession& ConnectSmtp();
    // Ends the incoming run: commit removes the messages marked for deletion, otherwise the marks are
    // undone. Ends the SMTP connection.
    void DisconnectIncoming(bool commit);
    void DisconnectSmtp();
    bool IncomingConnected() const { return incoming_ && incoming_->Connected(); }
    bool SmtpConnected() const { return smtp_ && smtp_->Connected(); }

    // The protocol log (POP3 and SMTP traffic on the protocol channel) is on between a SetInloggning
    // with DetaljeradLog and the end of the run or of a returned mail.
    void SetLogActive(bool active) { logActive_ = active; }
    bool LogActive() const { return logActive_; }
    bool isPOP3() const { return settings_.isPOP3; }
    const TMailSettings& Settings() const { return settings_; }

    // Asks the stop check; true when the run is to stop.
    bool AskAvbryt();

    TmyTCPClient myTCPClient;

    // CA certificates the mail servers' certificates must chain to: the machine settings' [Mail] CaFile,
    // blank for the system's trust store.
    static std::string CaFile();

    // ---- Approval request mails (RequestMails.cpp) and reminder digests (Reminders.cpp) ----

    // Mails every pending approval request of the mail-enabled companies over one SMTP connection. A
    // request is recorded in the company's mail log (epost, TYP 0) only after the SMTP server accepted
    // it. A failure goes to the progress channel and ends the run; never raises.
    void SendEmails();
    // Sends one digest per company and address with queued reminders (epost, TYP 4) over one SMTP
    // connection and marks the listed rows as sent (TYP 3) once the server accepted the digest.
    // A failure in a company goes to the progress channel and the run goes on with the next company;
    // a failure to select a company or read its settings passes to the caller.
    void SendReminders();

private:
    // Composes, sends and records one request mail in the current company database; raises on failure.
    void SendInvoiceMail(int ASystemNr, const std::string& AEpost, const std::string& AUserId);
    // Sends the digest of one address of the current company and marks its rows; raises on failure.
    void SendReminder(const std::string& AReceiver, bool AShowCurrency, const std::string& ASubject,
                      const std::string& AIntro, const std::string& AFromName,
                      const std::string& AFromAddress);

private:
    TMailSessionOptions Options(const TMailServerSettings& own, const TMailServerSettings& other);

    TMailSettings settings_;
    std::unique_ptr<TIncomingMailSession> incoming_;
    std::unique_ptr<TSmtpSession> smtp_;
    bool logActive_ = true;
    bool Avbryt = false;
};
