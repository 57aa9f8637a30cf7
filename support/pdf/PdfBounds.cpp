#include "PdfBounds.h"

#include "support/brFunc.h"

#include <qpdf/Buffer.hh>
#include <qpdf/BufferInputSource.hh>
#include <qpdf/Pipeline.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFTokenizer.hh>
#include <qpdf/QUtil.hh>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace {

std::string Megabytes(std::uint64_t bytes) {
    return std::to_string((bytes + (1u << 20) - 1) >> 20) + " MB";
}

// The decoded bytes that one stream (or one page's content streams together) may come to.
struct StreamBudget {
    std::uint64_t bytes = 0; // 0: no bound
    const TbrPdfLimits& limits;

    StreamBudget(std::uint64_t fileSize, const TbrPdfLimits& l) : limits(l) {
        bytes = l.MaxStreamBytes;
        if (l.MaxStreamRatio > 0) {
            const std::uint64_t byRatio =
                fileSize > UINT64_MAX / l.MaxStreamRatio ? UINT64_MAX : fileSize * l.MaxStreamRatio;
            bytes = bytes == 0 ? byRatio : std::min(bytes, byRatio);
        }
    }

    [[noreturn]] void Exceeded() const {
        std::string bounds;
        if (limits.MaxStreamRatio > 0)
            bounds = std::to_string(limits.MaxStreamRatio) + " gånger filens storlek";
        if (limits.MaxStreamBytes > 0)
            bounds += (bounds.empty() ? "" : " och ") + Megabytes(limits.MaxStreamBytes);
        throw EmyException("PDF-fel: Dokumentet packas upp till för mycket data: en ström blir större än " +
                           Megabytes(bytes) + " (högst " + bounds + ")");
    }
};

// Counts decoded bytes and stops the decoding (by throwing) once they pass the budget. Also notes whether the
// data holds the operator that starts an inline image ("BI" between white space), so that only such content
// is parsed for them.
class DecodedCounter : public Pipeline {
public:
    // keep: where the decoded bytes go as well (null: they are only counted).
    explicit DecodedCounter(std::uint64_t budget, std::string* keep = nullptr)
        : Pipeline("decoded size", nullptr), budget_(budget), keep_(keep) {}

    void write(unsigned char const* data, size_t len) override {
        if (keep_ && (budget_ == 0 || total + len <= budget_))
            keep_->append(reinterpret_cast<const char*>(data), len);
        for (size_t i = 0; i < len && !inlineImage; ++i) {
            window_ = (window_ << 8) | data[i];
            // white space, "B", "I", white space
            if (IsSpace(window_ >> 24) && ((window_ >> 8) & 0xffff) == 0x4249 && IsSpace(window_ & 0xff))
                inlineImage = true;
        }
        total += len;
        if (budget_ > 0 && total > budget_) {
            over = true;
            throw std::length_error("decoded stream over its budget");
        }
    }
    void finish() override {}

    std::uint64_t total = 0;
    bool over = false;
    bool inlineImage = false;

private:
    static bool IsSpace(unsigned v) {
        return v == ' ' || v == '\n' || v == '\r' || v == '\t' || v == '\f' || v == 0;
    }
    std::uint64_t budget_;
    std::string* keep_;
    std::uint32_t window_ = ' '; // the data begins as if after white space
};

// Takes the first bytes of a stream's data and then stops it (by throwing).
class HeadCollector : public Pipeline {
public:
    explicit HeadCollector(size_t limit) : Pipeline("head", nullptr), limit_(limit) {}
    void write(unsigned char const* data, size_t len) override {
        const size_t n = std::min(len, limit_ - bytes.size());
        bytes.append(reinterpret_cast<const char*>(data), n);
        if (bytes.size() >= limit_)
            throw std::length_error("enough of the stream");
    }
    void finish() override {}
    std::string bytes;

private:
    size_t limit_;
};

