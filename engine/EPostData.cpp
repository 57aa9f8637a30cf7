/*
 * Holds at most one incoming session and one SMTP session, each made on demand from settings_ that
 * SetInloggning fills. Both copy their protocol traffic to the protocol channel while logActive_
 * is set. The first SMTP time-out stores its text in smtpDown_. From then on, ConnectSmtp refuses
 * at once for the rest of the module's life. Rollback helpers undo the current company transaction
 * after one mail fails and report it. The remaining helpers walk GMime messages for the fetch and
 * return code.
 */
#include "engine/EPostData.h"

#include "engine/DataModule.h"
#include "engine/sys/MachineSettings.h"
#include "support/CodePage.h"
#include "support/Text.h"
#include "support/brFunc.h"

#include <curl/curl.h>

TdmEPost::TdmEPost() {
    myTCPClient.IpPort = LogChannelPort();
}

TdmEPost::~TdmEPost() {
    // A run that did not end properly keeps its messages: the marks are undone.
    try {
        DisconnectIncoming(false);
        DisconnectSmtp();
    } catch (...) {
    }
}

std::string TdmEPost::CaFile() {
    return MachineSettings().ReadString("Mail", "CaFile", "");
}

void TdmEPost::SetInloggning(const std::string& AUserName) {
    if (!dmData)
        throw EmyException("E-postmodulen saknar datamodul");
    // The settings are read again before DetaljeradLog is copied, so a change made since the last
    // run applies.
    dmData->ReloadInstallationSettings();
    logActive_ = DetaljeradLog;
    TMailSettingsSource source;
    source.GetDefault = [this](const std::string& key, const std::string& def) {
        return dmData->ADefault.GetDefault("", "epost", key, def);
    };
    source.GetDefaultText = [this](const std::string& key, const std::string& def) {
        return dmData->ADefault.GetDefaultText("", "epost", key, def);
    };
    source.DecodeString = [this](const std::string& kod) { return dmData->DecodeString(kod); };
    source.Progress = [this](const std::string& line) { myTCPClient.SendMessage(MsgCatProgress, line); };
    TMailClientsConnected connected;
    // Only one of Pop3 and Imap4 can be true, chosen by the current settings' isPOP3.
    connected.Pop3 = IncomingConnected() && settings_.isPOP3;
    connected.Imap4 = IncomingConnected() && !settings_.isPOP3;
    connected.Smtp = SmtpConnected();
    ::SetInloggning(settings_, source, AUserName, connected);
}

TMailSessionOptions TdmEPost::Options(const TMailServerSettings& own, const TMailServerSettings& other) {
    TMailSessionOptions options;
    options.CaFile = CaFile();
    // The other server's password is masked in this session's protocol log as well.
    options.MaskAlso = {other.Password};
    (void)own;
    options.ProtocolLog = [this](const std::string& line) { myTCPClient.SendMessage(MsgCatProtocol, line); };
    // The lambda reads logActive_ at each call, so SetLogActive also reaches sessions already
    // open.
    options.LogWanted = [this] { return logActive_; };
    return options;
}

TIncomingMailSession& TdmEPost::ConnectIncoming() {
    if (!IncomingConnected()) {
        incoming_ = CreateIncomingSession(settings_, Options(settings_.Incoming(), settings_.Smtp));
        incoming_->Connect();
    }
    return *incoming_;
}

TSmtpSession& TdmEPost::ConnectSmtp() {
    // The refusal carries the time-out code. When it reaches SmtpTimedOut, smtpDown_ is already
    // set, so the error channel is not told a second time.
    if (!smtpDown_.empty()) {
        EmyException e(
            FormatText("SMTP-servern används inte mer i denna körning: den svarade inte (%s)", {smtpDown_}));
        e.ErrorCode = CURLE_OPERATION_TIMEDOUT;
        throw e;
    }
    if (!SmtpConnected()) {
        TMailSessionOptions options = Options(settings_.Smtp, settings_.Incoming());
        // The greeting counts as the connection's: a server that moves no byte is given SmtpStall.
        options.ConnectTimeout = SmtpStall;
        options.ReadTimeout = SmtpStall;
        smtp_ = std::make_unique<TSmtpSession>(settings_.Smtp, std::move(options));
        try {
            smtp_->Connect();
        } catch (const EmyException& e) {
            // A failed connection goes through SmtpTimedOut before it is rethrown, so a time-out
            // in the greeting also marks the server down.
            SmtpTimedOut(e);
            throw;
        }
    }
    return *smtp_;
}

void TdmEPost::SendSmtp(const std::string& from, const std::vector<std::string>& recipients,
                        std::string_view message) {
    TSmtpSession& smtp = ConnectSmtp();
    try {
        smtp.Send(from, recipients, message);
    } catch (const EmyException& e) {
        SmtpTimedOut(e);
        throw;
    }
}

