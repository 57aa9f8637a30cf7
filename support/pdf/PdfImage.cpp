#include "PdfImage.h"

#include <algorithm>
#include <cmath>
#include <png.h>
#include <stdexcept>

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

bool HasNoColour(const PixelImage& image) {
    if (image.channels == 1)
        return true;
    const std::uint8_t* p = image.pixels.data();
    const std::uint8_t* end = p + image.pixels.size();
    for (; p < end; p += 3)
        if (p[0] != p[1] || p[1] != p[2])
            return false;
    return true;
}

void DropColourIfNone(PixelImage& image) {
    if (image.channels != 3 || !HasNoColour(image))
        return;
    const size_t n = static_cast<size_t>(image.width) * image.height;
    for (size_t i = 0; i < n; ++i)
        image.pixels[i] = image.pixels[i * 3];
    image.pixels.resize(n);
    image.pixels.shrink_to_fit();
    image.channels = 1;
}

PixelImage ResampleTriangle(const PixelImage& src, int newWidth, int newHeight) {
    if (newWidth < 1 || newHeight < 1 || src.width < 1 || src.height < 1)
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
struct PngOutput {
    std::string bytes;
    bool failed = false;
};

void AppendPngBytes(png_structp png, png_bytep data, png_size_t length) {
    auto* out = static_cast<PngOutput*>(png_get_io_ptr(png));
    try {
        out->bytes.append(reinterpret_cast<const char*>(data), length);
    } catch (const std::bad_alloc&) {
        out->failed = true;
    }
    if (out->failed)
        png_error(png, "out of memory");
}

void NoFlush(png_structp) {}
void SilentError(png_structp png, png_const_charp) {
    png_longjmp(png, 1);
}
void SilentWarning(png_structp, png_const_charp) {}

// The encoding proper. libpng reports errors by a long jump back here, so this frame holds nothing that needs
// a destructor.
bool WritePngImage(png_structp png, png_infop info, const PixelImage& image) {
    if (setjmp(png_jmpbuf(png)))
        return false;
    // Rendered pages are mostly flat areas and text: the "up" filter with a fast deflate level compresses
    // them about as well as libpng's adaptive filters at level 6, in a third of the time (scans even
    // smaller, photographs up to a fifth larger). Lossless either way.
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_UP);
    png_set_compression_level(png, 3);
    png_set_IHDR(png, info, static_cast<png_uint_32>(image.width), static_cast<png_uint_32>(image.height), 8,
                 image.channels == 1 ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < image.height; ++y)
        png_write_row(png, image.at(0, y));
    png_write_end(png, nullptr);
    return true;
}
} // namespace

std::string EncodePng(const PixelImage& image) {
    if (image.width < 1 || image.height < 1 || (image.channels != 1 && image.channels != 3))
        throw std::invalid_argument("image size must be positive, with one or three channels");
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, SilentError, SilentWarning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    struct Release {
        png_structp& png;
        png_infop& info;
        ~Release() { png_destroy_write_struct(&png, &info); }
    } release{png, info};
    if (!png || !info)
        throw std::runtime_error("PNG: out of memory");
    PngOutput out;
    png_set_write_fn(png, &out, AppendPngBytes, NoFlush);
    if (!WritePngImage(png, info, image))
        throw std::runtime_error("PNG: encoding failed");
    return std::move(out.bytes);
}