// The filters of a stream dictionary as a list, with the parameters of each (null where none).
std::vector<std::pair<QPDFObjectHandle, QPDFObjectHandle>> FiltersOf(QPDFObjectHandle dict) {
    std::vector<std::pair<QPDFObjectHandle, QPDFObjectHandle>> out;
    auto filter = dict.getKey("/Filter"), parms = dict.getKey("/DecodeParms");
    if (filter.isArray()) {
        for (int i = 0; i < filter.getArrayNItems(); ++i)
            out.emplace_back(filter.getArrayItem(i),
                             parms.isArray() ? parms.getArrayItem(i) : QPDFObjectHandle::newNull());
    } else if (!filter.isNull()) {
        out.emplace_back(filter, parms.isArray() ? parms.getArrayItem(0) : parms);
    }
    return out;
}

// Decodes data by filters, one filter after the other, streams of `scratch` holding each step: what every
// filter gives (not only the last) is held to the counter's budget. The last filter's output goes into the
// counter, which notes a step over the budget.
void DecodeChain(QPDF& scratch, std::string data,
                 std::vector<std::pair<QPDFObjectHandle, QPDFObjectHandle>> filters, DecodedCounter& counter,
                 std::uint64_t budget) {
    if (filters.empty()) {
        try {
            counter.write(reinterpret_cast<const unsigned char*>(data.data()), data.size());
        } catch (const std::exception&) {
        }
        return;
    }
    auto stream = QPDFObjectHandle::newStream(&scratch);
    for (size_t i = 0; i < filters.size(); ++i) {
        const bool last = i + 1 == filters.size();
        std::string out;
        DecodedCounter step(budget, &out);
        // The filter and its parameters as values of their own (they may belong to another document).
        stream.replaceStreamData(std::move(data), QPDFObjectHandle::parse(filters[i].first.unparseResolved()),
                                 QPDFObjectHandle::parse(filters[i].second.unparseResolved()));
        try {
            stream.pipeStreamData(last ? &counter : &step, nullptr, 0, qpdf_dl_specialized, true, false);
        } catch (const std::exception&) {
            // what was decoded before the damage goes on to the next filter, as a reader's would
        }
        if (step.over)
            counter.over = true;
        if (last || step.over)
            break;
        data = std::move(out);
    }
    stream.replaceStreamData(std::string(), QPDFObjectHandle::newNull(), QPDFObjectHandle::newNull());
}

// Pipes the stream's data, decoded as a reader would decode it, into the counter; a chain of filters one
// filter at a time (in streams of scratch), each filter's output bounded by budget. A stream that cannot be
// decoded is left to its reader; one that is over its budget is not.
void Decode(QPDFObjectHandle stream, DecodedCounter& counter, QPDF& scratch, std::uint64_t budget) {
    auto filters = FiltersOf(stream.getDict());
    if (filters.size() > 1) {
        const auto raw = stream.getRawStreamData();
        DecodeChain(scratch, std::string(reinterpret_cast<const char*>(raw->getBuffer()), raw->getSize()),
                    filters, counter, budget);
        return;
    }
    try {
        stream.pipeStreamData(&counter, nullptr, 0, qpdf_dl_specialized, true, false);
    } catch (const std::exception&) {
        if (!counter.over)
            return;
    }
}

// --- the sizes that image codestreams declare (a decoder allocates by them, not by the image dictionary) ---

struct Declared {
    std::uint64_t width, height;
};

std::uint64_t Be(std::string_view d, size_t at, size_t n) {
    std::uint64_t v = 0;
    for (size_t i = 0; i < n; ++i)
        v = (v << 8) | static_cast<unsigned char>(d[at + i]);
    return v;
}

