// Reply processing: a reply to an approval request is booked as the user's approval or attestation,
// and the invoice gets the status that its approval rows (and, once attested, its accounting) give.

#include "engine/DataModule.h"
#include "engine/incoming/ReplyMessage.h"

#include "support/CodePage.h"
#include "support/SwedishFormat.h"
#include "support/Text.h"
#include "support/brFunc.h"

#include <algorithm>
#include <cmath>
#include <optional>

namespace {
using Clock = std::chrono::system_clock;

constexpr size_t kSubjectWidth = 200;

// Rounds to two decimals, half to even, on the product with 100 in extended precision.
double RoundTo2(double value) {
    const long double product = static_cast<long double>(value) * 100.0L;
    return static_cast<double>(std::nearbyintl(product) / 100.0L);
}

bool IsStatus(const std::string& name, TPictureStatus status) {
    return SameTextAscii(name, PictureStatusName(status));
}

// The reply's texts are only kept for reference, in the database's code page (Windows-1252): a character
// that it cannot hold (or a byte that is not UTF-8) is stored as '?', so such a reply is still booked. At
// most maxChars characters are kept (0: all).
std::string StorableText(const std::string& utf8, size_t maxChars = 0) {
    std::string out;
    size_t chars = 0;
    for (size_t pos = 0; pos < utf8.size() && (maxChars == 0 || chars < maxChars); ++chars) {
        const size_t start = pos;
        const long cp = DecodeUtf8(utf8, pos);
        if (cp < 0) {
            ++pos;
            out += '?';
        } else if (AnsiByte(static_cast<unsigned long>(cp)) < 0) {
            out += '?';
        } else {
            out.append(utf8, start, pos - start);
        }
    }
    return out;
}

// A reply that can never be booked: what it answers is not on record, or the data it would change
// refuses the change whatever the time.
class ERejected : public EmyException {
public:
    using EmyException::EmyException;
};

// A refusal by the database that trying again will not change: a trigger's exception or a constraint
// the rows break. Lost connections, lock conflicts and the like may pass.
bool RefusedForGood(const std::exception& e) {
    const auto* db = dynamic_cast<const fb::DatabaseError*>(&e);
    if (!db)
        return false;
    switch (db->Code()) {
    case 335544517: // isc_except: an exception raised by a trigger or procedure
    case 335544558: // isc_check_constraint
    case 335544665: // isc_unique_key_violation
    case 335544466: // isc_foreign_key
    case 335544347: // isc_not_valid: a column's validation (NOT NULL and domains)
    case 335544321: // isc_arith_except: a value too long for its column, or out of range
        return true;
    default:
        return false;
    }
}

// The request row of table epost, as far as the booking reads and writes it.
struct TRequestRow {
    std::string GUID;
    std::optional<int> EPOSTTYP; // NULL in request rows
    std::optional<int> TYP;
    std::string USERID;
    std::optional<int> FAKTSYSTEMNR;
    std::string STATUS;
};

// The request row of a mail GUID: its first row, a reminder (queued or sent) only when the GUID has no
// other row.
std::optional<TRequestRow> ReadRequestRow(fb::Transaction& tr, const std::string& mailGuid) {
    fb::Statement st(tr, "SELECT GUID, EPOSTTYP, TYP, USERID, FAKTSYSTEMNR, STATUS FROM epost WHERE GUID = ? "
                         "ORDER BY CASE WHEN TYP IN (?, ?) THEN 1 ELSE 0 END, EPOSTTYP, TYP");
    st.SetText(0, mailGuid);
    st.SetInt(1, etReminderSent);
    st.SetInt(2, etReminderQueued);
    st.Execute();
    if (!st.Fetch())
        return std::nullopt;
    TRequestRow request;
    request.GUID = st.GetText(0);
    if (!st.IsNull(1))
        request.EPOSTTYP = st.GetInt(1);
    if (!st.IsNull(2))
        request.TYP = st.GetInt(2);
    request.USERID = st.GetText(3);
    if (!st.IsNull(4))
        request.FAKTSYSTEMNR = st.GetInt(4);
    request.STATUS = st.GetText(5);
    // A GUID whose request rows name different users or invoices does not tell what the reply answers.
    // (The reminders come last.)
    while (st.Fetch()) {
        if (!st.IsNull(2) && (st.GetInt(2) == etReminderSent || st.GetInt(2) == etReminderQueued))
            break;
        const std::optional<int> invoice = st.IsNull(4) ? std::nullopt : std::optional<int>(st.GetInt(4));
        if (!SameTextLatin(st.GetText(3), request.USERID) || invoice != request.FAKTSYSTEMNR)
            throw ERejected(FormatText("Utskicket %s finns flera gånger, för olika användare eller fakturor",
                                       {mailGuid}));
    }
    return request;
}

// The approval rows of one invoice, held in memory; deletions and posted rows are written back by key
// just before the commit.
class TAttestSet {
public:
    TAttestSet(fb::Transaction& tr, int invoiceId) {
        fb::Statement st(tr,
                         "SELECT USERID, TIDPUNKT, INVOICEID, TYP, KEYCODE FROM attest WHERE INVOICEID = ? "
                         "ORDER BY USERID, TYP");
        st.SetInt(0, invoiceId);
        st.Execute();
        while (st.Fetch()) {
            TAttestRow r;
            r.USERID = st.GetText(0);
            r.TIDPUNKT = st.GetTimestamp(1).ToTimePoint();
            r.INVOICEID = st.GetInt(2);
            r.TYP = st.GetInt(3);
            r.KEYCODE = st.GetText(4);
            r.OldUSERID = r.USERID;
            r.OldINVOICEID = r.INVOICEID;
            r.OldTYP = r.TYP;
            rows_.push_back(std::move(r));
        }
    }