void TdmEPost::SmtpTimedOut(const EmyException& e) {
    // Only the first time-out is recorded; any other failure leaves the server in use.
    if (e.ErrorCode != CURLE_OPERATION_TIMEDOUT || !smtpDown_.empty())
        return;
    smtpDown_ = e.what();
    // A failed disconnect must not keep the error channel from hearing that the server is down.
    try {
        DisconnectSmtp();
    } catch (const std::exception&) {
    }
    myTCPClient.SendMessage(
        MsgCatError, FormatText("SMTP-servern svarar inte och används inte mer i denna körning: meddelanden "
                                "som ska returneras ligger kvar i brevlådan och förfrågningar och "
                                "påminnelser väntar till nästa körning (%s)",
                                {smtpDown_}));
}

void TdmEPost::DisconnectIncoming(bool commit) {
    if (!incoming_)
        return;
    // incoming_ is emptied before Commit or Close. Even if they throw, the next ConnectIncoming
    // opens a fresh session.
    auto session = std::move(incoming_);
    if (session->Connected()) {
        if (commit)
            session->Commit();
        else
            session->Close();
    }
}

void TdmEPost::DisconnectSmtp() {
    if (!smtp_)
        return;
    auto session = std::move(smtp_);
    if (session->Connected())
        session->Disconnect();
}

void TdmEPost::ReportAndRollback(const std::exception& failure) {
    std::string rollbackFailure;
    try {
        dmData->Rollback();
    } catch (const std::exception& e) {
        rollbackFailure = e.what();
    }
    myTCPClient.SendMessage(MsgCatProgress, failure.what());
    if (!rollbackFailure.empty())
        myTCPClient.SendMessage(MsgCatProgress, rollbackFailure);
}

std::string TdmEPost::RollbackRefused(const ERecipientRefused& refusal) {
    dmData->Rollback();
    return refusal.what();
}

void TdmEPost::RollbackHeld(int invoice, const std::string& what, const std::string& company) {
    dmData->Rollback();
    myTCPClient.SendMessage(
        MsgCatError, FormatText("Fakturan %s är låst av en annan användare, så %s (%s) kan inte skickas "
                                "nu. Det görs vid en senare körning.",
                                {std::to_string(invoice), what, company}));
}

bool TdmEPost::SelectCompanyByAddress(TCompanyList& companies, const std::string& address) {
    if (IsBlank(address))
        return false;
    const auto& rows = companies.Rows();
    // The first row whose address matches becomes current.
    for (size_t i = 0; i < rows.size(); ++i)
        if (SameTextLatin(rows[i].EPOSTADRESS, address)) {
            companies.SetRecNo(i);
            return true;
        }
    return false;
}

// ---- message helpers of the fetch run and the returned mail ----

namespace {
void CollectAddresses(InternetAddressList* list, std::vector<std::string>& out) {
    if (!list)
        return;
    for (int i = 0; i < internet_address_list_length(list); ++i) {
        InternetAddress* a = internet_address_list_get_address(list, i);
        // Mailboxes are taken as they stand; group members are collected through recursion, in
        // order.
        if (INTERNET_ADDRESS_IS_MAILBOX(a))
            out.push_back(Str(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a))));
        else if (INTERNET_ADDRESS_IS_GROUP(a))
            CollectAddresses(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(a)), out);
    }
}
} // namespace

std::vector<std::string> TdmEPost::MessageAddresses(GMimeMessage* message, GMimeAddressType type) {
    std::vector<std::string> out;
    CollectAddresses(g_mime_message_get_addresses(message, type), out);
    return out;
}

std::vector<GMimeObject*> TdmEPost::LeafParts(GMimeMessage* message) {
    std::vector<GMimeObject*> parts;
    GMimeObject* top = message ? g_mime_message_get_mime_part(message) : nullptr;
    std::vector<GMimeObject*> pending;
    if (top)
        pending.push_back(top);
    while (!pending.empty()) {
        GMimeObject* object = pending.back();
        pending.pop_back();
        if (GMIME_IS_MULTIPART(object)) {
            GMimeMultipart* multipart = GMIME_MULTIPART(object);
            // Children are pushed in reverse so they pop in order. multipart[A, multipart[B, C],
            // D] yields A, B, C, D.
            for (int i = g_mime_multipart_get_count(multipart) - 1; i >= 0; --i)
                pending.push_back(g_mime_multipart_get_part(multipart, i));
        } else {
            parts.push_back(object);
        }
    }
    return parts;
}

std::string TdmEPost::MimeTypeOf(GMimeObject* object) {
    GMimeContentType* type = object ? g_mime_object_get_content_type(object) : nullptr;
    // A missing object or content type counts as "text/plain".
    return type ? LowerAscii(Owned(g_mime_content_type_get_mime_type(type))) : std::string("text/plain");
}

bool TdmEPost::IsTextPart(GMimeObject* part) {
    // A text part with a file name, or one marked as an attachment, is treated as a file.
    if (!GMIME_IS_TEXT_PART(part) || !IsBlank(Str(g_mime_part_get_filename(GMIME_PART(part)))))
        return false;
    return !SameTextAscii(Str(g_mime_object_get_disposition(part)), "attachment");
}

bool TdmEPost::AskAvbryt() {
    // The flag is cleared before each ask. Without a handler, the answer is false.
    Avbryt = false;
    if (AvbrytEvent)
        AvbrytEvent(this, Avbryt);
    return Avbryt;
}
