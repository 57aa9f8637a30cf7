/*
 * Converts between text and values for an XML document wrapper built on pugixml, and loads and
 * saves that document. The date helpers count days from 30 December 1899, with the time of day as
 * the fraction. Numbers use a fixed decimal comma, and memo line breaks are stored as "<BR>". A
 * TbrXMLDocument holds either plain text (inactive) or a parsed pugi tree (active); SetActive,
 * Parse and XML move the content between the two. LoadFromStream turns any accepted encoding into
 * UTF-8 before parsing. SaveToStream checks every character against XML 1.0 and the declared
 * encoding, writes UTF-8 and then narrows it to the single-byte encoding, using character
 * references where needed.
 */
#include "support/xml/brDocument.h"

#include "support/CodePage.h"
#include "support/Text.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <vector>

namespace {
// A TDateTime's fraction times this is the milliseconds of the day, e.g. 0.5 gives 43200000 ms,
// which is noon.
constexpr double kMSecsPerDay = 86400000.0;
constexpr long kUnixDateDelta = 25569; // days from 30 December 1899 to 1 January 1970

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
long DaysFromCivil(long y, unsigned m, unsigned d) {
    // The year is treated as starting in March, so the leap day falls at the end of the year.
    // Trace for 1970-01-01: y becomes 1969, era 4, yoe 369, doy (153*10+2)/5 = 306, doe 135080,
    // and 4*146097 + 135080 - 719468 = 0.
    y -= m <= 2;
    // Floor division, so years before 0 fall into the era below rather than rounding toward zero.
    const long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long>(doe) - 719468;
}

// The inverse of DaysFromCivil. Trace for z = 0: z becomes 719468, era 4, doe 135080, yoe 369, doy
// 306, mp 10, which gives day 1, month 1 and year 1969 + 1 = 1970.
void CivilFromDays(long z, int& year, int& month, int& day) {
    z += 719468;
    const long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long y = static_cast<long>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    year = static_cast<int>(y + (month <= 2));
}

// Gregorian rule: every fourth year, except centuries that are not divisible by 400.
bool IsLeap(int y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}
// m must lie in 1..12. TryEncodeDate checks the month before it calls this.
int DaysInMonth(int y, int m) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && IsLeap(y) ? 29 : days[m - 1];
}

// Local time of the process. It is used for the two-digit year window and for dates given without
// a year.
int CurrentYear() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    return tm.tm_year + 1900;
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// The fixed regional settings: dates year-month-day with "-", a decimal comma, ":" between time parts.
constexpr char kDateSeparator = '-';
constexpr char kDecimalSeparator = ',';
constexpr char kTimeSeparator = ':';

// A whole text as a decimal integer (optional sign); false when it does not read.
bool StrictInt(const std::string& s, int& out) {
    // Refuses empty text, a lone sign, blanks and any non-digit. A new digit is only taken while v
    // is at most 100000000, so the largest value is 1000000009 and it always fits in an int.
    size_t i = 0;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-'))
        neg = s[i++] == '-';
    if (i == s.size())
        return false;
    long long v = 0;
    for (; i < s.size(); ++i) {
        if (!IsDigit(s[i]) || v > 100000000)
            return false;
        v = v * 10 + (s[i] - '0');
    }
    out = static_cast<int>(neg ? -v : v);
    return true;
}

