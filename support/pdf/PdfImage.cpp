#include "PdfImage.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <libdeflate.h>
#include <memory>
#include <stdexcept>
#include <zlib.h>

namespace {
// Contributions of the source samples to one destination sample.
struct Taps {
    int first = 0;
    std::vector<float> weights;
};

std::vector<Taps> TriangleTaps(int srcSize, int dstSize) {
    const double scale = static_cast<double>(srcSize) / dstSize;
    const double support = std::max(1.0, scale);
    std::vector<Taps> taps(dstSize);
    for (int d = 0; d < dstSize; ++d) {
        const double centre = (d + 0.5) * scale - 0.5;
        const int lo = std::max(0, static_cast<int>(std::floor(centre - support)));
        const int hi = std::min(srcSize - 1, static_cast<int>(std::ceil(centre + support)));
        Taps& t = taps[d];
        t.first = lo;
        double sum = 0;
        for (int s = lo; s <= hi; ++s) {
            const double w = std::max(0.0, 1.0 - std::abs(s - centre) / support);
            t.weights.push_back(static_cast<float>(w));
            sum += w;
        }
        if (sum <= 0) { // a destination sample between source samples that carry no weight: take the nearest
            t.first = std::clamp(static_cast<int>(std::lround(centre)), 0, srcSize - 1);
            t.weights.assign(1, 1.0f);
        } else {
            for (float& w : t.weights)
                w = static_cast<float>(w / sum);
        }
    }
    return taps;
}

std::uint8_t ToByte(float v) {
    return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
}
} // namespace

bool ImageSizeWithin(std::uint64_t width, std::uint64_t height, std::uint64_t maxSide,
                     std::uint64_t maxArea) {
    if (maxSide > 0 && (width > maxSide || height > maxSide))
        return false;
    return maxArea == 0 || height == 0 || width <= maxArea / height;
}

std::string ImageSizeText(std::uint64_t width, std::uint64_t height, std::uint64_t maxSide,
                          std::uint64_t maxArea) {
    return std::to_string(width) + " x " + std::to_string(height) + " bildpunkter (högst " +
           std::to_string(maxSide) + " per sida och " + std::to_string(maxArea / 1000000) +
           " miljoner totalt)";
}

bool HasNoColour(const PixelImage& image) {
    if (image.channels == 1)
        return true;
    for (int y = 0; y < image.height; ++y) {
        const std::uint8_t* p = image.at(0, y);
        for (const std::uint8_t* end = p + image.RowBytes(); p < end; p += 3)
            if (p[0] != p[1] || p[1] != p[2])
                return false;
    }
    return true;
}

void DropColourIfNone(PixelImage& image) {
    if (image.channels != 3 || !HasNoColour(image))
        return;
    // Row by row towards the front of the buffer: a grey row never overtakes the colour row it comes from.
    const size_t stride = image.lead + static_cast<size_t>(image.width);
    for (int y = 0; y < image.height; ++y) {
        const std::uint8_t* src = image.at(0, y);
        std::uint8_t* dst = image.pixels.data() + y * stride + image.lead;
        for (int x = 0; x < image.width; ++x)
            dst[x] = src[3 * x];
    }
    image.channels = 1;
    // The buffer keeps its room: making it smaller would hold the old and the new buffer at once.
    image.pixels.resize(image.height * stride);
}

