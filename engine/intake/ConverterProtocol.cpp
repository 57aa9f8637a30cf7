#include "engine/intake/ConverterProtocol.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <utility>

namespace converter {
namespace {

void PutSize(std::string& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i)
        out += static_cast<char>((v >> (8 * i)) & 0xff);
}

std::uint64_t GetSize(std::string_view in) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(in[static_cast<size_t>(i)]);
    return v;
}

} // namespace

std::string RequestHeader(std::uint64_t imageSize, std::uint64_t pdfSize) {
    std::string out(kRequestMagic, 4);
    PutSize(out, imageSize);
    PutSize(out, pdfSize);
    return out;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> ParseRequestHeader(std::string_view header) {
    if (header.size() != kRequestHeaderSize || header.substr(0, 4) != std::string_view(kRequestMagic, 4))
        return std::nullopt;
    return std::make_pair(GetSize(header.substr(4, 8)), GetSize(header.substr(12, 8)));
}

std::string RecordHeader(char tag, std::uint64_t size) {
    std::string out(1, tag);
    PutSize(out, size);
    return out;
}

std::string Record(char tag, std::string_view payload) {
    return RecordHeader(tag, payload.size()).append(payload);
}

std::optional<TAnswer> ParseAnswer(std::string bytes) {
    TAnswer answer;
    size_t at = 0;
    while (at < bytes.size()) {
        if (bytes.size() - at < 9)
            return std::nullopt;
        const char tag = bytes[at];
        const std::uint64_t size = GetSize(std::string_view(bytes).substr(at + 1, 8));
        at += 9;
        if (size > bytes.size() - at)
            return std::nullopt;
        std::string payload;
        if (at + size == bytes.size()) {
            // The last record (the stored document) is moved, not copied: the answer is held once.
            bytes.erase(0, at);
            payload = std::move(bytes);
            bytes.clear();
            at = 0;
        } else {
            payload = bytes.substr(at, size);
            at += size;
        }
        if (tag == kTagPages) {
            int pages = 0;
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
    return answer;
}

} // namespace converter
