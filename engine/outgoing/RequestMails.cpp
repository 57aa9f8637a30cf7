// Approval request mails: every user asked to approve or attest an invoice that is distributed by mail
// gets one mail about it, recorded in the company's mail log once the SMTP server accepted it.
#include "engine/EPostData.h"

#include "engine/DataModule.h"
#include "engine/intake/ConverterRun.h"
#include "engine/outgoing/MimeAssembly.h"
#include "engine/outgoing/RequestText.h"
#include "support/brFunc.h"

namespace {
// One pending request of the company: the invoice, the user asked and the user's address.
struct TToSend {
    int SYSTEMNR = 0;
    std::string MOTTAGARE;
    int TYP = 0;
    std::string EPOST;
};

// Invoices waiting on users: received or approved invoices distributed by mail, with an approval or
// attestation request to a user who takes requests by mail, and no request mail to that user about
// that invoice awaiting its reply. Attestation requests wait while any approval request is open.
// Read completely, so the list survives the commit of every mail.
std::vector<TToSend> ReadToSend(fb::Transaction& tr) {
    fb::Statement qToSend(tr, "SELECT DISTINCT f.SYSTEMNR, a.USERID, a.TYP, u.EPOST "
                              "FROM levfakturor f "
                              "JOIN attest a ON a.INVOICEID = f.SYSTEMNR "
                              "JOIN users u ON u.USERID = a.USERID "
                              "WHERE f.STATUS IN ('psReceived', 'psGodkand') AND f.EPOSTDISTR = 1 "
                              "AND a.TYP IN (1001, 1002) AND u.EPOSTATTEST = 'J' "
                              "AND NOT EXISTS (SELECT 1 FROM epost e WHERE e.FAKTSYSTEMNR = f.SYSTEMNR "
                              "AND e.TYP = 0 AND e.USERID = a.USERID) "
                              "AND (a.TYP = 1001 OR NOT EXISTS (SELECT 1 FROM attest g "
                              "WHERE g.INVOICEID = f.SYSTEMNR AND g.TYP = 1001))");
    qToSend.Execute();
    std::vector<TToSend> rows;
    while (qToSend.Fetch())
        rows.push_back({qToSend.GetInt(0), qToSend.GetText(1), qToSend.GetInt(2), qToSend.GetText(3)});
    return rows;
}

// The invoice's images as attachments: a picture re-encoded as JPEG, a document as its PDF,
// named "Bild_<system number>_<position>" in the order the rows come.
std::vector<TMailAttachment> ReadAttachments(fb::Transaction& tr, int systemnr) {
    fb::Statement qBilder(tr, "SELECT JPEG, PDF, SIDOR FROM bilder WHERE ID = ?");
    qBilder.SetText(0, std::to_string(systemnr));
    qBilder.Execute();
    std::vector<TMailAttachment> out;
    for (int n = 1; qBilder.Fetch(); ++n) {
        const int sidor = qBilder.IsNull(2) ? 0 : qBilder.GetInt(2);
        const std::string stem = "Bild_" + std::to_string(systemnr) + "_" + std::to_string(n);
        if (sidor == 0) {
            const std::string picture = qBilder.GetBytes(0);
            // The picture is read in the converter process, bounded as an attachment is; a converter that
            // is missing, or a stop, holds the request back (EConversionNotDone).
            try {
                out.push_back({stem + ".jpg", "image/jpeg", PictureToJpegApart(picture)});
            } catch (const EConversionNotDone&) {
                throw;
            } catch (const EmyException&) {
                // A stored picture that cannot be read goes along as stored, so one bad row does not
                // hold back this invoice's request, nor every request after it.
                out.push_back({stem + ".png", "application/octet-stream", picture});
            }
        } else
            out.push_back({stem + ".pdf", "application/pdf", qBilder.GetBytes(1)});
    }
    return out;
}

std::string JoinAddresses(const std::vector<std::string>& addresses) {
    std::string out;
    for (const auto& a : addresses)
        out += (out.empty() ? "" : ", ") + a;
    return out;
}
} // namespace

