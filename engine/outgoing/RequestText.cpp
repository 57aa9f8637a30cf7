/*
 * Builds the text of approval request mails. ReadInvoiceText gathers an invoice, its accounting
 * rows, notes, approvers and two settings from the company database into a TInvoiceText.
 * AddInvoiceText lays that out as fixed-width lines of 120 columns. FillTemplate fills
 * placeholders in a configured subject or body from the invoice row. RequestHtml turns the
 * finished line list into the HTML alternative, one line per break.
 */
#include "engine/outgoing/RequestText.h"

#include "support/CodePage.h"
#include "support/SwedishFormat.h"
#include "support/brFunc.h"

#include <cmath>

namespace {
// The rate is rounded to hundredths: 1.004 gives 100 and counts as one, while 1.006 gives 101 and
// does not. A missing rate counts as 0, so the currency code is then shown.
bool rateIsOne(const std::optional<double>& rate) {
    return std::llround(rate.value_or(0.0) * 100.0) == 100;
}

// Every occurrence of `what` (letter case ignored, Swedish letters included) replaced by `with`;
// the inserted text is not searched again.
std::string replaceAllNoCase(const std::string& text, const std::string& what, const std::string& with) {
    // Matching runs on the upper-cased copy, but text is copied from the original, so positions
    // must line up. When upper-casing changes the length, the match falls back to a case-sensitive
    // search on the original.
    const std::string upper = UpperLatin(text);
    const bool folded = upper.size() == text.size(); // valid UTF-8 keeps its length
    const std::string& hay = folded ? upper : text;
    const std::string needle = folded ? UpperLatin(what) : what;
    std::string out;
    size_t from = 0;
    // The search resumes in hay right after the previous match, and replacements go only into out,
    // so the inserted text is never searched. For example, replacing "{löpnr}" in
    // "{LÖPNR}/{löpnr}" with "42" gives "42/42".
    for (size_t hit = hay.find(needle); hit != std::string::npos; hit = hay.find(needle, from)) {
        out.append(text, from, hit - from);
        out += with;
        from = hit + needle.size();
    }
    out.append(text, from, std::string::npos);
    return out;
}

// Uses the same fallback as replaceAllNoCase: when upper-casing would change the length, this is a
// case-sensitive search.
size_t findNoCase(const std::string& text, const std::string& what, size_t from) {
    const std::string upper = UpperLatin(text);
    if (upper.size() != text.size())
        return text.find(what, from);
    return upper.find(UpperLatin(what), from);
}

double dbl(const fb::Statement& st, size_t i) {
    return st.IsNull(i) ? 0.0 : st.GetDouble(i);
}
std::optional<fb::DateTime> ts(const fb::Statement& st, size_t i) {
    if (st.IsNull(i))
        return std::nullopt;
    return st.GetTimestamp(i);
}
} // namespace

