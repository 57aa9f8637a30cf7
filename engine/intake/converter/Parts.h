// The entry points of the converter's parts (see ImageConverterParts), and how a part's failure crosses the
// boundary: as a code and a reason, never as an exception.
#pragma once

#include "engine/intake/ImageDecode.h"

#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace converter {

// What a part's entry returns.
enum TPartOutcome : int { kPartDone = 0, kPartRefused = 1, kPartOutOfMemory = 2 };

// ImageConvert::ConvertPdf: the page count in *pages.
using TPdfEntry = int (*)(std::string* image, std::string* pdf, int* pages, std::string* reason);
inline constexpr const char* kPdfEntry = "PendrixConvertPdf";
// ImageDecode::MagickFrames.
using TFramesEntry = int (*)(const std::string* data, const char* coder, long long limitMs,
                             std::vector<ImageDecode::Frame>* frames, std::string* reason);
inline constexpr const char* kFramesEntry = "PendrixConvertFrames";
// ImageConvert::PictureToJpeg.
using TJpegEntry = int (*)(const std::string* picture, std::string* jpeg, std::string* reason);
inline constexpr const char* kJpegEntry = "PendrixPictureToJpeg";

// Runs work inside a part, turning what it raises into an outcome.
template <class Work> int RunInPart(std::string* reason, Work&& work) {
    try {
        work();
        return kPartDone;
    } catch (const std::bad_alloc&) {
        return kPartOutOfMemory;
    } catch (const std::exception& e) {
        *reason = e.what();
        return kPartRefused;
    }
}

// A part that cannot be found or loaded: the converter is installed incompletely, which is no fault of the
// attachment.
class EPartMissing : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Whether every part can be found and loaded (in the converter program only).
bool AllPartsLoad();

} // namespace converter
