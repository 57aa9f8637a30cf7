// Plain 8-bit raster images (rendered PDF pages, decoded attachments): triangle-filter resampling and PNG
// encoding.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Rows top to bottom of 8-bit samples: one channel (grey) or three (R G B) per pixel.
struct PixelImage {
    int width = 0;
    int height = 0;
    int channels = 3;
    std::vector<std::uint8_t> pixels; // width * height * channels bytes

    PixelImage() = default;
    PixelImage(int w, int h, int c = 3)
        : width(w), height(h), channels(c), pixels(static_cast<size_t>(w) * h * c, 0) {}
    size_t RowBytes() const { return static_cast<size_t>(width) * channels; }
    std::uint8_t* at(int x, int y) { return &pixels[static_cast<size_t>(y) * RowBytes() + x * channels]; }
    const std::uint8_t* at(int x, int y) const {
        return &pixels[static_cast<size_t>(y) * RowBytes() + x * channels];
    }
};

// True when no pixel has colour: one channel, or red, green and blue equal in every pixel.
bool HasNoColour(const PixelImage& image);
// An image without colour as one channel, in place (an image with colour stays as it is).
void DropColourIfNone(PixelImage& image);

// The image resampled to newWidth x newHeight (both at least 1) with a triangle (linear) filter that
// widens with the reduction, so that every source pixel contributes when shrinking.
PixelImage ResampleTriangle(const PixelImage& src, int newWidth, int newHeight);

// The image as an 8-bit PNG file, grey or RGB as its channels say. Throws std::runtime_error when the
// encoding fails.
std::string EncodePng(const PixelImage& image);
