// Files shaped like real scanner output, generated in memory: typed pages on slightly noisy paper, as grey
// content saved as RGB JPEG with an embedded colour profile, or as multi-page grey LZW and bilevel CCITT G4
// TIFFs with their resolution. Header-only: the tests and the benchmarks use it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <jpeglib.h>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>
#include <stdexcept>
#include <string>
#include <tiffio.h>
#include <utility>
#include <vector>

namespace scan {

// An A4 page at the given resolution, in pixels.
inline int A4Width(int dpi) {
    return dpi * 210 * 10 / 254;
}
inline int A4Height(int dpi) {
    return dpi * 297 * 10 / 254;
}

// One row of a typed page in grey: white paper with a speckle of dust (a scanner's background removal
// leaves little else), lines of "words" in dark grey.
inline void PageRow(int page, int y, int width, int height, std::uint8_t* row) {
    std::uint32_t seed = static_cast<std::uint32_t>(page * 7919 + y * 104729 + 1);
    for (int x = 0; x < width; ++x) {
        seed = seed * 1664525u + 1013904223u;
        row[x] = (seed >> 24) < 8 ? static_cast<std::uint8_t>(225 + (seed >> 16) % 25) : 255;
    }
    const int margin = width / 10, lineHeight = std::max(4, height / 70);
    const int line = (y - margin) / lineHeight, inLine = (y - margin) % lineHeight;
    if (y < margin || y > height - margin || inLine > lineHeight * 6 / 10)
        return;
    std::uint32_t words = static_cast<std::uint32_t>(page * 31 + line * 977 + 7);
    for (int x = margin; x < width - margin;) {
        words = words * 1103515245u + 12345u;
        const int len = width / 60 + static_cast<int>((words >> 16) % static_cast<unsigned>(width / 12 + 1));
        for (int i = x; i < std::min(x + len, width - margin); ++i)
            row[i] = static_cast<std::uint8_t>(30 + (i * 13 + y * 7) % 40);
        x += len + width / 80 + 1;
    }
}

// A small display-class RGB colour profile (sRGB primaries, gamma 2.2), as scanners embed.
inline std::string RgbProfile() {
    std::string p;
    auto u32 = [&](std::uint32_t v) {
        for (int s = 24; s >= 0; s -= 8)
            p += static_cast<char>((v >> s) & 0xff);
    };
    auto sig = [&](const char* s) { p.append(s, 4); };
    auto s15 = [&](double v) { u32(static_cast<std::uint32_t>(static_cast<std::int32_t>(v * 65536 + 0.5))); };
    auto align = [&] {
        while (p.size() % 4)
            p += '\0';
    };
    u32(0); // size, set below
    u32(0);
    u32(0x02100000);
    sig("mntr");
    sig("RGB ");
    sig("XYZ ");
    for (int v : {2026, 1, 1, 0, 0, 0})
        p += std::string{static_cast<char>(v >> 8), static_cast<char>(v & 0xff)};
    sig("acsp");
    p.append(24, '\0'); // platform, flags, manufacturer, model, attributes
    u32(0);             // perceptual intent
    s15(0.9642), s15(1.0), s15(0.8249);
    p.resize(128, '\0');
    struct Tag {
        const char* sig;
        std::string data;
    };
    auto xyz = [](double x, double y, double z) {
        std::string d = "XYZ ";
        d.append(4, '\0');
        for (double v : {x, y, z}) {
            const auto f = static_cast<std::uint32_t>(static_cast<std::int32_t>(v * 65536 + 0.5));
            for (int s = 24; s >= 0; s -= 8)
                d += static_cast<char>((f >> s) & 0xff);
        }
        return d;
    };
    const std::string curve = std::string("curv\0\0\0\0\0\0\0\x01\x02\x33", 14);
    std::string desc = std::string("desc\0\0\0\0\0\0\0\x0bScanner RGB", 23);
    desc.append(1 + 4 + 4 + 2 + 1 + 67, '\0');
    const Tag tags[] = {{"desc", desc},
                        {"cprt", std::string("text\0\0\0\0Free\0", 13)},
                        {"wtpt", xyz(0.9505, 1.0, 1.089)},
                        {"rXYZ", xyz(0.4361, 0.2225, 0.0139)},
                        {"gXYZ", xyz(0.3851, 0.7169, 0.0971)},
                        {"bXYZ", xyz(0.1431, 0.0606, 0.7141)},
                        {"rTRC", curve},
                        {"gTRC", curve},
                        {"bTRC", curve}};
    const size_t n = sizeof tags / sizeof tags[0];
    u32(static_cast<std::uint32_t>(n));
    size_t offset = 128 + 4 + 12 * n;
    std::string data;
    for (const auto& t : tags) {
        sig(t.sig);
        u32(static_cast<std::uint32_t>(offset + data.size()));
        u32(static_cast<std::uint32_t>(t.data.size()));
        data += t.data;
        while (data.size() % 4)
            data += '\0';
    }
    p += data;
    align();
    const auto size = static_cast<std::uint32_t>(p.size());
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<char>((size >> (24 - 8 * i)) & 0xff);
    return p;
}

// An RGB JPEG of width x height at quality whose rows row(y, rgb) fills; dpi 0 leaves the resolution out, an
// icc profile is embedded when given.
inline std::string RgbJpeg(int width, int height, int quality, int dpi, const std::string& icc,
                           const std::function<void(int, std::uint8_t*)>& row) {
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &buf, &size);
    c.image_width = static_cast<JDIMENSION>(width);
    c.image_height = static_cast<JDIMENSION>(height);
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, quality, TRUE);
    if (dpi > 0) {
        c.density_unit = 1;
        c.X_density = c.Y_density = static_cast<UINT16>(dpi);
    }
    jpeg_start_compress(&c, TRUE);
    if (!icc.empty())
        jpeg_write_icc_profile(&c, reinterpret_cast<const JOCTET*>(icc.data()),
                               static_cast<unsigned>(icc.size()));
    std::vector<std::uint8_t> rgb(static_cast<size_t>(width) * 3);
    while (c.next_scanline < c.image_height) {
        row(static_cast<int>(c.next_scanline), rgb.data());
        JSAMPROW rows = rgb.data();
        jpeg_write_scanlines(&c, &rows, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    std::string out(reinterpret_cast<const char*>(buf), size);
    std::free(buf);
    return out;
}

// A photograph-like colour picture (smooth colour gradients with sensor noise) as a JPEG: what a phone
// camera sends. Noise and quality decide the size: 5600 x 4200 at quality 97 is about 20 MB.
inline std::string PhotoJpeg(int width, int height, int quality = 97) {
    std::uint32_t seed = 12345;
    return RgbJpeg(width, height, quality, 0, "", [&](int y, std::uint8_t* rgb) {
        for (int x = 0; x < width; ++x)
            for (int ch = 0; ch < 3; ++ch) {
                seed = seed * 1664525u + 1013904223u;
                const int base = (ch == 0 ? x * 255 / width : ch == 1 ? y * 255 / height : (x + y) % 256);
                rgb[3 * x + ch] =
                    static_cast<std::uint8_t>(std::clamp(base + static_cast<int>(seed >> 26) - 32, 0, 255));
            }
    });
}

// The smallest GIF: one white pixel.
inline std::string TinyGif() {
    return std::string("GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00,\x00\x00\x00\x00"
                       "\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00;",
                       35);
}

inline std::string WrittenPdf(QPDF& pdf) {
    QPDFWriter writer(pdf);
    writer.setOutputMemory();
    writer.write();
    const auto buffer = writer.getBufferSharedPointer();
    return std::string(reinterpret_cast<const char*>(buffer->getBuffer()), buffer->getSize());
}

// An invoice as an accounting program writes it: A4 pages of text and ruled lines, black on white.
inline std::string TypedInvoicePdf(int pages = 1) {
    QPDF pdf;
    pdf.emptyPDF();
    std::string content = "BT /F1 18 Tf 60 780 Td (Faktura 100234) Tj ET\nBT /F1 9 Tf 60 750 Td 11 TL\n";
    for (int i = 0; i < 55; ++i)
        content += "(Rad " + std::to_string(i + 1) + "   Konsulttjanster vecka " +
                   std::to_string(i % 52 + 1) + "   12 st   a 1 250,00   15 000,00 SEK) '\n";
    content += "ET\n0.5 w 0.3 G\n";
    for (int i = 0; i < 12; ++i)
        content += "50 " + std::to_string(140 + i * 50) + " m 545 " + std::to_string(140 + i * 50) + " l S\n";
    content += "0.9 g 50 90 495 40 re f 0 g BT /F1 12 Tf 60 105 Td (Att betala: 825 000,00 SEK) Tj ET\n";
    for (int i = 0; i < pages; ++i) {
        auto page = pdf.makeIndirectObject(QPDFObjectHandle::parse(
            "<< /Type /Page /MediaBox [0 0 595.28 841.89] /Resources << /Font << /F1 << /Type /Font /Subtype "
            "/Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >> >> >> >>"));
        page.replaceKey("/Contents", QPDFObjectHandle::newStream(&pdf, content));
        QPDFPageDocumentHelper(pdf).addPage(QPDFPageObjectHelper(page), false);
    }
    return WrittenPdf(pdf);
}

// A typed page (number page) scanned in grey and saved as an RGB JPEG (every pixel R = G = B) at dpi, with
// the colour profile embedded; colour true puts a red stamp on it.
inline std::string GreyScanAsRgbJpeg(int width, int height, int dpi = 300, bool colour = false,
                                     int page = 1) {
    std::vector<std::uint8_t> grey(width);
    return RgbJpeg(width, height, 85, dpi, RgbProfile(), [&](int y, std::uint8_t* rgb) {
        PageRow(page, y, width, height, grey.data());
        for (int x = 0; x < width; ++x) {
            const bool stamp = colour && y > height / 2 && y < height / 2 + height / 8 && x > width / 2;
            rgb[3 * x] = stamp ? 220 : grey[x];
            rgb[3 * x + 1] = stamp ? 30 : grey[x];
            rgb[3 * x + 2] = stamp ? 40 : grey[x];
        }
    });
}

// A TIFF file in memory that libtiff reads or writes (mode "r" or "w"); the memory must outlive the TIFF.
struct TiffMemory {
    std::string bytes;
    toff_t pos = 0;
};

inline TIFF* OpenTiffMemory(TiffMemory& memory, const char* mode) {
    auto rd = [](thandle_t h, void* buf, tmsize_t n) -> tmsize_t {
        auto* s = static_cast<TiffMemory*>(h);
        const size_t count = s->pos >= s->bytes.size() ? 0 : std::min<size_t>(n, s->bytes.size() - s->pos);
        std::memcpy(buf, s->bytes.data() + s->pos, count);
        s->pos += count;
        return static_cast<tmsize_t>(count);
    };
    auto wr = [](thandle_t h, void* buf, tmsize_t n) -> tmsize_t {
        auto* s = static_cast<TiffMemory*>(h);
        if (s->bytes.size() < s->pos + n)
            s->bytes.resize(s->pos + n);
        std::memcpy(s->bytes.data() + s->pos, buf, static_cast<size_t>(n));
        s->pos += n;
        return n;
    };
    auto sk = [](thandle_t h, toff_t off, int whence) -> toff_t {
        auto* s = static_cast<TiffMemory*>(h);
        s->pos = (whence == SEEK_CUR ? s->pos : whence == SEEK_END ? s->bytes.size() : 0) + off;
        return s->pos;
    };
    auto cl = [](thandle_t) { return 0; };
    auto sz = [](thandle_t h) -> toff_t { return static_cast<TiffMemory*>(h)->bytes.size(); };
    auto mp = [](thandle_t, void**, toff_t*) { return 0; };
    auto um = [](thandle_t, void*, toff_t) {};
    return TIFFClientOpen("scan.tif", mode, &memory, rd, wr, sk, cl, sz, mp, um);
}

enum class TiffKind { GreyLzw, BilevelG4, GreyAsRgbLzw };

// How a bilevel scan is stored, where scanners and fax programs differ: the compression (0: Group 4), the
// Group 3 options, 0 as black (a set bit white), the bits of each byte low bit first, rows per strip (0: one
// strip a page).
struct BilevelForm {
    std::uint16_t compression = 0;
    std::uint32_t group3Options = 0;
    bool minIsBlack = false;
    bool lowBitFirst = false;
    int rowsPerStrip = 0;
};

// A multi-page scan as a TIFF in memory: pages typed pages of width x height at dpi, grey ones one strip per
// 32 rows, bilevel ones as form says.
inline std::string ScanTiff(TiffKind kind, int pages, int width, int height, int dpi,
                            const BilevelForm& form = {}) {
    TiffMemory sink;
    TIFF* tif = OpenTiffMemory(sink, "w");
    if (!tif)
        throw std::runtime_error("TIFF could not be written");
    const std::string icc = RgbProfile();
    std::vector<std::uint8_t> grey(width), line(static_cast<size_t>(width) * 3);
    for (int page = 0; page < pages; ++page) {
        const bool bilevel = kind == TiffKind::BilevelG4, rgb = kind == TiffKind::GreyAsRgbLzw;
        TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bilevel ? 1 : 8);
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, rgb ? 3 : 1);
        TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC,
                     bilevel && !form.minIsBlack ? PHOTOMETRIC_MINISWHITE
                     : rgb                       ? PHOTOMETRIC_RGB
                                                 : PHOTOMETRIC_MINISBLACK);
        const std::uint16_t compression = !bilevel           ? COMPRESSION_LZW
                                          : form.compression ? form.compression
                                                             : COMPRESSION_CCITTFAX4;
        TIFFSetField(tif, TIFFTAG_COMPRESSION, compression);
        if (!bilevel)
            TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
        if (compression == COMPRESSION_CCITTFAX3)
            TIFFSetField(tif, TIFFTAG_GROUP3OPTIONS, form.group3Options);
        if (bilevel && form.lowBitFirst)
            TIFFSetField(tif, TIFFTAG_FILLORDER, FILLORDER_LSB2MSB);
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP,
                     !bilevel            ? 32
                     : form.rowsPerStrip ? form.rowsPerStrip
                                         : height);
        TIFFSetField(tif, TIFFTAG_XRESOLUTION, static_cast<float>(dpi));
        TIFFSetField(tif, TIFFTAG_YRESOLUTION, static_cast<float>(dpi));
        TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
        TIFFSetField(tif, TIFFTAG_PAGENUMBER, page, pages);
        TIFFSetField(tif, TIFFTAG_SOFTWARE, "Document scanner");
        if (rgb)
            TIFFSetField(tif, TIFFTAG_ICCPROFILE, static_cast<uint32_t>(icc.size()), icc.data());
        for (int y = 0; y < height; ++y) {
            PageRow(page, y, width, height, grey.data());
            if (bilevel) {
                std::fill(line.begin(), line.begin() + (width + 7) / 8, 0);
                for (int x = 0; x < width; ++x)
                    if ((grey[x] < 128) != form.minIsBlack) // MINISWHITE: a set bit is black
                        line[x >> 3] |= static_cast<std::uint8_t>(0x80 >> (x & 7));
            } else if (rgb) {
                for (int x = 0; x < width; ++x)
                    line[3 * x] = line[3 * x + 1] = line[3 * x + 2] = grey[x];
            } else {
                std::copy(grey.begin(), grey.end(), line.begin());
            }
            if (TIFFWriteScanline(tif, line.data(), static_cast<uint32_t>(y), 0) < 0)
                throw std::runtime_error("TIFF row could not be written");
        }
        TIFFWriteDirectory(tif);
    }
    TIFFClose(tif);
    return sink.bytes;
}
// A long report as a publishing program writes it: A4 pages of two-column text in three fonts with a
// figure of map contours (curves in nested saved states, clipped, in colour), each page's content split
// over three compressed streams as producers that write a page in parts do. About 40 KB of content a page.
inline std::string LongReportPdf(int pages) {
    QPDF pdf;
    pdf.emptyPDF();
    // The fonts are shared by every page.
    auto fonts = QPDFObjectHandle::newDictionary();
    for (const auto& [key, base] :
         {std::pair{"/F1", "Times-Roman"}, {"/F2", "Helvetica-Bold"}, {"/F3", "Times-Italic"}})
        fonts.replaceKey(key, pdf.makeIndirectObject(QPDFObjectHandle::parse(
                                  std::string("<< /Type /Font /Subtype /Type1 /BaseFont /") + base +
                                  " /Encoding /WinAnsiEncoding >>")));
    fonts = pdf.makeIndirectObject(fonts);
    static const char* const kWords[] = {"sediment", "layer",   "elevation", "survey",   "the",
                                         "of",       "contour", "basin",     "gradient", "profile",
                                         "sample",   "and",     "bedrock",   "ridge"};
    std::uint32_t seed = 12345;
    auto next = [&](std::uint32_t n) {
        seed = seed * 1664525u + 1013904223u;
        return (seed >> 8) % n;
    };
    auto text = [&](int page, double x, double top, int lines) {
        std::string s = "BT /F1 9.5 Tf 11.5 TL " + std::to_string(x) + " " + std::to_string(top) + " Td\n";
        for (int l = 0; l < lines; ++l) {
            s += "[(";
            for (int w = 0; w < 7; ++w)
                s += std::string(kWords[next(14)]) +
                     (w % 3 == 2 ? ") -" + std::to_string(next(60)) + " (" : " ");
            s += ")] TJ T*\n";
            if (l % 9 == 8)
                s += "/F3 9.5 Tf (Fig. " + std::to_string(page) + "." + std::to_string(l) +
                     ") Tj T* /F1 9.5 Tf\n";
        }
        return s + "ET\n";
    };
    for (int p = 0; p < pages; ++p) {
        std::string head = "q 0.2 0.3 0.5 rg BT /F2 14 Tf 56 790 Td (Chapter " + std::to_string(p / 9 + 1) +
                           ": Survey area " + std::to_string(p + 1) +
                           ") Tj ET Q\n0.4 w 56 780 m 539 780 l S\n";
        head += text(p, 56, 760, 26) + text(p, 305, 760, 26);
        // The figure: a clipped frame with contour lines, each in its own saved state.
        std::string figure = "q 56 60 483 330 re W n 0.95 0.97 1 rg 56 60 483 330 re f\n";
        for (int c = 0; c < 60; ++c) {
            figure += "q " + std::to_string(0.2 + c % 5 * 0.1) + " 0.4 0.2 RG " +
                      std::to_string(0.3 + c % 3 * 0.2) + " w\n";
            double x = 60, y = 70 + c * 5.3;
            figure += std::to_string(x) + " " + std::to_string(y) + " m\n";
            for (int k = 0; k < 16; ++k) {
                const double x1 = x + 10, y1 = y + static_cast<int>(next(21)) - 10.0;
                x += 30;
                y += static_cast<int>(next(9)) - 4.0;
                figure += std::to_string(x1) + " " + std::to_string(y1) + " " + std::to_string(x - 10) + " " +
                          std::to_string(y) + " " + std::to_string(x) + " " + std::to_string(y) + " c\n";
            }
            figure += "S Q\n";
        }
        figure += "Q\nBT /F3 8 Tf 56 48 Td (Figure " + std::to_string(p + 1) + ": contour map) Tj ET\n";
        const std::string foot = "BT /F1 8 Tf 290 24 Td (" + std::to_string(p + 1) + ") Tj ET\n";
        auto page = pdf.makeIndirectObject(
            QPDFObjectHandle::parse("<< /Type /Page /MediaBox [0 0 595.28 841.89] /Resources << >> >>"));
        page.getKey("/Resources").replaceKey("/Font", fonts);
        auto contents = QPDFObjectHandle::newArray();
        for (const std::string* part : std::initializer_list<const std::string*>{&head, &figure, &foot})
            contents.appendItem(QPDFObjectHandle::newStream(&pdf, *part));
        page.replaceKey("/Contents", contents);
        QPDFPageDocumentHelper(pdf).addPage(QPDFPageObjectHelper(page), false);
    }
    QPDFWriter writer(pdf);
    writer.setOutputMemory();
    writer.setCompressStreams(true);
    writer.setObjectStreamMode(qpdf_o_generate);
    writer.write();
    const auto buffer = writer.getBufferSharedPointer();
    return std::string(reinterpret_cast<const char*>(buffer->getBuffer()), buffer->getSize());
}

