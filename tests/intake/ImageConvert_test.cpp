#include "engine/ImageConvert.h"
#include "support/brFunc.h"

#include <Magick++.h>
#include <gtest/gtest.h>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <vector>

namespace {
// An image file of the given format with n frames of w x h pixels.
std::string makeImage(const std::string& format, size_t n, size_t w = 40, size_t h = 30) {
    Magick::InitializeMagick(nullptr);
    std::vector<Magick::Image> frames;
    for (size_t i = 0; i < n; ++i) {
        Magick::Image img(Magick::Geometry(w, h), Magick::Color(i % 2 ? "red" : "blue"));
        img.magick(format);
        frames.push_back(img);
    }
    Magick::Blob blob;
    if (n == 1) {
        frames.front().write(&blob);
    } else {
        Magick::writeImages(frames.begin(), frames.end(), &blob, true);
    }
    return std::string(static_cast<const char*>(blob.data()), blob.length());
}

size_t pdfPages(const std::string& pdf) {
    QPDF q;
    q.processMemoryFile("test", pdf.data(), pdf.size());
    return QPDFPageDocumentHelper(q).getAllPages().size();
}
} // namespace

TEST(ImageConvert, FramesAndFormats) {
    struct Case {
        const char* format;
        size_t frames;
    } cases[] = {{"JPEG", 1}, {"PNG", 1}, {"BMP", 1}, {"GIF", 1}, {"TIFF", 3}, {"GIF", 2}};
    for (const auto& c : cases) {
        const std::string data = makeImage(c.format, c.frames);
        EXPECT_EQ(ImageConvert::FrameCount(data), c.frames) << c.format;
        const std::string png = ImageConvert::FirstFrameToPng(data);
        EXPECT_TRUE(ImageConvert::IsPng(png)) << c.format;
        EXPECT_EQ(ImageConvert::IsPng(data), std::string(c.format) == "PNG");
    }
}

TEST(ImageConvert, MultiFrameTiffBecomesOnePdfPagePerFrame) {
    const std::string pdf = ImageConvert::FramesToPdf(makeImage("TIFF", 3, 200, 100));
    ASSERT_EQ(pdf.compare(0, 5, "%PDF-"), 0);
    EXPECT_EQ(pdfPages(pdf), 3u);
}

TEST(ImageConvert, UndecodableDataIsAClearError) {
    for (const std::string& bad :
         {std::string(), std::string("not an image at all"), std::string("\x89PNG\r\n\x1a\nbroken")}) {
        EXPECT_THROW(ImageConvert::FrameCount(bad), EmyException);
        EXPECT_THROW(ImageConvert::FirstFrameToPng(bad), EmyException);
    }
}