// Empty pieces are dropped, so runs of separators count as one: "12::30" gives {"12", "30"}.
std::vector<std::string> Split(const std::string& s, char sep) {
    std::vector<std::string> parts;
    std::string cur;
    for (char c : s) {
        if (c == sep) {
            if (!cur.empty())
                parts.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty())
        parts.push_back(cur);
    return parts;
}

// Hours, minutes and seconds of three texts as a time of day; throws EConvertError.
TDateTime TimeOfParts(const std::vector<std::string>& parts, const std::string& whole) {
    // parts needs at least three entries and any beyond the third are ignored. A sign is read by
    // StrictInt but a negative value then fails the range test.
    int h = 0, m = 0, s = 0;
    if (!StrictInt(parts[0], h) || !StrictInt(parts[1], m) || !StrictInt(parts[2], s))
        throw EConvertError("'" + whole + "' är ingen giltig tid");
    if (h < 0 || h > 23 || m < 0 || m > 59 || s < 0 || s > 59)
        throw EConvertError("'" + whole + "' är ingen giltig tid");
    return brdate::EncodeTime(h, m, s, 0);
}

// The general form of 15 significant digits with "." as the decimal separator.
std::string GeneralFloat(double v) {
    // Formats v with 15 significant digits: it writes 14 decimals in scientific form, strips
    // trailing zeros, then chooses the plain or the exponent form. Example: 1234.5 gives digits
    // "12345" and exp 3, so the result is "1234" plus ".5".
    if (std::isnan(v))
        return "NAN";
    if (std::isinf(v))
        return v < 0 ? "-INF" : "INF";
    if (v == 0)
        return "0";
    char buf[64]; // "%.14e" whatever the process locale
    const auto written = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, 14);
    std::string s(buf, written.ptr);
    std::string sign;
    if (s[0] == '-') {
        sign = "-";
        s.erase(0, 1);
    }
    const size_t e = s.find('e');
    const int exp = std::stoi(s.substr(e + 1));
    // With 14 decimals s[1] is always '.', so this joins the leading digit with the ones after the
    // point.
    std::string digits = s.substr(0, 1) + s.substr(2, e - 2);
    while (digits.size() > 1 && digits.back() == '0')
        digits.pop_back();
    // Exponent form for exponents of 15 or more and for magnitudes below 0.00001, e.g. 1e20 gives
    // "1E20".
    if (exp >= 15 || std::fabs(v) < 0.00001) {
        std::string r = sign + digits.substr(0, 1);
        if (digits.size() > 1)
            r += "." + digits.substr(1);
        return r + "E" + std::to_string(exp);
    }
    std::string r = sign;
    if (exp >= 0) {
        // When the digits end before the point they are padded with zeros: 1.5e5 gives digits
        // "15", exp 5 and "150000".
        std::string intPart = digits.substr(0, std::min<size_t>(digits.size(), exp + 1));
        intPart.append(static_cast<size_t>(exp + 1) - intPart.size(), '0');
        r += intPart;
        if (digits.size() > static_cast<size_t>(exp + 1))
            r += "." + digits.substr(exp + 1);
    } else {
        // Small values get leading zeros: 0.00012 has exp -4 and gives "0." + "000" + "12".
        r += "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
    }
    return r;
}

// The single-byte encodings a document may declare: the character of every byte, and the byte of a
// character (-1: none).
struct SingleByteEncoding {
    std::vector<const char*> names;
    // charOf is defined for every byte; byteOf returns -1 for a character the encoding cannot
    // hold.
    unsigned long (*charOf)(unsigned char b);
    int (*byteOf)(unsigned long cp);
};

// ISO-8859-15 differs from ISO-8859-1 in eight places.
constexpr std::pair<unsigned char, unsigned short> kLatin9[] = {
    {0xA4, 0x20AC}, {0xA6, 0x0160}, {0xA8, 0x0161}, {0xB4, 0x017D},
    {0xB8, 0x017E}, {0xBC, 0x0152}, {0xBD, 0x0153}, {0xBE, 0x0178}};

// Built once on first use. FindSingleByte returns the first entry with a matching name.
const std::vector<SingleByteEncoding>& SingleByteEncodings() {
    static const std::vector<SingleByteEncoding> encodings = {
        {{"ISO-8859-1", "ISO_8859-1", "latin1", "l1", "ISO8859-1"},
         [](unsigned char b) { return static_cast<unsigned long>(b); },
         [](unsigned long cp) { return cp <= 0xFF ? static_cast<int>(cp) : -1; }},
        {{"windows-1252", "cp1252", "x-cp1252"}, AnsiChar, AnsiByte},
        {{"ISO-8859-15", "ISO_8859-15", "latin9", "latin-9", "ISO8859-15"},
         [](unsigned char b) {
             // A byte from the table gives its replacement character; any other byte keeps its
             // ISO-8859-1 value.
             for (const auto& [byte, cp] : kLatin9)
                 if (byte == b)
                     return static_cast<unsigned long>(cp);
             return static_cast<unsigned long>(b);
         },
         [](unsigned long cp) {
             // A table character maps back to its byte. A code point equal to a replaced byte
             // (e.g. U+00A4) gets -1, because that byte now holds another character. The table
             // characters all lie above 0xFF, so the two tests never meet on one entry.
             for (const auto& [byte, c] : kLatin9) {
                 if (c == cp)
                     return static_cast<int>(byte);
                 if (byte == cp)
                     return -1;
             }
             return cp <= 0xFF ? static_cast<int>(cp) : -1;
         }},
    };
    return encodings;
}

// Returns null for the UTF-8 names and for "", so callers also test IsUtf8Name to tell UTF-8 apart
// from an unsupported name.
const SingleByteEncoding* FindSingleByte(const std::string& name) {
    for (const SingleByteEncoding& e : SingleByteEncodings())
        for (const char* n : e.names)
            if (SameTextAscii(name, n))
                return &e;
    return nullptr;
}

// A document with no declared encoding counts as UTF-8.
bool IsUtf8Name(const std::string& name) {
    return name.empty() || SameTextAscii(name, "UTF-8") || SameTextAscii(name, "UTF8");
}