// Appends a page of pw x ph points (as written in the PDF) that one image XObject of w x h pixels covers
// whole: 8 bits a sample in the colour space, its data compressed by filter (none when empty).
inline void AddImagePage(QPDF& pdf, std::string data, const std::string& filter, int w, int h,
                         const std::string& colourSpace, const std::string& pw, const std::string& ph) {
    QPDFObjectHandle image = QPDFObjectHandle::newStream(&pdf);
    image.replaceStreamData(std::move(data),
                            filter.empty() ? QPDFObjectHandle::newNull() : QPDFObjectHandle::newName(filter),
                            QPDFObjectHandle::newNull());
    image.getDict().replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
    image.getDict().replaceKey("/Subtype", QPDFObjectHandle::newName("/Image"));
    image.getDict().replaceKey("/Width", QPDFObjectHandle::newInteger(w));
    image.getDict().replaceKey("/Height", QPDFObjectHandle::newInteger(h));
    image.getDict().replaceKey("/ColorSpace", QPDFObjectHandle::newName(colourSpace));
    image.getDict().replaceKey("/BitsPerComponent", QPDFObjectHandle::newInteger(8));
    auto page = pdf.makeIndirectObject(QPDFObjectHandle::parse("<< /Type /Page /MediaBox [0 0 " + pw + " " +
                                                               ph + "] /Resources << /XObject << >> >> >>"));
    page.getKey("/Resources").getKey("/XObject").replaceKey("/Im0", image);
    page.replaceKey("/Contents",
                    QPDFObjectHandle::newStream(&pdf, "q " + pw + " 0 0 " + ph + " 0 0 cm /Im0 Do Q\n"));
    QPDFPageDocumentHelper(pdf).addPage(QPDFPageObjectHelper(page), false);
}

// A scanned document as a scanner's PDF: one grey JPEG (a typed page at dpi) per A4 page.
inline std::string ScannedPdf(int pages, int dpi = 200) {
    QPDF pdf;
    pdf.emptyPDF();
    const int w = A4Width(dpi), h = A4Height(dpi);
    for (int i = 0; i < pages; ++i)
        AddImagePage(pdf, GreyScanAsRgbJpeg(w, h, dpi, false, i), "/DCTDecode", w, h, "/DeviceRGB", "595.28",
                     "841.89");
    return WrittenPdf(pdf);
}
} // namespace scan
