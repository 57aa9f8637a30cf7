/*
 * Builds fixed-width text lines counted in code points, so a multi-byte UTF-8 character takes one
 * column. TLayoutLine keeps the line as UTF-32, filled to its width. Place overwrites from a
 * 1-based column and grows the line past the width when needed. PlaceRight and PlaceCentred only
 * compute a start column from the text's length and then call Place, and Text converts back to
 * UTF-8. The free functions format time stamps and amounts, and cut or join lines for the same
 * layouts.
 */
#include "engine/outgoing/LineLayout.h"

#include "support/CodePage.h"
#include "support/SwedishFormat.h"

#include <cmath>

namespace {
std::u32string toChars(const std::string& utf8) {
    std::u32string out;
    size_t pos = 0;
    while (pos < utf8.size()) {
        const long cp = DecodeUtf8(utf8, pos);
        // A negative result from DecodeUtf8 becomes '?', which still takes one column.
        out.push_back(cp < 0 ? U'?' : static_cast<char32_t>(cp));
    }
    return out;
}

std::string fromChars(const std::u32string& chars) {
    std::string out;
    for (char32_t c : chars)
        AppendUtf8(out, c);
    return out;
}

// Rounded to two decimals, in hundredths.
long long hundredths(double value) {
    return std::llround(value * 100.0);
}
} // namespace

TLayoutLine::TLayoutLine(size_t width, char32_t fill) : chars_(width, fill), width_(width) {}

TLayoutLine& TLayoutLine::Place(size_t column, const std::string& text) {
    const std::u32string t = toChars(text);
    if (t.empty())
        return *this;
    const size_t start = column > 0 ? column - 1 : 0;
    // Growth is filled with blanks, not with the fill character.
    if (chars_.size() < start + t.size())
        chars_.resize(start + t.size(), U' ');
    chars_.replace(start, t.size(), t);
    return *this;
}

TLayoutLine& TLayoutLine::PlaceRight(size_t endColumn, const std::string& text) {
    const size_t length = toChars(text).size();
    // For example, end column 125 and an 8-character text start at 118; a text longer than the end
    // column starts at 1.
    return Place(endColumn + 1 > length ? endColumn + 1 - length : 1, text);
}

TLayoutLine& TLayoutLine::PlaceCentred(const std::string& text) {
    const long length = static_cast<long>(toChars(text).size());
    const long twice = static_cast<long>(width_) - length; // the start column times two
    long start = twice / 2;
    // With width 125 and length 8, twice is 117 and start is 58, which is even and kept. With
    // length 10, twice is 115 and start is 57, which is odd and moves to 58.
    if (twice % 2 != 0 && start % 2 != 0) // a half goes to the even neighbour
        ++start;
    return Place(start > 0 ? static_cast<size_t>(start) : 1, text);
}

std::string TLayoutLine::Text() const {
    return fromChars(chars_);
}

std::string TimestampText(const std::optional<fb::DateTime>& t) {
    if (!t)
        return {};
    // From the stored fields: a time stamp is a local time, which a trip through the clock would move
    // when it falls in the hour that is skipped as summer time begins.
    const std::string date = SwedishFormat::Date(t->Year, t->Month, t->Day);
    const bool midnight = t->Hour == 0 && t->Minute == 0 && t->Second == 0 && t->Microsecond == 0;
    return midnight ? date : date + " " + SwedishFormat::Time(t->Hour, t->Minute, t->Second);
}

std::string AmountText(double value) {
    return SwedishFormat::Number(value, 2, true);
}

std::string AmountOrBlank(double value) {
    // The check is for zero after rounding to hundredths, so 0.004 also gives a blank.
    return hundredths(value) == 0 ? std::string() : AmountText(value);
}

std::string LeftChars(const std::string& utf8, size_t count) {
    const std::u32string chars = toChars(utf8);
    // A text that is short enough is returned as its own bytes; only a cut one passes through the
    // '?' replacement.
    return chars.size() <= count ? utf8 : fromChars(chars.substr(0, count));
}

std::string JoinLines(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines)
        out += l + "\r\n";
    return out;
}
