/*
 * Builds small PDF documents in memory with qpdf from PageSpec lists, and reads written PDFs back
 * into PageInfo records, so tests can feed a document in and inspect what comes out. MakePdf turns
 * each PageSpec into a page dictionary, a content stream and, when asked, a printable annotation,
 * then writes the document with QPDFWriter, optionally linearized or encrypted. ReadPages parses
 * each page's content with PlacementReader to find the form XObject it draws and the matrix set
 * before it. MapFormPoint combines that matrix with the form's own to place form points on the
 * page. DecodePng turns PNG bytes into packed RGB for pixel checks.
 */
#include "PdfTestDocs.h"

#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <png.h>
#include <sstream>
#include <stdexcept>

namespace pdftest {
namespace {

// Formats with the classic locale, so the decimal separator is a point whatever the global locale
// is. The default stream precision keeps six significant digits: 595.28 gives "595.28" and
// 1234.567 gives "1234.57".
std::string Str(double v) {
    std::ostringstream s;
    s.imbue(std::locale::classic());
    s << v;
    return s.str();
}

// Returns the corners in the order llx, lly, urx, ury, so [0 0 612 792] gives {0, 0, 612, 792}.
std::array<double, 4> Rect(QPDFObjectHandle array) {
    auto r = array.getArrayAsRectangle();
    return {r.llx, r.lly, r.urx, r.ury};
}

// Falls back to the identity matrix when the value is not an array of exactly six items, as for a
// form without /Matrix.
std::array<double, 6> Matrix(QPDFObjectHandle array) {
    std::array<double, 6> m{1, 0, 0, 1, 0, 0};
    if (array.isArray() && array.getArrayNItems() == 6)
        for (int i = 0; i < 6; ++i)
            m[i] = array.getArrayItem(i).getNumericValue();
    return m;
}

// Returns the stream's data with its filters decoded (qpdf_dl_all), as raw bytes in a string.
std::string Data(QPDFObjectHandle stream) {
    auto buffer = stream.getStreamData(qpdf_dl_all);
    return std::string(reinterpret_cast<const char*>(buffer->getBuffer()), buffer->getSize());
}

// Collects the operands of the last "cm" and the name of the last "Do" of a content stream.
class PlacementReader : public QPDFObjectHandle::ParserCallbacks {
public:
    // Operands seen since the last operator. Each operator clears them, so they always belong to
    // the operator that follows.
    std::vector<QPDFObjectHandle> operands;
    // Overwritten by each cm that has six operands, not multiplied with earlier ones; it stays the
    // identity when the stream has no cm.
    std::array<double, 6> cm{1, 0, 0, 1, 0, 0};
    // Name operand of the last Do, with the leading slash qpdf keeps in names, which matches the
    // keys of the /XObject dictionary; it is empty when nothing is drawn.
    std::string doName;
    void handleObject(QPDFObjectHandle obj) override {
        if (!obj.isOperator()) {
            operands.push_back(obj);
            return;
        }
        const std::string op = obj.getOperatorValue();
        // An operator with a different operand count is ignored, but it still clears the operands.
        if (op == "cm" && operands.size() == 6)
            for (int i = 0; i < 6; ++i)
                cm[i] = operands[i].getNumericValue();
        if (op == "Do" && operands.size() == 1)
            doName = operands[0].getName();
        operands.clear();
    }
    void handleEOF() override {}
};

} // namespace

std::string MakePdf(const std::vector<PageSpec>& pages, const DocOptions& options) {
    QPDF pdf;
    pdf.emptyPDF();
    QPDFPageDocumentHelper helper(pdf);
    for (size_t i = 0; i < pages.size(); ++i) {
        const PageSpec& spec = pages[i];
        std::string dict = "<< /Type /Page /MediaBox [0 0 " + Str(spec.width) + " " + Str(spec.height) + "]";
        if (spec.rotate != 0)
            dict += " /Rotate " + std::to_string(spec.rotate);
        if (spec.cropBox) {
            const auto& c = *spec.cropBox;
            dict += " /CropBox [" + Str(c[0]) + " " + Str(c[1]) + " " + Str(c[2]) + " " + Str(c[3]) + "]";
        }
        dict += " /Resources << >> >>";
        auto page = pdf.makeIndirectObject(QPDFObjectHandle::parse(dict));
        // Without given content the page gets the marker "% page N" with its 1-based index plus
        // one line, e.g. "% page 3" for pages[2], so pages can be told apart after they are
        // redrawn.
        const std::string content =
            spec.content.empty() ? "% page " + std::to_string(i + 1) + "\n0 0 m 10 10 l S\n" : spec.content;
        page.replaceKey("/Contents", QPDFObjectHandle::newStream(&pdf, content));
        // The appearance is a form XObject whose BBox covers the whole page, placed under /AP /N
        // of a Square annotation with /F 4 (the print flag) and the same Rect.
        if (!spec.annotationDrawing.empty()) {
            const std::string box = "[0 0 " + Str(spec.width) + " " + Str(spec.height) + "]";
            auto appearance = QPDFObjectHandle::newStream(&pdf, spec.annotationDrawing);
            appearance.getDict().replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
            appearance.getDict().replaceKey("/Subtype", QPDFObjectHandle::newName("/Form"));
            appearance.getDict().replaceKey("/BBox", QPDFObjectHandle::parse(box));
            auto annot = pdf.makeIndirectObject(QPDFObjectHandle::parse(
                "<< /Type /Annot /Subtype /Square /F 4 /Rect " + box + " /AP << >> >>"));
            annot.getKey("/AP").replaceKey("/N", appearance);
            page.replaceKey("/Annots", QPDFObjectHandle::newArray({annot}));
        }
        // false appends the page after those already added, which keeps the order of pages.
        helper.addPage(QPDFPageObjectHelper(page), false);
    }
    QPDFWriter writer(pdf);
    writer.setOutputMemory();
    writer.setCompressStreams(false); // readable content for the checks
    writer.setLinearization(options.linearize);
    // R6 encryption with every permission granted. UserPassword sets a non-empty user password so
    // opening needs it; OwnerPasswordOnly leaves the user password empty so the document opens
    // without one.
    if (options.encryption != Encryption::None) {
        const char* user = options.encryption == Encryption::UserPassword ? "hemligt" : "";
        writer.setR6EncryptionParameters(user, "agare", true, true, true, true, true, true, qpdf_r3p_full,
                                         true);
    }
    writer.write();
    auto buffer = writer.getBufferSharedPointer();
    return std::string(reinterpret_cast<const char*>(buffer->getBuffer()), buffer->getSize());
}

std::vector<PageInfo> ReadPages(const std::string& bytes) {
    QPDF pdf;
    // Warnings are suppressed so that reading a repaired file prints nothing.
    pdf.setSuppressWarnings(true);
    pdf.processMemoryFile("result", bytes.data(), bytes.size());
    std::vector<PageInfo> out;
    for (auto& page : QPDFPageDocumentHelper(pdf).getAllPages()) {
        PageInfo info;
        info.mediaBox = Rect(page.getMediaBox());
        // /Contents may be one stream or an array of streams; the parts are decoded and joined
        // with nothing between them.
        auto contents = page.getObjectHandle().getKey("/Contents");
        for (auto& part :
             contents.isArray() ? contents.getArrayAsVector() : std::vector<QPDFObjectHandle>{contents})
            if (part.isStream())
                info.content += Data(part);
        // Only the last Do is used, and only when its name is a key of the page's own /Resources
        // /XObject. Otherwise drawsForm stays false and the form fields keep their defaults.
        PlacementReader placement;
        page.parseContents(&placement);
        auto xobjects = page.getObjectHandle().getKey("/Resources").getKey("/XObject");
        if (!placement.doName.empty() && xobjects.isDictionary() && xobjects.hasKey(placement.doName)) {
            auto form = xobjects.getKey(placement.doName);
            info.drawsForm = true;
            info.cm = placement.cm;
            info.formMatrix = Matrix(form.getDict().getKey("/Matrix"));
            info.formBBox = Rect(form.getDict().getKey("/BBox"));
            info.formContent = Data(form);
        }
        out.push_back(info);
    }
    return out;
}

// Applies the form's /Matrix and then cm to (x, y). With an identity formMatrix and cm {0.5, 0, 0,
// 0.5, 10, 20}, (100, 200) lands at (60, 120).
std::array<double, 2> MapFormPoint(const PageInfo& p, double x, double y) {
    const auto& f = p.formMatrix;
    const double fx = f[0] * x + f[2] * y + f[4], fy = f[1] * x + f[3] * y + f[5];
    const auto& c = p.cm;
    return {c[0] * fx + c[2] * fy + c[4], c[1] * fx + c[3] * fy + c[5]};
}

// Pixels are packed row by row, three bytes each, with no row padding. In a 37-pixel-wide image,
// (2, 1) starts at byte (1 * 37 + 2) * 3 = 117.
std::array<int, 3> Png::at(int x, int y) const {
    const size_t i = (static_cast<size_t>(y) * width + x) * 3;
    return {rgb[i], rgb[i + 1], rgb[i + 2]};
}

// Uses libpng's simplified API. Asking for PNG_FORMAT_RGB makes grey, palette and low-bit-depth
// images come back as eight-bit RGB, so callers compare a single layout.
Png DecodePng(const std::string& bytes) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()))
        throw std::runtime_error(std::string("not a PNG: ") + image.message);
    image.format = PNG_FORMAT_RGB;
    Png png;
    png.width = static_cast<int>(image.width);
    png.height = static_cast<int>(image.height);
    // A row stride of 0 means tightly packed rows, which matches the size PNG_IMAGE_SIZE gives and
    // the indexing in Png::at.
    png.rgb.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, png.rgb.data(), 0, nullptr))
        throw std::runtime_error(std::string("bad PNG: ") + image.message);
    return png;
}

} // namespace pdftest