    const std::vector<TAttestRow>& Rows() const { return rows_; }
    TAttestRow& Row(size_t i) { return rows_[i]; }

    // The first row of the type whose user is the given one, without regard to case.
    std::optional<size_t> Find(const std::string& userId, int typ) const {
        for (size_t i = 0; i < rows_.size(); ++i)
            if (rows_[i].TYP == typ && SameTextLatin(rows_[i].USERID, userId))
                return i;
        return std::nullopt;
    }
    size_t Count(int typ) const {
        return static_cast<size_t>(
            std::count_if(rows_.begin(), rows_.end(), [typ](const TAttestRow& r) { return r.TYP == typ; }));
    }
    void Delete(size_t i) {
        if (!rows_[i].Inserted)
            deleted_.push_back(rows_[i]);
        rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(i));
    }
    size_t Append() {
        rows_.emplace_back().Inserted = true;
        return rows_.size() - 1;
    }

    // Writes the changes back; a row that is no longer there as it was read fails the whole booking.
    void ApplyUpdates(fb::Transaction& tr) const {
        for (const auto& r : deleted_) {
            fb::Statement st(tr, "DELETE FROM attest WHERE USERID = ? AND INVOICEID = ? AND TYP = ?");
            bindKey(st, 0, r);
            st.Execute();
            expectOne(st, r);
        }
        for (const auto& r : rows_) {
            if (r.Inserted) {
                fb::Statement st(
                    tr,
                    "INSERT INTO attest (USERID, TIDPUNKT, INVOICEID, TYP, KEYCODE) VALUES (?, ?, ?, ?, ?)");
                bindValues(st, r);
                st.Execute();
            } else if (r.Modified) {
                fb::Statement st(tr, "UPDATE attest SET USERID = ?, TIDPUNKT = ?, INVOICEID = ?, TYP = ?, "
                                     "KEYCODE = ? WHERE USERID = ? AND INVOICEID = ? AND TYP = ?");
                bindValues(st, r);
                bindKey(st, 5, r);
                st.Execute();
                expectOne(st, r);
            }
        }
    }

private:
    static void bindValues(fb::Statement& st, const TAttestRow& r) {
        st.SetText(0, r.USERID);
        st.SetTimestamp(1, fb::DateTime::FromTimePoint(r.TIDPUNKT));
        st.SetInt(2, r.INVOICEID);
        st.SetInt(3, r.TYP);
        st.SetText(4, r.KEYCODE);
    }
    static void bindKey(fb::Statement& st, size_t first, const TAttestRow& r) {
        st.SetText(first, r.OldUSERID);
        st.SetInt(first + 1, r.OldINVOICEID);
        st.SetInt(first + 2, r.OldTYP);
    }
    static void expectOne(const fb::Statement& st, const TAttestRow& r) {
        if (st.RowsAffected() != 1)
            throw EmyException("Attestraden " + r.OldUSERID + ";" + std::to_string(r.OldINVOICEID) + ";" +
                               std::to_string(r.OldTYP) + " har ändrats av någon annan");
    }

    std::vector<TAttestRow> rows_;
    std::vector<TAttestRow> deleted_;
};
} // namespace