// A JPEG (DCT) stream: the size of its frame header (SOFn); none when there is none before the scan.
std::vector<Declared> DctSizes(std::string_view d) {
    if (d.size() < 4 || Be(d, 0, 2) != 0xffd8)
        return {};
    size_t at = 2;
    while (at + 4 <= d.size()) {
        if (static_cast<unsigned char>(d[at]) != 0xff) {
            ++at;
            continue;
        }
        const unsigned marker = static_cast<unsigned char>(d[at + 1]);
        if (marker == 0xff) {
            ++at; // fill byte
            continue;
        }
        if (marker == 0xd8 || marker == 0x01 || (marker >= 0xd0 && marker <= 0xd7)) {
            at += 2;
            continue;
        }
        if (marker == 0xd9 || marker == 0xda)
            break;
        const size_t length = Be(d, at + 2, 2);
        const bool frame =
            marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
        if (frame && at + 9 <= d.size())
            return {{Be(d, at + 7, 2), Be(d, at + 5, 2)}};
        at += 2 + length;
    }
    return {};
}

// A JPEG 2000 codestream's image size (SIZ: Xsiz - XOsiz by Ysiz - YOsiz), at its start.
std::vector<Declared> J2kSizes(std::string_view d) {
    if (d.size() < 24 || Be(d, 0, 4) != 0xff4fff51)
        return {};
    const std::uint64_t x = Be(d, 8, 4), y = Be(d, 12, 4), x0 = Be(d, 16, 4), y0 = Be(d, 20, 4);
    return {{x > x0 ? x - x0 : 0, y > y0 ? y - y0 : 0}};
}

// A JPX stream: a bare codestream, or a JP2 file whose header box (ihdr) and codestream box each declare a
// size.
std::vector<Declared> JpxSizes(std::string_view d) {
    if (auto bare = J2kSizes(d); !bare.empty())
        return bare;
    std::vector<Declared> sizes;
    // Boxes: length (4; 1: an 8-byte length follows; 0: to the end), type (4), contents.
    auto boxes = [&](std::string_view data, auto&& self, int depth) -> void {
        size_t at = 0;
        while (at + 8 <= data.size() && depth < 4) {
            std::uint64_t length = Be(data, at, 4);
            const std::uint64_t type = Be(data, at + 4, 4);
            size_t header = 8;
            if (length == 1 && at + 16 <= data.size())
                length = Be(data, at + 8, 8), header = 16;
            else if (length == 0)
                length = data.size() - at;
            if (length < header || length > data.size() - at)
                length = data.size() - at; // a box cut short: what there is of it
            const std::string_view contents = data.substr(at + header, length - header);
            if (type == 0x6a703268) // jp2h
                self(contents, self, depth + 1);
            else if (type == 0x69686472 && contents.size() >= 8) // ihdr: height, width
                sizes.push_back({Be(contents, 4, 4), Be(contents, 0, 4)});
            else if (type == 0x6a703263) // jp2c
                for (const auto& s : J2kSizes(contents))
                    sizes.push_back(s);
            if (length <= header && length != data.size() - at)
                break;
            at += length;
        }
    };
    boxes(d, boxes, 0);
    return sizes;
}

// A JBIG2 stream (embedded: segments without a file header): the page information (width, height; an
// unknown height counts as one row) and every region's size, including the collective bitmap of a pattern
// dictionary.
std::vector<Declared> Jbig2Sizes(std::string_view d) {
    std::vector<Declared> sizes;
    size_t at = 0;
    while (at + 11 <= d.size()) {
        const std::uint64_t number = Be(d, at, 4);
        const unsigned flags = static_cast<unsigned char>(d[at + 4]);
        const unsigned type = flags & 0x3f;
        at += 5;
        std::uint64_t referred = static_cast<unsigned char>(d[at]) >> 5;
        if (referred == 7) {
            if (at + 4 > d.size())
                break;
            referred = Be(d, at, 4) & 0x1fffffff;
            at += 4 + (referred + 8) / 8;
        } else {
            at += 1;
        }
        at += referred * (number <= 256 ? 1 : number <= 65536 ? 2 : 4);
        at += (flags & 0x40) ? 4 : 1;
        if (at + 4 > d.size())
            break;
        const std::uint64_t length = Be(d, at, 4);
        at += 4;
        const std::string_view data = d.substr(std::min(at, d.size()));
        if (type == 48 && data.size() >= 8) { // page information
            const std::uint64_t height = Be(data, 4, 4);
            sizes.push_back({Be(data, 0, 4), height == 0xffffffff ? 1 : height});
        } else if (type == 16 && data.size() >= 7) { // pattern dictionary: width, height, largest grey value
            sizes.push_back({Be(data, 1, 1) * (Be(data, 3, 4) + 1), Be(data, 2, 1)});
        } else if ((type == 6 || type == 7 || type == 22 || type == 23 || type == 36 || type == 38 ||
                    type == 39 || type == 40 || type == 42 || type == 43) &&
                   data.size() >= 8) { // a region: its information field begins with width and height
            sizes.push_back({Be(data, 0, 4), Be(data, 4, 4)});
        }
        if (type == 51 || length == 0xffffffff)
            break; // the end of the file, or a region whose length only its end tells
        if (length > d.size() - std::min(at, d.size()))
            break;
        at += static_cast<size_t>(length);
    }
    return sizes;
}