PixelImage ResampleTriangle(const PixelImage& src, int newWidth, int newHeight) {
    if (newWidth < 1 || newHeight < 1 || src.width < 1 || src.height < 1 || src.bits != 8)
        throw std::invalid_argument("image size must be positive");
    if (newWidth == src.width && newHeight == src.height)
        return src;
    const auto hTaps = TriangleTaps(src.width, newWidth);
    const auto vTaps = TriangleTaps(src.height, newHeight);

    const int nc = src.channels;
    // Horizontal pass into a float buffer of newWidth x src.height.
    std::vector<float> rows(static_cast<size_t>(newWidth) * src.height * nc);
    for (int y = 0; y < src.height; ++y)
        for (int x = 0; x < newWidth; ++x) {
            float acc[3] = {0, 0, 0};
            const Taps& t = hTaps[x];
            for (size_t i = 0; i < t.weights.size(); ++i) {
                const std::uint8_t* p = src.at(t.first + static_cast<int>(i), y);
                for (int c = 0; c < nc; ++c)
                    acc[c] += t.weights[i] * p[c];
            }
            std::copy(acc, acc + nc, &rows[(static_cast<size_t>(y) * newWidth + x) * nc]);
        }

    PixelImage out(newWidth, newHeight, nc);
    for (int y = 0; y < newHeight; ++y) {
        const Taps& t = vTaps[y];
        for (int x = 0; x < newWidth; ++x) {
            float acc[3] = {0, 0, 0};
            for (size_t i = 0; i < t.weights.size(); ++i) {
                const float* p = &rows[(static_cast<size_t>(t.first + i) * newWidth + x) * nc];
                for (int c = 0; c < nc; ++c)
                    acc[c] += t.weights[i] * p[c];
            }
            std::uint8_t* o = out.at(x, y);
            for (int c = 0; c < nc; ++c)
                o[c] = ToByte(acc[c]);
        }
    }
    return out;
}

namespace {
// A zlib stream in a buffer of its worst-case size, of which only the used part is ever touched.
struct Deflated {
    std::unique_ptr<std::uint8_t[]> bytes;
    size_t size = 0;
};

Deflated Deflate(const std::uint8_t* data, size_t size) {
    // libdeflate compresses these pictures to the size zlib gives at its default level, about three times
    // as fast; at a low level it beats zlib's fastest level in both size and time.
    struct Compressor {
        libdeflate_compressor* c = libdeflate_alloc_compressor(3);
        ~Compressor() { libdeflate_free_compressor(c); }
    } comp;
    if (!comp.c)
        throw std::bad_alloc();
    const size_t bound = libdeflate_zlib_compress_bound(comp.c, size);
    Deflated out{std::unique_ptr<std::uint8_t[]>(new std::uint8_t[bound]), 0};
    out.size = libdeflate_zlib_compress(comp.c, data, size, out.bytes.get(), bound);
    if (out.size == 0)
        throw std::runtime_error("deflate failed");
    return out;
}
} // namespace

std::string DeflateZlib(const std::uint8_t* data, size_t size) {
    const Deflated d = Deflate(data, size);
    return std::string(reinterpret_cast<const char*>(d.bytes.get()), d.size);
}

namespace {
enum PngFilter : std::uint8_t { FilterNone = 0, FilterUp = 2 };

void AppendBe32(std::string& out, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8)
        out += static_cast<char>((v >> s) & 0xff);
}

void AppendChunk(std::string& out, const char* type, const char* data, size_t size) {
    AppendBe32(out, static_cast<std::uint32_t>(size));
    const size_t start = out.size();
    out.append(type, 4);
    out.append(data, size);
    AppendBe32(out, libdeflate_crc32(0, out.data() + start, out.size() - start));
}

void AppendChunk(std::string& out, const char* type, const std::string& data) {
    AppendChunk(out, type, data.data(), data.size());
}
// How a PNG file holds its pixels: colour type (0 grey, 2 RGB, 3 palette), bits per sample and, for a
// palette, its R G B entries.
struct PngFormat {
    std::uint8_t colourType = 0;
    std::uint8_t bitDepth = 8;
    std::string palette;
};

PngFormat PlainFormat(int channels, int bits = 8) {
    return {static_cast<std::uint8_t>(channels == 1 ? 0 : 2), static_cast<std::uint8_t>(bits), {}};
}

