#include "engine/intake/ImageDecode.h"

#include "support/brFunc.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <jpeglib.h>
// after jpeglib.h, which it needs
#include <jerror.h>
#include <mutex>
#include <png.h>
#include <tiffio.h>
#include <vector>

namespace ImageDecode {
namespace {
[[noreturn]] void unreadable(const std::string& reason) {
    throw EmyException("Bilden kunde inte läsas: " + reason);
}

double dpiOf(double value, bool centimetres) {
    if (value <= 1.0)
        return 72.0;
    return centimetres ? value * 2.54 : value;
}

// --- JPEG ---

struct JpegError {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    char text[JMSG_LENGTH_MAX];
};

void jpegErrorExit(j_common_ptr cinfo) {
    auto* err = reinterpret_cast<JpegError*>(cinfo->err);
    cinfo->err->format_message(cinfo, err->text);
    std::longjmp(err->jump, 1);
}
// A warning that the data is damaged (it ends early, a segment is corrupt, a code cannot be decoded) ends the
// decoding as an error does: libjpeg would make up the rest of the picture. Other warnings (extra bytes
// between segments, an odd colour profile) leave a whole picture and are passed over.
void jpegEmit(j_common_ptr cinfo, int level) {
    if (level != -1)
        return;
    auto* err = reinterpret_cast<JpegError*>(cinfo->err);
    switch (cinfo->err->msg_code) {
    case JWRN_JPEG_EOF:
        std::snprintf(err->text, sizeof err->text, "%s",
                      "JPEG-filen tar slut i förtid, bilden är ofullständig");
        break;
    case JWRN_HIT_MARKER:
    case JWRN_MUST_RESYNC:
    case JWRN_HUFF_BAD_CODE:
    case JWRN_ARITH_BAD_CODE:
    case JWRN_BOGUS_PROGRESSION:
    case JWRN_NOT_SEQUENTIAL: {
        char message[JMSG_LENGTH_MAX];
        cinfo->err->format_message(cinfo, message);
        const std::string reason = std::string("JPEG-filen är skadad (") + message + ")";
        std::snprintf(err->text, sizeof err->text, "%s", reason.c_str());
        break;
    }
    default:
        return;
    }
    std::longjmp(err->jump, 1);
}

enum class JpegStep { Header, Done, Stopped, Failed };

// Takes the decoded rows of a JPEG picture, one after the other (one or three samples a pixel).
struct JpegRows {
    virtual ~JpegRows() = default;
    // False stops the decoding.
    virtual bool Row(int y, const std::uint8_t* samples) = 0;
};

// libjpeg reports errors by a long jump back into this frame, which therefore holds nothing that needs a
// destructor. Header: stops after the header (the size is then known); otherwise decodes the rows into row
// (CMYK through cmykRow) and hands them to rows.
JpegStep runJpeg(jpeg_decompress_struct* cinfo, JpegError* err, bool header, JpegRows* rows,
                 std::uint8_t* row, std::uint8_t* cmykRow) {
    if (setjmp(err->jump))
        return JpegStep::Failed;
    if (header) {
        jpeg_read_header(cinfo, TRUE);
        if (cinfo->jpeg_color_space == JCS_GRAYSCALE)
            cinfo->out_color_space = JCS_GRAYSCALE;
        else if (cinfo->jpeg_color_space == JCS_CMYK || cinfo->jpeg_color_space == JCS_YCCK)
            cinfo->out_color_space = JCS_CMYK;
        else
            cinfo->out_color_space = JCS_RGB;
        return JpegStep::Header;
    }
    jpeg_start_decompress(cinfo);
    const bool inverted = cinfo->saw_Adobe_marker; // Adobe writes CMYK inverted
    while (cinfo->output_scanline < cinfo->output_height) {
        const int y = static_cast<int>(cinfo->output_scanline);
        JSAMPROW target = cmykRow ? cmykRow : row;
        jpeg_read_scanlines(cinfo, &target, 1);
        if (cmykRow)
            for (JDIMENSION x = 0; x < cinfo->output_width; ++x) {
                const std::uint8_t* s = cmykRow + 4 * x;
                const int k = inverted ? s[3] : 255 - s[3];
                for (int c = 0; c < 3; ++c) {
                    const int v = inverted ? s[c] : 255 - s[c];
                    row[3 * x + c] = static_cast<std::uint8_t>(v * k / 255);
                }
            }
        if (!rows->Row(y, row)) {
            jpeg_abort_decompress(cinfo);
            return JpegStep::Stopped;
        }
    }
    jpeg_finish_decompress(cinfo);
    return JpegStep::Done;
}

// One JPEG file: its header read (and its size checked) at construction, its rows decoded by Decode.
class JpegReader {
public:
    explicit JpegReader(const std::string& data) {
        cinfo_.err = jpeg_std_error(&err_.pub);
        err_.pub.error_exit = jpegErrorExit;
        err_.pub.emit_message = jpegEmit;
        jpeg_create_decompress(&cinfo_);
        // A refused header ends the object before its destructor could release the decompressor.
        try {
            jpeg_mem_src(&cinfo_, reinterpret_cast<const unsigned char*>(data.data()), data.size());
            if (runJpeg(&cinfo_, &err_, true, nullptr, nullptr, nullptr) == JpegStep::Failed)
                unreadable(err_.text);
            CheckSize(cinfo_.image_width, cinfo_.image_height);
        } catch (...) {
            jpeg_destroy_decompress(&cinfo_);
            throw;
        }
    }
    ~JpegReader() { jpeg_destroy_decompress(&cinfo_); }
    JpegReader(const JpegReader&) = delete;
    JpegReader& operator=(const JpegReader&) = delete;