// The sizes that the data of an image with the given last filter declares (none for other filters).
std::vector<Declared> CodestreamSizes(const std::string& filter, std::string_view data) {
    if (filter == "/DCTDecode" || filter == "/DCT")
        return DctSizes(data);
    if (filter == "/JPXDecode")
        return JpxSizes(data);
    if (filter == "/JBIG2Decode")
        return Jbig2Sizes(data);
    return {};
}

bool IsCodestreamFilter(QPDFObjectHandle filter) {
    return filter.isName() && (filter.getName() == "/DCTDecode" || filter.getName() == "/DCT" ||
                               filter.getName() == "/JPXDecode" || filter.getName() == "/JBIG2Decode");
}

void CheckDeclaredSizes(const std::vector<Declared>& sizes, const TbrPdfLimits& limits) {
    for (const auto& size : sizes)
        CheckImageBounds(static_cast<long long>(std::min<std::uint64_t>(size.width, LLONG_MAX)),
                         static_cast<long long>(std::min<std::uint64_t>(size.height, LLONG_MAX)), limits);
}

// Finds the inline images of a content stream and checks their pixel size: the entries between the
// operators BI and ID are the image's dictionary.
class InlineImageCheck : public QPDFObjectHandle::ParserCallbacks {
public:
    explicit InlineImageCheck(const TbrPdfLimits& limits) : limits_(limits) {}
    void handleObject(QPDFObjectHandle obj) override {
        if (obj.isOperator()) {
            const std::string op = obj.getOperatorValue();
            if (op == "BI") {
                inImage_ = true;
                entries_.clear();
            } else if (op == "ID" && inImage_) {
                inImage_ = false;
                long long width = -1, height = -1;
                filter_.clear();
                for (size_t i = 0; i + 1 < entries_.size(); i += 2) {
                    if (!entries_[i].isName())
                        continue;
                    const std::string key = entries_[i].getName();
                    auto value = entries_[i + 1];
                    if ((key == "/F" || key == "/Filter") && IsCodestreamFilter(value))
                        filter_ = value.getName();
                    if (!value.isInteger())
                        continue;
                    if (key == "/W" || key == "/Width")
                        width = value.getIntValue();
                    else if (key == "/H" || key == "/Height")
                        height = value.getIntValue();
                }
                if (width >= 0 && height >= 0)
                    CheckImageBounds(width, height, limits_);
            }
            return;
        }
        if (obj.isInlineImage()) {
            // The image's data: a codestream declares the size its decoder allocates.
            if (!filter_.empty())
                CheckDeclaredSizes(CodestreamSizes(filter_, obj.getInlineImageValue()), limits_);
            filter_.clear();
            return;
        }
        if (inImage_)
            entries_.push_back(obj);
    }
    void handleEOF() override {}

private:
    const TbrPdfLimits& limits_;
    bool inImage_ = false;
    std::vector<QPDFObjectHandle> entries_;
    std::string filter_; // the image's codestream filter, if any
};

