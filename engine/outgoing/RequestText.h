// The text of an approval request mail: the invoice block, the filled templates and the HTML form.
#pragma once

#include "engine/outgoing/LineLayout.h"

#include <functional>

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

// HTML form of a request: "<body style='font-family:Courier'>" and one line per entry (blanks as
// &nbsp;, "<BR>" appended), each ended by CR LF.
std::string RequestHtml(const std::vector<std::string>& lines);