    int Width() const { return static_cast<int>(cinfo_.image_width); }
    int Height() const { return static_cast<int>(cinfo_.image_height); }
    int Channels() const { return cinfo_.out_color_space == JCS_GRAYSCALE ? 1 : 3; }
    void Resolution(Frame& frame) const {
        if (cinfo_.saw_JFIF_marker && (cinfo_.density_unit == 1 || cinfo_.density_unit == 2)) {
            frame.XDpi = dpiOf(cinfo_.X_density, cinfo_.density_unit == 2);
            frame.YDpi = dpiOf(cinfo_.Y_density, cinfo_.density_unit == 2);
        }
    }
    // True when every row was decoded, false when rows stopped the decoding. A file that cannot be decoded
    // whole (it ends early, its data is damaged) raises.
    bool Decode(JpegRows& rows) {
        std::vector<std::uint8_t> row(static_cast<size_t>(Width()) * Channels());
        std::vector<std::uint8_t> cmyk(cinfo_.out_color_space == JCS_CMYK ? 4 * static_cast<size_t>(Width())
                                                                          : 0);
        const JpegStep step =
            runJpeg(&cinfo_, &err_, false, &rows, row.data(), cmyk.empty() ? nullptr : cmyk.data());
        if (step == JpegStep::Failed)
            unreadable(err_.text);
        return step == JpegStep::Done;
    }

private:
    jpeg_decompress_struct cinfo_{};
    JpegError err_{};
};

// --- PNG ---

struct PngSource {
    const std::string* data;
    size_t pos = 0;
    char error[200] = "";
};

void pngRead(png_structp png, png_bytep out, size_t n) {
    auto* src = static_cast<PngSource*>(png_get_io_ptr(png));
    if (n > src->data->size() - src->pos)
        png_error(png, "the file ends early");
    std::memcpy(out, src->data->data() + src->pos, n);
    src->pos += n;
}
void pngError(png_structp png, png_const_charp message) {
    auto* src = static_cast<PngSource*>(png_get_error_ptr(png));
    std::snprintf(src->error, sizeof src->error, "%s", message);
    png_longjmp(png, 1);
}
void pngWarning(png_structp, png_const_charp) {}

// The long jumps of libpng land in this frame, which holds nothing that needs a destructor. With row null:
// reads the header; otherwise decodes every row into row, one after the other.
bool runPng(png_structp png, png_infop info, std::uint8_t* row) {
    if (setjmp(png_jmpbuf(png)))
        return false;
    if (!row) {
        png_read_info(png, info);
        png_set_interlace_handling(png);
        png_read_update_info(png, info);
        return true;
    }
    const int passes = png_set_interlace_handling(png);
    const png_uint_32 height = png_get_image_height(png, info);
    for (int pass = 0; pass < passes; ++pass)
        for (png_uint_32 y = 0; y < height; ++y)
            png_read_row(png, row, nullptr);
    png_read_end(png, nullptr);
    return true;
}

// --- TIFF ---

thread_local std::string tiffLastError;
// Set by any warning of libtiff (a page whose data it had to make good, for example).
thread_local bool tiffWarned = false;

void tiffError(const char* module, const char* fmt, va_list ap) {
    char text[512];
    std::vsnprintf(text, sizeof text, fmt, ap);
    tiffLastError = module && *module ? std::string(module) + ": " + text : std::string(text);
}

// The fax data of the current directory when it is CCITT Group 3 or 4 data in one strip (which a PDF can
// carry as it is) of at most fileSize bytes; none otherwise. Data stored low bit first is turned around, as a
// PDF holds it high bit first.
FaxData faxData(TIFF* tif, bool minIsWhite, size_t fileSize) {
    FaxData fax;
    uint16_t compression = COMPRESSION_NONE, fillOrder = FILLORDER_MSB2LSB;
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    TIFFGetFieldDefaulted(tif, TIFFTAG_FILLORDER, &fillOrder);
    if ((compression != COMPRESSION_CCITTFAX4 && compression != COMPRESSION_CCITTFAX3) ||
        TIFFNumberOfStrips(tif) != 1)
        return fax;
    if (compression == COMPRESSION_CCITTFAX3) {
        uint32_t options = 0;
        TIFFGetFieldDefaulted(tif, TIFFTAG_GROUP3OPTIONS, &options);
        if (options & GROUP3OPT_UNCOMPRESSED)
            return fax;
        fax.K = (options & GROUP3OPT_2DENCODING) ? 1 : 0;
        fax.ByteAlign = (options & GROUP3OPT_FILLBITS) != 0;
    } else {
        uint32_t options = 0;
        TIFFGetFieldDefaulted(tif, TIFFTAG_GROUP4OPTIONS, &options);
        if (options & GROUP4OPT_UNCOMPRESSED)
            return fax;
    }
    const tmsize_t size = TIFFRawStripSize(tif, 0);
    if (size <= 0 || static_cast<size_t>(size) > fileSize)
        return fax;
    fax.Bytes.resize(static_cast<size_t>(size));
    if (TIFFReadRawStrip(tif, 0, fax.Bytes.data(), size) != size) {
        fax.Bytes.clear();
        return fax;
    }
    if (fillOrder == FILLORDER_LSB2MSB)
        TIFFReverseBits(reinterpret_cast<uint8_t*>(fax.Bytes.data()), size);
    fax.BlackIs1 = !minIsWhite;
    return fax;
}

void tiffHandlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        TIFFSetErrorHandler(tiffError);
        TIFFSetWarningHandler([](const char*, const char*, va_list) { tiffWarned = true; });
    });
}
} // namespace

