/*
 * Decodes image bytes with Magick++ and re-encodes them either as a PNG of the first frame or as a
 * PDF with one page per frame, built with qpdf. Each public function goes through readFrames,
 * which initialises Magick++ once and turns empty or undecodable data into EmyException. pngOf and
 * pdfOf then encode the decoded frames. ForIntake decodes once and picks the output by frame
 * count.
 */
#include "ImageConvert.h"

#include "support/brFunc.h"

#include <Magick++.h>
#include <mutex>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>
#include <qpdf/QUtil.hh>
#include <vector>

namespace ImageConvert {
namespace {
// InitializeMagick must run before any other Magick++ call; call_once runs it exactly once even
// when several threads convert at the same time.
void initMagick() {
    static std::once_flag once;
    std::call_once(once, [] { Magick::InitializeMagick(nullptr); });
}

std::vector<Magick::Image> readFrames(const std::string& data) {
    initMagick();
    if (data.empty())
        throw EmyException("Bilden är tom");
    std::vector<Magick::Image> frames;
    try {
        Magick::Blob blob(data.data(), data.size());
        Magick::readImages(&frames, blob);
    } catch (const Magick::Warning&) {
        // A warning leaves the frames read; go on with them.
    } catch (const Magick::Exception& e) {
        throw EmyException(std::string("Bilden kunde inte läsas: ") + e.what());
    }
    // Data can decode without an exception yet yield no frame, or a zero-sized one; both count as
    // an unknown format, so callers may use front() without checking.
    if (frames.empty() || frames.front().columns() == 0 || frames.front().rows() == 0)
        throw EmyException("Bilden kunde inte läsas: okänt bildformat");
    return frames;
}

double resolutionOf(const Magick::Image& img, bool xAxis) {
    double v = xAxis ? img.xResolution() : img.yResolution();
    // A resolution of 1 or less is taken as missing and becomes 72 dpi, so one pixel maps to one
    // PDF point.
    if (v <= 1.0)
        return 72.0;
    // Per-centimetre values become per-inch: 118.11 px/cm × 2.54 ≈ 300 dpi.
    if (img.resolutionUnits() == MagickCore::PixelsPerCentimeterResolution)
        v *= 2.54;
    return v;
}
} // namespace

size_t FrameCount(const std::string& data) {
    return readFrames(data).size();
}

bool IsPng(const std::string& data) {
    return data.size() >= 8 && data.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0;
}

namespace {
std::string pngOf(Magick::Image img) {
    try {
        img.magick("PNG");
        Magick::Blob out;
        img.write(&out);
        return std::string(static_cast<const char*>(out.data()), out.length());
    } catch (const Magick::Exception& e) {
        throw EmyException(std::string("Bilden kunde inte sparas som PNG: ") + e.what());
    }
}

// The frames are changed in place (depth and export format), hence the non-const reference; each
// frame becomes an image XObject on a page sized to it.
std::string pdfOf(std::vector<Magick::Image>& frames) {
    QPDF pdf;
    pdf.emptyPDF();
    QPDFPageDocumentHelper pages(pdf);
    for (auto& frame : frames) {
        const size_t w = frame.columns(), h = frame.rows();
        // Scans are mostly grey: one channel keeps them a third of the size.
        const bool gray =
            frame.type() == MagickCore::GrayscaleType || frame.type() == MagickCore::BilevelType;
        const size_t channels = gray ? 1 : 3;
        Magick::Blob rgb;
        frame.depth(8);
        frame.magick(gray ? "GRAY" : "RGB");
        frame.write(&rgb);
        // The raw export must hold exactly width × height × channels bytes, e.g. 100 × 50 × 3 =
        // 15000 for RGB; any other length would not match /Width, /Height and /BitsPerComponent.
        if (rgb.length() != w * h * channels)
            throw EmyException("Bilden kunde inte göras om till PDF");

        QPDFObjectHandle image = QPDFObjectHandle::newStream(
            &pdf, std::string(static_cast<const char*>(rgb.data()), rgb.length()));
        QPDFObjectHandle dict = image.getDict();
        dict.replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
        dict.replaceKey("/Subtype", QPDFObjectHandle::newName("/Image"));
        dict.replaceKey("/Width", QPDFObjectHandle::newInteger(static_cast<long long>(w)));
        dict.replaceKey("/Height", QPDFObjectHandle::newInteger(static_cast<long long>(h)));
        dict.replaceKey("/ColorSpace", QPDFObjectHandle::newName(gray ? "/DeviceGray" : "/DeviceRGB"));
        dict.replaceKey("/BitsPerComponent", QPDFObjectHandle::newInteger(8));

        // Points are pixels × 72 / dpi: 2480 pixels at 300 dpi give 595.2 pt.
        const double pw = static_cast<double>(w) * 72.0 / resolutionOf(frame, true);
        const double ph = static_cast<double>(h) * 72.0 / resolutionOf(frame, false);
        // The cm operator scales the unit-square image to pw × ph at the origin, and q/Q keep that
        // transform local to the drawing.
        const std::string content = "q " + QUtil::double_to_string(pw, 4) + " 0 0 " +
                                    QUtil::double_to_string(ph, 4) + " 0 0 cm /Im0 Do Q\n";
        // Each page gets its own resources dictionary, so the name /Im0 repeats on every page
        // without clash.
        QPDFObjectHandle resources = QPDFObjectHandle::parse("<< /XObject << >> >>");
        resources.getKey("/XObject").replaceKey("/Im0", image);
        QPDFObjectHandle page = QPDFObjectHandle::parse("<< /Type /Page >>");
        page.replaceKey("/MediaBox", QPDFObjectHandle::newArray(QPDFObjectHandle::Rectangle(0, 0, pw, ph)));
        page.replaceKey("/Resources", resources);
        page.replaceKey("/Contents", QPDFObjectHandle::newStream(&pdf, content));
        // The page is made indirect before it is added; false appends it at the end, which keeps
        // the frame order.
        pages.addPage(QPDFPageObjectHelper(pdf.makeIndirectObject(page)), false);
    }
    QPDFWriter writer(pdf);
    writer.setOutputMemory();
    writer.setCompressStreams(true);
    writer.setStreamDataMode(qpdf_s_compress);
    writer.write();
    auto buf = writer.getBufferSharedPointer();
    return std::string(reinterpret_cast<const char*>(buf->getBuffer()), buf->getSize());
}
} // namespace

std::string FirstFrameToPng(const std::string& data) {
    // readFrames guarantees at least one frame; any further frames are decoded but ignored.
    return pngOf(readFrames(data).front());
}

std::string FramesToPdf(const std::string& data) {
    auto frames = readFrames(data);
    return pdfOf(frames);
}

TIntakeImage ForIntake(const std::string& data) {
    auto frames = readFrames(data);
    TIntakeImage out;
    // Exactly one branch runs, so Pdf and Png are never both filled.
    if (frames.size() > 1)
        out.Pdf = pdfOf(frames);
    else
        out.Png = IsPng(data) ? data : pngOf(frames.front());
    return out;
}
} // namespace ImageConvert