void CheckInlineImages(QPDFObjectHandle stream, const TbrPdfLimits& limits) {
    InlineImageCheck check(limits);
    try {
        QPDFObjectHandle::parseContentStream(stream, &check);
    } catch (const EmyException&) {
        throw;
    } catch (const std::exception&) {
        // content that cannot be parsed is the renderer's to refuse
    }
}

// A stream that a renderer may read as content: a form, a pattern, a glyph of a Type 3 font (which has no
// marks of its own). Fonts, colour profiles, embedded files and the file's own structure are not.
bool MayBeContent(QPDFObjectHandle stream) {
    auto dict = stream.getDict();
    for (const char* key : {"/Length1", "/Length2", "/Length3", "/N"})
        if (dict.hasKey(key))
            return false;
    auto type = dict.getKey("/Type");
    if (type.isName() && !type.isNameAndEquals("/XObject") && !type.isNameAndEquals("/Pattern"))
        return false;
    auto subtype = dict.getKey("/Subtype");
    return !subtype.isName() || subtype.isNameAndEquals("/Form");
}

bool IsImage(QPDFObjectHandle stream) {
    return stream.getDict().getKey("/Subtype").isNameAndEquals("/Image");
}

// The first limit bytes of the stream's data as it is stored (all of it for limit 0).
std::string RawHead(QPDFObjectHandle stream, size_t limit) {
    if (limit == 0) {
        const auto raw = stream.getRawStreamData();
        return std::string(reinterpret_cast<const char*>(raw->getBuffer()), raw->getSize());
    }
    HeadCollector head(limit);
    try {
        stream.pipeStreamData(&head, nullptr, 0, qpdf_dl_none, true, false);
    } catch (const std::exception&) {
    }
    return std::move(head.bytes);
}

// An image by the size its dictionary gives and by the sizes its codestream (JPEG, JPEG 2000, JBIG2 and the
// JBIG2 segments it shares with other images) declares. Filters before the codestream's are decoded, each
// held to the budget.
void CheckImage(QPDFObjectHandle stream, const TbrPdfLimits& limits, QPDF& scratch,
                const StreamBudget& budget) {
    auto dict = stream.getDict();
    auto width = dict.getKey("/Width"), height = dict.getKey("/Height");
    if (width.isInteger() && height.isInteger())
        CheckImageBounds(width.getIntValue(), height.getIntValue(), limits);
    auto filters = FiltersOf(dict);
    if (filters.empty() || !IsCodestreamFilter(filters.back().first))
        return;
    const std::string filter = filters.back().first.getName();
    // A JBIG2 stream is read segment by segment to its end; the others declare their size at their start.
    const size_t head = filter == "/JBIG2Decode" ? 0 : 1 << 20;
    std::string data;
    if (filters.size() == 1) {
        data = RawHead(stream, head);
    } else {
        DecodedCounter counter(budget.bytes, &data);
        filters.pop_back();
        DecodeChain(scratch, RawHead(stream, 0), filters, counter, budget.bytes);
        if (counter.over)
            budget.Exceeded();
    }
    CheckDeclaredSizes(CodestreamSizes(filter, data), limits);
    if (filter == "/JBIG2Decode") {
        auto parms = dict.getKey("/DecodeParms");
        auto globals = (parms.isArray() ? parms.getArrayItem(parms.getArrayNItems() - 1) : parms)
                           .getKey("/JBIG2Globals");
        if (globals.isStream())
            CheckDeclaredSizes(Jbig2Sizes(RawHead(globals, 0)), limits);
    }
}

// Raises EmyException when count objects are more than the limits allow.
void CheckObjectCount(std::uint64_t count, const TbrPdfLimits& limits) {
    if (limits.MaxObjects > 0 && count > limits.MaxObjects)
        throw EmyException("PDF-fel: Dokumentet har för många objekt: " + std::to_string(count) + " (högst " +
                           std::to_string(limits.MaxObjects) + ")");
}

