// The converter's GIF and BMP part (pendrix-convert-gif.so).
#include "Parts.h"

#include <chrono>

extern "C" __attribute__((visibility("default"))) int
PendrixConvertFrames(const std::string* data, const char* coder, long long limitMs,
                     std::vector<ImageDecode::Frame>* frames, std::string* reason) {
    return converter::RunInPart(reason, [&] {
        *frames = ImageDecode::MagickFrames(*data, coder, std::chrono::milliseconds(limitMs));
    });
}