void CheckSize(size_t w, size_t h) {
    if (w == 0 || h == 0)
        unreadable("bilden saknar bildpunkter");
    if (!ImageSizeWithin(w, h, kMaxSide, kMaxArea))
        throw EmyException("Bilden är för stor: " + ImageSizeText(w, h, kMaxSide, kMaxArea));
}

Frame DecodeJpeg(const std::string& data) {
    JpegReader reader(data);
    Frame frame;
    reader.Resolution(frame);
    // With a lead byte a row, the picture can be encoded as PNG where it lies.
    frame.Image = PixelImage(reader.Width(), reader.Height(), reader.Channels(), 1);
    struct Keep : JpegRows {
        PixelImage& image;
        explicit Keep(PixelImage& i) : image(i) {}
        bool Row(int y, const std::uint8_t* samples) override {
            std::copy_n(samples, image.RowBytes(), image.at(0, y));
            return true;
        }
    } keep(frame.Image);
    reader.Decode(keep);
    DropColourIfNone(frame.Image);
    return frame;
}

std::string JpegToPng(const std::string& data) {
    {
        // First as grey, one byte a pixel, as long as no row has colour (most scans have none).
        JpegReader reader(data);
        PixelImage grey(reader.Width(), reader.Height(), 1, 1);
        struct Grey : JpegRows {
            PixelImage& grey;
            const int channels;
            Grey(PixelImage& g, int c) : grey(g), channels(c) {}
            bool Row(int y, const std::uint8_t* s) override {
                std::uint8_t* out = grey.at(0, y);
                if (channels == 1) {
                    std::copy_n(s, grey.width, out);
                    return true;
                }
                for (int x = 0; x < grey.width; ++x, s += 3) {
                    if (s[0] != s[1] || s[1] != s[2])
                        return false;
                    out[x] = s[0];
                }
                return true;
            }
        } rows(grey, reader.Channels());
        if (reader.Decode(rows))
            return EncodePng(std::move(grey));
    }
    // A picture with colour is decoded again, straight into the PNG encoder: it is never held whole.
    JpegReader reader(data);
    PngRowWriter png(reader.Width(), reader.Height(), 3);
    struct Stream : JpegRows {
        PngRowWriter& png;
        explicit Stream(PngRowWriter& p) : png(p) {}
        bool Row(int, const std::uint8_t* samples) override {
            png.Row(samples);
            return true;
        }
    } rows(png);
    reader.Decode(rows);
    return png.Finish();
}