// Characters that XML 1.0 allows in a document (neither as text nor as a reference may others appear).
bool IsXmlChar(unsigned long cp) {
    // Excludes the control characters other than tab, LF and CR, the surrogates, and U+FFFE and
    // U+FFFF.
    return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
           (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
}

// Refuses names, values and attributes that hold a character XML 1.0 forbids, and, for a single-byte
// encoding, markup that it cannot hold (names, comments, CDATA sections and instructions cannot carry
// character references).
void CheckCharacters(pugi::xml_node node, const SingleByteEncoding* enc) {
    // markup marks text that must exist in enc as a byte. Text content and attribute values may
    // lack it, because ToSingleByteWithReferences writes such characters as references. A null enc
    // (UTF-8) skips that test.
    auto check = [&](const char* text, bool markup, const std::string& where) {
        const std::string s = text;
        for (size_t pos = 0; pos < s.size();) {
            const long cp = DecodeUtf8(s, pos);
            if (cp < 0)
                throw EConvertError("Ogiltig UTF-8-text i XML-dokumentets " + where);
            char hex[24];
            // Formatted only for the messages below.
            std::snprintf(hex, sizeof hex, "U+%04lX", static_cast<unsigned long>(cp));
            if (!IsXmlChar(static_cast<unsigned long>(cp)))
                throw EConvertError(std::string("Tecknet ") + hex + " är inte tillåtet i XML (" + where +
                                    ")");
            if (markup && enc && enc->byteOf(static_cast<unsigned long>(cp)) < 0)
                throw EConvertError(std::string("Tecken utanför ") + enc->names.front() +
                                    " i XML-dokumentets " + where);
        }
    };
    // Walks every descendant depth-first through the recursive call at the end of the loop.
    for (pugi::xml_node n = node.first_child(); n; n = n.next_sibling()) {
        const bool text = n.type() == pugi::node_pcdata;
        const std::string where = text ? std::string("text") : n.name();
        check(n.name(), !text, where);
        // Element values are not treated as markup. The values of comments, CDATA sections and
        // instructions are.
        check(n.value(), !text && n.type() != pugi::node_element, where);
        for (pugi::xml_attribute a : n.attributes()) {
            // Attribute names are markup. Values are not, because they can carry references.
            check(a.name(), true, std::string("attributnamnet ") + a.name());
            check(a.value(), false, std::string("attributet ") + a.name());
        }
        CheckCharacters(n, enc);
    }
}

// UTF-8 markup to a single-byte encoding; characters it lacks become character references.
std::string ToSingleByteWithReferences(const std::string& utf8, const SingleByteEncoding& enc) {
    // Converts the whole serialized text, markup included, one character at a time.
    // CheckCharacters has already refused markup characters the encoding lacks, so references end
    // up only in text and attribute values. Example: U+20AC in ISO-8859-1 becomes "&#8364;".
    std::string out;
    out.reserve(utf8.size());
    for (size_t pos = 0; pos < utf8.size();) {
        const long cp = DecodeUtf8(utf8, pos);
        if (cp < 0)
            throw EConvertError("Ogiltig UTF-8-text i XML-dokumentet");
        const int b = enc.byteOf(static_cast<unsigned long>(cp));
        if (b >= 0)
            out += static_cast<char>(b);
        else
            out += "&#" + std::to_string(cp) + ";";
    }
    return out;
}

// The encoding that the XML declaration at the start of an ASCII-compatible text names ("" for none).
std::string DeclaredEncoding(const std::string& bytes) {
    // Only a text that starts exactly with "<?xml" is examined. Without "?>" the whole text serves
    // as the declaration. Example: <?xml version="1.0" encoding='latin1'?> gives "latin1".
    if (bytes.rfind("<?xml", 0) != 0)
        return {};
    const size_t end = bytes.find("?>");
    const std::string decl = bytes.substr(0, end);
    size_t at = decl.find("encoding");
    if (at == std::string::npos)
        return {};
    // 8 is the length of "encoding". Blanks may come before and after '='.
    at = decl.find_first_not_of(" \t\r\n", at + 8);
    if (at == std::string::npos || decl[at] != '=')
        return {};
    at = decl.find_first_not_of(" \t\r\n", at + 1);
    if (at == std::string::npos || (decl[at] != '"' && decl[at] != '\''))
        return {};
    // The value ends at the next quote of the same kind as the opening one.
    const size_t close = decl.find(decl[at], at + 1);
    return close == std::string::npos ? std::string() : decl.substr(at + 1, close - at - 1);
}

// A text that starts with a byte-order mark, or in UTF-16 or UTF-32 without one: the parser reads it.
bool IsWideOrMarked(const std::string& b) {
    // These are the UTF-8 and UTF-16 byte-order marks, and the zero bytes that "<" or a first
    // character has in UTF-16 or UTF-32. LoadFromStream hands such text to pugixml's own
    // detection.
    return b.rfind("\xEF\xBB\xBF", 0) == 0 || b.rfind("\xFE\xFF", 0) == 0 || b.rfind("\xFF\xFE", 0) == 0 ||
           b.rfind(std::string("\0\0", 2), 0) == 0 || b.rfind(std::string("<\0", 2), 0) == 0 ||
           b.rfind(std::string("\0<", 2), 0) == 0;
}
} // namespace

