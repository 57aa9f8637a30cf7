// The converter's document part (pendrix-convert-pdf.so).
#include "Parts.h"
#include "engine/intake/ConvertAttachment.h"

extern "C" __attribute__((visibility("default"))) int PendrixConvertPdf(std::string* image, std::string* pdf,
                                                                        int* pages, std::string* reason) {
    // Exported under kPdfEntry with TPdfEntry's signature. RunInPart turns a throw from ConvertPdf
    // into an outcome code and a reason.
    return converter::RunInPart(reason, [&] { *pages = ImageConvert::ConvertPdf(*image, *pdf); });
}