void AddInvoiceText(std::vector<std::string>& lines, const TInvoiceText& data) {
    const TInvoiceRow& f = data.Invoice;
    // Decides whether the currency code appears in the amount line and in the row table's caption.
    const bool one = rateIsOne(f.VALUTAKURS);

    lines.push_back(
        TLayoutLine()
            .PlaceCentred(SameTextAscii(f.KREDIT, "J") ? "K R E D I T F A K T U R A" : "F A K T U R A")
            .Text());
    // Left items start at column 1 and right items at column 60. A supplier text longer than 59
    // characters is overwritten from column 60 by the invoice date.
    lines.push_back(TLayoutLine()
                        .Place(1, "Leverantör: " + f.LEVNR + " " + f.NAMN)
                        .Place(60, "Fakturadatum:  " + TimestampText(f.DATUM))
                        .Text());
    lines.push_back(TLayoutLine().Place(60, "Förfallodatum: " + TimestampText(f.DUEDATUM)).Text());
    lines.push_back(TLayoutLine()
                        .Place(1, "Fakturanr: " + f.LEVFAKTNR)
                        .Place(60, "Löp Nr: " + std::to_string(f.SYSTEMNR))
                        .Text());
    lines.emplace_back();

    TLayoutLine amounts;
    // For example, with VALUTA "EUR" and a rate of 10.5, this starts "Belopp (EUR): ". With a rate
    // of 1 it is just "Belopp: ".
    const std::string amountsText = "Belopp" + (one ? std::string() : " (" + f.VALUTA + ")") + ": " +
                                    AmountText(f.BELOPP) + "     Moms: " + AmountText(f.MOMS);
    amounts.Place(1, amountsText);
    // The reference number and its caption both come from settings. They are shown only when the
    // visibility setting is "J" (ASCII case ignored).
    if (SameTextAscii(data.RefNrVisible, "J"))
        amounts.Place(60, data.RefNrCaption + ": " + f.REFNR);
    lines.push_back(amounts.Text());

    if (!data.Rows.empty()) {
        const std::string caption = one ? "Belopp" : "Belopp (" + f.VALUTA + ")";
        // Account and info are left-aligned at columns 1 and 7. The amount and the two objects are
        // right-aligned to end at columns 83, 94 and 111. An info text long enough to reach those
        // columns is overwritten where they overlap.
        lines.push_back(TLayoutLine()
                            .Place(1, "Konto")
                            .Place(7, "Info")
                            .PlaceRight(83, caption)
                            .PlaceRight(94, "Objekt 1")
                            .PlaceRight(111, "Objekt 2")
                            .Text());
        lines.push_back(std::string(120, '-'));
        for (const TAccountingRow& r : data.Rows)
            lines.push_back(TLayoutLine()
                                .Place(1, r.KONTO)
                                .Place(7, r.INFO)
                                .PlaceRight(83, AmountOrBlank(r.BELOPP))
                                .PlaceRight(94, r.OBJEKT1)
                                .PlaceRight(111, r.OBJEKT2)
                                .Text());
    }

    // The notes section appears when there is any note row or a non-blank invoice note. The
    // invoice note comes first, framed by 60-dash lines.
    if (!data.Notes.empty() || !IsBlank(f.NOTIS)) {
        lines.emplace_back(" ");
        lines.push_back(TLayoutLine(120, U'-').PlaceCentred("Noteringar").Text());
        if (!IsBlank(f.NOTIS)) {
            lines.emplace_back(" *** N O T E R A ***");
            lines.push_back(std::string(60, '-'));
            lines.push_back(f.NOTIS);
            lines.push_back(std::string(60, '-'));
        }
        for (const TNoteRow& n : data.Notes) {
            // A note's date is shown without its time, and is left empty when the note has no time
            // stamp.
            const std::string date =
                n.TIDPUNKT ? SwedishFormat::Date(n.TIDPUNKT->Year, n.TIDPUNKT->Month, n.TIDPUNKT->Day)
                           : std::string();
            lines.push_back("  " + n.USERID + " - " + date + " ");
            lines.push_back(std::string(60, '-'));
            lines.push_back(n.SUBJECT);
            lines.push_back(n.BODY);
            lines.push_back(std::string(60, '-'));
        }
    }

    // Approvers (attest rows of TYP 1) are listed only for invoices in status "psGodkand".
    if (SameTextAscii(f.STATUS, "psGodkand")) {
        lines.emplace_back();
        lines.emplace_back();
        lines.emplace_back("Godkänd av:");
        for (const TApproverRow& a : data.Approvers)
            lines.push_back(TrimBlanks(a.USERID) + "-" + TrimBlanks(a.NAMN));
    }
}

