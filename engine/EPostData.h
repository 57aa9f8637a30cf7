// The mail data module: the incoming client (POP3 or IMAP4), the SMTP client, and the copy of their
// protocol traffic on the log channel, and the message helpers its operations share. The operations live
// with their jobs: fetching and returning in engine/incoming/, request mails and reminder digests in
// engine/outgoing/.
#pragma once

#include "engine/CompanyList.h"
#include "engine/Defines.h"
#include "engine/mail/MailSession.h"
#include "engine/mail/MailSettings.h"
#include "engine/mail/Mime.h"
#include "engine/myTCPClient.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

class TdmData;
class THandlingState;
struct TMessageIdentity;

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
    // Once the SMTP server has let a command wait past SmtpStall (no byte moved), it is not asked again
    // while this module lives (one cycle of the worker): ConnectSmtp then fails at once, which the error
    // channel was told once, so the returns stay in the mailbox and the request mails and reminders stay
    // queued for the next run.
    TSmtpSession& ConnectSmtp();
    // Sends one message over the SMTP connection (made when there is none).
    void SendSmtp(const std::string& from, const std::vector<std::string>& recipients,
                  std::string_view message);
    bool SmtpAvailable() const { return smtpDown_.empty(); }
    std::chrono::milliseconds SmtpStall{30000};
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

    // ---- Incoming mail (incoming/IncomingMail.cpp) ----

    // Attachments named "ATT..." (by their Content-Type or their Content-Disposition) are stand-ins that
    // mail programs make for inline parts and are not filed. With FileAttPdf (the service program sets it)
    // such a name that ends in "PDF" is filed all the same; the console leaves it off.
    static bool FileAttPdf;

    // Tests only: called with a message's bytes just before it is handled, once its mark is written.
    static void (*BeforeHandling)(const std::string& raw);

    // One fetch run over one mailbox (AUserName: the company's receiving address with separate
    // mailboxes, else blank): every message is booked as a reply, filed as invoice images of its
    // company, or returned to a person. A message that cannot be parsed, an attachment that cannot be
    // converted and a reply to a request that is not on record are returned with the reason (what can
    // be filed is filed first). A message leaves the mailbox only once what it carried is committed or
    // returned; one that fails for a reason that may pass (a database, the blob store or the SMTP
    // server unreachable, a refused write) is rolled back, stays for the next run, and is reported on
    // the error channel. Failures go to the log channel; never raises.
    void GetEMails(const std::string& AUserName);

    // What a run reads of one message: its texts and its image or PDF attachments (part number to
    // the part). The parts are borrowed from the message, which must outlive this.
    struct TIncomingMail {
        struct TCandidate {
            std::string Name;     // the "name" parameter of the part's Content-Type
            std::string FileName; // from its Content-Disposition (else the Content-Type name)
            GMimeObject* Part = nullptr;
            bool Inline = false;     // worked out by MarkInline
            std::string ContentId{}; // the part's Content-ID, without its brackets
            // Its names as the two headers give them, the empty ones left out.
            std::vector<std::string> Names() const;
        };
        std::string BodyText, HtmlText, PlainText;
        std::map<int, TCandidate> Candidates;

        // Works out which candidates the HTML shows: "cid:" followed by one of their names (an empty name
        // never matches), or a cid: reference to their Content-ID; in one pass over the HTML whatever the
        // number of candidates (ClassifyMessage calls it).
        void MarkInline();
        bool IsInline(const TCandidate& c) const { return c.Inline; }
        // At least one candidate is not inline.
        bool HasAttachment() const;
        // The body text, else the plain text, else the HTML text.
        std::string ReplyText() const;
        // The HTML text, or when there is none the reply text with its HTML line breaks and blanks.
        std::string StoredBody() const;
    };
    static TIncomingMail ClassifyMessage(GMimeMessage* message);
    // The candidate is an "ATT" stand-in by one of its names (see FileAttPdf).
    static bool IsAttStandIn(const TIncomingMail::TCandidate& candidate);

    // Looks from the last line up for a company's mail GUID and one further brace text (the request
    // mail's GUID) and stops once it has both; until then a higher line replaces what a lower one of
    // the same kind gave. True when both were found; the company found becomes the current row.
    static bool ParseReplyGuids(const std::string& AText, TCompanyList& companies, std::string& ACompanyGuid,
                                std::string& AMailGuid);
    // The company a message that is no reply is filed into, made the current row: with separate mailboxes
    // the company of the mailbox (AUserName), else the only company, else the first company whose
    // receiving address is among the To and then the Cc addresses. False when there is none.
    static bool SelectReceivingCompany(GMimeMessage* message, TCompanyList& companies, bool separateMailboxes,
                                       const std::string& AUserName);
    // The decoded content of an attachment (an attached message: the message as it came); raises
    // EmyException when it cannot be decoded.
    static std::string PartContent(GMimeObject* part);

    // ---- Returned mail (incoming/ReturnedMail.cpp) ----

    // The message being handled: fetched by GetEMails, sent on by ReturnUnknownMail.
    GMimePtr<GMimeMessage> IdMessage;

    // Sends IdMessage to its return address (the receiving company's reminder address, else the setting
    // "returnaddress") with a notice of what was missing, or of what failed (AFailures, one line each),
    // over a connection of its own. True when it was sent; failures go to the log channel. A message that
    // is itself automatic (AutomaticBecause) is not sent: it is named on the error channel, with the
    // failed recipients of a delivery report, and true is given, so that it leaves the mailbox.
    // AUnread: IdMessage stands in for a message that was not read (it could not be parsed, or it crashed
    // the worker), so a blank AAddress tells nothing of its recipients.
    bool ReturnUnknownMail(const std::string& AAddress, bool AHasAttachment, bool ACompanyFound,
                           const std::vector<std::string>& AFailures = {}, bool AUnread = false);
    // Why the last ReturnUnknownMail did not send the message. Permanent: it can never be returned (no
    // return address, or the SMTP server refused it for good); a message refused for its size is announced
    // to the return address by a short notice without the original instead (NoticeSent when that went).
    struct TReturnFailure {
        bool Permanent = false;
        bool NoticeSent = false;
        bool SmtpUnavailable = false; // the SMTP server did not answer in this run (said once already)
        std::string Text;
    };
    TReturnFailure LastReturnFailure;
    // The message last handled stays because the blob store did not answer in this run (which the error
    // channel was told once), not for a failure of its own.
    bool WaitsForBlobStore = false;
    // The message as it goes back: its subject marked as returned, the notice of what was missing (no
    // attachment, no receiving company) and of what failed (AFailures) where the recipient sees it, from
    // sender (as "Pendrix Retur") to recipients without copies. Rewrites message and gives it serialised.
    static std::string ReturnedMessage(GMimeMessage* message, bool AHasAttachment, bool ACompanyFound,
                                       const std::vector<std::string>& AFailures, const std::string& sender,
                                       const std::vector<std::string>& recipients);

    // The short notice of a message too large to return: from sender (as "Pendrix Retur") to recipients,
    // the message's subject marked as returned, and a text with the reasons (what was missing, what
    // failed, why it was not returned), the message's sender, subject and date, and that it stays in the
    // mailbox. Built from the message before ReturnedMessage rewrites it.
    static std::string ShortNotice(GMimeMessage* message, bool AHasAttachment, bool ACompanyFound,
                                   const std::vector<std::string>& AFailures, const std::string& sender,
                                   const std::vector<std::string>& recipients);

    // Why a message was sent by a machine, empty when nothing says so: an Auto-Submitted header other
    // than "no" (comments aside), an X-Autoreply or X-Autorespond header, a Precedence of bulk, junk, list
    // or auto_reply, a List-Id, List-Unsubscribe or List-Post header, a report (multipart/report), an empty
    // Return-Path (a bounce), or a From or Sender address that is MAILER-DAEMON or postmaster or among
    // ownAddresses (the service's own address and the return addresses).
    static std::string AutomaticBecause(GMimeMessage* message, const std::vector<std::string>& ownAddresses);
    // The recipients that a delivery report says failed, each with its status and diagnostic:
    // "anna@example.se (5.1.1: smtp; 550 ...)".
    static std::vector<std::string> FailedDeliveries(GMimeMessage* message);

    // ---- Approval request mails and reminder digests (outgoing/RequestMails.cpp, Reminders.cpp) ----

    // Mails every pending approval request of the mail-enabled companies over one SMTP connection. A
    // request is recorded in the company's mail log (epost, TYP 0) only after the SMTP server accepted
    // it. A request whose address the server refuses, or whose invoice another user holds, stays pending
    // and goes to the error channel, and the run goes on; any other failure goes to the progress channel
    // and ends the run; never raises.
    void SendEmails();
    // Sends one digest per company and address with queued reminders (epost, TYP 4) over one SMTP
    // connection and marks the listed rows as sent (TYP 3) once the server accepted the digest. An
    // address the server refuses, or a listed row whose marking another user holds, keeps the address's
    // rows queued and goes to the error channel.
    // A failure in a company goes to the progress channel and the run goes on with the next company;
    // a failure to select a company or read its settings passes to the caller.
    void SendReminders();