// The signature and header of a PNG file, with room for idatSize bytes of image data to follow.
std::string PngHead(int width, int height, const PngFormat& format, size_t idatSize) {
    std::string ihdr;
    AppendBe32(ihdr, static_cast<std::uint32_t>(width));
    AppendBe32(ihdr, static_cast<std::uint32_t>(height));
    ihdr += std::string{static_cast<char>(format.bitDepth), static_cast<char>(format.colourType), 0, 0, 0};
    std::string out("\x89PNG\r\n\x1a\n", 8);
    out.reserve(8 + 25 + (format.palette.empty() ? 0 : 12 + format.palette.size()) + idatSize +
                12 * (1 + idatSize / 65536) + 12);
    AppendChunk(out, "IHDR", ihdr);
    if (!format.palette.empty())
        AppendChunk(out, "PLTE", format.palette);
    return out;
}

// The PNG file of an image whose rows, each preceded by its filter byte, lie one after the other in rows.
// release, when given, frees the rows once they are compressed (before the file is put together).
std::string PngFile(int width, int height, const PngFormat& format, const std::uint8_t* rows, size_t size,
                    const std::function<void()>& release = {}) {
    Deflated idat = Deflate(rows, size);
    if (release)
        release();
    if (idat.size > 0x7fffffffu)
        throw std::runtime_error("PNG: image too large");
    std::string out = PngHead(width, height, format, idat.size);
    AppendChunk(out, "IDAT", reinterpret_cast<const char*>(idat.bytes.get()), idat.size);
    idat.bytes.reset();
    AppendChunk(out, "IEND", "");
    return out;
}
// Filters the rows in place (each row of stride bytes, its first byte the filter byte): the "up" filter
// takes the difference to the row above, worked from the bottom row upwards.
void FilterUpInPlace(std::uint8_t* rows, size_t stride, int height) {
    for (int y = height - 1; y >= 0; --y) {
        std::uint8_t* row = rows + y * stride;
        row[0] = FilterUp;
        if (y > 0) {
            const std::uint8_t* above = row - stride;
            for (size_t i = 1; i < stride; ++i)
                row[i] = static_cast<std::uint8_t>(row[i] - above[i]);
        }
    }
}

void CheckEncodable(const PixelImage& image) {
    if (image.width < 1 || image.height < 1 || (image.channels != 1 && image.channels != 3) ||
        (image.bits != 8 && !(image.bits == 1 && image.channels == 1)))
        throw std::invalid_argument("image size must be positive, with one or three channels");
}

// Grey rows (each of stride bytes: a filter byte, then width shades) packed in place into rows of fewer bits
// a pixel, 1 when only black and white occur, else a palette of the shades used (at most 16). False, with the
// rows unchanged, when more shades occur.
bool PackFewShades(std::uint8_t* rows, size_t stride, int width, int height, const bool (&used)[256],
                   PngFormat& format) {
    std::uint8_t index[256] = {};
    int shades = 0;
    for (int v = 0; v < 256; ++v)
        if (used[v])
            index[v] = static_cast<std::uint8_t>(shades++);
    if (shades > 16)
        return false;
    int depth = 4;
    if (shades <= 2)
        depth = 1;
    else if (shades <= 4)
        depth = 2;
    bool blackWhite = true;
    for (int v = 1; v < 255; ++v)
        blackWhite = blackWhite && !used[v];
    if (blackWhite) {
        format = PlainFormat(1, 1);
        index[0] = 0, index[255] = 1;
    } else {
        format = {3, static_cast<std::uint8_t>(depth), {}};
        for (int v = 0; v < 256; ++v)
            if (used[v])
                format.palette += std::string(3, static_cast<char>(v));
    }
    // Row y moves to y * packed: never beyond a shade not yet read.
    const size_t packed = 1 + (static_cast<size_t>(width) * depth + 7) / 8;
    const int perByte = 8 / depth;
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* src = rows + y * stride + 1;
        std::uint8_t* dst = rows + y * packed;
        dst[0] = FilterNone;
        for (int x = 0; x < width; x += perByte) {
            unsigned byte = 0;
            for (int i = 0; i < perByte; ++i)
                byte = (byte << depth) | (x + i < width ? index[src[x + i]] : 0u);
            dst[1 + x / perByte] = static_cast<std::uint8_t>(byte);
        }
    }
    return true;
}
} // namespace

