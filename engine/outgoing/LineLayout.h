// The fixed-width lines of the mails the engine composes (approval requests and reminder digests, meant
// for a monospaced font): the line layout, the value texts and the line list. The request's text is in
// RequestText.h, the digest's in DigestText.h, the MIME message that carries them in MimeAssembly.h.
//
// Everything here is a pure function of its arguments; the mail operations of TdmEPost read the
// values from the company database and hand them in.
#pragma once

#include "engine/db/Firebird.h"
#include "support/Text.h" // SplitLines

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

// The entries joined by CR LF, with CR LF after the last (the text of a line list).
std::string JoinLines(const std::vector<std::string>& lines);

// Both HTML forms begin with a monospaced body.
inline constexpr const char* kHtmlStart = "<body style='font-family:Courier'>";
