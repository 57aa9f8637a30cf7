// The converter's GIF and BMP part (pendrix-convert-gif.so): ImageMagick's decoders and its JPEG encoder.
#include "Parts.h"
#include "engine/intake/ImageConvert.h"

#include <chrono>

// Exported with C linkage and default visibility so PartLoader can find it with dlsym under
// kFramesEntry. Its signature must match TFramesEntry, because that cast is not checked.
extern "C" __attribute__((visibility("default"))) int
PendrixConvertFrames(const std::string* data, const char* coder, long long limitMs,
                     std::vector<ImageDecode::Frame>* frames, std::string* reason) {
    return converter::RunInPart(reason, [&] {
        *frames = ImageDecode::MagickFrames(*data, coder, std::chrono::milliseconds(limitMs));
    });
}

extern "C" __attribute__((visibility("default"))) int
PendrixPictureToJpeg(const std::string* picture, std::string* jpeg, std::string* reason) {
    // RunInPart stops any exception before it reaches the loader, which would otherwise cross a
    // shared-library boundary.
    return converter::RunInPart(reason, [&] { *jpeg = ImageConvert::PictureToJpeg(*picture); });
}
