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
    explicit DecodedCounter(std::uint64_t budget) : Pipeline("decoded size", nullptr), budget_(budget) {}

    void write(unsigned char const* data, size_t len) override {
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
    std::uint32_t window_ = ' '; // the data begins as if after white space
};

// Pipes the stream's data, decoded as a reader would decode it, into the counter. A stream that cannot be
// decoded is left to its reader; one that is over its budget is not.
void Decode(QPDFObjectHandle stream, DecodedCounter& counter) {
    try {
        stream.pipeStreamData(&counter, nullptr, 0, qpdf_dl_specialized, true, false);
    } catch (const std::exception&) {
        if (!counter.over)
            return;
    }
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
                for (size_t i = 0; i + 1 < entries_.size(); i += 2) {
                    if (!entries_[i].isName() || !entries_[i + 1].isInteger())
                        continue;
                    const std::string key = entries_[i].getName();
                    if (key == "/W" || key == "/Width")
                        width = entries_[i + 1].getIntValue();
                    else if (key == "/H" || key == "/Height")
                        height = entries_[i + 1].getIntValue();
                }
                if (width >= 0 && height >= 0)
                    CheckImageBounds(width, height, limits_);
            }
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

void CheckImage(QPDFObjectHandle stream, const TbrPdfLimits& limits) {
    auto dict = stream.getDict();
    auto width = dict.getKey("/Width"), height = dict.getKey("/Height");
    if (width.isInteger() && height.isInteger())
        CheckImageBounds(width.getIntValue(), height.getIntValue(), limits);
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

    // A stream of the scratch document with the given data and the filters of dict.
    QPDFObjectHandle ScratchStream(QPDFObjectHandle dict, std::string_view data) {
        auto stream = QPDFObjectHandle::newStream(&scratch_);
        stream.replaceStreamData(std::string(data), dict.getKey("/Filter"), dict.getKey("/DecodeParms"));
        return stream;
    }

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
        Decode(file.ScratchStream(stream->first, stream->second), counter);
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
            Decode(stream, counter);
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

    for (auto& page : QPDFPageDocumentHelper(doc).getAllPages()) {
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
            CheckImage(object, limits);
        else
            count({object}, MayBeContent(object));
    }
}
