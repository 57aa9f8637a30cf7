#include "engine/intake/ConvertAttachment.h"

#include "engine/intake/ImageConvert.h"
#include "support/pdf/PdfUnit.h"

#include <utility>

int ImageConvert::ConvertAttachment(std::string& image, std::string& pdf) {
    if (!image.empty()) {
        auto converted = ImageConvert::ForIntake(std::move(image));
        image = std::move(converted.Png);
        if (!converted.Pdf.empty())
            pdf = std::move(converted.Pdf);
    }
    int pages = 1;
    if (!pdf.empty()) {
        TbrPdf doc;
        doc.LoadPDFIum = false;
        doc.SetDPI(200);
        doc.OpenStream(std::move(pdf));
        doc.CombineContentAllPages();
        // The stored document goes out with the request mails: nothing in it may run by itself.
        doc.RemoveActiveContent();
        doc.RenderAPage(1, &image);
        pages = doc.PageCount();
        doc.SaveToStream(pdf);
    }
    return pages;
}
