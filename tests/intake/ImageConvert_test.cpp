#include "ScanFixtures.h"
#include "TestEnv.h"
#include "engine/DataModule.h"
#include "engine/intake/ImageConvert.h"
#include "support/brFunc.h"
#include "support/pdf/PdfUnit.h"

#include <Magick++.h>
#include <array>
#include <cstring>
#include <gtest/gtest.h>
#include <png.h>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <vector>

namespace {
// An image file of the given format with n frames of w x h pixels.
std::string makeImage(const std::string& format, size_t n, size_t w = 40, size_t h = 30) {
    Magick::InitializeMagick(nullptr);
    std::vector<Magick::Image> frames;
    for (size_t i = 0; i < n; ++i) {
        Magick::Image img(Magick::Geometry(w, h), Magick::Color(i % 2 ? "red" : "blue"));
        img.magick(format);
        frames.push_back(img);
    }
    Magick::Blob blob;
    if (n == 1) {
        frames.front().write(&blob);
    } else {
        Magick::writeImages(frames.begin(), frames.end(), &blob, true);
    }
    return std::string(static_cast<const char*>(blob.data()), blob.length());
}

size_t pdfPages(const std::string& pdf) {
    QPDF q;
    q.processMemoryFile("test", pdf.data(), pdf.size());
    return QPDFPageDocumentHelper(q).getAllPages().size();
}
} // namespace

TEST(ImageConvert, FramesAndFormats) {
    struct Case {
        const char* format;
        size_t frames;
    } cases[] = {{"JPEG", 1}, {"PNG", 1}, {"BMP", 1}, {"GIF", 1}, {"TIFF", 3}, {"GIF", 2}};
    for (const auto& c : cases) {
        const std::string data = makeImage(c.format, c.frames);
        EXPECT_EQ(ImageConvert::FrameCount(data), c.frames) << c.format;
        const std::string png = ImageConvert::FirstFrameToPng(data);
        EXPECT_TRUE(ImageConvert::IsPng(png)) << c.format;
        EXPECT_EQ(ImageConvert::IsPng(data), std::string(c.format) == "PNG");
    }
}

TEST(ImageConvert, MultiFrameTiffBecomesOnePdfPagePerFrame) {
    const std::string pdf = ImageConvert::FramesToPdf(makeImage("TIFF", 3, 200, 100));
    ASSERT_EQ(pdf.compare(0, 5, "%PDF-"), 0);
    EXPECT_EQ(pdfPages(pdf), 3u);
}

TEST(ImageConvert, UndecodableDataIsAClearError) {
    for (const std::string& bad :
         {std::string(), std::string("not an image at all"), std::string("\x89PNG\r\n\x1a\nbroken")}) {
        EXPECT_THROW(ImageConvert::FrameCount(bad), EmyException);
        EXPECT_THROW(ImageConvert::FirstFrameToPng(bad), EmyException);
    }
}

