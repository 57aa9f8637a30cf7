/*
 * Tests the plain-text and HTML builders for approval mails and reminder digests: the invoice
 * block, timestamps, template placeholders, the digest table, line joining, HTML forms and address
 * splitting. The helpers build and measure expected lines by character column, not by byte,
 * because texts such as "Leverantör" hold multi-byte UTF-8 characters. Each test starts from
 * sample() and changes only the fields its case needs.
 */
#include "engine/outgoing/DigestText.h"
#include "engine/outgoing/MimeAssembly.h"
#include "engine/outgoing/RequestText.h"

#include "support/CodePage.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace {
// Counts characters, not bytes: "Lås" is 4 bytes but 3 characters. The loop ends only because
// DecodeUtf8 moves pos forward on each call.
size_t chars(const std::string& utf8) {
    size_t n = 0, pos = 0;
    while (pos < utf8.size()) {
        DecodeUtf8(utf8, pos);
        ++n;
    }
    return n;
}

// A line of `width` characters with the texts at their columns (ascending, not overlapping).
std::string row(std::initializer_list<std::pair<size_t, std::string>> texts, size_t width = 120) {
    std::string out;
    size_t used = 0;
    for (const auto& [column, text] : texts) {
        // Pads from the end of the previous text to the next column. For {1,"Konto"},{7,"Info"}:
        // the first pad is 0 and used becomes 5, so the second pad is 7-1-5 = 1 space. Columns
        // must ascend without overlap, or column - 1 - used wraps around.
        out += std::string(column - 1 - used, ' ') + text;
        used = column - 1 + chars(text);
    }
    // A line already wider than width gets no padding rather than being cut.
    return out + std::string(width > used ? width - used : 0, ' ');
}

// Column (from 1) at which the text starts in the line; 0 when it is not there.
size_t columnOf(const std::string& line, const std::string& text) {
    const size_t at = line.find(text);
    // Turns the byte offset of the match into a 1-based character column by counting the
    // characters in front of it.
    return at == std::string::npos ? 0 : chars(line.substr(0, at)) + 1;
}

fb::DateTime at(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
    return {y, mo, d, h, mi, s, 0};
}

// A received, uncredited SEK invoice at rate 1, with no rows, notes or approvers.
TInvoiceText sample() {
    TInvoiceText t;
    TInvoiceRow& f = t.Invoice;
    f.SYSTEMNR = 123;
    f.LEVNR = "L1";
    f.NAMN = "Acme AB";
    f.DATUM = at(2024, 3, 5);
    f.DUEDATUM = at(2024, 4, 4, 14, 30, 0);
    f.LEVFAKTNR = "F-99";
    f.BELOPP = 1234.5;
    f.MOMS = 246.9;
    f.VALUTA = "SEK";
    f.VALUTAKURS = 1.0;
    f.REFNR = "R7";
    f.STATUS = "psReceived";
    return t;
}

std::vector<std::string> block(const TInvoiceText& t) {
    std::vector<std::string> lines;
    AddInvoiceText(lines, t);
    return lines;
}
} // namespace

TEST(InvoiceText, WholeBlockOfAnApprovedCurrencyInvoice) {
    TInvoiceText t = sample();
    t.Invoice.KREDIT = "J";
    t.Invoice.VALUTA = "EUR";
    t.Invoice.VALUTAKURS = 11.2;
    t.Invoice.BELOPP = -1234567.5;
    t.Invoice.STATUS = "psGodkand";
    t.Invoice.NOTIS = "Kontrollera momsen";
    // The 0.004 amount rounds to zero, and its amount cell stays blank in the expected row.
    t.Rows = {{"4010", "Material", -1234567.5, "P1", "K2"}, {"2640", "Moms", 0.004, "", "K9"}};
    t.Notes = {{"BO", at(2024, 3, 6, 9, 15, 0), "Fråga", "Rätt belopp?"}};
    // Approver names lose their surrounding spaces and tab. An empty name still prints its id
    // followed by "-".
    t.Approvers = {{" ANNA ", "Anna Berg\t"}, {"CE", ""}};
    t.RefNrCaption = "Projekt";
    const std::string dash60(60, '-');
    const std::vector<std::string> expected = {
        row({{48, "K R E D I T F A K T U R A"}}),
        row({{1, "Leverantör: L1 Acme AB"}, {60, "Fakturadatum:  2024-03-05"}}),
        row({{60, "Förfallodatum: 2024-04-04 14:30:00"}}),
        row({{1, "Fakturanr: F-99"}, {60, "Löp Nr: 123"}}),
        "",
        row({{1, "Belopp (EUR): -1 234 567,50     Moms: 246,90"}, {60, "Projekt: R7"}}),
        row({{1, "Konto"}, {7, "Info"}, {72, "Belopp (EUR)"}, {87, "Objekt 1"}, {104, "Objekt 2"}}),
        std::string(120, '-'),
        row({{1, "4010"}, {7, "Material"}, {71, "-1 234 567,50"}, {93, "P1"}, {110, "K2"}}),
        row({{1, "2640"}, {7, "Moms"}, {110, "K9"}}),
        " ",
        std::string(54, '-') + "Noteringar" + std::string(56, '-'),
        " *** N O T E R A ***",
        dash60,
        "Kontrollera momsen",
        dash60,
        "  BO - 2024-03-06 ",
        dash60,
        "Fråga",
        "Rätt belopp?",
        dash60,
        "",
        "",
        "Godkänd av:",
        "ANNA-Anna Berg",
        "CE-",
    };
    EXPECT_EQ(block(t), expected);
}

