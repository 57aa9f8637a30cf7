// Reminder digests: for every company and every address with queued reminders (epost, TYP 4), one
// mail listing that address's invoices; the listed rows become sent reminders (TYP 3), committed once the
// SMTP server accepted the digest.
#include "engine/EPostData.h"

#include "engine/DataModule.h"
#include "engine/outgoing/DigestText.h"
#include "engine/outgoing/MimeAssembly.h"
#include "support/brFunc.h"

#include <utility>

namespace {
// The distinct addresses with queued reminders, read completely so that they survive the commit of
// every digest.
std::vector<std::string> ReadReceivers(fb::Transaction& tr) {
    fb::Statement qRemReceivers(tr, "SELECT DISTINCT EPOST FROM epost WHERE TYP = ?");
    qRemReceivers.SetInt(0, etReminderQueued);
    qRemReceivers.Execute();
    std::vector<std::string> out;
    while (qRemReceivers.Fetch())
        out.push_back(qRemReceivers.GetText(0));
    return out;
}

// The queued rows of one address whose invoice and supplier exist.
std::vector<TReminderRow> ReadReminders(fb::Transaction& tr, const std::string& receiver) {
    fb::Statement qReminder(
        tr, "SELECT e.GUID, e.EPOSTTYP, l.NAMN, e.FAKTSYSTEMNR, f.DATUM, f.DUEDATUM, f.VALUTA, "
            "f.BELOPP FROM epost e "
            "JOIN levfakturor f ON f.SYSTEMNR = e.FAKTSYSTEMNR "
            "JOIN leverantorer l ON l.LEVNR = f.ID "
            "WHERE e.TYP = ? AND e.EPOST = ?");
    qReminder.SetInt(0, etReminderQueued);
    qReminder.SetText(1, receiver);
    qReminder.Execute();
    std::vector<TReminderRow> out;
    while (qReminder.Fetch()) {
        TReminderRow r;
        r.GUID = qReminder.GetText(0);
        if (!qReminder.IsNull(1))
            r.EPOSTTYP = qReminder.GetInt(1);
        r.NAMN = qReminder.GetText(2);
        r.LEVFAKTNR = qReminder.GetInt(3);
        if (!qReminder.IsNull(4))
            r.DATUM = qReminder.GetTimestamp(4);
        if (!qReminder.IsNull(5))
            r.DUEDATUM = qReminder.GetTimestamp(5);
        r.VALUTA = qReminder.GetText(6);
        r.BELOPP = qReminder.IsNull(7) ? 0.0 : qReminder.GetDouble(7);
        out.push_back(std::move(r));
    }
    return out;
}

// Another user holds what marking a listed row changes: the row's invoice.
class EHeldInvoice : public EmyException {
public:
    EHeldInvoice(int invoice, const std::string& what) : EmyException(what), Invoice(invoice) {}
    int Invoice;
};

// Marks the listed rows as sent reminders. A row is named by everything the digest read it by: its GUID
// and EPOSTTYP, the receiver and the invoice, and only while it is queued, so that a request row or
// another receiver's reminder that shares the GUID keeps its own state.
void MarkRemindersSent(fb::Transaction& tr, const std::string& receiver,
                       const std::vector<TReminderRow>& rows) {
    fb::Statement qTemp(tr, "UPDATE epost SET TYP = ? WHERE GUID = ? AND EPOSTTYP IS NOT DISTINCT FROM ? "
                            "AND TYP = ? AND EPOST = ? AND FAKTSYSTEMNR = ?");
    for (const TReminderRow& r : rows) {
        qTemp.SetInt(0, etReminderSent);
        qTemp.SetText(1, r.GUID);
        qTemp.SetOptInt(2, r.EPOSTTYP);
        qTemp.SetInt(3, etReminderQueued);
        qTemp.SetText(4, receiver);
        qTemp.SetInt(5, r.LEVFAKTNR);
        try {
            qTemp.Execute();
        } catch (const fb::DatabaseError& e) {
            if (fb::IsLockConflict(e))
                throw EHeldInvoice(r.LEVFAKTNR, e.what());
            throw;
        }
    }
}
} // namespace