// ---------------------------------------------------------------- dates

namespace brdate {
// Returns false for a year outside 1..9999 or an impossible day, and leaves out unchanged. The
// month is tested before DaysInMonth uses it to index its table. 1970-01-01 gives 0 + 25569 =
// 25569.
bool TryEncodeDate(int year, int month, int day, TDateTime& out) {
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month))
        return false;
    out = static_cast<double>(DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) +
                              kUnixDateDelta);
    return true;
}

TDateTime EncodeDate(int year, int month, int day) {
    TDateTime d = 0;
    if (!TryEncodeDate(year, month, day, d))
        throw EConvertError("Ogiltigt datum");
    return d;
}

// 12:00:00.000 gives 43200000 / 86400000 = 0.5.
TDateTime EncodeTime(int hour, int minute, int second, int msec) {
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 || msec < 0 ||
        msec > 999)
        throw EConvertError("Ogiltig tid");
    return (((hour * 60.0 + minute) * 60.0 + second) * 1000.0 + msec) / kMSecsPerDay;
}

namespace {
// The first and the last day of the scale: 1 January of year 1 and 31 December 9999.
constexpr long kFirstDay = -693593, kLastDay = 2958465;

// Whole days and milliseconds of the day, rounded to the millisecond. A value outside years 1 to 9999
// (or no number at all) raises EConvertError.
void Split(TDateTime value, long& days, long& msecs) {
    // Written as a negated test so that NaN, for which every comparison is false, is refused too.
    // Values up to one day beyond either end pass here, because trunc brings them back inside.
    if (!(value > kFirstDay - 1.0 && value < kLastDay + 1.0))
        throw EConvertError("Tidsvärdet ligger utanför åren 1-9999");
    // Days are truncated toward zero and the time is the absolute fraction: -1.25 gives day -1 and
    // 21600000 ms (6 hours).
    days = static_cast<long>(std::trunc(value));
    msecs = std::lround(std::fabs(value - std::trunc(value)) * kMSecsPerDay);
    // Rounding can reach a whole day, e.g. 1.9999999999 gives 86400000 ms. That carries into the
    // next day away from zero: day 2, 0 ms.
    if (msecs >= static_cast<long>(kMSecsPerDay)) {
        msecs -= static_cast<long>(kMSecsPerDay);
        days += value < 0 ? -1 : 1;
    }
    // The carry can step past the last day, so the range is tested again.
    if (days < kFirstDay || days > kLastDay)
        throw EConvertError("Tidsvärdet ligger utanför åren 1-9999");
}
} // namespace

void DecodeDate(TDateTime value, int& year, int& month, int& day) {
    long days = 0, ms = 0;
    Split(value, days, ms);
    // Moves from the 1899-12-30 origin to the 1970 origin that CivilFromDays counts from.
    CivilFromDays(days - kUnixDateDelta, year, month, day);
}

void DecodeTime(TDateTime value, int& hour, int& minute, int& second, int& msec) {
    long days = 0, ms = 0;
    Split(value, days, ms);
    // Example: 45296789 ms splits into 789 ms, 56 s, 34 min and 12 h.
    msec = static_cast<int>(ms % 1000);
    ms /= 1000;
    second = static_cast<int>(ms % 60);
    ms /= 60;
    minute = static_cast<int>(ms % 60);
    hour = static_cast<int>(ms / 60);
}
} // namespace brdate

// Reads as far as it can and never throws. It skips leading spaces, takes a sign, and takes "$",
// "x" or "0x" as a hexadecimal prefix. It stops at the first character that is not a digit, and
// before a digit that would pass the limit. Text with no digits gives 0, "12abc" gives 12 and
// "99999999999" gives 999999999.
int32_t LenientStrToInt(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && text[i] == ' ')
        ++i;
    bool neg = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        neg = text[i++] == '-';
    int base = 10;
    if (i < text.size() && (text[i] == '$' || text[i] == 'x' || text[i] == 'X')) {
        base = 16;
        ++i;
    } else if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    // A negative decimal may reach 2147483648, so "-2147483648" reads in full. Hexadecimal takes
    // up to 32 bits.
    const long long limit = base == 16 ? 0xFFFFFFFFLL : (neg ? 2147483648LL : 2147483647LL);
    long long v = 0;
    for (; i < text.size(); ++i) {
        const char c = LowerAscii(text[i]);
        int d;
        if (IsDigit(c))
            d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else
            break;
        if (v * base + d > limit)
            break;
        v = v * base + d;
    }
    if (base == 16)
        v = static_cast<int32_t>(static_cast<uint32_t>(v));
    return static_cast<int32_t>(neg ? -v : v);
}

// ---------------------------------------------------------------- conversions

std::string TbrXMLDocument::BooleanToIso(bool value) {
    return value ? "Yes" : "No";
}