TEST(InvoiceText, TitleAmountsAndReferenceFollowTheInvoice) {
    struct Case {
        const char* name;
        std::string kredit;
        std::optional<double> rate;
        std::string refVisible, refCaption;
        size_t titleColumn;
        std::string amounts; // the amount line
    } cases[] = {
        {"credit lower case", "j", 1.0, "J", "Ref Nr", 48,
         row({{1, "Belopp: 1 234,50     Moms: 246,90"}, {60, "Ref Nr: R7"}})},
        {"other flag", "N", 0.999, "j", "Ref Nr", 54,
         row({{1, "Belopp: 1 234,50     Moms: 246,90"}, {60, "Ref Nr: R7"}})},
        {"rate 1.004", "", 1.004, "N", "", 54, row({{1, "Belopp: 1 234,50     Moms: 246,90"}})},
        {"rate 1.01", "", 1.01, "N", "", 54, row({{1, "Belopp (SEK): 1 234,50     Moms: 246,90"}})},
        {"rate 0", "", 0.0, "N", "", 54, row({{1, "Belopp (SEK): 1 234,50     Moms: 246,90"}})},
        {"no rate", "", std::nullopt, "N", "", 54, row({{1, "Belopp (SEK): 1 234,50     Moms: 246,90"}})},
    };
    // Lower-case "j" counts as credit and moves the title from column 54 to 48. Rates from 0.999
    // to 1.004 count as one and print no currency, while 1.01, 0 and a missing rate print "(SEK)".
    // A visible flag of "J" or "j" shows the reference under its caption.
    for (const Case& c : cases) {
        TInvoiceText t = sample();
        t.Invoice.KREDIT = c.kredit;
        t.Invoice.VALUTAKURS = c.rate;
        t.RefNrVisible = c.refVisible;
        t.RefNrCaption = c.refCaption;
        t.Rows = {{"4010", "Material", 100, "", ""}};
        const auto lines = block(t);
        ASSERT_GE(lines.size(), 8u) << c.name;
        EXPECT_EQ(lines[0].find_first_not_of(' ') + 1, c.titleColumn) << c.name;
        EXPECT_EQ(lines[0].size(), 120u) << c.name;
        EXPECT_EQ(lines[5], c.amounts) << c.name;
        const bool one = c.amounts.find("(SEK)") == std::string::npos;
        // The amount heading is right-aligned to column 83: "Belopp" (6 characters) starts at 78
        // and "Belopp (SEK)" (12 characters) starts at 72.
        EXPECT_EQ(columnOf(lines[6], one ? "Belopp" : "Belopp (SEK)"), one ? 78u : 72u) << c.name;
    }
}