namespace {
struct DecodedPng {
    int width = 0, height = 0;
    int colourType = -1;
    int bitDepth = 0;
};

DecodedPng pngHeader(const std::string& png) {
    EXPECT_TRUE(ImageConvert::IsPng(png));
    DecodedPng d;
    if (png.size() < 26)
        return d;
    auto be32 = [&](size_t o) {
        return (int(uint8_t(png[o])) << 24) | (int(uint8_t(png[o + 1])) << 16) |
               (int(uint8_t(png[o + 2])) << 8) | int(uint8_t(png[o + 3]));
    };
    d.width = be32(16);
    d.height = be32(20);
    d.bitDepth = uint8_t(png[24]);
    d.colourType = uint8_t(png[25]);
    return d;
}

// The image XObject of each page: its colour space, filter and bits per sample, and its pixels (decoded; fax
// data as it is stored).
struct PageImage {
    std::string colourSpace, filter;
    int width = 0, height = 0, bits = 0;
    std::string pixels;
    std::string decodeParms;
    double pageWidth = 0, pageHeight = 0;
};

std::vector<PageImage> pageImages(const std::string& pdf) {
    QPDF q;
    q.processMemoryFile("test", pdf.data(), pdf.size());
    std::vector<PageImage> out;
    for (auto& page : QPDFPageDocumentHelper(q).getAllPages()) {
        PageImage p;
        const auto box = page.getMediaBox().getArrayAsRectangle();
        p.pageWidth = box.urx - box.llx;
        p.pageHeight = box.ury - box.lly;
        for (auto& [name, image] : page.getImages()) {
            p.colourSpace = image.getDict().getKey("/ColorSpace").getName();
            p.width = static_cast<int>(image.getDict().getKey("/Width").getIntValue());
            p.height = static_cast<int>(image.getDict().getKey("/Height").getIntValue());
            p.bits = static_cast<int>(image.getDict().getKey("/BitsPerComponent").getIntValue());
            p.filter = image.getDict().getKey("/Filter").getName();
            p.decodeParms = image.getDict().getKey("/DecodeParms").unparse();
            auto data =
                p.filter == "/CCITTFaxDecode" ? image.getRawStreamData() : image.getStreamData(qpdf_dl_all);
            p.pixels.assign(reinterpret_cast<const char*>(data->getBuffer()), data->getSize());
        }
        out.push_back(p);
    }
    return out;
}
// Reads a TIFF in memory with libtiff.
struct TiffReader {
    scan::TiffMemory memory;
    TIFF* tif = nullptr;
    explicit TiffReader(const std::string& d) : memory{d} {
        tif = scan::OpenTiffMemory(memory, "r");
        if (!tif)
            throw std::runtime_error("no TIFF");
    }
    ~TiffReader() { TIFFClose(tif); }
};

// The first strip of each page, as stored.
std::vector<std::string> rawStrips(const std::string& tiff) {
    TiffReader r(tiff);
    std::vector<std::string> strips;
    do {
        std::string strip(static_cast<size_t>(TIFFRawStripSize(r.tif, 0)), '\0');
        TIFFReadRawStrip(r.tif, 0, strip.data(), static_cast<tmsize_t>(strip.size()));
        strips.push_back(strip);
    } while (TIFFReadDirectory(r.tif));
    return strips;
}

// Each page of the TIFF as 8-bit grey pixels, decoded by libtiff's own reader.
std::vector<std::vector<std::uint8_t>> tiffPages(const std::string& tiff, int& width, int& height) {
    TiffReader r(tiff);
    std::vector<std::vector<std::uint8_t>> pages;
    do {
        uint32_t w = 0, h = 0;
        TIFFGetField(r.tif, TIFFTAG_IMAGEWIDTH, &w);
        TIFFGetField(r.tif, TIFFTAG_IMAGELENGTH, &h);
        std::vector<uint32_t> raster(size_t(w) * h);
        if (!TIFFReadRGBAImageOriented(r.tif, w, h, raster.data(), ORIENTATION_TOPLEFT, 0))
            throw std::runtime_error("TIFF page not decoded");
        std::vector<std::uint8_t> grey(raster.size());
        for (size_t i = 0; i < raster.size(); ++i)
            grey[i] = static_cast<std::uint8_t>(TIFFGetR(raster[i]));
        pages.push_back(std::move(grey));
        width = int(w), height = int(h);
    } while (TIFFReadDirectory(r.tif));
    return pages;
}

std::vector<std::uint8_t> tiffGrey(const std::string& tiff) {
    int w = 0, h = 0;
    return tiffPages(tiff, w, h).front();
}

// The TIFF's pages as 8-bit grey pictures, each on a page of its size at dpi.
std::string greyPdf(const std::string& tiff, int dpi) {
    int w = 0, h = 0;
    const auto pages = tiffPages(tiff, w, h);
    QPDF pdf;
    pdf.emptyPDF();
    for (const auto& grey : pages)
        scan::AddImagePage(pdf, std::string(grey.begin(), grey.end()), "", w, h, "/DeviceGray",
                           std::to_string(w * 72.0 / dpi), std::to_string(h * 72.0 / dpi));
    return scan::WrittenPdf(pdf);
}

// A PNG file's pixels as 8-bit grey (the red of each pixel), whatever its bit depth or palette.
std::vector<std::uint8_t> greyPixels(const std::string& bytes) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()))
        throw std::runtime_error(std::string("not a PNG: ") + image.message);
    image.format = PNG_FORMAT_RGB;
    std::vector<std::uint8_t> rgb(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr))
        throw std::runtime_error(std::string("bad PNG: ") + image.message);
    std::vector<std::uint8_t> grey(rgb.size() / 3);
    for (size_t i = 0; i < grey.size(); ++i)
        grey[i] = rgb[3 * i];
    return grey;
}
} // namespace