bool TbrXMLDocument::IsoToBoolean(const std::string& value) {
    // Any other text, including "", gives false.
    return SameTextAscii(value, "Yes") || SameTextAscii(value, "True");
}

std::string TbrXMLDocument::DateToIso(TDateTime value) {
    int y, m, d;
    brdate::DecodeDate(value, y, m, d);
    char buf[32];
    // %.4d pads the year with zeros to four digits. DecodeDate throws for a value outside years 1
    // to 9999.
    std::snprintf(buf, sizeof buf, "%.4d-%.2d-%.2d", y, m, d);
    return buf;
}

std::string TbrXMLDocument::DateTimeToIso(TDateTime value) {
    int h, mi, s, ms;
    brdate::DecodeTime(value, h, mi, s, ms);
    char buf[32];
    // The leading space separates date and time, which is what IsoToDateTime splits on.
    // Milliseconds are not written.
    std::snprintf(buf, sizeof buf, " %.2d%c%.2d%c%.2d", h, kTimeSeparator, mi, kTimeSeparator, s);
    return DateToIso(value) + buf;
}

// digit is the power of ten to round to. -2 keeps two decimals: 3.14159 becomes 314.159, then 314,
// then 3.14. 2 rounds to hundreds: 1234 becomes 12.34, then 12, then 1200. nearbyint follows the
// current rounding mode, which by default sends halves to the even neighbour.
std::string TbrXMLDocument::FloatToISO(double value, int digit) {
    if (digit < -20 || digit > 20)
        throw EArgumentOutOfRangeException("Siffrans position " + std::to_string(digit) +
                                           " ligger utanför -20..20");
    double rounded;
    if (digit < 0) {
        const double factor = std::pow(10.0, -digit);
        rounded = std::nearbyint(value * factor) / factor;
    } else {
        const double factor = std::pow(10.0, digit);
        rounded = std::nearbyint(value / factor) * factor;
    }
    return GeneralFloat(rounded);
}

double TbrXMLDocument::IsoToFloat(const std::string& value) {
    // Empty text gives 0 without error. Text made only of spaces still fails the reading below.
    if (value.empty())
        return 0;
    // The forms FloatToISO writes for values that are no finite number.
    const std::string trimmed = TrimBlanks(value);
    if (SameTextAscii(trimmed, "NAN"))
        return std::numeric_limits<double>::quiet_NaN();
    if (SameTextAscii(trimmed, "INF") || SameTextAscii(trimmed, "+INF"))
        return std::numeric_limits<double>::infinity();
    if (SameTextAscii(trimmed, "-INF"))
        return -std::numeric_limits<double>::infinity();
    std::string s = value;
    // Only the first '.' is replaced by the decimal comma, so "1.5" and "1,5" both read and
    // "1.2.3" is refused.
    if (size_t dot = s.find('.'); dot != std::string::npos)
        s[dot] = kDecimalSeparator;
    // Strict reading with the decimal comma: blanks around, sign, digits, decimals, exponent.
    const std::string bad = "'" + value + "' är inget giltigt flyttal";
    size_t b = 0, e = s.size();
    while (b < e && s[b] == ' ')
        ++b;
    while (e > b && s[e - 1] == ' ')
        --e;
    std::string norm;
    size_t i = b;
    if (i < e && (s[i] == '+' || s[i] == '-'))
        norm += s[i++];
    // Counts digits on both sides of the separator, so ",5" reads as 0.5 but a lone sign or a lone
    // comma is refused.
    size_t mantissaDigits = 0;
    while (i < e && IsDigit(s[i])) {
        norm += s[i++];
        ++mantissaDigits;
    }
    if (i < e && s[i] == kDecimalSeparator) {
        norm += '.';
        ++i;
        while (i < e && IsDigit(s[i])) {
            norm += s[i++];
            ++mantissaDigits;
        }
    }
    if (mantissaDigits == 0)
        throw EConvertError(bad);
    if (i < e && (s[i] == 'e' || s[i] == 'E')) {
        norm += 'e';
        ++i;
        if (i < e && (s[i] == '+' || s[i] == '-'))
            norm += s[i++];
        size_t expDigits = 0;
        while (i < e && IsDigit(s[i])) {
            norm += s[i++];
            ++expDigits;
        }
        if (expDigits == 0)
            throw EConvertError(bad);
    }
    if (i != e)
        throw EConvertError(bad);
    double result = 0;
    // std::from_chars does not accept a leading '+'. norm is never empty here because at least one
    // digit was taken. Example: "1,5e3" becomes "1.5e3" and then 1500.
    const char* first = norm.data() + (norm[0] == '+' ? 1 : 0);
    const auto [ptr, ec] = std::from_chars(first, norm.data() + norm.size(), result);
    // A value too large for a double also fails here and is reported as invalid.
    if (ec != std::errc() || ptr != norm.data() + norm.size())
        throw EConvertError(bad);
    return result;
}

