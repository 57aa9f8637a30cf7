// What the intake and its converter program (pendrix-convert) say to each other over the converter's standard
// input and output. The request: "PXC1" (or "PXJ1" for a picture as a JPEG), the image's length and the PDF's
// length (8 bytes each, little-endian), then the image's bytes and the PDF's bytes. The answer: records of a
// tag, a length (8 bytes, little-endian) and that many bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace converter {

constexpr char kRequestMagic[] = "PXC1";     // convert an attachment
constexpr char kJpegRequestMagic[] = "PXJ1"; // a stored picture as a JPEG for a mail
constexpr size_t kRequestHeaderSize = 4 + 8 + 8;
// A record of the answer: its tag and its payload's length.
constexpr size_t kRecordHeaderSize = 1 + 8;

// Tags of the answer's records.
constexpr char kTagImage = 'G';   // the image stream after the conversion (the PNG of page 1)
constexpr char kTagPdf = 'D';     // the PDF stream after the conversion (empty: no PDF)
constexpr char kTagPages = 'N';   // the page count, as decimal text
constexpr char kTagRefused = 'F'; // the conversion failed: its reason
constexpr char kTagUnbound = 'S'; // the converter could not set its bounds: why (nothing was converted)

// Exit statuses of the converter besides 0 (it answered).
constexpr int kExitUsage = 2;       // a wrong command line or request
constexpr int kExitOutOfMemory = 3; // the memory bound was reached
constexpr int kExitUnbound = 4;     // a bound could not be set (a kTagUnbound record says why)
constexpr int kExitOrphaned = 5;    // the program that started it had ended already
constexpr int kExitIncomplete = 6;  // a part of it is missing (a kTagRefused record says which)

// What a request asks for.
enum class TRequestKind { Convert, Jpeg };
struct TRequest {
    TRequestKind Kind = TRequestKind::Convert;
    std::uint64_t ImageSize = 0, PdfSize = 0;
};
std::string RequestHeader(std::uint64_t imageSize, std::uint64_t pdfSize,
                          TRequestKind kind = TRequestKind::Convert);
// The kind and sizes of a request header; nothing when it is none.
std::optional<TRequest> ParseRequestHeader(std::string_view header);

std::string Record(char tag, std::string_view payload);
// What comes before a record's payload (written apart, so that a large payload is not copied).
std::string RecordHeader(char tag, std::uint64_t size);

// The answer read back: which records came, and what they held.
struct TAnswer {
    std::optional<std::string> Image, Pdf, Refused, Unbound;
    std::optional<int> Pages;
};
// An answer read as it comes: each record's payload is held once, in a string of its declared size.
class TAnswerReader {
public:
    // limit: the most bytes the answer may come to, declared or sent.
    explicit TAnswerReader(std::uint64_t limit) : limit_(limit) {}
    // Takes the next bytes of the answer; false when the answer would pass the limit.
    bool Feed(std::string_view bytes);
    // The records read; nothing when the bytes were not a whole answer.
    std::optional<TAnswer> Finish();

private:
    std::uint64_t limit_, taken_ = 0, left_ = 0;
    std::string header_, payload_;
    bool inPayload_ = false;
    std::vector<std::pair<char, std::string>> records_;
};

// The records of a whole answer; nothing when the bytes are not a whole answer.
std::optional<TAnswer> ParseAnswer(std::string_view bytes);

} // namespace converter
