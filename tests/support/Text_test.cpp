// The shared text helpers: one table, each row a call and what it gives.
#include "support/Text.h"

#include <functional>
#include <gtest/gtest.h>

// Each row pairs a label with a lambda that returns the actual text, so helpers with different
// argument and result types all reduce to one string comparison.
TEST(Text, Helpers) {
    using Lines = std::vector<std::string>;
    // Turns a list of lines into a single text: the lines joined with CRLF, then '|' and the
    // count. The count is needed because joining alone cannot tell an empty list from a single
    // empty line; both join to "". SplitLines("") therefore reads "|0".
    const auto lines = [](const Lines& l) { return JoinCrLf(l) + "|" + std::to_string(l.size()); };
    struct Case {
        const char* call;
        std::function<std::string()> run;
        std::string expected;
    } cases[] = {
        {"Str(null)", [] { return Str(nullptr); }, ""},
        {"Str(text)", [] { return Str("a\tb"); }, "a\tb"},
        // ASCII letters only: UTF-8 bytes (Swedish letters) pass unchanged, whatever the process locale.
        {"LowerAscii", [] { return LowerAscii("ÅÄÖ Abc-XYZ@1"); }, "ÅÄÖ abc-xyz@1"},
        {"UpperAscii", [] { return UpperAscii("åäö aBc-xyz@1"); }, "åäö ABC-XYZ@1"},
        {"LowerAscii(char)",
         [] {
             // Built from single chars so the row shows that the char overload folds 'Q' and
             // leaves the byte 0xC5 as it is.
             return std::string{LowerAscii('Q'), LowerAscii('q'), LowerAscii('\xC5')};
         },
         "qq\xC5"},
        {"Contains", [] { return std::to_string(Contains("multipart/mixed", "multipart")); }, "1"},
        {"Contains(case)", [] { return std::to_string(Contains("Multipart/mixed", "multipart")); }, "0"},
        {"Contains(empty)", [] { return std::to_string(Contains("", "")); }, "1"},
        {"ReplaceAll", [] { return ReplaceAll("a<br>b<br>", "<br>", "\r\n"); }, "a\r\nb\r\n"},
        // The inserted text is not searched again; matches do not overlap.
        {"ReplaceAll(again)", [] { return ReplaceAll("aaa", "a", "aa"); }, "aaaaaa"},
        {"ReplaceAll(overlap)", [] { return ReplaceAll("aaaa", "aa", "b"); }, "bb"},
        {"ReplaceAll(case kept)", [] { return ReplaceAll("x<WBR>y", "<wbr>", ""); }, "x<WBR>y"},
        {"ReplaceAll(case ignored)", [] { return ReplaceAll("x<WBR>y<wbr>z", "<wbr>", "", true); }, "xyz"},
        {"ReplaceAll(empty from)", [] { return ReplaceAll("abc", "", "x", true); }, "abc"},
        {"SplitLines", [=] { return lines(SplitLines("a\r\nb\rc\nd\r\n")); }, "a\r\nb\r\nc\r\nd|4"},
        {"SplitLines(empty lines)", [=] { return lines(SplitLines("a\n\nb\r\r\n")); }, "a\r\n\r\nb\r\n|4"},
        {"SplitLines(empty)", [=] { return lines(SplitLines("")); }, "|0"},
        {"Joined",
         [] {
             // Empty items are kept and still separated: three items give two separators.
             return Joined({"a", "", "b"}, ", ");
         },
         "a, , b"},
        {"JoinCrLf",
         [] {
             // The list is joined with separators, not terminated, so a trailing empty item is
             // what makes the text end in CRLF.
             return JoinCrLf({"a", "b", ""});
         },
         "a\r\nb\r\n"},
        {"JoinCrLf(none)", [] { return JoinCrLf({}); }, ""},
    };
    // An exception thrown by one row's lambda ends the loop, and the rows after it are not
    // checked.
    for (const auto& c : cases)
        EXPECT_EQ(c.run(), c.expected) << c.call;
}