// Never throws; unreadable text gives 0. Text after the third number is ignored. "2024-03-05"
// gives year, month and day in that order. Two numbers, as in "3-5", mean month and day of the
// current year.
TDateTime TbrXMLDocument::IsoToDate(const std::string& value) {
    // The numbers in the order of the short date format (year, month, day), separated by the date separator.
    size_t i = 0;
    auto skipBlanks = [&] {
        while (i < value.size() && value[i] == ' ')
            ++i;
    };
    auto number = [&](int& out, int& len) {
        skipBlanks();
        len = 0;
        long v = 0;
        // At most nine digits per number. A longer run leaves a digit where the next separator is
        // expected, so the test fails.
        while (i < value.size() && IsDigit(value[i]) && len < 9) {
            v = v * 10 + (value[i++] - '0');
            ++len;
        }
        out = static_cast<int>(v);
        return len > 0;
    };
    auto separator = [&] {
        skipBlanks();
        if (i < value.size() && value[i] == kDateSeparator) {
            ++i;
            return true;
        }
        return false;
    };
    int n1, n2, n3, l1, l2, l3;
    if (!number(n1, l1) || !separator() || !number(n2, l2))
        return 0;
    int y, m, d, ylen;
    const size_t afterTwo = i;
    // Without a third number the reading position goes back, so the first two numbers are taken as
    // month and day.
    if (separator() && number(n3, l3)) {
        y = n1, m = n2, d = n3, ylen = l1;
    } else {
        i = afterTwo;
        y = CurrentYear(), m = n1, d = n2, ylen = 4;
    }
    // Only years written with one or two digits are widened, into the hundred years starting 50
    // years before now. With a pivot of 1975, 30 becomes 1930, which is below 1975, so it is moved
    // to 2030. "0024" stays year 24.
    if (y <= 99 && ylen <= 2) {
        const int century = CurrentYear() - 50;
        y += century / 100 * 100;
        if (y < century)
            y += 100;
    }
    TDateTime out = 0;
    return brdate::TryEncodeDate(y, m, d, out) ? out : 0;
}

TDateTime TbrXMLDocument::IsoToDateTime(const std::string& value) {
    // The first space-separated piece is the date and the second the time. Further pieces are
    // ignored.
    const std::vector<std::string> parts = Split(value, ' ');
    if (parts.empty())
        return 0;
    const TDateTime date = IsoToDate(parts[0]);
    if (parts.size() < 2)
        return date;
    const std::vector<std::string> time = Split(parts[1], kTimeSeparator);
    // Fewer than three time parts throws, although an unreadable date only gives 0.
    if (time.size() < 3)
        throw EConvertError("'" + value + "' är ingen giltig tid");
    return date + TimeOfParts(time, value);
}

std::string TbrXMLDocument::MemoToIso(const std::string& value) {
    std::string out;
    out.reserve(value.size());
    for (size_t i = 0; i < value.size(); ++i) {
        // Only CR LF pairs become "<BR>". A lone CR or LF is copied as it is.
        if (value[i] == '\r' && i + 1 < value.size() && value[i + 1] == '\n') {
            out += "<BR>";
            ++i;
        } else {
            out += value[i];
        }
    }
    return out;
}

std::string TbrXMLDocument::IsoToMemo(const std::string& value) {
    std::string out;
    out.reserve(value.size());
    for (size_t i = 0; i < value.size(); ++i) {
        // "<BR>" in any letter case becomes CR LF, including one that was part of the original
        // memo text.
        if (value.size() - i >= 4 && SameTextAscii(value.substr(i, 4), "<BR>")) {
            out += "\r\n";
            i += 3;
        } else {
            out += value[i];
        }
    }
    return out;
}

// ---------------------------------------------------------------- node and attribute readers

std::string TbrXMLDocument::GetNodeText(pugi::xml_node node) {
    // Gives text only for a text or CDATA node, or for an element whose single child is one. An
    // empty element, mixed content or nested elements give "".
    if (!node)
        return {};
    if (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata)
        return node.value();
    if (node.type() != pugi::node_element)
        return {};
    pugi::xml_node child = node.first_child();
    if (!child)
        return {};
    if (child.next_sibling() || (child.type() != pugi::node_pcdata && child.type() != pugi::node_cdata))
        return {};
    return child.value();
}

TDateTime TbrXMLDocument::NodeToDate(pugi::xml_node node) {
    const std::string text = GetNodeText(node);
    // Text for which IsBlank holds gives 1.0. Text that IsoToDate cannot read gives 0.
    return IsBlank(text) ? 1.0 : IsoToDate(text);
}

TDateTime TbrXMLDocument::NodeToDateTime(pugi::xml_node node) {
    const std::string text = GetNodeText(node);
    return IsBlank(text) ? 1.0 : IsoToDateTime(text);
}