TInvoiceText
ReadInvoiceText(fb::Transaction& tr, int systemnr,
                const std::function<std::string(const std::string&, const std::string&)>& setting) {
    // Every read runs in the caller's transaction. A missing invoice throws EmyException before
    // anything else is read.
    TInvoiceText data;
    {
        fb::Statement st(
            tr, "SELECT f.SYSTEMNR, f.BELOPP, f.MOMS, f.VALUTA, f.VALUTAKURS, f.DATUM, f.DUEDATUM, "
                "f.LEVFAKTNR, l.LEVNR, l.NAMN, f.STATUS, f.KREDIT, f.REFNR, f.NOTIS "
                "FROM levfakturor f LEFT JOIN leverantorer l ON l.LEVNR = f.ID WHERE f.SYSTEMNR = ?");
        st.SetInt(0, systemnr);
        st.Execute();
        if (!st.Fetch())
            throw EmyException("Fakturan " + std::to_string(systemnr) + " finns inte");
        TInvoiceRow& f = data.Invoice;
        f.SYSTEMNR = st.GetInt(0);
        f.BELOPP = dbl(st, 1);
        f.MOMS = dbl(st, 2);
        f.VALUTA = st.GetText(3);
        // A null rate leaves VALUTAKURS empty, which rateIsOne treats as not one.
        if (!st.IsNull(4))
            f.VALUTAKURS = st.GetDouble(4);
        f.DATUM = ts(st, 5);
        f.DUEDATUM = ts(st, 6);
        f.LEVFAKTNR = st.GetText(7);
        f.LEVNR = st.GetText(8);
        f.NAMN = st.GetText(9);
        f.STATUS = st.GetText(10);
        f.KREDIT = st.GetText(11);
        f.REFNR = st.GetText(12);
        f.NOTIS = st.GetText(13);
        st.Close();
    }
    {
        fb::Statement st(
            tr, "SELECT KONTO, INFO, BELOPP, OBJEKT1, OBJEKT2 FROM levtransar WHERE FAKTURASYSTEM = ?");
        st.SetInt(0, systemnr);
        st.Execute();
        while (st.Fetch())
            data.Rows.push_back({st.GetText(0), st.GetText(1), dbl(st, 2), st.GetText(3), st.GetText(4)});
    }
    {
        fb::Statement st(tr, "SELECT USERID, TIDPUNKT, SUBJECT, BODY FROM noteringar WHERE FAKTURASYS = ?");
        st.SetInt(0, systemnr);
        st.Execute();
        while (st.Fetch())
            data.Notes.push_back({st.GetText(0), ts(st, 1), st.GetText(2), st.GetText(3)});
    }
    {
        fb::Statement st(tr, "SELECT a.USERID, u.NAMN FROM attest a LEFT JOIN users u ON u.USERID = a.USERID "
                             "WHERE a.INVOICEID = ? AND a.TYP = 1");
        st.SetInt(0, systemnr);
        st.Execute();
        while (st.Fetch())
            data.Approvers.push_back({st.GetText(0), st.GetText(1)});
    }
    // The setting callback receives a key and its default. Reference numbers are visible unless
    // set otherwise, with caption "Ref Nr" by default.
    data.RefNrVisible = setting("refnr;visible", "J");
    data.RefNrCaption = setting("refnr;caption", "Ref Nr");
    return data;
}

// ---------------------------------------------------------------------------------------------------

std::string FillTemplate(const std::string& text, const TInvoiceRow& invoice,
                         const std::string& companyName) {
    // The received status selects "Godkänd" for {attesttyp} and the third item of each conditional
    // placeholder.
    const bool received = SameTextAscii(invoice.STATUS, "psReceived");
    const std::pair<const char*, std::string> values[] = {
        {"{företag}", TrimBlanks(companyName)},
        {"{leverantörsnamn}", TrimBlanks(invoice.NAMN)},
        {"{löpnr}", std::to_string(invoice.SYSTEMNR)},
        {"{fakturadatum}", TrimBlanks(TimestampText(invoice.DATUM))},
        {"{förfallodatum}", TrimBlanks(TimestampText(invoice.DUEDATUM))},
        {"{fakturanr}", TrimBlanks(invoice.LEVFAKTNR)},
        {"{referensnr}", TrimBlanks(invoice.REFNR)},
        {"{attesttyp}", received ? "Godkänd" : "Attest"},
    };
    std::string out = text;
    // Each placeholder is replaced in the result of the previous pass, so a value that itself
    // contains a later placeholder is filled in as well.
    for (const auto& [placeholder, value] : values)
        out = replaceAllNoCase(out, placeholder, value);

    // Conditional placeholders; each replacement shortens the text, and the search starts over so that
    // an item holding a placeholder of its own is resolved in turn.
    const std::string marker = "{@attest";
    size_t at = findNoCase(out, marker, 0);
    while (at != std::string::npos) {
        const size_t close = out.find('}', at);
        // An unclosed marker ends the search and is left in the text.
        if (close == std::string::npos)
            break;
        // The text between "{@" and the closing brace is split on commas, and items[0] is the word
        // "attest". For example, "{@attest,attestera,godkänna}" becomes "godkänna" for a received
        // invoice and "attestera" otherwise.
        const std::vector<std::string> items = SplitQuotedItems(out.substr(at + 2, close - at - 2), ',');
        if (items.size() == 3) {
            // The replaced span runs from the opening brace through the closing brace.
            out.replace(at, close - at + 1, received ? items[2] : items[1]);
            at = findNoCase(out, marker, 0);
        } else {
            // A marker without exactly three items stays as written. The search moves past it, so
            // the loop cannot spin on the same marker.
            at = findNoCase(out, marker, at + 1);
        }
    }
    return out;
}

// ---------------------------------------------------------------------------------------------------

std::string RequestHtml(const std::vector<std::string>& lines) {
    // Each line is HTML-escaped and ends in <BR> and CR LF, so the line breaks of the plain layout
    // carry over under the monospaced body.
    std::string html = std::string(kHtmlStart) + "\r\n";
    for (const auto& l : lines)
        html += HtmlEscape(l, true) + "<BR>\r\n";
    return html;
}
