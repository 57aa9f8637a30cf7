/*
 * Runs a picture through ForIntake, then hands any PDF, given or produced, to ConvertPdf.
 */
#include "engine/intake/ConvertAttachment.h"

#include "engine/intake/ImageConvert.h"

#include <utility>

int ImageConvert::ConvertAttachment(std::string& image, std::string& pdf) {
    if (!image.empty()) {
        auto converted = ImageConvert::ForIntake(std::move(image));
        image = std::move(converted.Png);
        if (!converted.Pdf.empty())
            pdf = std::move(converted.Pdf);
    }
    // With a PDF, its page-1 render overwrites image.
    return pdf.empty() ? 1 : ConvertPdf(image, pdf);
}