// Decoded pictures (scans, photographs) compress best with the "up" filter; rendered pages (flat areas and
// anti-aliased text) best without one.
std::string EncodePng(PixelImage&& image) {
    CheckEncodable(image);
    if (image.lead != 1)
        return EncodePng(static_cast<const PixelImage&>(image));
    FilterUpInPlace(image.pixels.data(), image.Stride(), image.height);
    return PngFile(image.width, image.height, PlainFormat(image.channels, image.bits), image.pixels.data(),
                   image.pixels.size(), [&] { image = PixelImage(); });
}

std::string EncodePng(const PixelImage& image) {
    CheckEncodable(image);
    PixelImage rows = image.bits == 1 ? PixelImage::Bilevel(image.width, image.height, 1)
                                      : PixelImage(image.width, image.height, image.channels, 1);
    for (int y = 0; y < image.height; ++y)
        std::copy_n(image.at(0, y), image.RowBytes(), rows.at(0, y));
    return EncodePng(std::move(rows));
}

namespace {
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the word masks below take the first byte as the lowest");

std::uint64_t Load64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// True when every one of the row's pixels (B G R) has its three samples equal. Eight pixels (24 bytes) at a
// time: each byte is compared with the next one, except where the next one begins another pixel.
bool GreyRow(const std::uint8_t* p, int width) {
    const size_t bytes = 3 * static_cast<size_t>(width);
    // Of the byte pairs at offsets 0..7 of each word, the ones inside a pixel (offset % 3 != 2 in the block).
    constexpr std::uint64_t kInside[3] = {0xFFFF00FFFF00FFFFull, 0xFF00FFFF00FFFF00ull,
                                          0x00FFFF00FFFF00FFull};
    std::uint64_t differ = 0;
    size_t i = 0;
    for (; i + 25 <= bytes; i += 24) // the word one byte on reads byte i + 24: within the row
        differ |= ((Load64(p + i) ^ Load64(p + i + 1)) & kInside[0]) |
                  ((Load64(p + i + 8) ^ Load64(p + i + 9)) & kInside[1]) |
                  ((Load64(p + i + 16) ^ Load64(p + i + 17)) & kInside[2]);
    if (differ != 0)
        return false;
    for (; i < bytes; i += 3)
        if (p[i] != p[i + 1] || p[i + 1] != p[i + 2])
            return false;
    return true;
}
} // namespace