// A non-negative direct integer, or none.
std::optional<std::uint64_t> Count(QPDFObjectHandle o) {
    if (o.isIndirect() || !o.isInteger() || o.getIntValue() < 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(o.getIntValue());
}

// The bytes of a PDF file read as an opening reader reads them, from the header on (a reader takes the
// offsets in the file from where its header begins). Objects are parsed without being resolved.
class RawFile {
public:
    explicit RawFile(const std::string& bytes) {
        const size_t header = std::string_view(bytes).substr(0, 1024).find("%PDF-");
        view_ = std::string_view(bytes).substr(header == std::string_view::npos ? 0 : header);
        buffer_ = std::make_unique<Buffer>(reinterpret_cast<unsigned char*>(const_cast<char*>(view_.data())),
                                           view_.size());
        input_ = std::make_shared<BufferInputSource>("file", buffer_.get());
        scratch_.emptyPDF();
        scratch_.setSuppressWarnings(true);
    }

    std::string_view View() const { return view_; }

    // The offset that the last "startxref" near the end of the file gives, if any.
    std::optional<std::uint64_t> StartXRef() {
        const size_t tail = view_.size() > 1054 ? view_.size() - 1054 : 0;
        const size_t at = view_.rfind("startxref");
        if (at == std::string_view::npos || at < tail)
            return std::nullopt;
        input_->seek(static_cast<qpdf_offset_t>(at + 9), SEEK_SET);
        const auto token = tokenizer_.readToken(input_, "file");
        if (token.getType() != QPDFTokenizer::tt_integer)
            return std::nullopt;
        const long long offset = QUtil::string_to_ll(token.getValue().c_str());
        return offset >= 0 ? std::optional<std::uint64_t>(offset) : std::nullopt;
    }

    // The dictionary that follows at the input's place.
    std::optional<QPDFObjectHandle> Dictionary() {
        bool empty = false;
        auto object = QPDFObjectHandle::parse(input_, "file", tokenizer_, empty, nullptr, &scratch_);
        if (empty || !object.isDictionary())
            return std::nullopt;
        return object;
    }

    // A cross-reference table at offset: its trailer dictionary.
    std::optional<QPDFObjectHandle> TableTrailer(size_t offset) {
        const size_t at = view_.find("trailer", offset);
        if (at == std::string_view::npos)
            return std::nullopt;
        input_->seek(static_cast<qpdf_offset_t>(at + 7), SEEK_SET);
        return Dictionary();
    }

    // The stream object at offset ("<number> <generation> obj << ... >> stream"): its dictionary and its
    // data, which runs by its /Length or to its "endstream", whichever ends later, or to the end of the file.
    std::optional<std::pair<QPDFObjectHandle, std::string_view>> StreamAt(size_t offset) {
        input_->seek(static_cast<qpdf_offset_t>(offset), SEEK_SET);
        const auto number = tokenizer_.readToken(input_, "file");
        const auto generation = tokenizer_.readToken(input_, "file");
        const auto keyword = tokenizer_.readToken(input_, "file");
        if (number.getType() != QPDFTokenizer::tt_integer ||
            generation.getType() != QPDFTokenizer::tt_integer || !keyword.isWord("obj"))
            return std::nullopt;
        auto dict = Dictionary();
        if (!dict || !tokenizer_.readToken(input_, "file").isWord("stream"))
            return std::nullopt;
        // The line end after the keyword; a reader also steps over other white space there.
        size_t start = static_cast<size_t>(input_->tell());
        if (start < view_.size() && view_[start] == '\r')
            start += start + 1 < view_.size() && view_[start + 1] == '\n' ? 2 : 1;
        else if (start < view_.size() && view_[start] == '\n')
            ++start;
        else
            while (start < view_.size() && QUtil::is_space(view_[start]))
                ++start;
        start = std::min(start, view_.size());
        size_t end = view_.find("endstream", start);
        end = end == std::string_view::npos ? view_.size() : end;
        if (auto length = Count(dict->getKey("/Length")); length && *length <= view_.size() - start)
            end = std::max(end, start + static_cast<size_t>(*length));
        return std::make_pair(*dict, view_.substr(start, end - start));
    }

    // A document for streams made of the file's bytes.
    QPDF& Scratch() { return scratch_; }

private:
    std::string_view view_;
    std::unique_ptr<Buffer> buffer_;
    std::shared_ptr<InputSource> input_;
    QPDFTokenizer tokenizer_;
    QPDF scratch_;
};

// True when o is a reference or holds one.
bool HoldsReference(QPDFObjectHandle o, int depth = 0) {
    if (o.isIndirect())
        return true;
    if (depth > 8)
        return false;
    if (o.isArray()) {
        for (auto& item : o.getArrayAsVector())
            if (HoldsReference(item, depth + 1))
                return true;
    } else if (o.isDictionary()) {
        for (const auto& key : o.getKeys())
            if (HoldsReference(o.getKey(key), depth + 1))
                return true;
    }
    return false;
}

// Raises EmyException when a value of a cross-reference section that says where sections are, how many
// entries they have or how they decode is given as a reference: a reader would resolve it from sections read
// before, so that what the file claims could not be checked from its bytes. Such values are always written
// as they are.
void RequireDirect(QPDFObjectHandle dict, std::initializer_list<const char*> keys) {
    for (const char* key : keys)
        if (HoldsReference(dict.getKey(key)))
            throw EmyException(std::string("PDF-fel: Dokumentets objekttabell är felaktig: ") + key +
                               " anges genom en hänvisning");
}

// The entries that a cross-reference stream's dictionary lists (by /Index, or else /Size), and their bytes
// (by /W); none where a value is not a direct count.
struct XRefClaim {
    std::optional<std::uint64_t> entries, bytes;
};

XRefClaim ClaimOf(QPDFObjectHandle dict) {
    XRefClaim claim;
    auto index = dict.getKey("/Index");
    if (index.isArray() && !index.isIndirect()) {
        std::uint64_t entries = 0;
        for (int i = 1; i < index.getArrayNItems(); i += 2) {
            const auto n = Count(index.getArrayItem(i));
            if (!n)
                return claim;
            entries += std::min<std::uint64_t>(*n, UINT32_MAX);
        }
        claim.entries = entries;
    } else {
        claim.entries = Count(dict.getKey("/Size"));
    }
    auto widths = dict.getKey("/W");
    if (!claim.entries || widths.isIndirect() || !widths.isArray())
        return claim;
    std::uint64_t width = 0;
    for (auto& w : widths.getArrayAsVector()) {
        const auto n = Count(w);
        if (!n)
            return claim;
        width += std::min<std::uint64_t>(*n, UINT32_MAX);
    }
    claim.bytes = width > 0 && *claim.entries > UINT64_MAX / width ? UINT64_MAX : *claim.entries * width;
    return claim;
}

} // namespace

