/*
 * Checks conversions between UTF-8 and the single-byte Windows-1252 and Latin-1 code pages, the
 * refusal text that names a character that cannot be stored, Swedish case-insensitive comparison
 * and upper-casing, and Swedish number and date formatting. The plain conversion puts a question
 * mark in place of each character it cannot map. The Try forms instead return false, report the
 * offending character and leave the output as it was.
 */
#include "support/CodePage.h"
#include "support/SwedishFormat.h"

#include <gtest/gtest.h>

TEST(CodePage, AnsiRoundTripAndReplacement) {
    EXPECT_EQ(Utf8ToAnsi("åäö ÅÄÖ é €"), "\xE5\xE4\xF6 \xC5\xC4\xD6 \xE9 \x80");
    EXPECT_EQ(AnsiToUtf8("\xE5\xE4\xF6 \x80"), "åäö €");
    // Two characters outside the code page give two question marks: one per character, not one per
    // UTF-8 byte.
    EXPECT_EQ(Utf8ToAnsi("日本"), "??");
    // Every byte survives the way back and forth, the five unassigned ones included.
    std::string all;
    for (int b = 1; b < 256; ++b)
        all += static_cast<char>(b);
    EXPECT_EQ(Utf8ToAnsi(AnsiToUtf8(all)), all);
}

TEST(CodePage, AnsiWithoutReplacement) {
    struct Case {
        std::string utf8;
        std::string ansi; // empty: refused
        std::string bad;
    } cases[] = {
        {"Pris 100 € – “citat” mer… Don’t",
         "Pris 100 \x80 \x96 \x93"
         "citat\x94 mer\x85 Don\x92t",
         ""},
        {"\u0081\u008D\u008F\u0090\u009D", "\x81\x8D\x8F\x90\x9D", ""},
        {"åäö ÿ", "\xE5\xE4\xF6 \xFF", ""},
        {"a \u0080", "", "\u0080"},
        {"Łódź", "", "Ł"},
        {"x \xFF", "", "\\xFF"},
    };
    // When a conversion is refused, bad holds the first character it could not store. An invalid
    // UTF-8 byte is reported as escaped text, as the last case shows.
    for (const Case& k : cases) {
        std::string out = "unchanged", bad;
        EXPECT_EQ(TryUtf8ToAnsi(k.utf8, out, &bad), !k.ansi.empty()) << k.utf8;
        // A refused conversion must leave out untouched, so callers never see partly converted
        // text.
        EXPECT_EQ(out, k.ansi.empty() ? "unchanged" : k.ansi) << k.utf8;
        EXPECT_EQ(bad, k.bad) << k.utf8;
        if (!k.ansi.empty()) {
            EXPECT_EQ(AnsiToUtf8(out), k.utf8);
        }
    }
    EXPECT_EQ(AnsiRefusal("Łódź", "Ł"), "tecknet \"Ł\" kan inte lagras med teckenuppsättningen Windows-1252");
}

TEST(CodePage, Latin1RefusesWhatItCannotHold) {
    std::string out = "unchanged", bad;
    EXPECT_TRUE(TryUtf8ToLatin1("Åsa é", out));
    EXPECT_EQ(out, "\xC5sa \xE9");
    EXPECT_EQ(Latin1ToUtf8(out), "Åsa é");
    out = "unchanged";
    EXPECT_FALSE(TryUtf8ToLatin1("pris 5 €", out, &bad));
    EXPECT_EQ(out, "unchanged");
    EXPECT_EQ(bad, "€");
    // A lone byte that is not valid UTF-8 is refused too.
    EXPECT_FALSE(TryUtf8ToLatin1("\xFF", out, &bad));
}

TEST(CodePage, CaseInsensitiveSwedish) {
    EXPECT_TRUE(SameTextLatin("Företag Åäö", "FÖRETAG åÄÖ"));
    EXPECT_FALSE(SameTextLatin("a", "ä"));
    EXPECT_EQ(UpperLatin("épå"), "ÉPÅ");
}

TEST(SwedishFormat, NumbersAndDates) {
    struct Case {
        double v;
        int dec;
        const char* out;
    } cases[] = {{1234567.891, 2, "1 234 567,89"},
                 {0.5, 2, "0,50"},
                 {-1234.5, 2, "-1 234,50"},
                 {999, 0, "999"},
                 {-0.001, 2, "0,00"}};
    // A value that rounds to zero prints without a minus sign.
    for (const auto& c : cases)
        EXPECT_EQ(SwedishFormat::Number(c.v, c.dec), c.out);
    std::tm tm{};
    // tm_year counts years from 1900 and tm_mon counts months from zero, which the expected string
    // reflects.
    tm.tm_year = 126;
    tm.tm_mon = 11;
    tm.tm_mday = 7;
    tm.tm_hour = 4;
    tm.tm_min = 5;
    tm.tm_sec = 9;
    // With -1, mktime works out daylight saving itself, so the local wall-clock time comes back
    // unchanged.
    tm.tm_isdst = -1;
    const auto t = SwedishFormat::Clock::from_time_t(std::mktime(&tm));
    EXPECT_EQ(SwedishFormat::DateTime(t), "2026-12-07 04:05:09");
}
