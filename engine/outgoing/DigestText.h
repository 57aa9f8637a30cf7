// The text of a reminder digest: the table of queued reminders and the HTML form.
#pragma once

#include "engine/outgoing/LineLayout.h"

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

// HTML form of a digest: the same lines, line breaks inside an entry as "<BR>", every line followed
// by "<BR>" instead of a line end.
std::string DigestHtml(const std::vector<std::string>& lines);