std::string TbrXMLDocument::GetAttributeText(pugi::xml_node node, const std::string& attribute) {
    if (!node)
        return {};
    // A missing attribute gives "" through pugixml's empty value.
    return node.attribute(attribute.c_str()).value();
}

// Reads the form date "T" hours:minutes:seconds. The time counts only with exactly three parts,
// otherwise it is 0. Parts that StrictInt refuses, such as "00.5", throw. 12:30:00 adds 45000000 /
// 86400000 ≈ 0.520833.
TDateTime TbrXMLDocument::AttributeToDateTime(pugi::xml_node node, const std::string& attribute) {
    const std::string text = GetAttributeText(node, attribute);
    TDateTime time = 0;
    std::string datePart = text;
    if (const size_t t = text.find('T'); t != std::string::npos) {
        datePart = text.substr(0, t);
        const std::vector<std::string> parts = Split(text.substr(t + 1), kTimeSeparator);
        if (parts.size() == 3)
            time = TimeOfParts(parts, text);
    }
    return IsoToDate(datePart) + time;
}

// ---------------------------------------------------------------- the document

void TbrXMLDocument::Parse() {
    // Resets first, so a failed parse leaves an empty, inactive document while text_ is kept. A
    // blank text gives an active empty document. The text is always taken as UTF-8.
    // parse_declaration keeps the declaration node that Encoding and Declaration look for.
    doc_.reset();
    if (IsBlank(text_)) {
        active_ = true;
        return;
    }
    const pugi::xml_parse_result r = doc_.load_buffer(
        text_.data(), text_.size(), pugi::parse_default | pugi::parse_declaration, pugi::encoding_utf8);
    if (!r) {
        doc_.reset();
        active_ = false;
        throw EDOMParseError(std::string("XML-texten kan inte läsas: ") + r.description(), r.offset);
    }
    active_ = true;
}

void TbrXMLDocument::SetXML(const std::string& text) {
    // While inactive the text is only stored and is parsed when the document is activated. While
    // active it is parsed now and may throw.
    text_ = text;
    if (active_)
        Parse();
}

std::string TbrXMLDocument::XML() const {
    // Inactive returns the stored text as it was given. Active serializes the tree as UTF-8 with a
    // two-space indent, so the layout can differ from the text that was loaded.
    if (!active_)
        return text_;
    std::ostringstream out;
    doc_.save(out, "  ", pugi::format_default, pugi::encoding_utf8);
    return out.str();
}

void TbrXMLDocument::SetActive(bool active) {
    if (active == active_)
        return;
    if (active) {
        Parse();
    } else {
        // The tree is serialized before it is dropped, so changes made while active survive in
        // text_.
        text_ = XML();
        doc_.reset();
        active_ = false;
    }
}

pugi::xml_node TbrXMLDocument::DocumentElement() const {
    return doc_.document_element();
}

pugi::xml_node TbrXMLDocument::AddChild(pugi::xml_node parent, const std::string& name) {
    // Activation parses text_ and may throw.
    if (!active_)
        SetActive(true);
    // A null parent means the document itself, which can hold only one document element.
    if (!parent) {
        if (doc_.document_element())
            throw Exception("XML-dokumentet har redan ett dokumentelement");
        return doc_.append_child(name.c_str());
    }
    return parent.append_child(name.c_str());
}

pugi::xml_node TbrXMLDocument::ChildNode(pugi::xml_node parent, const std::string& name) {
    // Returns the first child with that name, or appends a new one. A null parent gives a null
    // node and nothing is created.
    if (!parent)
        return {};
    pugi::xml_node child = parent.child(name.c_str());
    return child ? child : parent.append_child(name.c_str());
}

pugi::xml_node TbrXMLDocument::ChildAt(pugi::xml_node parent, size_t index) {
    // Counts only element children, skipping text, comments and instructions, the same way
    // ChildCount does. So index must be below ChildCount(parent), or a null node is returned.
    size_t i = 0;
    for (pugi::xml_node n = parent.first_child(); n; n = n.next_sibling())
        if (n.type() == pugi::node_element && i++ == index)
            return n;
    return {};
}

size_t TbrXMLDocument::ChildCount(pugi::xml_node parent) {
    size_t i = 0;
    for (pugi::xml_node n = parent.first_child(); n; n = n.next_sibling())
        i += n.type() == pugi::node_element;
    return i;
}

pugi::xml_node TbrXMLDocument::Declaration(bool create) {
    // Only the document's first child is examined. A new declaration is placed before all other
    // content, with version 1.0.
    pugi::xml_node first = doc_.first_child();
    if (first && first.type() == pugi::node_declaration)
        return first;
    if (!create)
        return {};
    pugi::xml_node decl = doc_.prepend_child(pugi::node_declaration);
    decl.append_attribute("version") = "1.0";
    return decl;
}

