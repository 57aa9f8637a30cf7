// The texts of the mails the engine composes (approval requests and reminder digests): fixed-width
// lines meant for a monospaced font, the invoice block of a request, the template fill, the digest
// table, and the MIME message that carries the lines as plain text and as HTML.
//
// Everything here is a pure function of its arguments; the mail operations of TdmEPost read the
// values from the company database and hand them in.
#pragma once

#include "engine/db/Firebird.h"
#include "support/Text.h" // SplitLines

#include <functional>
#include <optional>
#include <string>
#include <vector>

// A line that starts as `width` copies of `fill`. A text placed at a column (columns count characters
// from 1) replaces as many characters as it has itself: a later placement overwrites an earlier one,
// a text reaching beyond the end makes the line longer, an empty text changes nothing.
class TLayoutLine {
public:
    explicit TLayoutLine(size_t width = 120, char32_t fill = U' ');
    TLayoutLine& Place(size_t column, const std::string& text);
    // Right-aligned so that the text ends at the column.
    TLayoutLine& PlaceRight(size_t endColumn, const std::string& text);
    // Centred: starts at column (width - length) / 2, a half rounded to the even neighbour.
    TLayoutLine& PlaceCentred(const std::string& text);
    std::string Text() const;

private:
    std::u32string chars_;
    size_t width_;
};

// Value texts of the mails (Swedish regional formats).
// A time stamp: the date, then a blank and the time unless the time of day is exactly midnight;
// empty when missing.
std::string TimestampText(const std::optional<fb::DateTime>& t);
// An amount: two decimals, thousands groups, a leading minus when negative.
std::string AmountText(double value);
// The amount, or an empty text when it rounds to 0 at two decimals.
std::string AmountOrBlank(double value);
// The first `count` characters of a UTF-8 text.
std::string LeftChars(const std::string& utf8, size_t count);

// ---- The invoice block of a request mail ----

struct TInvoiceRow {
    int SYSTEMNR = 0;
    double BELOPP = 0, MOMS = 0;
    std::string VALUTA;
    std::optional<double> VALUTAKURS;
    std::optional<fb::DateTime> DATUM, DUEDATUM;
    std::string LEVFAKTNR, LEVNR, NAMN, STATUS, KREDIT, REFNR, NOTIS;
};

struct TAccountingRow {
    std::string KONTO, INFO;
    double BELOPP = 0;
    std::string OBJEKT1, OBJEKT2;
};

struct TNoteRow {
    std::string USERID;
    std::optional<fb::DateTime> TIDPUNKT;
    std::string SUBJECT, BODY;
};

struct TApproverRow {
    std::string USERID, NAMN;
};

struct TInvoiceText {
    TInvoiceRow Invoice;
    std::vector<TAccountingRow> Rows;
    std::vector<TNoteRow> Notes;
    std::vector<TApproverRow> Approvers; // rows of attest with TYP 1
    std::string RefNrVisible = "J";      // company setting "refnr;visible"
    std::string RefNrCaption = "Ref Nr"; // company setting "refnr;caption"
};

// Appends the invoice block: title, supplier, dates and numbers, amounts, accounting table, notes
// and, for an approved invoice, its approvers. A value holding line breaks stays one entry.
void AddInvoiceText(std::vector<std::string>& lines, const TInvoiceText& data);

// Reads the invoice (joined with its supplier), its accounting rows, notes and approvers from the
// company database, and the two reference settings through `setting` (group "config").
// Raises EmyException when the invoice does not exist.
TInvoiceText
ReadInvoiceText(fb::Transaction& tr, int systemnr,
                const std::function<std::string(const std::string&, const std::string&)>& setting);

// ---- Templates of the request mail ----

// Replaces the placeholders ({företag}, {leverantörsnamn}, {löpnr}, {fakturadatum}, {förfallodatum},
// {fakturanr}, {referensnr}, {attesttyp}; letter case ignored) and resolves the conditional
// placeholders "{@attest,<when waiting for attestation>,<when received>}".
std::string FillTemplate(const std::string& text, const TInvoiceRow& invoice, const std::string& companyName);

// ---- Reminder digests ----

struct TReminderRow {
    std::string GUID;
    std::optional<int> EPOSTTYP; // NULL in rows that leave it unset
    std::string NAMN;
    int LEVFAKTNR = 0; // the invoice's system number
    std::optional<fb::DateTime> DATUM, DUEDATUM;
    std::string VALUTA;
    double BELOPP = 0;
};

// The digest's text: the introduction (one entry), an empty entry, the two header lines, the rule
// and one line per queued row; the currency column only when showCurrency.
std::vector<std::string> DigestLines(const std::string& intro, const std::vector<TReminderRow>& rows,
                                     bool showCurrency);

// ---- Line lists and the two forms ----

// The entries joined by CR LF, with CR LF after the last (the text of a line list).
std::string JoinLines(const std::vector<std::string>& lines);

// HTML form of a request: "<body style='font-family:Courier'>" and one line per entry (blanks as
// &nbsp;, "<BR>" appended), each ended by CR LF.
std::string RequestHtml(const std::vector<std::string>& lines);
// HTML form of a digest: the same lines, line breaks inside an entry as "<BR>", every line followed
// by "<BR>" instead of a line end.
std::string DigestHtml(const std::vector<std::string>& lines);

struct TMailAttachment {
    std::string FileName, ContentType, Data;
};

struct TComposedMail {
    std::string FromName, FromAddress;
    std::vector<std::string> To; // as given (a bare address, or "Name <address>")
    std::string ReplyTo;         // blank: none
    std::string Subject;
    std::string Plain, Html; // the two alternatives
    std::vector<TMailAttachment> Attachments;
};

// The MIME message (CR LF line ends): multipart/alternative of text/plain and text/html (UTF-8,
// quoted-printable), inside multipart/mixed with base64 attachments when there are any.
std::string ComposeMail(const TComposedMail& mail);

// Addresses of a comma-separated list, trimmed, empty ones left out.
std::vector<std::string> SplitAddresses(const std::string& text);
// The bare address of "Name <address>" (or the text itself).
std::string BareAddress(const std::string& address);
// Why mail cannot go to the address (a bare address, or "Name <address>"): empty when it can. A bare
// address has a local part, "@" and a domain, and no blank, control character or bracket.
std::string AddressFault(const std::string& address);
// The same for a comma-separated list of addresses: it must name at least one, and each must take mail.
std::string RecipientsFault(const std::string& list);
