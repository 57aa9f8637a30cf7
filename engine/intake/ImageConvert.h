// Image conversions of the invoice intake: the accepted formats by their first bytes, decoding one frame
// at a time at 8 bits per channel (1 bit for a bilevel scan), PNG encoding, frames into one PDF.
#pragma once

#include <cstdint>
#include <string>

namespace ImageConvert {
// Sets ImageMagick's resource limits (memory, map, disk, width, height, area, time) and the coders it
// may use, whatever the host's policy file says. The programs call it at start-up; every decoding calls
// it too. Only the first call does anything.
void InitImaging();

// A stored picture (PNG, JPEG, ...) as a JPEG of quality 90 on white, for a mail. Raises EmyException
// "Bilden kan inte läsas: ..." when it cannot be read. Only the converter program calls it on a picture
// (PictureToJpegApart, ConverterRun.h).
std::string PictureToJpeg(const std::string& picture);

// The raster formats the intake decodes. Anything else (SVG, MVG, MSL, PostScript, text, ...) is
// Unknown, whatever its file name says, and is never decoded.
enum class TImageFormat : std::uint8_t { Unknown, Bmp, Gif, Jpeg, Png, Tiff };
TImageFormat FormatOf(const std::string& data);

// Frames of the image data (pages of a TIFF, frames of a GIF); raises EmyException when the data
// cannot be decoded as an image of an accepted format.
size_t FrameCount(const std::string& data);
// True when the data is a PNG file (by its signature).
bool IsPng(const std::string& data);
// Frame 0 encoded as PNG (grey when it has no colour).
std::string FirstFrameToPng(const std::string& data);
// Every frame as one page of a new PDF document, each page the frame's size at its resolution
// (72 dpi when the file names none). Frames are decoded and placed one at a time; a bilevel frame stays 1-bit
// (CCITT fax data as the file holds it).
std::string FramesToPdf(const std::string& data);

// What the intake keeps of one image attachment: a PNG of a single frame (the data itself when it is a
// PNG already), or a PDF of all frames of a multi-frame image. Raises EmyException with the reason when
// the data is no picture of an accepted format.
struct TIntakeImage {
    std::string Png;
    std::string Pdf;
};
TIntakeImage ForIntake(const std::string& data);
// The same, taking the data over: it is released as soon as it is decoded.
TIntakeImage ForIntake(std::string&& data);
} // namespace ImageConvert
