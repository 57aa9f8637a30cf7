/*
 * Lays out a reminder digest as fixed-width text with TLayoutLine and turns those lines into HTML.
 * DigestLines places each field at a fixed 1-based column of a 125-character line, so headers and
 * rows line up. DigestHtml escapes every entry and splits it at CR LF.
 */
#include "engine/outgoing/DigestText.h"

#include "support/brFunc.h"

std::vector<std::string> DigestLines(const std::string& intro, const std::vector<TReminderRow>& rows,
                                     bool showCurrency) {
    constexpr size_t width = 125;
    std::vector<std::string> lines{intro, ""};
    // This first header line holds the upper halves of the two date headings, at the same columns
    // as "datum" in the line below.
    lines.push_back(TLayoutLine(width).Place(75, "Faktura-").Place(88, "Förfallo-").Text());
    TLayoutLine header(width);
    header.Place(1, "Löp Nr")
        .Place(10, "Leverantör")
        .Place(50, "Fakturanummer")
        .Place(75, "datum")
        .Place(88, "datum");
    if (showCurrency)
        header.Place(103, "Valuta");
    lines.push_back(header.Place(121, "Total").Text());
    lines.push_back(std::string(width, '-'));
    for (const TReminderRow& r : rows) {
        const std::string number = std::to_string(r.LEVFAKTNR);
        TLayoutLine line(width);
        line.Place(1, number).Place(10, r.NAMN);
        line.Place(50, number.size() > 23 ? number.substr(0, 20) + "..." : number);
        line.Place(75, TimestampText(r.DATUM)).Place(88, TimestampText(r.DUEDATUM));
        if (showCurrency)
            line.Place(103, r.VALUTA);
        // The amount ends at column 125; an amount that rounds to zero hundredths leaves the
        // column blank.
        lines.push_back(line.PlaceRight(width, AmountOrBlank(r.BELOPP)).Text());
    }
    return lines;
}

std::string DigestHtml(const std::vector<std::string>& lines) {
    std::string html = std::string(kHtmlStart) + "<BR>";
    for (const auto& l : lines) {
        size_t from = 0;
        for (size_t br = l.find("\r\n"); br != std::string::npos; br = l.find("\r\n", from)) {
            html += HtmlEscape(l.substr(from, br - from), true) + "<BR>";
            from = br + 2;
        }
        // Each piece inside an entry ends with one <BR>, and the entry's end with two.
        html += HtmlEscape(l.substr(from), true) + "<BR><BR>";
    }
    return html;
}
