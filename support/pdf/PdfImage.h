// Plain RGB images for rendered PDF pages: triangle-filter resampling and PNG encoding.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct RgbImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels; // width * height * 3 bytes, rows top to bottom, R G B

    RgbImage() = default;
    RgbImage(int w, int h) : width(w), height(h), pixels(static_cast<size_t>(w) * h * 3, 0) {}
    std::uint8_t* at(int x, int y) { return &pixels[(static_cast<size_t>(y) * width + x) * 3]; }
    const std::uint8_t* at(int x, int y) const { return &pixels[(static_cast<size_t>(y) * width + x) * 3]; }
};

// The image resampled to newWidth x newHeight (both at least 1) with a triangle (linear) filter that
// widens with the reduction, so that every source pixel contributes when shrinking.
RgbImage ResampleTriangle(const RgbImage& src, int newWidth, int newHeight);

// The image as an 8-bit RGB PNG file. Throws std::runtime_error when libpng fails.
std::string EncodePng(const RgbImage& image);