void CheckPng(const std::string& data) {
    PngSource src{&data};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &src, pngError, pngWarning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    struct Release {
        png_structp& png;
        png_infop& info;
        ~Release() { png_destroy_read_struct(&png, &info, nullptr); }
    } release{png, info};
    if (!png || !info)
        throw std::bad_alloc();
    png_set_read_fn(png, &src, pngRead);
    png_set_benign_errors(png, 1);
    if (!runPng(png, info, nullptr))
        unreadable(src.error);
    CheckSize(png_get_image_width(png, info), png_get_image_height(png, info));
    std::vector<std::uint8_t> row(png_get_rowbytes(png, info));
    if (!runPng(png, info, row.data()))
        unreadable(src.error);
}

// --- TIFF ---

struct TiffFile::Source {
    const std::string* data;
    toff_t pos = 0;
    TIFF* tif = nullptr;

    static tmsize_t read(thandle_t h, void* buf, tmsize_t n) {
        auto* s = static_cast<Source*>(h);
        const toff_t size = s->data->size();
        if (n <= 0 || s->pos >= size)
            return 0;
        const toff_t count = std::min<toff_t>(static_cast<toff_t>(n), size - s->pos);
        std::memcpy(buf, s->data->data() + s->pos, count);
        s->pos += count;
        return static_cast<tmsize_t>(count);
    }
    static tmsize_t write(thandle_t, void*, tmsize_t) { return 0; }
    static toff_t seek(thandle_t h, toff_t off, int whence) {
        auto* s = static_cast<Source*>(h);
        const toff_t base = whence == SEEK_CUR ? s->pos : whence == SEEK_END ? s->data->size() : 0;
        s->pos = base + off;
        return s->pos;
    }
    static int close(thandle_t) { return 0; }
    static toff_t size(thandle_t h) { return static_cast<Source*>(h)->data->size(); }
    static int map(thandle_t h, void** base, toff_t* size) {
        auto* s = static_cast<Source*>(h);
        *base = const_cast<char*>(s->data->data());
        *size = s->data->size();
        return 1;
    }
    static void unmap(thandle_t, void*, toff_t) {}
};

TiffFile::TiffFile(const std::string& data) : src_(std::make_unique<Source>()) {
    tiffHandlers();
    tiffLastError.clear();
    src_->data = &data;
    src_->tif = TIFFClientOpen("bild", "r", src_.get(), Source::read, Source::write, Source::seek,
                               Source::close, Source::size, Source::map, Source::unmap);
    if (!src_->tif)
        unreadable(tiffLastError.empty() ? "ingen TIFF-fil" : tiffLastError);
    frames_ = TIFFNumberOfDirectories(src_->tif);
    if (frames_ == 0) {
        // The destructor does not run for an object that was never made.
        TIFFClose(src_->tif);
        unreadable("TIFF-filen har inga sidor");
    }
}

TiffFile::~TiffFile() {
    if (src_->tif)
        TIFFClose(src_->tif);
}

void TiffFile::Seek(size_t index) {
    TIFF* tif = src_->tif;
    size_t current = TIFFCurrentDirectory(tif);
    if (current == index)
        return;
    // The next frame is read on; any other is looked up from the first (which passes over the frames between
    // without reading them).
    const bool found = index == current + 1 ? TIFFReadDirectory(tif) == 1
                                            : TIFFSetDirectory(tif, static_cast<tdir_t>(index)) == 1;
    if (!found)
        unreadable("sida " + std::to_string(index + 1) + ": " +
                   (tiffLastError.empty() ? std::string("sidan saknas") : tiffLastError));
}

