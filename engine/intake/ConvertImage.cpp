// The conversion of one attachment into what the invoice image intake stores, apart from the filing (so that a
// program that only converts does not carry the database and the blob store).
#include "engine/DataModule.h"

#include "engine/intake/ImageConvert.h"
#include "support/pdf/PdfUnit.h"

#include <utility>

int TdmData::ConvertImage(std::string& JPEGStream, std::string& PDFStream) {
    if (!JPEGStream.empty()) {
        auto converted = ImageConvert::ForIntake(std::move(JPEGStream));
        JPEGStream = std::move(converted.Png);
        if (!converted.Pdf.empty())
            PDFStream = std::move(converted.Pdf);
    }
    int pages = 1;
    if (!PDFStream.empty()) {
        TbrPdf pdf;
        pdf.LoadPDFIum = false;
        pdf.SetDPI(200);
        pdf.OpenStream(std::move(PDFStream));
        pdf.CombineContentAllPages();
        // The stored document goes out with the request mails: nothing in it may run by itself.
        pdf.RemoveActiveContent();
        pdf.RenderAPage(1, &JPEGStream);
        pages = pdf.PageCount();
        pdf.SaveToStream(PDFStream);
    }
    return pages;
}
