// The conversion of one attachment into what the invoice image intake stores, done where it is called. Only
// the converter program (pendrix-convert) calls it: the intake has it done there, in a bounded process of its
// own (TdmData::ConvertImage).
#pragma once

#include <string>

namespace ImageConvert {
// An image attachment in image (a picture of one frame becomes its PNG; one of several frames becomes a PDF
// in pdf) and a PDF attachment in pdf (normalised to A4, active content taken out; image becomes its page 1
// at 200 DPI as PNG). Returns the PDF's page count, or 1 when there is no PDF. Raises EmyException with the
// reason when the attachment cannot be converted.
int ConvertAttachment(std::string& image, std::string& pdf);
// The PDF in pdf normalised to A4, its active content taken out, and its page 1 at 200 DPI as PNG in image;
// returns its page count. Raises EmyException with the reason when it cannot be converted.
int ConvertPdf(std::string& image, std::string& pdf);
} // namespace ImageConvert