size_t TiffFile::DecodedBytes(size_t index) {
    tiffLastError.clear();
    Seek(index);
    TIFF* tif = src_->tif;
    uint32_t w = 0, h = 0;
    uint16_t spp = 1, bps = 1;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bps);
    const size_t pixels = static_cast<size_t>(w) * h;
    if (spp == 1 && bps == 1)
        return pixels / 8 + h;
    return pixels * (spp == 1 && bps == 8 ? 1 : 3);
}

namespace {
// Rows of a frame that libtiff's RGBA reader decodes at a time: whole strips or rows of tiles, about 4 MB of
// 32-bit pixels, so that the frame is never held at 32 bits a pixel.
uint32_t RgbaBand(TIFF* tif, uint32_t w, uint32_t h) {
    uint32_t unit = 0;
    if (TIFFIsTiled(tif))
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &unit);
    else
        TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &unit);
    unit = std::clamp<uint32_t>(unit, 1, h);
    const uint32_t rows =
        std::max<uint32_t>(1, static_cast<uint32_t>((4u << 20) / (4 * std::max<uint32_t>(w, 1))));
    return std::min(h, std::max(unit, rows / unit * unit));
}
} // namespace

namespace {
// Every bit of n bytes flipped, eight bytes at a time.
void InvertBytes(std::uint8_t* p, size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, p + i, 8);
        word = ~word;
        std::memcpy(p + i, &word, 8);
    }
    for (; i < n; ++i)
        p[i] = static_cast<std::uint8_t>(~p[i]);
}
} // namespace

