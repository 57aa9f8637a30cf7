// Any bytes as a PDF attachment, through the PDF page service as the intake uses it: every page
// normalised, its scripts and launches taken out, the pages counted, page 1 rendered, the document saved.
#include "support/pdf/PdfUnit.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    try {
        TbrPdf pdf;
        pdf.LoadPDFIum = false;
        pdf.SetDPI(73); // small pages keep the runs fast; the code paths are those of 200 DPI
        pdf.OpenStream(bytes);
        pdf.CombineContentAllPages();
        pdf.RemoveActiveContent();
        std::string png;
        pdf.RenderAPage(1, &png);
        (void)pdf.PageCount();
        std::string saved;
        pdf.SaveToStream(saved);
    } catch (const std::exception&) {
        // a clear refusal is what a damaged PDF gets
    }
    return 0;
}