private:
    // After a failure in a run's company: the company transaction is rolled back and the failure goes to
    // the progress channel. A rollback that fails (the connection dropped) is reported after it and goes
    // no further.
    void ReportAndRollback(const std::exception& failure);
    // After the SMTP server refused a recipient of one mail: what that mail changed in the company
    // database is rolled back (earlier mails are committed) and the refusal's text returned for the
    // report; the run goes on. A rollback that fails raises.
    std::string RollbackRefused(const ERecipientRefused& refusal);
    // After another user held a row that one mail's marks change (fb::IsLockConflict): what the mail
    // changed is rolled back, and the invoice is named on the error channel with what (for example
    // "påminnelserna till ...") waits for a later run; the run goes on. A rollback that fails raises.
    void RollbackHeld(int invoice, const std::string& what, const std::string& company);
    // Composes, sends and records one request mail in the current company database; raises on failure.
    void SendInvoiceMail(int ASystemNr, const std::string& AEpost, const std::string& AUserId);
    // Sends the digest of one address of the current company and marks its rows; raises on failure.
    void SendReminder(const std::string& AReceiver, bool AShowCurrency, const std::string& ASubject,
                      const std::string& AIntro, const std::string& AFromName,
                      const std::string& AFromAddress);

private:
    // The handling marks of a run over the connected mailbox (none without THandlingState::WorkerFile): a
    // crash that the marks show goes to the error channel, and the records of messages that left the mailbox
    // go.
    std::unique_ptr<THandlingState> OpenHandlingState(TIncomingMailSession& session,
                                                      const std::vector<std::string>& ids);
    // Records that the message stays in the mailbox and is not fetched again (note: why), and says so on
    // the error channel.
    // A message without a unique id (id: its number in the listing) is known again by its head where the
    // server gives it alone; otherwise it is fetched at every run, and the line says so.
    void SetAside(THandlingState& state, const TMessageIdentity& identity, const std::string& note,
                  const std::string& id);
    // A message set aside is passed by: named on the error channel the first time since the worker started.
    // fetched: it had to be fetched to be known (a server without unique ids or header lines alone).
    void PassSetAside(const TMessageIdentity& identity, const std::string& note, bool fetched);
    // The note of a message that could not be returned: what (its sender and subject, or what befell it),
    // and the failure of the return.
    std::string ReturnFailureNote(const std::string& what) const;
    // Returns a message that crashed the worker too often (fault: with a fatal fault, else by interruptions)
    // as it came, unread: true when it was sent. One that can never be returned is set aside.
    bool ReturnCrashed(const std::string& id, const std::string& raw, const TMessageIdentity& identity,
                       bool fault, THandlingState& state);
    // Handles the fetched message IdMessage: true when the mailbox is done with it. False, or an
    // exception, when it is to stay for the next run; `why` then says why.
    bool HandleMessage(const std::string& AUserName, std::string& why);
    // Files the non-inline image and PDF attachments of IdMessage into the current company, in one
    // transaction; attachments that cannot be converted are returned with the reasons, and so is a message
    // of which nothing is filed, with a reason for each attachment passed over ("ATT" names, empty files).
    bool FileAttachments(const TIncomingMail& mail, std::string& why);

    // The reasons of a returned mail's notice, one line each, without the leading "- ": no attachment, no
    // receiving company (the To and Cc addresses), and each failure (control characters left out), the
    // addresses and failures clipped to about clip bytes.
    static std::vector<std::string> ReasonLines(GMimeMessage* message, bool AHasAttachment,
                                                bool ACompanyFound, const std::vector<std::string>& AFailures,
                                                size_t clip);
    // Names an automatic message that is not returned on the error channel: its sender and subject, why
    // it counts as automatic, the failed recipients of a delivery report, and what it would have been
    // returned for.
    void ReportAutomatic(GMimeMessage* message, const std::string& because,
                         const std::vector<std::string>& AFailures);
    // Sends the short notice of a message too large to return over the SMTP connection (made anew when the
    // refusal closed it). True when it went; a failure goes to the progress channel.
    bool SendShortNotice(const std::string& sender, const std::vector<std::string>& recipients,
                         const std::string& notice);

    // Message helpers of the fetch run and the returned mail (EPostData.cpp).
    // The addresses of one header (groups flattened), in order.
    static std::vector<std::string> MessageAddresses(GMimeMessage* message, GMimeAddressType type);
    // The leaf parts in order, multiparts walked through; an attached message is one part.
    static std::vector<GMimeObject*> LeafParts(GMimeMessage* message);
    // The content type "type/subtype" in lower case.
    static std::string MimeTypeOf(GMimeObject* object);
    // Text that is not marked as a file to save.
    static bool IsTextPart(GMimeObject* part);
    // Makes the company whose receiving address this is the current row; a blank address matches none.
    static bool SelectCompanyByAddress(TCompanyList& companies, const std::string& address);

    TMailSessionOptions Options(const TMailServerSettings& own, const TMailServerSettings& other);
    // After a failure of the SMTP server: one that timed out makes it unavailable for the rest of the
    // module's life, said once on the error channel.
    void SmtpTimedOut(const EmyException& e);

    TMailSettings settings_;
    std::unique_ptr<TIncomingMailSession> incoming_;
    std::unique_ptr<TSmtpSession> smtp_;
    bool logActive_ = true;
    std::string smtpDown_; // why the SMTP server is not asked any more; blank: it is asked
    bool Avbryt = false;
};