TEST(ImageConvert, ScannerOutputIsFiled) {
    // Grey content saved as RGB with an embedded colour profile. A picture without colour is stored as a grey
    // PNG, one with colour as RGB.
    const std::string greyJpeg = scan::GreyScanAsRgbJpeg(620, 877);
    const std::string stampedJpeg = scan::GreyScanAsRgbJpeg(620, 877, 300, true);
    struct Case {
        const char* name;
        std::string data;
        int colourType; // PNG colour type: 0 grey, 2 RGB
        int bitDepth;
    } cases[] = {
        {"grey scan as RGB JPEG with a profile", greyJpeg, 0, 8},
        {"colour JPEG with a profile", stampedJpeg, 2, 8},
        {"grey scan as RGB TIFF with a profile",
         scan::ScanTiff(scan::TiffKind::GreyAsRgbLzw, 1, 620, 877, 75), 0, 8},
        {"bilevel G4 TIFF", scan::ScanTiff(scan::TiffKind::BilevelG4, 1, 620, 877, 75), 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ImageConvert::TIntakeImage out;
        ASSERT_NO_THROW(out = ImageConvert::ForIntake(c.data));
        EXPECT_TRUE(out.Pdf.empty());
        const DecodedPng png = pngHeader(out.Png);
        EXPECT_EQ(png.width, 620);
        EXPECT_EQ(png.height, 877);
        EXPECT_EQ(png.colourType, c.colourType);
        EXPECT_EQ(png.bitDepth, c.bitDepth);
    }
}

TEST(ImageConvert, DataWithoutAPictureIsAClearError) {
    const std::string jpeg = scan::GreyScanAsRgbJpeg(200, 280);
    const std::string tiff = scan::ScanTiff(scan::TiffKind::GreyLzw, 2, 200, 280, 75);
    const std::string png = ImageConvert::FirstFrameToPng(jpeg);
    // A bilevel scan whose third page's data is damaged (its pages are decoded side by side).
    std::string fax = scan::ScanTiff(scan::TiffKind::BilevelG4, 6, 400, 560, 75, {COMPRESSION_LZW});
    const std::string third = rawStrips(fax)[2];
    fax.replace(fax.find(third) + third.size() / 2, 8, std::string(8, '\xff'));
    struct Case {
        const char* name;
        std::string data;
        std::string page; // the damaged page, when the text names one
    } cases[] = {
        {"JPEG cut off inside its header", jpeg.substr(0, jpeg.find("\xff\xda") - 10), ""},
        {"JPEG of its first bytes only", jpeg.substr(0, 4), ""},
        {"TIFF cut off in its first page", tiff.substr(0, tiff.size() / 4), ""},
        {"TIFF header only", tiff.substr(0, 8), ""},
        {"PNG cut off", png.substr(0, png.size() / 2), ""},
        {"bilevel TIFF with a damaged third page", fax, "sida 3: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            ImageConvert::ForIntake(c.data);
            ADD_FAILURE() << "no EmyException";
        } catch (const EmyException& e) {
            EXPECT_EQ(std::string(e.what()).rfind("Bilden kunde inte läsas: " + c.page, 0), 0u) << e.what();
        }
    }
}

namespace {
// A one-page RGB TIFF of 16 x 16 tiles, deflated, stored in the given orientation: its rows as stored are
// dark in their upper half (the first rows stored) and light below.
std::string tiledTiff(int width, int height, std::uint16_t orientation = ORIENTATION_TOPLEFT) {
    scan::TiffMemory sink;
    TIFF* tif = scan::OpenTiffMemory(sink, "w");
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    TIFFSetField(tif, TIFFTAG_ORIENTATION, orientation);
    TIFFSetField(tif, TIFFTAG_TILEWIDTH, 16);
    TIFFSetField(tif, TIFFTAG_TILELENGTH, 16);
    std::vector<std::uint8_t> tile(16 * 16 * 3);
    for (int ty = 0; ty < height; ty += 16)
        for (int tx = 0; tx < width; tx += 16) {
            for (int y = 0; y < 16; ++y)
                std::fill_n(tile.begin() + y * 16 * 3, 16 * 3, ty + y < height / 2 ? 20 : 230);
            TIFFWriteTile(tif, tile.data(), tx, ty, 0, 0);
        }
    TIFFWriteDirectory(tif);
    TIFFClose(tif);
    return sink.bytes;
}

// The reason a picture is refused for ("" when it is filed).
std::string refusal(const std::string& data) {
    try {
        ImageConvert::ForIntake(data);
        return "";
    } catch (const EmyException& e) {
        return e.what();
    }
}
} // namespace

TEST(ImageConvert, ADamagedPictureIsRefusedNeverFiledInPart) {
    const std::string grey = scan::GreyScanAsRgbJpeg(620, 877);
    const std::string colour = scan::GreyScanAsRgbJpeg(620, 877, 300, true);
    Magick::Image progressive(Magick::Geometry(300, 400), Magick::Color("blue"));
    progressive.magick("JPEG");
    progressive.interlaceType(Magick::PlaneInterlace);
    Magick::Blob blob;
    progressive.write(&blob);
    const std::string steps(static_cast<const char*>(blob.data()), blob.length());
    std::string scrambled = grey;
    const size_t scan = grey.find("\xff\xda");
    for (size_t i = scan + 400; i < scan + 800; i += 2)
        scrambled[i] = '\xff', scrambled[i + 1] = static_cast<char>(0xd0 + i % 8);
    const std::string tiled = tiledTiff(64, 64);
    std::string damagedTile = tiled;
    {
        TiffReader r(tiled);
        uint64_t *offsets = nullptr, *counts = nullptr;
        ASSERT_TRUE(TIFFGetField(r.tif, TIFFTAG_TILEOFFSETS, &offsets));
        ASSERT_TRUE(TIFFGetField(r.tif, TIFFTAG_TILEBYTECOUNTS, &counts));
        damagedTile.replace(offsets[1] + 2, counts[1] - 2, counts[1] - 2, '\x5a'); // after the zlib header
    }
    const std::string cut = "Bilden kunde inte läsas: JPEG-filen tar slut i förtid, bilden är ofullständig";
    const struct {
        const char* name;
        std::string data;
        std::string reason; // how the reason begins
    } cases[] = {
        {"grey JPEG cut in half", grey.substr(0, grey.size() / 2), cut},
        {"grey JPEG cut just after its image data starts", grey.substr(0, scan + 200), cut},
        {"colour JPEG cut in half", colour.substr(0, colour.size() / 2), cut},
        {"progressive JPEG cut in half", steps.substr(0, steps.size() / 2), cut},
        {"JPEG whose image data is scrambled", scrambled, "Bilden kunde inte läsas: JPEG-filen är skadad ("},
        {"tiled TIFF with a damaged tile", damagedTile, "Bilden kunde inte läsas: sida 1: "},
        {"the whole JPEG", grey, ""},
        {"the whole progressive JPEG", steps, ""},
        {"the whole tiled TIFF", tiled, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string reason = refusal(c.data);
        EXPECT_EQ(reason.substr(0, c.reason.size()), c.reason) << reason;
        EXPECT_EQ(reason.empty(), c.reason.empty()) << reason;
    }
    // The intake's conversion gives the same reason: the attachment fails, nothing is filed.
    std::string image = grey.substr(0, grey.size() / 2), pdf;
    try {
        TdmData::ConvertImage(image, pdf);
        ADD_FAILURE() << "filed";
    } catch (const EmyException& e) {
        EXPECT_EQ(std::string(e.what()), cut);
    }
}

TEST(ImageConvert, ATiffOfMorePagesThanADocumentMayHoldIsRefused) {
    const std::string pages = scan::ScanTiff(scan::TiffKind::BilevelG4, 10001, 8, 8, 72);
    EXPECT_EQ(refusal(pages), "Bilden kunde inte läsas: filen har för många sidor: 10001 (högst 10000)");
}

TEST(ImageConvert, TiledPagesAreDecodedInBandsAsTheyAreShown) {
    // Stored top down, and bottom up: the page shows dark above and light below, or the other way round.
    const struct {
        std::uint16_t orientation;
        std::uint8_t top, bottom;
    } cases[] = {
        {ORIENTATION_TOPLEFT, 20, 230}, {ORIENTATION_BOTLEFT, 230, 20}, {ORIENTATION_BOTRIGHT, 230, 20}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.orientation);
        // Taller than one band of the reader (about 4 MB of pixels).
        const auto pixels = greyPixels(ImageConvert::FirstFrameToPng(tiledTiff(1000, 1200, c.orientation)));
        ASSERT_EQ(pixels.size(), 1000u * 1200u);
        EXPECT_EQ(pixels.front(), c.top);
        EXPECT_EQ(pixels[599 * 1000], c.top);
        EXPECT_EQ(pixels[600 * 1000], c.bottom);
        EXPECT_EQ(pixels.back(), c.bottom);
    }
}

TEST(ImageConvert, OnlyTheAcceptedFormatsAreDecoded) {
    // Whatever the name says (faktura.jpg): a drawing or a script that would read a local file is refused
    // from its first bytes and never reaches a decoder.
    testenv::TempDir dir("image-test");
    const std::string secret = (dir.path() / "hemlig.png").string();
    Magick::Image(Magick::Geometry(8, 8), Magick::Color("red")).write(secret);
    const std::string cases[] = {
        "<?xml version=\"1.0\"?><svg xmlns=\"http://www.w3.org/2000/svg\" "
        "xmlns:xlink=\"http://www.w3.org/1999/xlink\" width=\"8\" height=\"8\"><image xlink:href=\"file://" +
            secret + "\" width=\"8\" height=\"8\"/></svg>",
        "<svg width=\"8\" height=\"8\"><image href=\"" + secret + "\"/></svg>",
        "push graphic-context\nviewbox 0 0 8 8\nimage over 0,0 8,8 '" + secret + "'\npop graphic-context\n",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><image><read filename=\"" + secret + "\"/></image>",
        "%!PS-Adobe-3.0\n0 0 moveto 8 8 lineto stroke showpage\n",
        "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 8 8\n",
        "%PDF-1.4\n1 0 obj << >> endobj\n",
        "Hej! Fakturan kommer i nästa brev.\n",
        "label:" + secret,
    };
    for (const auto& data : cases) {
        SCOPED_TRACE(data);
        EXPECT_EQ(ImageConvert::FormatOf(data), ImageConvert::TImageFormat::Unknown);
        try {
            ImageConvert::ForIntake(data);
            ADD_FAILURE() << "decoded";
        } catch (const EmyException& e) {
            EXPECT_EQ(
                std::string(e.what()),
                "Bilden kunde inte läsas: formatet tas inte emot (endast BMP, GIF, JPEG, PNG och TIFF)");
        }
    }
    // ImageMagick itself refuses other coders once the program has set its policy.
    ImageConvert::InitImaging();
    Magick::Image svg;
    svg.magick("SVG");
    EXPECT_THROW(svg.read(Magick::Blob(cases[0].data(), cases[0].size())), Magick::ErrorPolicy);
}

TEST(ImageConvert, MultiPageScansAreConvertedFrameByFrame) {
    // 300 dpi A4 pages, as an office scanner sends them: 25 grey LZW pages become 8-bit grey pictures; 40
    // bilevel G4 pages keep their fax data as the file holds it. Peak memory per page count is in the intake
    // benchmark.
    struct Case {
        scan::TiffKind kind;
        int pages;
    } cases[] = {{scan::TiffKind::GreyLzw, 25}, {scan::TiffKind::BilevelG4, 40}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pages);
        const bool bilevel = c.kind == scan::TiffKind::BilevelG4;
        const std::string tiff =
            scan::ScanTiff(c.kind, c.pages, scan::A4Width(300), scan::A4Height(300), 300);
        EXPECT_EQ(ImageConvert::FrameCount(tiff), static_cast<size_t>(c.pages));
        const auto pages = pageImages(ImageConvert::ForIntake(tiff).Pdf);
        ASSERT_EQ(pages.size(), static_cast<size_t>(c.pages));
        const auto strips = bilevel ? rawStrips(tiff) : std::vector<std::string>();
        for (size_t i : {size_t(0), pages.size() - 1}) {
            const PageImage& p = pages[i];
            EXPECT_EQ(p.colourSpace, "/DeviceGray");
            EXPECT_EQ(p.width, scan::A4Width(300));
            EXPECT_EQ(p.bits, bilevel ? 1 : 8);
            EXPECT_NEAR(p.pageWidth, scan::A4Width(300) * 72.0 / 300, 0.01); // at the file's 300 dpi
            EXPECT_NEAR(p.pageHeight, scan::A4Height(300) * 72.0 / 300, 0.01);
            if (bilevel) {
                EXPECT_EQ(p.filter, "/CCITTFaxDecode");
                EXPECT_EQ(p.decodeParms, "<< /Columns " + std::to_string(p.width) + " /K -1 /Rows " +
                                             std::to_string(p.height) + " >>");
                EXPECT_TRUE(p.pixels == strips[i]); // the page's fax data, unchanged
            } else {
                EXPECT_EQ(p.pixels.size(), static_cast<size_t>(p.width) * p.height);
            }
        }
        if (bilevel)
            continue;
        // The last page is the last page's picture: a typed line where PageRow puts one.
        const int y = scan::A4Width(300) / 10 + 2, x = scan::A4Width(300) / 10 + 1;
        std::vector<std::uint8_t> row(scan::A4Width(300));
        scan::PageRow(c.pages - 1, y, scan::A4Width(300), scan::A4Height(300), row.data());
        EXPECT_EQ(uint8_t(pages.back().pixels[size_t(y) * pages.back().width + x]), row[x]);
    }
}

