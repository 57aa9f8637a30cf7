// Any bytes as an image attachment with a file name (the first line of the input), through what the intake
// makes of it before anything is stored: the invoice image (a PNG, or a PDF of its frames with page 1
// rendered) and the name its row keeps. ImageMagick has the limits the programs give it at start-up. (An
// attachment named *.pdf goes to the PDF page service instead: fuzz_pdf.)
#include "engine/DataModule.h"
#include "engine/intake/ImageConvert.h"

#include <cstdint>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ImageConvert::InitImaging();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t newline = input.find('\n');
    const std::string name = input.substr(0, newline);
    std::string image = newline == std::string::npos ? std::string() : input.substr(newline + 1);
    std::string pdf;
    (void)TdmData::StoredFileName(name);
    try {
        (void)TdmData::ConvertImage(image, pdf);
    } catch (const std::exception&) {
        // what is no picture of an accepted format goes back with its reason
    }
    return 0;
}
