/*
 * Writes request headers and answer records, parses request headers, and reads answers back in
 * pieces. TAnswerReader counts every fed byte against its limit and gathers (tag, payload) pairs
 * across Feed calls; Finish maps them onto TAnswer, refusing a cut-off record, an unknown tag or
 * bad page text.
 */
#include "engine/intake/ConverterProtocol.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <utility>

namespace converter {
namespace {

// Lowest byte first: 300 (0x12C) becomes 2C 01 and six zero bytes.
void PutSize(std::string& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i)
        out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// Shifts in byte 7 first and byte 0 last, undoing PutSize; in must hold at least 8 bytes.
std::uint64_t GetSize(std::string_view in) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(in[static_cast<size_t>(i)]);
    return v;
}

} // namespace

std::string RequestHeader(std::uint64_t imageSize, std::uint64_t pdfSize, TRequestKind kind) {
    std::string out(kind == TRequestKind::Jpeg ? kJpegRequestMagic : kRequestMagic, 4);
    PutSize(out, imageSize);
    PutSize(out, pdfSize);
    return out;
}

std::optional<TRequest> ParseRequestHeader(std::string_view header) {
    // Only exactly 20 bytes pass; the sizes come back unchecked for the caller to bound.
    if (header.size() != kRequestHeaderSize)
        return std::nullopt;
    TRequest request;
    if (header.substr(0, 4) == std::string_view(kJpegRequestMagic, 4))
        request.Kind = TRequestKind::Jpeg;
    else if (header.substr(0, 4) != std::string_view(kRequestMagic, 4))
        return std::nullopt;
    request.ImageSize = GetSize(header.substr(4, 8));
    request.PdfSize = GetSize(header.substr(12, 8));
    return request;
}

std::string RecordHeader(char tag, std::uint64_t size) {
    std::string out(1, tag);
    PutSize(out, size);
    return out;
}

std::string Record(char tag, std::string_view payload) {
    return RecordHeader(tag, payload.size()).append(payload);
}

bool TAnswerReader::Feed(std::string_view bytes) {
    // taken_ never exceeds limit_, so this cannot wrap; a chunk refused here changes nothing.
    if (bytes.size() > limit_ - taken_)
        return false;
    taken_ += bytes.size();
    while (!bytes.empty()) {
        if (!inPayload_) {
            // A header split across calls accumulates in header_ until all 9 bytes are there.
            const size_t take = std::min(bytes.size(), kRecordHeaderSize - header_.size());
            header_.append(bytes.substr(0, take));
            bytes.remove_prefix(take);
            if (header_.size() < kRecordHeaderSize)
                break;
            // Example: limit 100 and a 30-byte first chunk with a 9-byte header give taken_ 30 and
            // 21 bytes unread, so left_ may reach 91.
            left_ = GetSize(std::string_view(header_).substr(1, 8));
            // A payload is held at its declared size from its first byte on: no larger than the answer may
            // be.
            if (left_ > limit_ - taken_ + bytes.size())
                return false;
            payload_.clear();
            payload_.reserve(left_);
            inPayload_ = true;
        }
        // A zero-length payload completes at once here, with take 0.
        const size_t take = static_cast<size_t>(std::min<std::uint64_t>(bytes.size(), left_));
        payload_.append(bytes.substr(0, take));
        bytes.remove_prefix(take);
        left_ -= take;
        if (left_ == 0) {
            records_.emplace_back(header_[0], std::move(payload_));
            payload_ = std::string();
            header_.clear();
            inPayload_ = false;
        }
    }
    return true;
}

std::optional<TAnswer> TAnswerReader::Finish() {
    // A record cut off in its header or payload voids the whole answer.
    if (inPayload_ || !header_.empty())
        return std::nullopt;
    TAnswer answer;
    // A tag that comes twice keeps its last payload.
    for (auto& record : records_) {
        const char tag = record.first;
        std::string& payload = record.second;
        if (tag == kTagPages) {
            int pages = 0;
            // Empty text, a non-digit, trailing bytes or a value beyond int rejects the answer.
            const auto [end, ec] = std::from_chars(payload.data(), payload.data() + payload.size(), pages);
            if (ec != std::errc() || end != payload.data() + payload.size())
                return std::nullopt;
            answer.Pages = pages;
            continue;
        }
        static constexpr std::pair<char, std::optional<std::string> TAnswer::*> kTexts[] = {
            {kTagImage, &TAnswer::Image},
            {kTagPdf, &TAnswer::Pdf},
            {kTagRefused, &TAnswer::Refused},
            {kTagUnbound, &TAnswer::Unbound},
        };
        const auto* field =
            std::find_if(std::begin(kTexts), std::end(kTexts), [&](auto& t) { return t.first == tag; });
        if (field == std::end(kTexts))
            return std::nullopt;
        answer.*(field->second) = std::move(payload);
    }
    records_.clear();
    return answer;
}

std::optional<TAnswer> ParseAnswer(std::string_view bytes) {
    // With the input's size as limit, only a payload declared past the end fails Feed.
    TAnswerReader reader(bytes.size());
    if (!reader.Feed(bytes))
        return std::nullopt;
    return reader.Finish();
}

} // namespace converter
