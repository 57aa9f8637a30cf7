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

RgbImage ResampleTriangle(const RgbImage& src, int newWidth, int newHeight) {
    if (newWidth < 1 || newHeight < 1 || src.width < 1 || src.height < 1)
        throw std::invalid_argument("image size must be positive");
    if (newWidth == src.width && newHeight == src.height)
        return src;
    const auto hTaps = TriangleTaps(src.width, newWidth);
    const auto vTaps = TriangleTaps(src.height, newHeight);

    // Horizontal pass into a float buffer of newWidth x src.height.
    std::vector<float> rows(static_cast<size_t>(newWidth) * src.height * 3);
    for (int y = 0; y < src.height; ++y)
        for (int x = 0; x < newWidth; ++x) {
            float acc[3] = {0, 0, 0};
            const Taps& t = hTaps[x];
            for (size_t i = 0; i < t.weights.size(); ++i) {
                const std::uint8_t* p = src.at(t.first + static_cast<int>(i), y);
                for (int c = 0; c < 3; ++c)
                    acc[c] += t.weights[i] * p[c];
            }
            std::copy(acc, acc + 3, &rows[(static_cast<size_t>(y) * newWidth + x) * 3]);
        }

    RgbImage out(newWidth, newHeight);
    for (int y = 0; y < newHeight; ++y) {
        const Taps& t = vTaps[y];
        for (int x = 0; x < newWidth; ++x) {
            float acc[3] = {0, 0, 0};
            for (size_t i = 0; i < t.weights.size(); ++i) {
                const float* p = &rows[(static_cast<size_t>(t.first + i) * newWidth + x) * 3];
                for (int c = 0; c < 3; ++c)
                    acc[c] += t.weights[i] * p[c];
            }
            std::uint8_t* o = out.at(x, y);
            for (int c = 0; c < 3; ++c)
                o[c] = ToByte(acc[c]);
        }
    }
    return out;
}

std::string EncodePng(const RgbImage& image) {
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    png.width = static_cast<png_uint_32>(image.width);
    png.height = static_cast<png_uint_32>(image.height);
    png.format = PNG_FORMAT_RGB;
    const png_int_32 stride = image.width * 3;

    png_alloc_size_t size = 0;
    if (!png_image_write_to_memory(&png, nullptr, &size, 0, image.pixels.data(), stride, nullptr))
        throw std::runtime_error(std::string("PNG: ") + png.message);
    std::string out(size, '\0');
    if (!png_image_write_to_memory(&png, out.data(), &size, 0, image.pixels.data(), stride, nullptr))
        throw std::runtime_error(std::string("PNG: ") + png.message);
    out.resize(size);
    png_image_free(&png);
    return out;
}
