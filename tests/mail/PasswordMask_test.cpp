/*
 * Checks TPasswordMask, which replaces each given password in protocol traffic with
 * TPasswordMask::Mask, whether the password is raw, quoted or base-64 encoded. It also checks
 * MarkLineBreaks, which writes line breaks as visible markers, and Base64Encode.
 */
#include "engine/mail/PasswordMask.h"

#include <gtest/gtest.h>

namespace {
using std::string_literals::operator""s;

TEST(PasswordMask, MasksEveryFormThatAProtocolSends) {
    // The quote and backslash make the IMAP quoted form, where each is escaped with a backslash,
    // differ from the raw text.
    const std::string pw = "s3c\"r\\et";
    const std::string m(TPasswordMask::Mask);
    struct Row {
        const char* name;
        std::string in, out;
    };
    // A base-64 token is masked whole when it decodes to the password alone, or to a SASL PLAIN
    // triple ending in it. Tokens that carry no password stay as they are.
    const Row rows[] = {
        {"pop3 PASS", "PASS " + pw + "\r\n", "PASS " + m + "\r\n"},
        {"twice", pw + " and " + pw, m + " and " + m},
        {"imap quoted", "A001 LOGIN \"user\" \"s3c\\\"r\\\\et\"", "A001 LOGIN \"user\" \"" + m + "\""},
        {"auth login", Base64Encode(pw) + "\r\n", m + "\r\n"},
        {"sasl plain", "AUTH PLAIN " + Base64Encode("\0user\0"s + pw), "AUTH PLAIN " + m},
        {"sasl plain authzid", Base64Encode("admin\0user\0"s + pw) + "\r\n", m + "\r\n"},
        {"nothing to mask", "USER user\r\nAUTH PLAIN\r\nVXNlcm5hbWU6",
         "USER user\r\nAUTH PLAIN\r\nVXNlcm5hbWU6"},
    };
    TPasswordMask mask({pw});
    for (const Row& r : rows)
        EXPECT_EQ(mask.Apply(r.in), r.out) << r.name;
}

// A one-character password is masked only as a credential: the PASS argument, LOGIN's last
// argument bare or quoted, a base-64 token of it, or the last part of a SASL PLAIN triple. "PASS
// ab" and a triple ending in b are left alone.
TEST(PasswordMask, AShortPasswordIsMaskedOnlyAsACredential) {
    const std::string m(TPasswordMask::Mask);
    const std::pair<std::string, std::string> rows[] = {
        {"PASS a\r\n", "PASS " + m + "\r\n"},
        {"A001 LOGIN user a", "A001 LOGIN user " + m},
        {"A001 LOGIN \"user\" \"a\"", "A001 LOGIN \"user\" \"" + m + "\""},
        {Base64Encode("a") + "\r\n", m + "\r\n"},
        {"AUTH PLAIN " + Base64Encode("\0user\0a"s), "AUTH PLAIN " + m},
        // Elsewhere the character stays: in text, in other commands' arguments, in other base-64 tokens.
        {"+OK Dovecot ready.\r\nUSER anna\r\n", "+OK Dovecot ready.\r\nUSER anna\r\n"},
        {"PASS ab\r\n", "PASS ab\r\n"},
        {Base64Encode("anna") + " " + Base64Encode("\0a\0b"s),
         Base64Encode("anna") + " " + Base64Encode("\0a\0b"s)},
    };
    for (const auto& [in, out] : rows)
        EXPECT_EQ(TPasswordMask({"a"}).Apply(in), out) << in;
    // From three characters on, the password is masked wherever it stands.
    EXPECT_EQ(TPasswordMask({"abc"}).Apply("xabcx " + Base64Encode("zabc")), "x" + m + "x " + m);
}

// A blank entry in the list is ignored, and each of the other passwords is replaced by the whole
// mask, shown here as its eight asterisks.
TEST(PasswordMask, MasksEachOfSeveralPasswordsAndIgnoresABlankOne) {
    TPasswordMask mask({"", "alpha1", "beta2"});
    EXPECT_EQ(mask.Apply("PASS alpha1 " + Base64Encode("beta2") + " x"), "PASS ******** ******** x");
    EXPECT_EQ(TPasswordMask({""}).Apply("PASS  "), "PASS  ");
}

// A CR followed by LF becomes <EOL>. A lone CR or LF gets its own marker, so "\n\r\n\r" reads LF,
// EOL, CR.
TEST(PasswordMask, LineBreakMarkersMakeOneLine) {
    const std::pair<std::string, std::string> rows[] = {
        {"+OK\r\n", "+OK<EOL>"},
        {"1 120\r\n2 80\r\n", "1 120<EOL>2 80<EOL>"},
        {"a\rb\nc\r", "a<CR>b<LF>c<CR>"},
        {"\n\r\n\r", "<LF><EOL><CR>"},
    };
    for (const auto& [in, out] : rows)
        EXPECT_EQ(MarkLineBreaks(in), out);
}

// The rows cover padding: one byte ends in two "=", two bytes in one. The std::string literal
// keeps the NUL, so a high byte and a NUL are encoded too.
TEST(PasswordMask, Base64MatchesTheStandardVectors) {
    const std::pair<std::string, std::string> rows[] = {
        {"", ""},        {"f", "Zg=="},          {"fo", "Zm8="},
        {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {"\xff\x00"s, "/wA="}};
    for (const auto& [in, out] : rows)
        EXPECT_EQ(Base64Encode(in), out);
}
} // namespace
