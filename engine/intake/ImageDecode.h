// Decoders of the invoice intake's raster formats that keep 8 bits per channel (1 bit for a bilevel TIFF
// page) and decode one frame at a time: JPEG (libjpeg), PNG (libpng) and TIFF (libtiff). Every failure raises
// EmyException with the reason.
#pragma once

#include "support/pdf/PdfImage.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace ImageDecode {
// Largest side and largest area of an image that is decoded; a larger one is refused from its header,
// before any pixel is decoded.
constexpr size_t kMaxSide = kMaxImageSide;
constexpr size_t kMaxArea = kMaxImageArea;
// Raises EmyException when an image of w x h pixels is over the limits or empty.
void CheckSize(size_t w, size_t h);

// The CCITT fax data of a bilevel frame as its file holds it (Group 4, or Group 3 with the options a PDF
// reader needs to decode it), so that a PDF can carry it unchanged.
struct FaxData {
    std::string Bytes;      // empty: the frame has no such data
    int K = -1;             // -1 Group 4, 0 Group 3 one-dimensional, 1 Group 3 two-dimensional
    bool ByteAlign = false; // fill bits put each row's end-of-line mark on a byte boundary
    bool BlackIs1 = false;  // the data's black runs are shown white (a file whose 0 is black)
};

// One decoded frame: 8-bit grey or RGB pixels (grey when the frame has no colour), or 1-bit pixels for a
// bilevel frame, and its resolution (72 dpi when the file names none).
struct Frame {
    PixelImage Image;
    double XDpi = 72, YDpi = 72;
    FaxData Fax;
};

// A JPEG file's picture, its rows with a lead byte (see PixelImage). A file that ends early or whose image
// data is damaged raises: no part of the picture is made up.
Frame DecodeJpeg(const std::string& data);
// A JPEG file as a PNG file (grey when the picture has no colour) without holding the decoded picture whole:
// a picture without colour is kept at one byte a pixel and encoded where it lies, one with colour is
// decoded a second time straight into the PNG encoder.
std::string JpegToPng(const std::string& data);
// Decodes every row of a PNG file, one row at a time, without keeping them: raises when the file cannot be
// decoded or is over the limits.
void CheckPng(const std::string& data);

// How long one ImageMagick decoding may take. ImageMagick's own time limit counts from the first image of
// the process and then ends the process, which a service that runs for weeks cannot have: the limit is kept
// per decoding instead, by a progress monitor that cancels it.
constexpr std::chrono::seconds kMagickTimeLimit{60};
// The frames of a GIF or BMP file (coder "GIF" or "BMP"), decoded by ImageMagick with that coder only: a
// GIF's frames composed (coalesced) as they are shown, transparency white. A decoding that takes longer
// than limit is cancelled and fails.
std::vector<Frame> MagickFrames(const std::string& data, const char* coder, std::chrono::milliseconds limit);

// The frames (directories) of a TIFF file, decoded one at a time.
class TiffFile {
public:
    explicit TiffFile(const std::string& data); // the data must outlive the object
    ~TiffFile();
    TiffFile(const TiffFile&) = delete;
    TiffFile& operator=(const TiffFile&) = delete;
    size_t FrameCount() const { return frames_; }
    Frame Read(size_t index);
    // What Read(index) holds of decoded pixels (an estimate from the frame's header); raises when the frame
    // cannot be found.
    size_t DecodedBytes(size_t index);

private:
    // Makes frame index the current one: the next frame is read from where the reader stands (reading the
    // frames in their order is linear in them), any other is looked up from the first.
    void Seek(size_t index);
    struct Source;
    std::unique_ptr<Source> src_;
    size_t frames_ = 0;
};
} // namespace ImageDecode
