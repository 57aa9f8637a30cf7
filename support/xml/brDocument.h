// TbrXMLDocument: an XML document (pugixml) with conversions between program values and fixed text forms,
// readers for element and attribute texts, and storage under the declared encoding "ISO-8859-1".
#pragma once

#include "support/brFunc.h"

#include <iosfwd>
#include <pugixml.hpp>
#include <string>

// Date and time as a count of days since 30 December 1899 00:00; the fraction is the time of day.
using TDateTime = double;

// A text that does not read as the value asked for.
class EConvertError : public Exception {
public:
    using Exception::Exception;
};
// An argument outside its range.
class EArgumentOutOfRangeException : public Exception {
public:
    using Exception::Exception;
};
// A text that is not well-formed XML; Offset is the byte position where the parser stopped.
class EDOMParseError : public Exception {
public:
    EDOMParseError(const std::string& msg, ptrdiff_t offset) : Exception(msg), Offset(offset) {}
    ptrdiff_t Offset;
};

namespace brdate {
// Throws EConvertError for an impossible date or time.
TDateTime EncodeDate(int year, int month, int day);
TDateTime EncodeTime(int hour, int minute, int second, int msec);
bool TryEncodeDate(int year, int month, int day, TDateTime& out);
// Both raise EConvertError for a value outside years 1 to 9999 (or NaN).
void DecodeDate(TDateTime value, int& year, int& month, int& day);
void DecodeTime(TDateTime value, int& hour, int& minute, int& second, int& msec);
} // namespace brdate

// The lenient integer reading: optional leading blanks, an optional sign and decimal digits, or hexadecimal
// digits after "$", "x" or "0x". The value read before the first character that does not belong to the number
// counts (12abc gives 12); 0 when nothing is read. Digits that would overflow 32 bits end the reading.
int32_t LenientStrToInt(const std::string& text);

class TbrXMLDocument {
public:
    TbrXMLDocument() = default;
    TbrXMLDocument(const TbrXMLDocument&) = delete;
    TbrXMLDocument& operator=(const TbrXMLDocument&) = delete;

    // --- the document ---
    // The XML text. Setting it on an active document parses it at once.
    void SetXML(const std::string& text);
    std::string XML() const;
    // Activating parses the text, or creates an empty document when there is none. Throws EDOMParseError.
    void SetActive(bool active);
    bool Active() const { return active_; }
    // The document element (null when there is none).
    pugi::xml_node DocumentElement() const;
    // Adds an element to parent; a null parent adds the document element.
    pugi::xml_node AddChild(pugi::xml_node parent, const std::string& name);
    // The first child element of that name; a missing one is created (empty) on access.
    static pugi::xml_node ChildNode(pugi::xml_node parent, const std::string& name);
    // The child element at position index (counted from 0 among elements); null when there is none.
    static pugi::xml_node ChildAt(pugi::xml_node parent, size_t index);
    static size_t ChildCount(pugi::xml_node parent);
    // The encoding named in the XML declaration (created when missing on a set).
    std::string Encoding() const;
    void SetEncoding(const std::string& encoding);
    pugi::xml_document& Document() { return doc_; }

    // --- storage ---
    // Loads from a stream; the encoding is taken from the content: a byte-order mark, UTF-16 or UTF-32, or
    // the declared encoding (UTF-8 when none). The single-byte encodings ISO-8859-1, windows-1252 and
    // ISO-8859-15 are converted; any other declared encoding, or UTF-8 that is not valid, raises
    // EDOMParseError.
    void LoadFromStream(std::istream& in);
    // Saves in the declared encoding (UTF-8 when none; also ISO-8859-1, windows-1252, ISO-8859-15). A
    // character that the encoding lacks is written as a character reference in text and attribute values;
    // elsewhere (names, comments) it raises EConvertError, and so does a character that XML 1.0 forbids
    // (control characters other than tab, line feed and carriage return).
    void SaveToStream(std::ostream& out);
    void SaveToFile(const std::string& fileName);
    void mySaveToStream(std::ostream& out);
    // A blob field's bytes: the document replaces them, or is loaded from them.
    void SaveToField(std::string& field);
    void LoadFromField(const std::string& field);

    // --- conversions (the document is not touched) ---
    static std::string BooleanToIso(bool value);
    static std::string DateToIso(TDateTime value);
    // Both raise EConvertError for a value outside years 1 to 9999 (or NaN).
    static std::string DateTimeToIso(TDateTime value);
    // value rounded to the digit position digit (-20..20; -2 keeps two decimals), written with "." as the
    // decimal separator in the general form of 15 significant digits.
    // NaN and the infinities are written "NAN", "INF" and "-INF", which IsoToFloat reads back.
    static std::string FloatToISO(double value, int digit);
    static std::string MemoToIso(const std::string& value);
    static bool IsoToBoolean(const std::string& value);
    static int32_t IsoToInt(const std::string& value) { return LenientStrToInt(value); }
    static double IsoToFloat(const std::string& value);
    static TDateTime IsoToDate(const std::string& value);
    static TDateTime IsoToDateTime(const std::string& value);
    static std::string IsoToMemo(const std::string& value);

    // --- node and attribute readers: a missing node or attribute reads as an empty text ---
    static std::string GetNodeText(pugi::xml_node node);
    static bool NodeToBoolean(pugi::xml_node node) { return IsoToBoolean(GetNodeText(node)); }
    static int32_t NodeToInt(pugi::xml_node node) { return IsoToInt(GetNodeText(node)); }
    static double NodeToFloat(pugi::xml_node node) { return IsoToFloat(GetNodeText(node)); }
    static std::string NodeToMemo(pugi::xml_node node) { return IsoToMemo(GetNodeText(node)); }
    // A blank text gives 31 December 1899 (day 1).
    static TDateTime NodeToDate(pugi::xml_node node);
    static TDateTime NodeToDateTime(pugi::xml_node node);
    static std::string GetAttributeText(pugi::xml_node node, const std::string& attribute);
    static double AttributeToFloat(pugi::xml_node node, const std::string& attribute) {
        return IsoToFloat(GetAttributeText(node, attribute));
    }
    static std::string AttributeToMemo(pugi::xml_node node, const std::string& attribute) {
        return IsoToMemo(GetAttributeText(node, attribute));
    }
    // "date" or "dateThh:mm:ss" (the first upper-case T splits them).
    static TDateTime AttributeToDateTime(pugi::xml_node node, const std::string& attribute);

private:
    void Parse();
    pugi::xml_node Declaration(bool create);

    pugi::xml_document doc_;
    std::string text_;
    bool active_ = false;
};