TEST(InvoiceText, SectionsAppearOnlyWhenTheyHaveContent) {
    // A bare received invoice: the four head lines, the empty line and the amounts, nothing more.
    TInvoiceText bare = sample();
    EXPECT_EQ(block(bare).size(), 6u);

    // A supplier text reaching column 60 is overwritten by the invoice date.
    TInvoiceText longName = sample();
    // "Leverantör: L1 " is 15 characters, so only 44 of the 60 N fit before the date takes over at
    // column 60.
    longName.Invoice.NAMN = std::string(60, 'N');
    EXPECT_EQ(block(longName)[1],
              row({{1, "Leverantör: L1 " + std::string(44, 'N')}, {60, "Fakturadatum:  2024-03-05"}}));

    // A note text without note rows: the blank line, the caption rule and the NOTERA block only.
    TInvoiceText noteOnly = sample();
    noteOnly.Invoice.NOTIS = "Se bilaga";
    auto lines = block(noteOnly);
    // The 6 bare lines plus the blank, the caption rule, the NOTERA line, a rule, the text and a
    // closing rule make 12.
    ASSERT_EQ(lines.size(), 12u);
    EXPECT_EQ(lines[6], " ");
    // The 54 dashes in front of the caption put it at column 55.
    EXPECT_EQ(columnOf(lines[7], "Noteringar"), 55u);
    EXPECT_EQ(lines[9], std::string(60, '-'));
    EXPECT_EQ(lines[10], "Se bilaga");

    // Note rows with a blank note text: no NOTERA block; a note with a line break stays one entry.
    TInvoiceText rowsOnly = sample();
    // A note text of only whitespace counts as blank.
    rowsOnly.Invoice.NOTIS = " \t";
    rowsOnly.Notes = {{"ANNA", std::nullopt, "Rad ett\r\nRad två", "Text"}};
    lines = block(rowsOnly);
    // The 6 bare lines, the blank, the caption rule, the header, a rule, two text lines and a rule
    // make 13. A missing date leaves the header ending in "-  ".
    ASSERT_EQ(lines.size(), 13u);
    EXPECT_EQ(lines[8], "  ANNA -  ");
    EXPECT_EQ(lines[10], "Rad ett\r\nRad två");

    // An approved invoice without approvers ends with two empty lines and the caption.
    TInvoiceText approved = sample();
    // The status is matched without regard to case, so "PSGODKAND" counts as approved.
    approved.Invoice.STATUS = "PSGODKAND";
    lines = block(approved);
    ASSERT_EQ(lines.size(), 9u);
    EXPECT_EQ((std::vector<std::string>(lines.end() - 3, lines.end())),
              (std::vector<std::string>{"", "", "Godkänd av:"}));
}

