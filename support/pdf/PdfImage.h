// Plain 8-bit raster images (rendered PDF pages, decoded attachments): triangle-filter resampling and PNG
// encoding.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Largest side and largest area of a picture that is decoded or drawn (an attachment's picture, an image
// inside a PDF, a rendered page).
constexpr std::uint64_t kMaxImageSide = 16000;
constexpr std::uint64_t kMaxImageArea = 100'000'000;
// Most pages of one document (a PDF, or the frames of a TIFF).
constexpr std::uint64_t kMaxPages = 10'000;
// True when width x height pixels are within maxSide a side and maxArea in all (0: no bound).
bool ImageSizeWithin(std::uint64_t width, std::uint64_t height, std::uint64_t maxSide, std::uint64_t maxArea);
// "<width> x <height> bildpunkter (högst <maxSide> per sida och <maxArea in millions> miljoner totalt)".
std::string ImageSizeText(std::uint64_t width, std::uint64_t height, std::uint64_t maxSide,
                          std::uint64_t maxArea);

// Rows top to bottom of 8-bit samples: one channel (grey) or three (R G B) per pixel; or, for a bilevel
// picture, one channel of 1-bit samples, eight pixels a byte from the high bit, 0 black and 1 white. A row
// may be preceded by lead spare bytes (1: room for a PNG row's filter byte, so that the image can be encoded
// in place).
struct PixelImage {
    int width = 0;
    int height = 0;
    int channels = 3;
    int lead = 0;
    int bits = 8;                     // bits per sample: 8, or 1 for a bilevel picture
    std::vector<std::uint8_t> pixels; // height * Stride() bytes

    PixelImage() = default;
    PixelImage(int w, int h, int c = 3, int l = 0)
        : width(w), height(h), channels(c), lead(l), pixels(static_cast<size_t>(h) * (l + size_t(w) * c), 0) {
    }
    // A bilevel picture of w x h pixels, all black.
    static PixelImage Bilevel(int w, int h, int l = 0) {
        PixelImage image;
        image.width = w, image.height = h, image.channels = 1, image.lead = l, image.bits = 1;
        image.pixels.assign(static_cast<size_t>(h) * image.Stride(), 0);
        return image;
    }
    size_t RowBytes() const {
        return bits == 1 ? (static_cast<size_t>(width) + 7) / 8 : static_cast<size_t>(width) * channels;
    }
    size_t Stride() const { return lead + RowBytes(); }
    std::uint8_t* at(int x, int y) {
        return &pixels[static_cast<size_t>(y) * Stride() + lead + x * channels];
    }
    const std::uint8_t* at(int x, int y) const {
        return &pixels[static_cast<size_t>(y) * Stride() + lead + x * channels];
    }
};

// True when no pixel has colour: one channel, or red, green and blue equal in every pixel.
bool HasNoColour(const PixelImage& image);
// An image without colour as one channel, in place (an image with colour stays as it is).
void DropColourIfNone(PixelImage& image);

// The image resampled to newWidth x newHeight (both at least 1) with a triangle (linear) filter that
// widens with the reduction, so that every source pixel contributes when shrinking.
PixelImage ResampleTriangle(const PixelImage& src, int newWidth, int newHeight);

// The image as a PNG file, grey or RGB as its channels say, at its bits per sample. Throws std::runtime_error
// when the encoding fails. Given an image with a lead byte per row, the encoding takes place in it (no copy);
// the image is used up.
std::string EncodePng(const PixelImage& image);
std::string EncodePng(PixelImage&& image);
// A rendered page (8-bit B G R rows of stride bytes) as a PNG file, grey when the page has no colour, and
// with fewer bits a pixel when a grey page has few shades: 1-bit grey for black and white alone, a palette of
// 2 or 4 bits for up to 4 or 16 shades (the pixels stay exactly as rendered). The rows are used up: a grey
// page is encoded in place.
std::string EncodeRenderedPng(std::uint8_t* bgr, size_t stride, int width, int height);

// A PNG file written a row at a time, so that the picture is never held whole: each row is filtered and
// compressed as it comes.
class PngRowWriter {
public:
    PngRowWriter(int width, int height, int channels);
    ~PngRowWriter();
    PngRowWriter(const PngRowWriter&) = delete;
    PngRowWriter& operator=(const PngRowWriter&) = delete;
    // The next row: width * channels samples.
    void Row(const std::uint8_t* samples);
    // The PNG file, once every row has been given.
    std::string Finish();

private:
    struct Stream;
    void Compress(int flush);
    int height_, rows_ = 0;
    std::unique_ptr<Stream> stream_;
    std::string out_;
};

// The data as one zlib stream (fast, lossless).
std::string DeflateZlib(const std::uint8_t* data, size_t size);
