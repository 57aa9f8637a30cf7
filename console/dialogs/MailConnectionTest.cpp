#include "MailConnectionTest.h"

#include "DialogSupport.h"
#include "TestLoggF.h"
#include "engine/EPostData.h"
#include "engine/mail/MailSession.h"
#include "engine/mail/Mime.h"
#include "support/brFunc.h"

#include <QPointer>
#include <QStringList>

#include <memory>

namespace {
const char* const kDivider = "------------------";

TMailServerSettings ServerOf(const std::string& host, int port, const std::string& user,
                             const std::string& password, bool ssl, int tlsMode, const char* protocol) {
    if (port < 1 || port > 65535)
        throw EmyException("Porten " + std::to_string(port) + " för " + protocol + "-servern är ogiltig.");
    if (ssl && (tlsMode < tmNone || tlsMode > tmExplicit))
        throw EmyException("TLS-läget " + std::to_string(tlsMode) + " för " + protocol +
                           "-servern är ogiltigt.");
    TMailServerSettings s;
    s.Host = host;
    s.Port = static_cast<uint16_t>(port);
    s.UserName = user;
    s.Password = password;
    // Without "SSL:" the TLS list does not count.
    s.UseTlsHandler = ssl;
    s.TlsMode = ssl ? static_cast<TMailTlsMode>(tlsMode) : tmNone;
    return s;
}

// The options of the engine's sessions, with the protocol lines going to the log window. No line may
// show either of the dialog's passwords.
TMailSessionOptions OptionsFor(const TEMailSettingsRecord& r, TTestLogForm& log) {
    TMailSessionOptions o;
    o.CaFile = TdmEPost::CaFile();
    o.MaskAlso = {r.poppassword, r.smtppassword};
    o.FullProtocolLog = true;
    QPointer<TTestLogForm> target(&log);
    o.ProtocolLog = [target](const std::string& line) {
        if (target)
            target->PostLine(QStr(line));
    };
    return o;
}

// Closes a session off the GUI thread; the test's own outcome counts, not the goodbye's.
template <typename Session> void CloseQuietly(std::unique_ptr<Session>& session, void (Session::*close)()) {
    if (!session)
        return;
    try {
        RunInBackground([&] {
            if (session->Connected())
                ((*session).*close)();
        });
    } catch (...) {
    }
    session.reset();
}

std::vector<std::string> SplitRecipients(const QString& text) {
    std::vector<std::string> out;
    for (const QString& part : text.split(',')) {
        const QString a = part.trimmed();
        if (!a.isEmpty())
            out.push_back(StdStr(a));
    }
    return out;
}
} // namespace

bool IncomingTestEnabled(const TEMailSettingsRecord& r) {
    return !IsBlank(r.popserver) && !IsBlank(r.popusername) && !IsBlank(r.poppassword);
}

bool SmtpTestEnabled(const TEMailSettingsRecord& r) {
    if (IsBlank(r.epostadress) || IsBlank(r.smtpserver))
        return false;
    return !r.smtpauth || (!IsBlank(r.smtpusername) && !IsBlank(r.smtppassword));
}

void RunIncomingTest(const TEMailSettingsRecord& r, TTestLogForm& log) {
    TWaitCursor wait;
    const bool pop3 = SameTextAscii(r.popprotokoll, "POP3");
    log.AddLine(pop3 ? "POP3" : "IMAP4");
    log.AddLine(kDivider);
    const TMailServerSettings server = ServerOf(r.popserver, r.popport, r.popusername, r.poppassword,
                                                r.popSSL, r.popTLS, pop3 ? "POP3" : "IMAP4");
    std::unique_ptr<TIncomingMailSession> session;
    if (pop3)
        session = std::make_unique<TPop3Session>(server, OptionsFor(r, log));
    else
        session = std::make_unique<TImap4Session>(server, OptionsFor(r, log));
    struct Cleanup {
        std::unique_ptr<TIncomingMailSession>& s;
        ~Cleanup() { CloseQuietly(s, &TIncomingMailSession::Close); }
    } cleanup{session};
    // Connecting logs in.
    RunInBackground([&] { session->Connect(); });
    DialogPrompts().Information("Anslutningen till servern lyckades!");
}

void RunSmtpTest(const TEMailSettingsRecord& r, TTestLogForm& log) {
    TWaitCursor wait;
    log.Clear();
    log.AddLine("dmEpost.SMTP E-post attest");
    log.AddLine(kDivider);
    if (IsBlank(r.smtpserver)) {
        DialogPrompts().Error("Ingen server angiven!");
        return;
    }
    // Authentication is on exactly when a user name is given.
    TMailServerSettings server =
        ServerOf(r.smtpserver, r.smtpport, r.smtpusername, r.smtppassword, r.smtpSSL, r.smtpTLS, "SMTP");
    // The address is asked first, so that one connection serves the test: the mail layer logs in as it
    // connects, and the login belongs only to a test that sends. Without an address the connection
    // exchanges the greetings (and starts TLS when the mode asks for it) and logs in nowhere.
    QString answer;
    const bool send =
        DialogPrompts().InputQuery("E-post test", "Adress:", answer) && !IsBlank(StdStr(answer));
    if (!send) {
        server.UserName.clear();
        server.Password.clear();
    }
    std::unique_ptr<TSmtpSession> session = std::make_unique<TSmtpSession>(server, OptionsFor(r, log));
    struct Cleanup {
        std::unique_ptr<TSmtpSession>& s;
        ~Cleanup() { CloseQuietly(s, &TSmtpSession::Disconnect); }
    } cleanup{session};
    RunInBackground([&] { session->Connect(); });
    if (!send)
        return;
    const std::vector<std::string> recipients = SplitRecipients(answer);
    const std::string message = ComposeTestMessage(r.epostadress, recipients, server.Host);
    RunInBackground([&] { session->Send(r.epostadress, recipients, message); });
    DialogPrompts().Information("Ett meddelande har skickats till " + answer);
}

std::string ComposeTestMessage(const std::string& from, const std::vector<std::string>& recipients,
                               const std::string& smtpHost) {
    InitMime();
    GMimePtr<GMimeMessage> msg(g_mime_message_new(TRUE));
    g_mime_message_add_mailbox(msg.get(), GMIME_ADDRESS_TYPE_FROM, nullptr, from.c_str());
    for (const auto& to : recipients)
        g_mime_message_add_mailbox(msg.get(), GMIME_ADDRESS_TYPE_TO, nullptr, to.c_str());
    g_mime_message_set_subject(msg.get(), "Testmeddelande från BROVI Pendrix", "UTF-8");
    SetDateAndMessageId(msg.get());

    const std::string text = "Detta meddelande har skickats som en test från BROVI Pendrix\r\n"
                             "Via servern " +
                             smtpHost + " som används för attest\r\n";
    // The UTF-8 bytes as they are: setting the text instead would let GMime pick a narrower charset.
    GMimePtr<GMimeTextPart> part(g_mime_text_part_new_with_subtype("plain"));
    GMimePtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(text.data(), text.size()));
    GMimePtr<GMimeDataWrapper> content(
        g_mime_data_wrapper_new_with_stream(stream.get(), GMIME_CONTENT_ENCODING_DEFAULT));
    g_mime_part_set_content(GMIME_PART(part.get()), content.get());
    g_mime_text_part_set_charset(part.get(), "UTF-8");
    g_mime_part_set_content_encoding(GMIME_PART(part.get()), GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE);
    g_mime_message_set_mime_part(msg.get(), GMIME_OBJECT(part.get()));
    return SerializeMimeMessage(GMIME_OBJECT(msg.get()));
}