std::string EncodeRenderedPng(std::uint8_t* bgr, size_t stride, int width, int height) {
    bool grey = true;
    for (int y = 0; y < height && grey; ++y)
        grey = GreyRow(bgr + y * stride, width);
    if (grey) {
        // In place: row y moves to y * (width + 1), never beyond where its colour row began; eight pixels are
        // read before they are written.
        const size_t out = static_cast<size_t>(width) + 1;
        bool used[256] = {};
        for (int y = 0; y < height; ++y) {
            const std::uint8_t* src = bgr + y * stride;
            std::uint8_t* dst = bgr + y * out + 1;
            int x = 0;
            for (; x + 8 <= width; x += 8) {
                const std::uint8_t* s = src + 3 * x;
                const std::uint64_t v = std::uint64_t(s[0]) | std::uint64_t(s[3]) << 8 |
                                        std::uint64_t(s[6]) << 16 | std::uint64_t(s[9]) << 24 |
                                        std::uint64_t(s[12]) << 32 | std::uint64_t(s[15]) << 40 |
                                        std::uint64_t(s[18]) << 48 | std::uint64_t(s[21]) << 56;
                std::memcpy(dst + x, &v, sizeof v);
            }
            for (; x < width; ++x)
                dst[x] = src[3 * x];
            for (x = 0; x < width; ++x)
                used[dst[x]] = true;
            dst[-1] = FilterNone;
        }
        PngFormat format = PlainFormat(1);
        size_t size = out * height;
        if (PackFewShades(bgr, out, width, height, used, format))
            size = (1 + (static_cast<size_t>(width) * format.bitDepth + 7) / 8) * height;
        return PngFile(width, height, format, bgr, size);
    }
    const size_t out = 3 * static_cast<size_t>(width) + 1;
    std::vector<std::uint8_t> rows(out * height);
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* src = bgr + y * stride;
        std::uint8_t* dst = rows.data() + y * out;
        dst[0] = FilterNone;
        for (int x = 0; x < width; ++x) {
            dst[1 + 3 * x] = src[3 * x + 2];
            dst[2 + 3 * x] = src[3 * x + 1];
            dst[3 + 3 * x] = src[3 * x];
        }
    }
    return PngFile(width, height, PlainFormat(3), rows.data(), rows.size(),
                   [&] { std::vector<std::uint8_t>().swap(rows); });
}

// zlib here, not libdeflate: only zlib compresses a stream that arrives a row at a time.
struct PngRowWriter::Stream {
    z_stream z{};
    std::vector<std::uint8_t> previous, filtered, buffer;
};

PngRowWriter::PngRowWriter(int width, int height, int channels)
    : height_(height), stream_(std::make_unique<Stream>()) {
    if (width < 1 || height < 1 || (channels != 1 && channels != 3))
        throw std::invalid_argument("image size must be positive, with one or three channels");
    const size_t row = static_cast<size_t>(width) * channels;
    if (deflateInit(&stream_->z, 3) != Z_OK)
        throw std::bad_alloc();
    stream_->previous.assign(row, 0);
    stream_->filtered.resize(row + 1);
    stream_->buffer.resize(1 << 18);
    // Room for the worst case is only reserved: untouched, it costs no memory.
    out_ = PngHead(width, height, PlainFormat(channels), deflateBound(&stream_->z, (row + 1) * height));
}

PngRowWriter::~PngRowWriter() {
    deflateEnd(&stream_->z);
}

void PngRowWriter::Compress(int flush) {
    z_stream& z = stream_->z;
    int rc;
    do {
        z.next_out = stream_->buffer.data();
        z.avail_out = static_cast<uInt>(stream_->buffer.size());
        rc = deflate(&z, flush);
        if (rc == Z_STREAM_ERROR)
            throw std::runtime_error("PNG: deflate failed");
        const size_t n = stream_->buffer.size() - z.avail_out;
        if (n > 0)
            AppendChunk(out_, "IDAT", reinterpret_cast<const char*>(stream_->buffer.data()), n);
    } while (z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
}

void PngRowWriter::Row(const std::uint8_t* samples) {
    if (rows_ >= height_)
        throw std::logic_error("PNG: more rows than the image has");
    // The "up" filter, as for decoded pictures.
    Stream& s = *stream_;
    s.filtered[0] = FilterUp;
    for (size_t i = 0; i < s.previous.size(); ++i)
        s.filtered[i + 1] = static_cast<std::uint8_t>(samples[i] - s.previous[i]);
    std::copy_n(samples, s.previous.size(), s.previous.begin());
    s.z.next_in = s.filtered.data();
    s.z.avail_in = static_cast<uInt>(s.filtered.size());
    Compress(Z_NO_FLUSH);
    ++rows_;
}

std::string PngRowWriter::Finish() {
    if (rows_ != height_)
        throw std::logic_error("PNG: rows missing");
    stream_->z.next_in = nullptr;
    stream_->z.avail_in = 0;
    Compress(Z_FINISH);
    AppendChunk(out_, "IEND", "");
    return std::move(out_);
}