void TdmData::qAttestBeforePost(TAttestRow& DataSet) {
    DataSet.KEYCODE = EncodeString(std::to_string(DataSet.INVOICEID) + ";" + std::to_string(DataSet.TYP) +
                                   ";" + DataSet.USERID + ";" + SwedishFormat::DateTime(DataSet.TIDPUNKT));
}

TPictureStatus TdmData::AttestStatus(const std::vector<TAttestRow>& qAttest) {
    const auto any = [&](int typ) {
        return std::any_of(qAttest.begin(), qAttest.end(),
                           [typ](const TAttestRow& r) { return r.TYP == typ; });
    };
    if (any(atGodkandBegard))
        return TPictureStatus::psReceived;
    if (any(atAttestBegard))
        return TPictureStatus::psGodkand;
    if (any(atAttest))
        return TPictureStatus::psAttest;
    if (any(atGodkand))
        return TPictureStatus::psGodkand;
    return TPictureStatus::psReceived;
}

bool TdmData::UpdateInvoice(const std::string& CompanyGuid, const std::string& EMailGuid,
                            const std::string& Body, const TReplyMessage& IdMessage,
                            std::string* ARejection) {
    // Selecting the company and reaching its database: a failure here goes to the caller, so the reply
    // stays in the mailbox for the next run.
    OpenCompany(CompanyGuid);
    fb::Transaction& tr = CompanyTransaction();
    tr.EnsureStarted();

    std::optional<int> invoiceOfReply;
    try {
        const std::optional<TRequestRow> request = ReadRequestRow(tr, EMailGuid);
        if (!request)
            throw ERejected(FormatText("Hittar inget utskick med GUID %s", {EMailGuid}));
        if (IsBlank(request->USERID) || !request->FAKTSYSTEMNR)
            throw ERejected(FormatText("Utskicket %s saknar användare eller faktura", {EMailGuid}));
        const int invoiceId = *request->FAKTSYSTEMNR;
        invoiceOfReply = invoiceId;

        // The invoice and its accounting rows.
        double belopp = 0, moms = 0;
        std::string kredit, invoiceStatus;
        std::vector<double> transar;
        {
            fb::Statement st(tr, "SELECT BELOPP, MOMS, KREDIT, STATUS FROM levfakturor WHERE SYSTEMNR = ?");
            st.SetInt(0, invoiceId);
            st.Execute();
            if (!st.Fetch())
                throw ERejected("Fakturan " + std::to_string(invoiceId) + " finns inte");
            belopp = st.IsNull(0) ? 0 : st.GetDouble(0);
            moms = st.IsNull(1) ? 0 : st.GetDouble(1);
            kredit = st.GetText(2);
            invoiceStatus = st.GetText(3);
            st.Close();
            fb::Statement rows(tr, "SELECT BELOPP FROM levtransar WHERE FAKTURASYSTEM = ?");
            rows.SetInt(0, invoiceId);
            rows.Execute();
            while (rows.Fetch())
                transar.push_back(rows.IsNull(0) ? 0 : rows.GetDouble(0));
        }

        const Clock::time_point mottaget = Clock::now();
        const int kind = IsStatus(request->STATUS, TPictureStatus::psReceived) ? atGodkand : atAttest;

        // A reply that is already booked is not booked again; the consent it carries is on record, so
        // the mail has done its work.
        {
            fb::Statement st(tr,
                             "SELECT COUNT(*) FROM attest WHERE USERID = ? AND INVOICEID = ? AND TYP = ?");
            st.SetText(0, request->USERID);
            st.SetInt(1, invoiceId);
            st.SetInt(2, kind);
            st.Execute();
            st.Fetch();
            const int64_t booked = st.GetInt64(0);
            st.Close();
            if (booked > 0) {
                Rollback();
                return true;
            }
        }

        TAttestSet qAttest(tr, invoiceId);
        const auto post = [&](size_t i) {
            TAttestRow& row = qAttest.Row(i);
            try {
                qAttestBeforePost(row);
            } catch (const std::exception& e) {
                throw ERejected(std::string("Attestraden kunde inte förseglas: ") + e.what());
            }
            row.Modified = true;
        };

        // Records the user's approval or attestation; true when the reply also counts as the user's
        // attestation: the user holds an attestation request and the invoice has exactly one approval
        // request, whoever's it is.
        const auto RecordAttest = [&](int ATyp, const std::string& AUserId) {
            bool both = false;
            if (ATyp == atGodkand && qAttest.Find(AUserId, atAttestBegard))
                both = qAttest.Count(atGodkandBegard) == 1;
            for (;;) {
                if (const auto open = qAttest.Find(AUserId, ATyp + 1000))
                    qAttest.Delete(*open);
                const auto existing = qAttest.Find(AUserId, ATyp);
                const size_t i = existing ? *existing : qAttest.Append();
                TAttestRow& row = qAttest.Row(i);
                row.TYP = ATyp;
                row.USERID = request->USERID;
                row.INVOICEID = invoiceId;
                row.TIDPUNKT = Clock::now();
                post(i);
                if (!both)
                    break;
                ATyp = atAttest;
                if (!qAttest.Find(AUserId, atAttestBegard))
                    break;
            }
            return both;
        };

        const bool both = RecordAttest(kind, request->USERID);
        TPictureStatus newStatus = AttestStatus(qAttest.Rows());
        int epostTyp = etGodkand;
        if (both || kind == atAttest) {
            epostTyp = etAttest;
            double balance = RoundTo2(moms) - RoundTo2(belopp);
            if (SameTextAscii(kredit, "J"))
                balance = -balance;
            for (double b : transar)
                balance += RoundTo2(b);
            // Attested: ready once the accounting balances. While requests remain, approved.
            if (newStatus == TPictureStatus::psAttest)
                newStatus = RoundTo2(balance) == 0 ? TPictureStatus::psReady : TPictureStatus::psAttest;
            else
                newStatus = TPictureStatus::psGodkand;
        }

        // The invoice: one on hold keeps its status and is marked instead.
        {
            const bool vilande = IsStatus(invoiceStatus, TPictureStatus::psVilande);
            fb::Statement st(tr, vilande ? "UPDATE levfakturor SET EXTRASTATUS = 1 WHERE SYSTEMNR = ?"
                                         : "UPDATE levfakturor SET STATUS = ? WHERE SYSTEMNR = ?");
            size_t p = 0;
            if (!vilande)
                st.SetText(p++, PictureStatusName(newStatus));
            st.SetInt(p, invoiceId);
            st.Execute();
            if (st.RowsAffected() != 1)
                throw ERejected("Fakturan " + std::to_string(invoiceId) + " kunde inte uppdateras");
        }

        // The request row, then the approval rows; the commit books them together.
        {
            // The row read, named by all it was read by: a queued reminder that shares its GUID, or a row
            // that someone changed since, is not touched. Of two rows alike in all of it, one is booked.
            fb::Statement st(tr, "UPDATE epost SET MOTTAGET = ?, SUBJECT = ?, BODY = ?, HEADER = ?, TYP = ? "
                                 "WHERE GUID = ? AND EPOSTTYP IS NOT DISTINCT FROM ? AND TYP IS NOT "
                                 "DISTINCT FROM ? AND USERID = ? AND FAKTSYSTEMNR = ? ROWS 1");
            st.SetTimestamp(0, fb::DateTime::FromTimePoint(mottaget));
            st.SetText(1, StorableText(IdMessage.Subject, kSubjectWidth));
            st.SetText(2, StorableText(Body));
            st.SetText(3, StorableText(JoinCrLf(IdMessage.Headers)));
            st.SetInt(4, epostTyp);
            st.SetText(5, request->GUID);
            st.SetOptInt(6, request->EPOSTTYP);
            st.SetOptInt(7, request->TYP);
            st.SetText(8, request->USERID);
            st.SetInt(9, invoiceId);
            st.Execute();
            if (st.RowsAffected() != 1)
                throw EmyException(FormatText("Utskicket %s har ändrats av någon annan", {EMailGuid}));
        }
        qAttest.ApplyUpdates(tr);
        Commit();
        return true;
    } catch (const std::exception& e) {
        try {
            Rollback();
        } catch (...) {
            // The connection is gone; the server drops the transaction with it.
        }
        // A stop ended the booking: the reply stays for the next run, and nothing went wrong.
        if (fb::IsCancelled(e))
            return false;
        // Another user holds the invoice (or its rows): the reply is booked at a later run.
        if (fb::IsLockConflict(e))
            myTCPClient.SendMessage(
                MsgCatError,
                FormatText("Fakturan %s är låst av en annan användare, så svaret på utskicket %s kan inte "
                           "bokas nu. Svaret ligger kvar i brevlådan och bokas vid en senare körning.",
                           {invoiceOfReply ? std::to_string(*invoiceOfReply) : std::string("?"), EMailGuid}));
        else
            myTCPClient.SendMessage(MsgCatError, e.what());
        if (ARejection && dynamic_cast<const ERejected*>(&e))
            *ARejection = e.what();
        else if (ARejection && RefusedForGood(e))
            *ARejection = std::string("Databasen vägrar bokningen: ") + e.what();
        return false;
    }
}
