// Image conversions of the invoice intake: decoding with Magick++, PNG encoding, frames into one PDF.
#pragma once

#include <string>

namespace ImageConvert {
// Frames of the image data (pages of a TIFF, frames of a GIF); raises EmyException when the data
// cannot be decoded as an image.
size_t FrameCount(const std::string& data);
// True when the data is a PNG file (by its signature).
bool IsPng(const std::string& data);
// Frame 0 encoded as PNG.
std::string FirstFrameToPng(const std::string& data);
// Every frame as one page of a new PDF document, each page the frame's size at its resolution
// (72 dpi when the file names none).
std::string FramesToPdf(const std::string& data);

// What the intake keeps of one image attachment, decoded once: a PNG of a single frame (the data
// itself when it is a PNG already), or a PDF of all frames of a multi-frame image.
struct TIntakeImage {
    std::string Png;
    std::string Pdf;
};
TIntakeImage ForIntake(const std::string& data);
} // namespace ImageConvert