TEST(InvoiceText, TimestampsShowTheStoredLocalTime) {
    // Swedish time as a POSIX rule (no zone files needed): clocks go from 02:00 to 03:00 on 2024-03-31.
    const char* saved = std::getenv("TZ");
    const std::string before = saved ? saved : "";
    // 02:30 on 2024-03-31 does not exist under this rule. The output shows it unchanged, so the
    // stored fields are printed without going through the local clock.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
    const std::string skipped = TimestampText(at(2024, 3, 31, 2, 30, 0));
    // A time of exactly midnight prints the date alone, as DATUM does in the invoice block.
    const std::string midnight = TimestampText(at(2024, 3, 31));
    // TZ is restored before the checks so that no later test runs under the Swedish rule.
    if (saved)
        setenv("TZ", before.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
    EXPECT_EQ(skipped, "2024-03-31 02:30:00");
    EXPECT_EQ(midnight, "2024-03-31");
    EXPECT_EQ(TimestampText(std::nullopt), "");
}

TEST(InvoiceText, TemplatePlaceholders) {
    TInvoiceRow received = sample().Invoice;
    TInvoiceRow approved = received;
    approved.STATUS = "psGodkand";
    struct Case {
        std::string text, whenReceived, whenApproved;
    } cases[] = {
        {"{LÖPNR}/{Löpnr}", "123/123", "123/123"},
        {"{FÖRETAG}: {leverantörsnamn}", "Elektro AB: Acme AB", "Elektro AB: Acme AB"},
        {"{fakturadatum}|{förfallodatum}|{fakturanr}|{referensnr}", "2024-03-05|2024-04-04 14:30:00|F-99|R7",
         "2024-03-05|2024-04-04 14:30:00|F-99|R7"},
        {"{attesttyp}", "Godkänd", "Attest"},
        {"{@Attest,ja,nej}", "nej", "ja"},
        {"{@attest,ja} {@attest,a,b,c}", "{@attest,ja} {@attest,a,b,c}", "{@attest,ja} {@attest,a,b,c}"},
        {"{@attest,'a,b',c}", "c", "'a,b'"},
        {"{@attest, ja, nej}", " nej", " ja"},
        {"{@attest,\r\nja,\r\nnej}", "nej", "ja"},
        {"{@attest,ja} och {@attest,x,y}", "{@attest,ja} och y", "{@attest,ja} och x"},
        {"{@attest,{@attest,a,b},c}", "c", "a"},
        {"slut {@attest,a,b", "slut {@attest,a,b", "slut {@attest,a,b"},
    };
    // Placeholder names ignore case, and the company name is trimmed. {@attest,x,y} gives x on an
    // approved invoice and y otherwise. A form that does not have exactly two options, or is not
    // closed, stays as written. Quotes keep commas and stay in the output, leading spaces are
    // kept, a line break after a comma is dropped, and an inner form is resolved first.
    for (const Case& c : cases) {
        EXPECT_EQ(FillTemplate(c.text, received, "  Elektro AB "), c.whenReceived) << c.text;
        EXPECT_EQ(FillTemplate(c.text, approved, "  Elektro AB "), c.whenApproved) << c.text;
    }
    // A value that holds a later placeholder gets it replaced as well.
    TInvoiceRow tricky = received;
    tricky.NAMN = "Firma {fakturanr}";
    EXPECT_EQ(FillTemplate("{leverantörsnamn}", tricky, ""), "Firma F-99");
}

TEST(InvoiceText, DigestTable) {
    TReminderRow plain{"{G1}", 0, "Acme AB", 123, at(2024, 3, 5), at(2024, 4, 4, 8, 0, 0), "EUR", 1234567.5};
    // The 45-character name is cut to 40, so "98765" starts right at column 50. Missing dates and
    // a near-zero total leave their cells blank.
    TReminderRow zero{"{G2}", 0, std::string(45, 'S'), 98765, std::nullopt, std::nullopt, "SEK", 0.004};
    // The greeting stays one entry even with its line break and is followed by one empty line.
    const auto lines = DigestLines("Hej!\r\nRad två", {plain, zero}, false);
    const std::vector<std::string> expected = {
        "Hej!\r\nRad två",
        "",
        row({{75, "Faktura-"}, {88, "Förfallo-"}}, 125),
        row({{1, "Löp Nr"},
             {10, "Leverantör"},
             {50, "Fakturanummer"},
             {75, "datum"},
             {88, "datum"},
             {121, "Total"}},
            125),
        std::string(125, '-'),
        row({{1, "123"},
             {10, "Acme AB"},
             {50, "123"},
             {75, "2024-03-05"},
             {88, "2024-04-04 08:00:00"},
             {114, "1 234 567,50"}},
            125),
        row({{1, "98765"}, {10, std::string(40, 'S') + "98765"}}, 125),
    };
    // The total is right-aligned to column 125: "1 234 567,50" has 12 characters and starts at
    // 114.
    EXPECT_EQ(lines, expected);

    const auto withCurrency = DigestLines("", {plain}, true);
    // With the currency flag, a Valuta column appears at 103 in both the heading and the rows.
    EXPECT_EQ(columnOf(withCurrency[3], "Valuta"), 103u);
    EXPECT_EQ(columnOf(withCurrency[5], "EUR"), 103u);
}

TEST(InvoiceText, LineListsAndHtmlForms) {
    // Every line, the last included, ends in CRLF, so an empty last line yields two in a row.
    EXPECT_EQ(JoinLines({"a", ""}), "a\r\n\r\n");

    const std::vector<std::string> lines{"a b", "rad1\r\nrad 2", "A & <B>"};
    // Spaces become &nbsp; and &, < and > are escaped. A line break inside an entry stays as CRLF,
    // and each entry ends in <BR> and CRLF.
    EXPECT_EQ(RequestHtml(lines), "<body style='font-family:Courier'>\r\n"
                                  "a&nbsp;b<BR>\r\n"
                                  "rad1\r\nrad&nbsp;2<BR>\r\n"
                                  "A&nbsp;&amp;&nbsp;&lt;B&gt;<BR>\r\n");
    // The digest form puts a <BR> right after body, ends each entry with two <BR>, turns inner
    // line breaks into <BR> and adds no CRLF.
    EXPECT_EQ(DigestHtml(lines), "<body style='font-family:Courier'><BR>"
                                 "a&nbsp;b<BR><BR>"
                                 "rad1<BR>rad&nbsp;2<BR><BR>"
                                 "A&nbsp;&amp;&nbsp;&lt;B&gt;<BR><BR>");

    // Entries are trimmed, and empty ones, including the one after the trailing comma, are
    // dropped.
    EXPECT_EQ(SplitAddresses(" a@x.se, ,Bo <b@x.se>,"), (std::vector<std::string>{"a@x.se", "Bo <b@x.se>"}));
    EXPECT_EQ(BareAddress("Bo <b@x.se>"), "b@x.se");
    // Counts characters, not bytes, so two multi-byte letters come back whole.
    EXPECT_EQ(LeftChars("åäö", 2), "åä");
}