void CheckCrossReferenceBounds(const std::string& bytes, const TbrPdfLimits& limits) {
    RawFile file(bytes);
    const StreamBudget budget(bytes.size(), limits);
    std::uint64_t entries = 0;
    // A stream is checked by what it claims, then by what it decodes to (decoding stops at the budget).
    auto checkStream = [&](std::uint64_t offset) -> std::optional<std::uint64_t> {
        if (offset >= file.View().size())
            return std::nullopt;
        auto stream = file.StreamAt(static_cast<size_t>(offset));
        if (!stream || !stream->first.getKey("/Type").isNameAndEquals("/XRef"))
            return std::nullopt;
        RequireDirect(stream->first, {"/Size", "/Index", "/W", "/Prev", "/Filter", "/DecodeParms"});
        const XRefClaim claim = ClaimOf(stream->first);
        if (claim.entries)
            CheckObjectCount(entries += *claim.entries, limits);
        if (claim.bytes && budget.bytes > 0 && *claim.bytes > budget.bytes)
            budget.Exceeded();
        DecodedCounter counter(budget.bytes);
        DecodeChain(file.Scratch(), std::string(stream->second), FiltersOf(stream->first), counter,
                    budget.bytes);
        if (counter.over)
            budget.Exceeded();
        return Count(stream->first.getKey("/Prev"));
    };

    std::set<std::uint64_t> visited;
    auto next = file.StartXRef();
    while (next && *next > 0 && visited.insert(*next).second) {
        try {
            size_t at = static_cast<size_t>(std::min<std::uint64_t>(*next, file.View().size()));
            while (at < file.View().size() && QUtil::is_space(file.View()[at]))
                ++at;
            if (file.View().substr(at, 4) == "xref") {
                auto trailer = file.TableTrailer(at);
                if (!trailer)
                    return;
                RequireDirect(*trailer, {"/Prev", "/XRefStm"});
                if (auto stream = Count(trailer->getKey("/XRefStm")))
                    checkStream(*stream);
                next = Count(trailer->getKey("/Prev"));
            } else {
                next = checkStream(at);
            }
        } catch (const EmyException&) {
            throw;
        } catch (const std::exception&) {
            return; // what cannot be read here a reader cannot read either: it rebuilds the table from the
                    // objects
        }
    }
}

