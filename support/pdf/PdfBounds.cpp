#include "PdfBounds.h"

#include "support/brFunc.h"

#include <qpdf/Pipeline.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>

#include <set>
#include <stdexcept>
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

} // namespace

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
    for (int number : objectStreams)
        count({doc.getObjectByID(number, 0)}, false);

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
