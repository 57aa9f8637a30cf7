// The PDF half of an attachment's conversion. Apart from the decoders: the converter program loads it only
// for a document (the PDF libraries take a while to load).
#include "engine/intake/ConvertAttachment.h"

#include "support/pdf/PdfUnit.h"

#include <utility>

int ImageConvert::ConvertPdf(std::string& image, std::string& pdf) {
    TbrPdf doc;
    doc.LoadPDFIum = false;
    doc.SetDPI(200);
    doc.OpenStream(std::move(pdf));
    doc.CombineContentAllPages();
    // The stored document goes out with the request mails: nothing in it may run by itself.
    doc.RemoveActiveContent();
    doc.RenderAPage(1, &image);
    const int pages = doc.PageCount();
    doc.SaveToStream(pdf);
    return pages;
}