void CheckImageBounds(long long width, long long height, const TbrPdfLimits& limits) {
    if (width < 0 || height < 0)
        return; // no image the renderer draws
    if (!ImageSizeWithin(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height),
                         limits.MaxImageSide, limits.MaxImageArea))
        throw EmyException("PDF-fel: En bild i dokumentet är för stor: " +
                           ImageSizeText(static_cast<std::uint64_t>(width),
                                         static_cast<std::uint64_t>(height), limits.MaxImageSide,
                                         limits.MaxImageArea));
}

void CheckDecodingBounds(QPDF& doc, std::uint64_t fileSize, const TbrPdfLimits& limits) {
    const StreamBudget budget(fileSize, limits);
    QPDF scratch; // streams of a chain of filters, decoded one filter at a time
    scratch.emptyPDF();
    scratch.setSuppressWarnings(true);
    std::set<QPDFObjGen> checked;
    // One stream, or several counted together; inline images are looked for in content.
    auto count = [&](const std::vector<QPDFObjectHandle>& streams, bool content) {
        DecodedCounter counter(budget.bytes);
        for (auto stream : streams) {
            if (!stream.isStream())
                continue;
            checked.insert(stream.getObjGen());
            const bool before = counter.inlineImage;
            counter.inlineImage = false;
            Decode(stream, counter, scratch, budget.bytes);
            if (counter.over)
                budget.Exceeded();
            if (content && counter.inlineImage)
                CheckInlineImages(stream, limits);
            counter.inlineImage = counter.inlineImage || before;
        }
    };

    // Object streams first: reading any object of one decodes the whole stream.
    std::set<int> objectStreams;
    for (const auto& [og, entry] : doc.getXRefTable())
        if (entry.getType() == 2)
            objectStreams.insert(entry.getObjStreamNumber());
    for (int number : objectStreams) {
        auto stream = doc.getObjectByID(number, 0);
        if (stream.isStream())
            if (const auto n = Count(stream.getDict().getKey("/N")))
                CheckObjectCount(*n, limits);
        count({stream}, false);
    }

    const auto pages = QPDFPageDocumentHelper(doc).getAllPages();
    if (limits.MaxPages > 0 && pages.size() > limits.MaxPages)
        throw EmyException("PDF-fel: Dokumentet har för många sidor: " + std::to_string(pages.size()) +
                           " (högst " + std::to_string(limits.MaxPages) + ")");
    for (auto page : pages) {
        auto contents = page.getObjectHandle().getKey("/Contents");
        count(contents.isArray() ? contents.getArrayAsVector() : std::vector<QPDFObjectHandle>{contents},
              true);
    }

    // Every other stream: images by their size, the rest (forms, patterns, fonts, embedded files, ...) by
    // what they decode to.
    for (auto& object : doc.getAllObjects()) {
        if (!object.isStream() || checked.count(object.getObjGen()))
            continue;
        if (IsImage(object))
            CheckImage(object, limits, scratch, budget);
        else
            count({object}, MayBeContent(object));
    }
}