// No declaration, or one without an encoding, gives "", which IsUtf8Name takes as UTF-8.
std::string TbrXMLDocument::Encoding() const {
    pugi::xml_node first = doc_.first_child();
    if (first && first.type() == pugi::node_declaration)
        return first.attribute("encoding").value();
    return {};
}

void TbrXMLDocument::SetEncoding(const std::string& encoding) {
    if (!active_)
        SetActive(true);
    pugi::xml_node decl = Declaration(true);
    // Replaces an existing encoding attribute or adds one, keeping the other attributes of the
    // declaration.
    pugi::xml_attribute a = decl.attribute("encoding");
    if (!a)
        a = decl.append_attribute("encoding");
    a = encoding.c_str();
}

void TbrXMLDocument::LoadFromStream(std::istream& in) {
    // Reads from the stream's current position to its end.
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // State is cleared before any test, so after a throw the document is empty and inactive.
    doc_.reset();
    active_ = false;
    text_.clear();
    // The parser itself knows only UTF-8, UTF-16, UTF-32 and ISO-8859-1; a declared single-byte encoding is
    // converted here, and any other one is refused rather than read as if it were UTF-8.
    std::string utf8;
    pugi::xml_encoding encoding = pugi::encoding_utf8;
    // Marked or wide text is decoded by pugixml itself. Any encoding its declaration names is not
    // checked here.
    if (IsWideOrMarked(bytes)) {
        utf8 = bytes;
        encoding = pugi::encoding_auto;
    } else if (const std::string name = DeclaredEncoding(bytes); IsUtf8Name(name)) {
        // The whole byte string is checked as UTF-8 before parsing.
        for (size_t pos = 0; pos < bytes.size();)
            if (DecodeUtf8(bytes, pos) < 0)
                throw EDOMParseError("XML-dokumentet kan inte läsas: texten är inte giltig UTF-8 (byte " +
                                         std::to_string(pos) + ")",
                                     static_cast<ptrdiff_t>(pos));
        utf8 = bytes;
    } else if (const SingleByteEncoding* enc = FindSingleByte(name)) {
        // The declaration keeps naming the single-byte encoding, so a later save converts back to
        // it. The extra eighth is room for characters that take two UTF-8 bytes.
        utf8.reserve(bytes.size() + bytes.size() / 8);
        for (char c : bytes)
            AppendUtf8(utf8, enc->charOf(static_cast<unsigned char>(c)));
    } else {
        throw EDOMParseError("XML-dokumentet kan inte läsas: kodningen " + name + " stöds inte", 0);
    }
    const pugi::xml_parse_result r =
        doc_.load_buffer(utf8.data(), utf8.size(), pugi::parse_default | pugi::parse_declaration, encoding);
    if (!r) {
        doc_.reset();
        throw EDOMParseError(std::string("XML-dokumentet kan inte läsas: ") + r.description(), r.offset);
    }
    active_ = true;
}

void TbrXMLDocument::SaveToStream(std::ostream& out) {
    // Activating may parse text_ and throw.
    if (!active_)
        SetActive(true);
    const std::string encoding = Encoding();
    const SingleByteEncoding* enc = FindSingleByte(encoding);
    if (!enc && !IsUtf8Name(encoding))
        throw Exception("XML-dokumentets kodning stöds inte: " + encoding);
    // Checks the whole tree before anything is written, so a refused character leaves the stream
    // untouched.
    CheckCharacters(doc_, enc);
    const std::string utf8 = XML();
    // An encoding not found by FindSingleByte is UTF-8 here, since other names were refused above.
    const std::string bytes = enc ? ToSingleByteWithReferences(utf8, *enc) : utf8;
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw Exception("XML-dokumentet kunde inte skrivas");
}

void TbrXMLDocument::mySaveToStream(std::ostream& out) {
    // The ISO-8859-1 declaration stays on the document after the call.
    SetEncoding("ISO-8859-1");
    SaveToStream(out);
}

void TbrXMLDocument::SaveToFile(const std::string& fileName) {
    SetEncoding("ISO-8859-1");
    // The bytes are produced in memory first, so a refused character or encoding throws before the
    // file is created or truncated.
    std::ostringstream buffer;
    SaveToStream(buffer);
    std::ofstream file(fileName, std::ios::binary | std::ios::trunc);
    if (!file)
        throw Exception("Filen " + fileName + " kan inte skapas");
    const std::string bytes = buffer.str();
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffer, so a write error shows only in the state checked after it.
    file.close();
    if (!file)
        throw Exception("Filen " + fileName + " kunde inte skrivas");
}

void TbrXMLDocument::SaveToField(std::string& field) {
    // Stores the ISO-8859-1 bytes as they would go to a file.
    SetEncoding("ISO-8859-1");
    std::ostringstream buffer;
    SaveToStream(buffer);
    field = buffer.str();
}

void TbrXMLDocument::LoadFromField(const std::string& field) {
    // The encoding is found as in LoadFromStream, from marks or the declaration.
    std::istringstream in(field);
    LoadFromStream(in);
}