void TdmEPost::SendEmails() {
    myTCPClient.SendMessage(MsgCatProgress, "Skickar e-post");
    try {
        auto& companies = dmData->cdsCompanies;
        // The position is our own: selecting a company moves the list's current row.
        for (size_t i = 0; i < companies.RecordCount(); ++i) {
            if (AskAvbryt())
                break;
            const TCompanyRow company = companies.Rows()[i];
            if (IsBlank(company.EPOSTGUID) || !SameTextAscii(company.EPOSTDEDOVIVOZI, "J"))
                continue;
            dmData->OpenCompany(company.EPOSTGUID);
            const std::vector<TToSend> requests = ReadToSend(dmData->CompanyTransaction());
            dmData->Commit();
            bool stop = false;
            for (const TToSend& r : requests) {
                if ((stop = AskAvbryt()))
                    break;
                myTCPClient.SendMessage(MsgCatProgress, std::to_string(r.SYSTEMNR) + " - " + r.MOTTAGARE);
                // A user without a usable address (by our own check or by the SMTP server's) holds back
                // only this request: it stays pending and is reported at every run until the address is
                // mended.
                std::string fault = RecipientsFault(r.EPOST);
                if (fault.empty()) {
                    try {
                        SendInvoiceMail(r.SYSTEMNR, r.EPOST, r.MOTTAGARE);
                    } catch (const ERecipientRefused& e) {
                        fault = RollbackRefused(e);
                    } catch (const fb::DatabaseError& e) {
                        // Another user holds what recording the mail changes: it was not sent, and
                        // stays pending.
                        if (!fb::IsLockConflict(e))
                            throw;
                        RollbackHeld(r.SYSTEMNR, "e-postet till " + r.MOTTAGARE, company.NAME);
                    }
                }
                if (!fault.empty())
                    myTCPClient.SendMessage(MsgCatError, "Faktura " + std::to_string(r.SYSTEMNR) + " till " +
                                                             r.MOTTAGARE + " (" + company.NAME +
                                                             ") skickades inte: " + fault);
            }
            if (stop)
                break;
        }
    } catch (const std::exception& e) {
        ReportAndRollback(e);
    }
    try {
        DisconnectSmtp();
    } catch (const std::exception& e) {
        myTCPClient.SendMessage(MsgCatProgress, e.what());
    }
    SetLogActive(false);
}

void TdmEPost::SendInvoiceMail(int ASystemNr, const std::string& AEpost, const std::string& AUserId) {
    if (IsBlank(AUserId))
        throw EmyException("UserId måste vara angivet");
    struct LogOff {
        TdmEPost& module;
        ~LogOff() { module.SetLogActive(false); }
    } logOff{*this};

    const std::string mailGuid = NewGuidText();
    SetInloggning();
    const std::string fromName = dmData->ADefault.GetDefault("", "epost", "namn", "");
    const std::string fromAddress = dmData->ADefault.GetDefault("", "epost", "adress", "");
    const std::string subjectTemplate = dmData->ADefault.GetDefaultText("", "epost", "ärende", "");
    std::vector<std::string> lines = SplitLines(dmData->ADefault.GetDefaultText("", "epost", "body", ""));

    fb::Transaction& tr = dmData->CompanyTransaction();
    const TInvoiceText invoice =
        ReadInvoiceText(tr, ASystemNr, [this](const std::string& id, const std::string& def) {
            return dmData->GetDefault("", "config", id, def);
        });
    const std::vector<std::string> recipients = SplitAddresses(AEpost);
    const TCompanyRow& company = dmData->cdsCompanies.Current();

    const std::string subject = FillTemplate(subjectTemplate, invoice.Invoice, company.NAME);
    lines = SplitLines(FillTemplate(JoinLines(lines), invoice.Invoice, company.NAME));
    if (!IsBlank(JoinLines(lines)))
        lines.push_back(std::string(120, '-'));
    AddInvoiceText(lines, invoice);
    lines.emplace_back();
    lines.emplace_back();
    lines.push_back(TLayoutLine(120, U'=').PlaceCentred("ÄNDRA INGET UNDER STRECKET").Text());
    lines.push_back(company.EPOSTGUID);
    lines.push_back(mailGuid);

    TComposedMail mail;
    mail.FromName = fromName;
    mail.FromAddress = fromAddress;
    mail.To = recipients;
    mail.Subject = subject;
    mail.Plain = JoinLines(SplitLines(JoinLines(lines)));
    mail.Html = RequestHtml(lines);
    mail.Attachments = ReadAttachments(tr, ASystemNr);

    if (!SmtpConnected()) {
        SetInloggning();
        ConnectSmtp();
    }

    // The mail-log row is written before the send and committed only after the server accepted the
    // mail: a row that cannot be written (text the database cannot hold, a row another user holds)
    // fails the request before it goes out, and a failed send rolls the row back.
    const std::string epostText = LeftChars(JoinAddresses(recipients), 100);
    fb::Statement qEpost(
        tr, "INSERT INTO epost (GUID, FAKTSYSTEMNR, SKICKAT, TYP, USERID, EPOST, BODY, SUBJECT, STATUS) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
    qEpost.SetText(0, LeftChars(mailGuid, 100));
    qEpost.SetInt(1, ASystemNr);
    qEpost.SetTimestamp(2, fb::DateTime::Now());
    qEpost.SetInt(3, etSent);
    qEpost.SetText(4, LeftChars(AUserId, 16));
    qEpost.SetText(5, epostText);
    qEpost.SetText(6, JoinLines(lines));
    qEpost.SetText(7, LeftChars(subject, 200));
    qEpost.SetText(8, invoice.Invoice.STATUS);

    const std::string message = ComposeMail(mail);
    myTCPClient.SendMessage(MsgCatProgress, epostText + " - " + std::to_string(ASystemNr));
    std::vector<std::string> envelope;
    for (const auto& r : recipients)
        envelope.push_back(BareAddress(r));
    qEpost.Execute();
    SendSmtp(BareAddress(fromAddress), envelope, message);
    dmData->Commit();
}
