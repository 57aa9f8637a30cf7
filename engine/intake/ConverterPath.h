// Where the attachment converter program (pendrix-convert) is found. The installer checks with it that the
// service's user can reach the program.
#pragma once

#include <string>

// The converter's parts, shared objects that it loads only for the attachments that need them (the libraries
// behind them take a while to load): documents, and GIF or BMP pictures. They lie beside the converter, or in
// an installation in the folder named by PENDRIX_CONVERTER_PARTS_DIR relative to it.
inline constexpr const char* ImageConverterPdfPart = "pendrix-convert-pdf.so";
inline constexpr const char* ImageConverterGifPart = "pendrix-convert-gif.so";
inline constexpr const char* ImageConverterParts[] = {ImageConverterPdfPart, ImageConverterGifPart};

// The converter program's path: $PENDRIX_CONVERTER when it is set; else pendrix-convert beside the running
// program (the folder of /proc/self/exe) when it is there; else the one of the build tree when it is there;
// else the path beside the running program (which then names where it was looked for).
std::string ImageConverterPath();
