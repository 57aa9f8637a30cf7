/*
 * Tests the static converters of TbrXMLDocument, which turn dates, booleans, memos, integers and
 * floats into the text stored in XML and back, and the node and attribute readers that apply them
 * to pugixml nodes. It also tests document handling: parsing, child access, encoding on save and
 * load, and refusal of what the target encoding or XML cannot hold. Text given to SetXML is parsed
 * at SetActive(true), which raises EDOMParseError on malformed markup. The tree is used only after
 * that call.
 */
#include "support/xml/brDocument.h"

#include "TestEnv.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <sstream>

namespace {
using D = TbrXMLDocument;

TDateTime At(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
    return brdate::EncodeDate(y, mo, d) + brdate::EncodeTime(h, mi, s, 0);
}

void ExpectSameInstant(TDateTime actual, TDateTime expected, const std::string& what) {
    // The tolerance is half a millisecond in days (a day is 86,400,000 ms), so instants read back
    // from second-resolution text still match despite floating error; a failure prints the actual
    // value as ISO text.
    EXPECT_NEAR(actual, expected, 0.5 / 86400000.0) << what << ": " << D::DateTimeToIso(actual);
}

TEST(XmlValues, DateScaleAndIsoForms) {
    // Day 0 is 30 December 1899, and each whole number is one day after it.
    EXPECT_EQ(brdate::EncodeDate(1899, 12, 30), 0.0);
    EXPECT_EQ(brdate::EncodeDate(1899, 12, 31), 1.0);
    EXPECT_EQ(brdate::EncodeDate(2021, 10, 4), 44473.0);
    const TDateTime t = At(2021, 10, 4, 15, 30);
    EXPECT_EQ(D::DateToIso(t), "2021-10-04");
    EXPECT_EQ(D::DateTimeToIso(t), "2021-10-04 15:30:00");
    // 23:59:59 plus 0.9996 s rounds up to the next second instead of truncating, so the date rolls
    // over too.
    EXPECT_EQ(D::DateTimeToIso(At(2021, 10, 4, 23, 59, 59) + 0.9996 / 86400.0), "2021-10-05 00:00:00");
    // Years below 1000 are zero-padded to four digits.
    EXPECT_EQ(D::DateToIso(At(33, 2, 1)), "0033-02-01");
}

TEST(XmlValues, BooleanMemoAndInteger) {
    EXPECT_EQ(D::BooleanToIso(true), "Yes");
    EXPECT_EQ(D::BooleanToIso(false), "No");
    // Only "yes" and "true" in any case read as true; "1", other words, empty text and a leading
    // space give false, so the text is not trimmed.
    for (auto [text, expected] : std::vector<std::pair<std::string, bool>>{{"Yes", true},
                                                                           {"yes", true},
                                                                           {"TRUE", true},
                                                                           {"1", false},
                                                                           {"Ja", false},
                                                                           {"", false},
                                                                           {" Yes", false}})
        EXPECT_EQ(D::IsoToBoolean(text), expected) << text;

    // Only CR LF pairs become <BR>; a lone CR or LF is kept as it is.
    EXPECT_EQ(D::MemoToIso("rad 1\r\nrad 2\rrad 3\nslut\r\n"), "rad 1<BR>rad 2\rrad 3\nslut<BR>");
    // <br> is matched in any case, and an unclosed "<BR" stays literal.
    EXPECT_EQ(D::IsoToMemo("rad 1<br>rad 2<Br>x<BR"), "rad 1\r\nrad 2\r\nx<BR");

    // IsoToInt reads a leading number and ignores what follows, allows leading spaces and a sign,
    // and reads $ and 0x as hex prefixes. Eight hex F digits wrap to -1 in 32 bits. An overflowing
    // number keeps the digits read before the overflow: eleven nines give nine nines.
    for (auto [text, expected] : std::vector<std::pair<std::string, int32_t>>{{"12abc", 12},
                                                                              {"", 0},
                                                                              {"abc", 0},
                                                                              {"  -42", -42},
                                                                              {"+7", 7},
                                                                              {"$1F", 31},
                                                                              {"x1g", 1},
                                                                              {"0x10", 16},
                                                                              {"$FFFFFFFF", -1},
                                                                              {"2147483647", 2147483647},
                                                                              {"-2147483648", INT32_MIN},
                                                                              {"99999999999", 999999999}})
        EXPECT_EQ(D::IsoToInt(text), expected) << text;
}

// digit is the power of ten to round to: -2 keeps two decimals and 2 rounds to hundreds, so -1250
// goes to -1200. Ties go to the even neighbour: 2.5 gives 2, 3.5 gives 4 and 0.125, exact in
// binary, gives 0.12. Up to 15 significant digits are written plainly, with an E exponent beyond
// that and for 1E-6. A -0.5 rounded to 0 loses its sign.
TEST(XmlValues, FloatToIsoRoundsHalfToEvenAndWritesGeneralForm) {
    struct Case {
        double value;
        int digit;
        const char* text;
    };
    const std::vector<Case> cases = {
        {1234.5678, -2, "1234.57"},
        {2.5, 0, "2"},
        {3.5, 0, "4"},
        {0.125, -2, "0.12"},
        {1e20, 0, "1E20"},
        {-1250, 2, "-1200"},
        {0.00001, -5, "0.00001"},
        {0.000001, -6, "1E-6"},
        {123456789012345, 0, "123456789012345"},
        {1234567890123456, 0, "1.23456789012346E15"},
        {0, -2, "0"},
        {-0.5, 0, "0"},
        {1.1, -20, "1.1"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(D::FloatToISO(c.value, c.digit), c.text) << c.value << " " << c.digit;
    // A digit outside -20..20 raises.
    EXPECT_THROW(D::FloatToISO(1, 21), EArgumentOutOfRangeException);
    EXPECT_THROW(D::FloatToISO(1, -21), EArgumentOutOfRangeException);
}

TEST(XmlValues, IsoToFloatReadsStrictly) {
    // Surrounding spaces, an exponent, a comma as decimal separator and a missing leading zero are
    // all accepted; empty text gives 0.
    for (auto [text, expected] : std::vector<std::pair<std::string, double>>{
             {"1.5", 1.5}, {"", 0}, {"-0.25", -0.25}, {" 3 ", 3}, {"1e3", 1000}, {"2,5", 2.5}, {".5", 0.5}})
        EXPECT_DOUBLE_EQ(D::IsoToFloat(text), expected) << text;
    // Leftover characters or an incomplete number raise EConvertError; a lone space raises
    // although empty text gives 0.
    for (const std::string bad : {"abc", "1.5.3", "1 000", "12abc", "1e", "-", " "})
        EXPECT_THROW(D::IsoToFloat(bad), EConvertError) << bad;
}

TEST(XmlValues, IsoToDateAndDateTime) {
    struct Case {
        std::string text;
        TDateTime expected;
    };
    // IsoToDate reads the leading date and ignores a following time. It allows one-digit months
    // and days and a leading space. An impossible date, another separator or no date gives 0
    // instead of raising.
    const std::vector<Case> dates = {
        {"2021-10-04", At(2021, 10, 4)},
        {"2021-10-04T08:05", At(2021, 10, 4)},
        {" 2021-1-4", At(2021, 1, 4)},
        {"2021-02-30", 0},
        {"abc", 0},
        {"", 0},
        {"2021/10/04", 0},
    };
    for (const auto& c : dates)
        EXPECT_EQ(D::IsoToDate(c.text), c.expected) << c.text;

    // Extra spaces between date and time are skipped, and anything after the seconds is ignored,
    // even a fourth colon field.
    const std::vector<Case> dateTimes = {
        {"2021-10-04 08:05:09", At(2021, 10, 4, 8, 5, 9)},
        {"2021-10-04", At(2021, 10, 4)},
        {"2021-10-04   08:05:09 extra", At(2021, 10, 4, 8, 5, 9)},
        {"2021-10-04 08:05:09:77", At(2021, 10, 4, 8, 5, 9)},
        {"", 0},
    };
    for (const auto& c : dateTimes)
        ExpectSameInstant(D::IsoToDateTime(c.text), c.expected, c.text);
    // Unlike a bad date, a time with one-digit parts, non-digits or out-of-range values raises
    // EConvertError.
    for (const std::string bad :
         {"2021-10-04 8:5", "2021-10-04 08:xx:09", "2021-10-04 24:00:00", "2021-10-04 1:60:0"})
        EXPECT_THROW(D::IsoToDateTime(bad), EConvertError) << bad;
}

TEST(XmlValues, NodeAndAttributeReaders) {
    TbrXMLDocument doc;
    doc.SetXML("<r a='2021-10-04T08:05:09' b='2021-10-04T08:05' c='2021-10-04' d='2021-10-04T8:x:1' "
               "f='2.5' m='x&lt;br&gt;y'>"
               "<n>42</n><blank>   </blank><d>2021-10-04</d><dt>2021-10-04 08:05:09</dt><mixed>a<b/></mixed>"
               "<c><![CDATA[1.25]]></c><yes>TRUE</yes><empty/></r>");
    doc.SetActive(true);
    pugi::xml_node r = doc.DocumentElement();
    EXPECT_EQ(D::NodeToInt(r.child("n")), 42);
    // An element with element children, the root, a missing child and a null node all give empty
    // text.
    EXPECT_EQ(D::GetNodeText(r.child("mixed")), "");
    EXPECT_EQ(D::GetNodeText(r), "");
    EXPECT_EQ(D::GetNodeText(r.child("missing")), "");
    EXPECT_EQ(D::GetNodeText(pugi::xml_node()), "");
    // CDATA content is read as the node's text.
    EXPECT_DOUBLE_EQ(D::NodeToFloat(r.child("c")), 1.25);
    EXPECT_TRUE(D::NodeToBoolean(r.child("yes")));
    EXPECT_DOUBLE_EQ(D::NodeToFloat(r.child("empty")), 0);

    // Blank or missing dates give 31 December 1899, day 1.
    EXPECT_EQ(D::NodeToDate(r.child("missing")), 1.0);
    EXPECT_EQ(D::NodeToDate(r.child("blank")), 1.0);
    // The date-time reader gives the same day 1 for a blank node.
    EXPECT_EQ(D::NodeToDateTime(r.child("blank")), 1.0);
    EXPECT_EQ(D::NodeToDate(r.child("d")), At(2021, 10, 4));
    ExpectSameInstant(D::NodeToDateTime(r.child("dt")), At(2021, 10, 4, 8, 5, 9), "dt");

    ExpectSameInstant(D::AttributeToDateTime(r, "a"), At(2021, 10, 4, 8, 5, 9), "a");
    // In an attribute, a T-separated time with hours and minutes only reads as midnight of that
    // date.
    EXPECT_EQ(D::AttributeToDateTime(r, "b"), At(2021, 10, 4));
    EXPECT_EQ(D::AttributeToDateTime(r, "c"), At(2021, 10, 4));
    // A missing attribute gives 0, whereas a missing node gives 1.
    EXPECT_EQ(D::AttributeToDateTime(r, "missing"), 0.0);
    EXPECT_THROW(D::AttributeToDateTime(r, "d"), EConvertError);
    EXPECT_DOUBLE_EQ(D::AttributeToFloat(r, "f"), 2.5);
    // The attribute value is unescaped first, so the escaped <br> becomes CR LF.
    EXPECT_EQ(D::AttributeToMemo(r, "m"), "x\r\ny");
    EXPECT_EQ(D::GetAttributeText(pugi::xml_node(), "a"), "");
}

TEST(XmlDocument, ChildAccessCreatesMissingElements) {
    TbrXMLDocument doc;
    doc.SetActive(true);
    pugi::xml_node root = doc.AddChild({}, "viewsettings");
    // ChildNode finds the named child or creates it; the second call returns the same node instead
    // of adding a duplicate.
    pugi::xml_node orders = D::ChildNode(root, "sortorders");
    ASSERT_TRUE(orders);
    EXPECT_EQ(D::ChildNode(root, "sortorders"), orders);
    doc.AddChild(orders, "a");
    doc.AddChild(orders, "b");
    EXPECT_EQ(D::ChildCount(orders), 2u);
    // ChildAt counts from zero; an index past the end gives a null node.
    EXPECT_STREQ(D::ChildAt(orders, 1).name(), "b");
    EXPECT_FALSE(D::ChildAt(orders, 2));
    // A null parent gives a null node and nothing is created.
    EXPECT_FALSE(D::ChildNode(pugi::xml_node(), "x"));
}

TEST(XmlDocument, MalformedTextRaisesAndLeavesTheDocumentInactive) {
    TbrXMLDocument doc;
    doc.SetXML("<a><b></a>");
    // After a failed parse the document is inactive and has no document element.
    EXPECT_THROW(doc.SetActive(true), EDOMParseError);
    EXPECT_FALSE(doc.Active());
    EXPECT_FALSE(doc.DocumentElement());
}

TEST(XmlDocument, SavesInIso88591AndLoadsBack) {
    testenv::TempDir dir;
    const std::string file = (dir.path() / "doc.xml").string();
    TbrXMLDocument doc;
    doc.SetActive(true);
    pugi::xml_node root = doc.AddChild({}, "rot");
    doc.AddChild(root, "namn").text() = "åäö";
    doc.AddChild(root, "pris").text() = "5 €";
    root.append_attribute("stad") = "Malmö €";
    doc.SaveToFile(file);

    const std::string bytes = testenv::ReadFile(file);
    // The file starts with an ISO-8859-1 declaration. Latin-1 letters are written as single bytes,
    // while the euro sign, which Latin-1 lacks, becomes a numeric character reference.
    EXPECT_EQ(bytes.rfind("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>", 0), 0u) << bytes;
    EXPECT_NE(bytes.find("<namn>\xE5\xE4\xF6</namn>"), std::string::npos) << bytes;
    EXPECT_NE(bytes.find("5 &#8364;"), std::string::npos) << bytes;

    // The field form is the same bytes; loading takes the encoding from the content.
    std::string field = "old content";
    // SaveToField replaces the old content instead of appending.
    doc.SaveToField(field);
    EXPECT_EQ(field, bytes);
    TbrXMLDocument back;
    // Loading takes the encoding from the declaration and gives the text back as it was,
    // references included.
    back.LoadFromField(field);
    EXPECT_EQ(back.Encoding(), "ISO-8859-1");
    EXPECT_EQ(D::GetNodeText(back.DocumentElement().child("namn")), "åäö");
    EXPECT_EQ(D::GetNodeText(back.DocumentElement().child("pris")), "5 €");
    EXPECT_EQ(D::GetAttributeText(back.DocumentElement(), "stad"), "Malmö €");

    std::ostringstream stream;
    // mySaveToStream writes the same bytes as the file and field forms.
    back.mySaveToStream(stream);
    EXPECT_EQ(stream.str(), bytes);
}

TEST(XmlDocument, MarkupThatLatin1CannotHoldIsRefused) {
    testenv::TempDir dir;
    const std::string file = (dir.path() / "bad.xml").string();
    testenv::WriteFile(file, "untouched");
    TbrXMLDocument doc;
    // An element name cannot use a character reference, so a name outside Latin-1 cannot be
    // written in that encoding.
    doc.SetXML("<r><pris€>1</pris€></r>");
    doc.SetActive(true);
    // The save raises EConvertError, and the existing file keeps its content.
    EXPECT_THROW(doc.SaveToFile(file), EConvertError);
    EXPECT_EQ(testenv::ReadFile(file), "untouched");
}
// Declared single-byte encodings are converted on load and kept on save; others are refused.
TEST(XmlDocument, DeclaredSingleByteEncodingsLoadAndSaveBack) {
    struct Case {
        std::string encoding, bytes, text; // text empty: refused
    } cases[] = {
        {"windows-1252", "\x80 \x93x\x94 \x85 \x8A \x81 \xE5", "€ “x” … Š \u0081 å"},
        {"Windows-1252", "\x96 \x92", "– ’"},
        {"ISO-8859-15", "\xA4 \xBC \xA6 \xE5", "€ Œ Š å"},
        {"ISO-8859-1", "\xA4 \x80 \xE5", "¤ \u0080 å"},
        {"UTF-8", "\xE2\x82\xAC \xC3\xA5", "€ å"},
        {"", "\xE2\x82\xAC", "€"},
        {"ISO-8859-2", "\xB1", ""},
        {"Shift_JIS", "a", ""},
        {"UTF-8", "\xE5", ""},
        {"", "\x80", ""},
    };
    for (const Case& k : cases) {
        const std::string decl =
            k.encoding.empty() ? std::string() : "<?xml version=\"1.0\" encoding=\"" + k.encoding + "\"?>\n";
        const std::string bytes = decl + "<r a=\"" + k.bytes + "\">" + k.bytes + "</r>\n";
        TbrXMLDocument doc;
        std::istringstream in(bytes);
        if (k.text.empty()) {
            EXPECT_THROW(doc.LoadFromStream(in), EDOMParseError) << k.encoding;
            EXPECT_FALSE(doc.Active()) << k.encoding;
            continue;
        }
        doc.LoadFromStream(in);
        // Encoding() gives the declared name exactly as written, case included, and empty text
        // when there is no declaration.
        EXPECT_EQ(doc.Encoding(), k.encoding);
        EXPECT_EQ(D::GetNodeText(doc.DocumentElement()), k.text) << k.encoding;
        EXPECT_EQ(D::GetAttributeText(doc.DocumentElement(), "a"), k.text) << k.encoding;
        std::ostringstream out;
        doc.SaveToStream(out);
        // Saving writes the original bytes again, so the declared encoding is kept for both the
        // attribute and the text.
        EXPECT_NE(out.str().find("<r a=\"" + k.bytes + "\">" + k.bytes + "</r>"), std::string::npos)
            << k.encoding << ": " << out.str();
    }
}

TEST(XmlDocument, CharactersThatXmlForbidsAreRefusedOnSave) {
    struct Case {
        const char* text;
        bool allowed;
    } cases[] = {{"a\tb\r\nc", true},
                 {"a\x01"
                  "b",
                  false},
                 {"a\x0B", false},
                 {"\x1F", false},
                 {"\x7F \u0085", true}};
    for (const Case& k : cases) {
        for (bool attribute : {false, true}) {
            TbrXMLDocument doc;
            doc.SetActive(true);
            pugi::xml_node root = doc.AddChild({}, "r");
            if (attribute)
                root.append_attribute("a") = k.text;
            else
                root.text() = k.text;
            // SetEncoding changes the target of the same document, so each text is checked for
            // both encodings, in text and in attributes.
            for (const char* encoding : {"ISO-8859-1", "UTF-8"}) {
                doc.SetEncoding(encoding);
                std::ostringstream out;
                if (k.allowed)
                    EXPECT_NO_THROW(doc.SaveToStream(out)) << k.text;
                else
                    EXPECT_THROW(doc.SaveToStream(out), EConvertError) << k.text << " " << encoding;
            }
        }
    }
}

TEST(XmlValues, NonFiniteNumbersRoundTrip) {
    const double inf = std::numeric_limits<double>::infinity();
    // Non-finite values are written as INF, -INF or NAN whatever the digit.
    EXPECT_EQ(D::FloatToISO(inf, 0), "INF");
    EXPECT_EQ(D::FloatToISO(-inf, -2), "-INF");
    EXPECT_EQ(D::FloatToISO(std::nan(""), 0), "NAN");
    EXPECT_EQ(D::IsoToFloat("INF"), inf);
    EXPECT_EQ(D::IsoToFloat("-INF"), -inf);
    EXPECT_TRUE(std::isnan(D::IsoToFloat("NAN")));
    EXPECT_TRUE(std::isnan(D::IsoToFloat("NaN")));
    // NaN is read in both cases shown, but only the exact word counts: INFINITE raises.
    EXPECT_THROW(D::IsoToFloat("INFINITE"), EConvertError);
}

TEST(XmlValues, DatesOutsideYearsOneTo9999Raise) {
    const TDateTime last = brdate::EncodeDate(9999, 12, 31), first = brdate::EncodeDate(1, 1, 1);
    EXPECT_EQ(D::DateTimeToIso(last + 0.5), "9999-12-31 12:00:00");
    EXPECT_EQ(D::DateTimeToIso(first), "0001-01-01 00:00:00");
    // NaN, the infinities, huge values and one day past either end raise. So does a time on the
    // last day that would round up past 23:59:59 into year 10000.
    const TDateTime bad[] = {std::nan(""),
                             last + 1,
                             last + 0.9999999999,
                             first - 1,
                             1e300,
                             -1e300,
                             std::numeric_limits<double>::infinity()};
    for (TDateTime v : bad) {
        EXPECT_THROW(D::DateTimeToIso(v), EConvertError) << v;
        EXPECT_THROW(D::DateToIso(v), EConvertError) << v;
    }
}
} // namespace