void TdmEPost::SendReminders() {
    myTCPClient.SendMessage(MsgCatProgress, "Skickar påminnelser");
    struct RunEnd {
        TdmEPost& module;
        ~RunEnd() {
            try {
                module.DisconnectSmtp();
            } catch (const std::exception& e) {
                module.myTCPClient.SendMessage(MsgCatProgress, e.what());
            }
            module.SetLogActive(false);
        }
    } runEnd{*this};

    size_t receiverCount = 0;
    auto& companies = dmData->cdsCompanies;
    // The position is our own: selecting a company moves the list's current row.
    for (size_t i = 0; i < companies.RecordCount(); ++i) {
        if (AskAvbryt())
            break;
        dmData->OpenCompany(companies.Rows()[i].GUID, "");
        const bool showCurrency = SameTextAscii(dmData->GetDefault("", "config", "valuta", "N"), "J");
        try {
            const std::string fromName = dmData->ADefault.GetDefault("", "epost", "namn", "");
            const std::string fromAddress = dmData->ADefault.GetDefault("", "epost", "adress", "");
            const std::string subject = dmData->ADefault.GetDefaultText("", "epost", "remärende",
                                                                        "Påminnelse fakturor att attestera");
            const std::string intro = dmData->ADefault.GetDefaultText("", "epost", "rembody", "");
            const std::vector<std::string> receivers = ReadReceivers(dmData->CompanyTransaction());
            dmData->Commit();
            bool blankReported = false;
            for (const std::string& receiver : receivers) {
                // An address that cannot take mail (by our own check or by the SMTP server's) holds back
                // only its own rows: they stay queued and are reported once per run (a missing and a
                // blank address as one).
                const std::string address = TrimBlanks(receiver);
                std::string fault = AddressFault(address);
                if (fault.empty()) {
                    if (receiverCount == 0)
                        myTCPClient.SendDivider(MsgCatProgress);
                    myTCPClient.SendMessage(MsgCatProgress, receiver);
                    ++receiverCount;
                    try {
                        SendReminder(receiver, showCurrency, subject, intro, fromName, fromAddress);
                    } catch (const ERecipientRefused& e) {
                        fault = RollbackRefused(e);
                    } catch (const EHeldInvoice& e) {
                        RollbackHeld(e.Invoice, "påminnelserna till " + address, companies.Rows()[i].NAME);
                    }
                } else if (address.empty() && std::exchange(blankReported, true)) {
                    continue;
                }
                if (!fault.empty())
                    myTCPClient.SendMessage(MsgCatError, "Påminnelser till \"" + address + "\" (" +
                                                             companies.Rows()[i].NAME +
                                                             ") skickades inte: " + fault);
            }
            if (receiverCount > 0)
                myTCPClient.SendDivider(MsgCatProgress);
        } catch (const std::exception& e) {
            ReportAndRollback(e);
        }
    }
}

void TdmEPost::SendReminder(const std::string& AReceiver, bool AShowCurrency, const std::string& ASubject,
                            const std::string& AIntro, const std::string& AFromName,
                            const std::string& AFromAddress) {
    fb::Transaction& tr = dmData->CompanyTransaction();
    const std::vector<TReminderRow> rows = ReadReminders(tr, AReceiver);
    const std::vector<std::string> lines = DigestLines(AIntro, rows, AShowCurrency);

    TComposedMail mail;
    mail.FromName = AFromName;
    mail.FromAddress = AFromAddress;
    mail.To = {AReceiver};
    mail.ReplyTo = dmData->cdsCompanies.Current().EPOSTREMINDER;
    mail.Subject = ASubject;
    mail.Plain = JoinLines(SplitLines(JoinLines(lines)));
    mail.Html = DigestHtml(lines);
    const std::string message = ComposeMail(mail);

    // Marked before the send and committed only after the server accepted the digest: a row that cannot
    // be marked (another user holds it) fails the digest before it goes out, and a failed send rolls the
    // marks back.
    MarkRemindersSent(tr, AReceiver, rows);
    if (!SmtpConnected()) {
        SetInloggning();
        ConnectSmtp();
    }
    SendSmtp(BareAddress(AFromAddress), {BareAddress(AReceiver)}, message);
    dmData->Commit();
}
