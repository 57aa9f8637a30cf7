#include "engine/EPostData.h"

#include "engine/DataModule.h"
#include "engine/sys/MachineSettings.h"
#include "support/brFunc.h"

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
    connected.Pop3 = IncomingConnected() && settings_.isPOP3;
    connected.Imap4 = IncomingConnected() && !settings_.isPOP3;
    connected.Smtp = SmtpConnected();
    ::SetInloggning(settings_, source, AUserName, connected);
}

TMailSessionOptions TdmEPost::Options(const TMailServerSettings& own, const TMailServerSettings& other) {
    TMailSessionOptions options;
    options.CaFile = CaFile();
    options.MaskAlso = {other.Password};
    (void)own;
    options.ProtocolLog = [this](const std::string& line) {
        if (logActive_)
            myTCPClient.SendMessage(MsgCatProtocol, line);
    };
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
    if (!SmtpConnected()) {
        smtp_ = std::make_unique<TSmtpSession>(settings_.Smtp, Options(settings_.Smtp, settings_.Incoming()));
        smtp_->Connect();
    }
    return *smtp_;
}

void TdmEPost::DisconnectIncoming(bool commit) {
    if (!incoming_)
        return;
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

bool TdmEPost::AskAvbryt() {
    Avbryt = false;
    if (AvbrytEvent)
        AvbrytEvent(this, Avbryt);
    return Avbryt;
}