Frame TiffFile::Read(size_t index) {
    TIFF* tif = src_->tif;
    tiffLastError.clear();
    auto failed = [&](const char* what) {
        unreadable("sida " + std::to_string(index + 1) + ": " +
                   (tiffLastError.empty() ? what : tiffLastError));
    };
    Seek(index);
    uint32_t w = 0, h = 0;
    uint16_t spp = 1, bps = 1, photometric = PHOTOMETRIC_MINISWHITE, planar = PLANARCONFIG_CONTIG;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bps);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric))
        photometric = spp >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISWHITE;
    CheckSize(w, h);

    Frame frame;
    float xr = 0, yr = 0;
    uint16_t unit = RESUNIT_INCH;
    TIFFGetFieldDefaulted(tif, TIFFTAG_RESOLUTIONUNIT, &unit);
    if (unit != RESUNIT_NONE && TIFFGetField(tif, TIFFTAG_XRESOLUTION, &xr) &&
        TIFFGetField(tif, TIFFTAG_YRESOLUTION, &yr)) {
        frame.XDpi = dpiOf(xr, unit == RESUNIT_CENTIMETER);
        frame.YDpi = dpiOf(yr, unit == RESUNIT_CENTIMETER);
    }

    const bool strips = !TIFFIsTiled(tif);
    const bool greyRows = strips && spp == 1 && bps == 8 &&
                          (photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE);
    const bool bilevelRows = strips && spp == 1 && bps == 1 &&
                             (photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE);
    const bool rgbRows =
        strips && spp == 3 && bps == 8 && photometric == PHOTOMETRIC_RGB && planar == PLANARCONFIG_CONTIG;
    const bool invert = photometric == PHOTOMETRIC_MINISWHITE;
    if (bilevelRows) {
        // A bilevel scan stays 1-bit: rows as the file holds them, 1 white.
        frame.Image = PixelImage::Bilevel(static_cast<int>(w), static_cast<int>(h));
        tiffWarned = false;
        const size_t rowBytes = frame.Image.RowBytes();
        for (uint32_t y = 0; y < h; ++y) {
            std::uint8_t* out = frame.Image.at(0, static_cast<int>(y));
            if (TIFFReadScanline(tif, out, y, 0) < 0)
                failed("sidan är skadad");
            if (invert)
                InvertBytes(out, rowBytes);
        }
        // Data that libtiff had to make good goes in as the pixels it made of it, not as it is.
        if (!tiffWarned)
            frame.Fax = faxData(tif, invert, src_->data->size());
    } else if (greyRows || rgbRows) {
        // The common scanner output (grey or RGB strips): row by row, 8 bits per sample.
        frame.Image = PixelImage(static_cast<int>(w), static_cast<int>(h), greyRows ? 1 : 3);
        for (uint32_t y = 0; y < h; ++y) {
            std::uint8_t* out = frame.Image.at(0, static_cast<int>(y));
            if (TIFFReadScanline(tif, out, y, 0) < 0)
                failed("sidan är skadad");
            if (greyRows && invert)
                for (uint32_t x = 0; x < w; ++x)
                    out[x] = static_cast<std::uint8_t>(255 - out[x]);
        }
    } else {
        // Anything else (tiles, palettes, 16 bits, CMYK, YCbCr, alpha) through libtiff's RGBA reader, a band
        // of rows at a time; an error in any strip or tile fails the page.
        char message[1024] = "";
        if (!TIFFRGBAImageOK(tif, message))
            failed(message);
        TIFFRGBAImage img{};
        if (!TIFFRGBAImageBegin(&img, tif, 1, message))
            failed(message);
        struct End {
            TIFFRGBAImage& img;
            ~End() { TIFFRGBAImageEnd(&img); }
        } end{img};
        // The rows come as the file holds them; they are turned here (as the reader would turn them to top
        // left), so that a band lands where it belongs.
        const uint16_t stored = img.orientation;
        const bool turnedRows = stored == ORIENTATION_BOTRIGHT || stored == ORIENTATION_RIGHTBOT ||
                                stored == ORIENTATION_BOTLEFT || stored == ORIENTATION_LEFTBOT;
        const bool turnedColumns = stored == ORIENTATION_TOPRIGHT || stored == ORIENTATION_RIGHTTOP ||
                                   stored == ORIENTATION_BOTRIGHT || stored == ORIENTATION_RIGHTBOT;
        img.req_orientation = turnedRows ? (turnedColumns ? ORIENTATION_BOTRIGHT : ORIENTATION_BOTLEFT)
                                         : (turnedColumns ? ORIENTATION_TOPRIGHT : ORIENTATION_TOPLEFT);
        const uint32_t band = RgbaBand(tif, w, h);
        std::vector<uint32_t> raster(static_cast<size_t>(w) * band);
        // Grey (one byte a pixel) until a pixel has colour: then the rows so far become RGB.
        frame.Image = PixelImage(static_cast<int>(w), static_cast<int>(h), 1);
        auto toRgb = [&] {
            PixelImage rgb(static_cast<int>(w), static_cast<int>(h), 3);
            for (size_t i = 0; i < frame.Image.pixels.size(); ++i)
                rgb.pixels[3 * i] = rgb.pixels[3 * i + 1] = rgb.pixels[3 * i + 2] = frame.Image.pixels[i];
            frame.Image = std::move(rgb);
        };
        for (uint32_t row = 0; row < h; row += band) {
            const uint32_t rows = std::min(band, h - row);
            img.row_offset = static_cast<int>(row);
            img.col_offset = 0;
            if (!TIFFRGBAImageGet(&img, raster.data(), w, rows))
                failed("sidan är skadad");
            for (uint32_t j = 0; j < rows; ++j) {
                const uint32_t y = turnedRows ? h - 1 - (row + j) : row + j;
                const uint32_t* in = raster.data() + static_cast<size_t>(j) * w;
                for (uint32_t x = 0; x < w; ++x) {
                    const uint32_t px = in[turnedColumns ? w - 1 - x : x];
                    // Premultiplied alpha: transparency becomes white.
                    const unsigned white = 255 - TIFFGetA(px);
                    const auto r = static_cast<std::uint8_t>(std::min(255u, TIFFGetR(px) + white));
                    const auto g = static_cast<std::uint8_t>(std::min(255u, TIFFGetG(px) + white));
                    const auto b = static_cast<std::uint8_t>(std::min(255u, TIFFGetB(px) + white));
                    if (frame.Image.channels == 1 && (r != g || g != b))
                        toRgb();
                    std::uint8_t* out = frame.Image.at(static_cast<int>(x), static_cast<int>(y));
                    out[0] = r;
                    if (frame.Image.channels == 3)
                        out[1] = g, out[2] = b;
                }
            }
        }
    }
    DropColourIfNone(frame.Image);
    return frame;
}
} // namespace ImageDecode