TEST(ImageConvert, BilevelScansStayBilevelAndShowTheirPixels) {
    // However a scanner or a fax program stored the scan, each page of the stored PDF and the stored picture
    // show exactly the pixels of the file, as an 8-bit grey picture of them does. Fax data a PDF can carry
    // goes in unchanged; other bilevel pages go in at 1 bit a pixel.
    struct Case {
        const char* name;
        scan::BilevelForm form;
        int dpi;
        const char* filter;
    } cases[] = {
        {"Group 4", {}, 300, "/CCITTFaxDecode"},
        {"Group 4, 0 black", {0, 0, true}, 150, "/CCITTFaxDecode"},
        {"Group 4, low bit first", {0, 0, false, true}, 150, "/CCITTFaxDecode"},
        {"Group 3", {COMPRESSION_CCITTFAX3}, 150, "/CCITTFaxDecode"},
        {"Group 3, two-dimensional", {COMPRESSION_CCITTFAX3, GROUP3OPT_2DENCODING}, 150, "/CCITTFaxDecode"},
        {"Group 3 with fill bits", {COMPRESSION_CCITTFAX3, GROUP3OPT_FILLBITS}, 150, "/CCITTFaxDecode"},
        {"Group 3, two-dimensional, with fill bits",
         {COMPRESSION_CCITTFAX3, GROUP3OPT_2DENCODING | GROUP3OPT_FILLBITS},
         150,
         "/CCITTFaxDecode"},
        {"Group 4 in strips of 64 rows", {0, 0, false, false, 64}, 150, "/FlateDecode"},
        {"uncompressed", {COMPRESSION_NONE}, 150, "/FlateDecode"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int w = scan::A4Width(c.dpi), h = scan::A4Height(c.dpi);
        const std::string tiff = scan::ScanTiff(scan::TiffKind::BilevelG4, 2, w, h, c.dpi, c.form);
        std::string png, pdf;
        ASSERT_EQ(TdmData::ConvertImage(png = tiff, pdf), 2);
        const auto pages = pageImages(pdf);
        ASSERT_EQ(pages.size(), 2u);
        EXPECT_EQ(pages[0].filter, c.filter);
        EXPECT_EQ(pages[0].bits, 1);
        if (c.dpi == 300) { // shrunk to 200 DPI, the page has four shades: a picture of 2 bits a pixel
            EXPECT_EQ(pngHeader(png).bitDepth, 2);
        }

        const std::string reference = greyPdf(tiff, c.dpi);
        std::string expected;
        TbrPdf ref;
        ref.SetDPI(200);
        ref.OpenStream(reference);
        ref.RenderAPage(1, &expected);
        EXPECT_TRUE(greyPixels(png) == greyPixels(expected));
        // The second page too, at a lower resolution.
        TbrPdf stored, ref2;
        for (TbrPdf* p : {&stored, &ref2})
            p->SetDPI(80);
        stored.OpenStream(pdf);
        ref2.OpenStream(reference);
        std::string ours, theirs;
        stored.RenderAPage(2, &ours);
        ref2.RenderAPage(2, &theirs);
        EXPECT_TRUE(greyPixels(ours) == greyPixels(theirs));

        // A single page is stored as a 1-bit picture of its pixels.
        const std::string single = scan::ScanTiff(scan::TiffKind::BilevelG4, 1, 300, 200, c.dpi, c.form);
        const std::string picture = ImageConvert::ForIntake(single).Png;
        EXPECT_EQ(pngHeader(picture).bitDepth, 1);
        EXPECT_TRUE(greyPixels(picture) == tiffGrey(single));
    }
}

TEST(ImageConvert, AnimatedGifFramesAreComposedOnWhite) {
    // Frame 1: blue on the left, transparent on the right; frame 2 paints only a green 10 x 10 patch at the
    // top left and keeps the rest of frame 1.
    Magick::InitializeMagick(nullptr);
    Magick::Image first(Magick::Geometry(40, 30), Magick::Color("transparent"));
    first.magick("GIF");
    first.fillColor("blue");
    first.draw(Magick::DrawableRectangle(0, 0, 19, 29));
    first.gifDisposeMethod(MagickCore::NoneDispose);
    first.animationDelay(50);
    Magick::Image patch(Magick::Geometry(10, 10), Magick::Color("lime"));
    patch.magick("GIF");
    patch.page(Magick::Geometry(10, 10, 0, 0));
    patch.animationDelay(50);
    std::vector<Magick::Image> frames{first, patch};
    Magick::Blob blob;
    Magick::writeImages(frames.begin(), frames.end(), &blob, true);
    const std::string gif(static_cast<const char*>(blob.data()), blob.length());

    const auto pages = pageImages(ImageConvert::ForIntake(gif).Pdf);
    ASSERT_EQ(pages.size(), 2u);
    auto rgb = [&](const PageImage& p, int x, int y) {
        EXPECT_EQ(p.colourSpace, "/DeviceRGB");
        const size_t o = (size_t(y) * p.width + x) * 3;
        return std::array<int, 3>{uint8_t(p.pixels[o]), uint8_t(p.pixels[o + 1]), uint8_t(p.pixels[o + 2])};
    };
    using C = std::array<int, 3>;
    EXPECT_EQ(rgb(pages[0], 5, 5), (C{0, 0, 255}));
    EXPECT_EQ(rgb(pages[0], 30, 5), (C{255, 255, 255}));
    EXPECT_EQ(rgb(pages[1], 5, 5), (C{0, 255, 0}));
    EXPECT_EQ(rgb(pages[1], 15, 20), (C{0, 0, 255}));
    EXPECT_EQ(rgb(pages[1], 30, 20), (C{255, 255, 255}));
}
