/*
 * Tests TbrPdf against documents made with PdfTestDocs. Pages that are not A4 are expected to come
 * out redrawn as a form XObject on an A4 page, and A4 documents to pass through unchanged. Failing
 * loads must throw their fixed texts while the document loaded before stays usable, and pages must
 * render as PNGs at the set DPI or size. Each test opens bytes with OpenStream or OpenFile before
 * rendering, combining or saving; results are read back through Saved with ReadPages or
 * ContentStreams, or decoded with DecodePng. The last tests drive the PNG encoders directly and
 * check that every pixel survives.
 */
#include "PdfTestDocs.h"
#include "TestEnv.h"
#include "support/brFunc.h"
#include "support/pdf/PdfImage.h"
#include "support/pdf/PdfUnit.h"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <memory>
#include <poppler-document.h>
#include <poppler-page.h>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>
#include <sstream>

using namespace pdftest;

namespace {

// Expected text for any load whose bytes cannot be parsed as a PDF; several failure cases share
// it.
const std::string kDamaged = "PDF-fel (0): Pdf fel: 409 - Felaktig struktur i filen eller filen är skadad";

// Writes the current document through SaveToStream so that qpdf can read the result back.
std::string Saved(TbrPdf& pdf) {
    std::string out;
    pdf.SaveToStream(out);
    return out;
}

// Matches the start of the content MakePdf writes for page N when it is given none, so a redrawn
// page's form content shows which source page it came from.
std::string Marker(int page) {
    return "% page " + std::to_string(page) + "\n";
}

// Where the source page's top-left corner lands on the drawn rectangle; this shows which way a
// rotated page was turned.
enum class Corner { TopLeft, TopRight, BottomRight, BottomLeft };

// Expected result of one redrawn page: the new page's size and the rectangle (from the bottom-left corner)
// that the drawing covers, where the source page's top-left corner lands, and the form's bounding box.
struct Drawn {
    // Expected MediaBox width and height of the written page.
    double pageW, pageH;
    // Axis-aligned rectangle, in points, that the form's BBox covers on the page after both
    // matrices.
    double left, bottom, width, height;
    Corner topLeftAt = Corner::TopLeft;
    // Expected /BBox of the form, which is the source page's visible box.
    std::array<double, 4> bbox{};
};

struct GeometryCase {
    const char* name;
    std::vector<PageSpec> pages;
    std::vector<Drawn> drawn; // empty: the document is left unchanged
};

// A4 in points, the size that redrawn pages get. A source page is scaled by the smaller of the two
// size ratios and centred.
constexpr double A4W = 595.28, A4H = 841.89;
// 595 x 842 scales by 841.89 / 842 = 0.99987 to 594.9223 wide, leaving (595.28 - 594.9223) / 2 =
// 0.1789 on the left.
const Drawn kA4Drawn{A4W, A4H, 0.1789, 0, 594.9223, 841.89, Corner::TopLeft, {0, 0, 595, 842}};
// Letter 612 x 792 scales by 595.28 / 612 = 0.97268 to 770.3624 high, leaving (841.89 - 770.3624)
// / 2 = 35.7638 below.
const Drawn kLetterDrawn{A4W, A4H, 0, 35.7638, 595.28, 770.3624, Corner::TopLeft, {0, 0, 612, 792}};
// Lying A4 842 x 595 goes on a landscape page, scaled by 841.89 / 842 to 594.9223 high, with
// 0.1789 below.
const Drawn kLyingDrawn{A4H, A4W, 0, 0.1789, 841.89, 594.9223, Corner::TopLeft, {0, 0, 842, 595}};

// Copies a base expectation with another landing corner and BBox, for rotated sources whose drawn
// rectangle stays the same.
Drawn With(Drawn d, Corner c, std::array<double, 4> bbox) {
    d.topLeftAt = c;
    d.bbox = bbox;
    return d;
}

// Checks one redrawn page: its MediaBox, that its form holds the marker of source page
// sourceIndex, the form's BBox, the drawn rectangle, the kept aspect ratio, and where the source's
// top-left corner lands.
void CheckRedrawn(const PageInfo& page, const Drawn& want, int sourceIndex) {
    EXPECT_NEAR(page.mediaBox[0], 0, 1e-6);
    EXPECT_NEAR(page.mediaBox[1], 0, 1e-6);
    EXPECT_NEAR(page.mediaBox[2], want.pageW, 1e-6);
    EXPECT_NEAR(page.mediaBox[3], want.pageH, 1e-6);
    ASSERT_TRUE(page.drawsForm);
    EXPECT_NE(page.formContent.find(Marker(sourceIndex)), std::string::npos) << "pages out of order";
    for (int i = 0; i < 4; ++i)
        EXPECT_NEAR(page.formBBox[i], want.bbox[i], 1e-6);

    const auto& b = page.formBBox;
    // The four BBox corners mapped onto the page, starting with the source's top-left (x0, y1 of
    // the BBox). Their extremes give the drawn rectangle whatever the rotation is.
    const std::array<std::array<double, 2>, 4> corners = {
        MapFormPoint(page, b[0], b[3]), // source top-left
        MapFormPoint(page, b[2], b[3]), MapFormPoint(page, b[2], b[1]), MapFormPoint(page, b[0], b[1])};
    double x0 = 1e9, y0 = 1e9, x1 = -1e9, y1 = -1e9;
    for (const auto& c : corners) {
        x0 = std::min(x0, c[0]), y0 = std::min(y0, c[1]);
        x1 = std::max(x1, c[0]), y1 = std::max(y1, c[1]);
    }
    EXPECT_NEAR(x0, want.left, 0.01);
    EXPECT_NEAR(y0, want.bottom, 0.01);
    EXPECT_NEAR(x1 - x0, want.width, 0.01);
    EXPECT_NEAR(y1 - y0, want.height, 0.01);
    // Drawn with one factor in both directions: the aspect ratio is kept.
    EXPECT_NEAR(std::abs(page.cm[0]), std::abs(page.cm[3]), 1e-9);
    // corners[0] is where the source's top-left went. It must sit at the extreme the case names;
    // for a page rotated by 90 degrees that is the top right (x1, y1).
    const std::array<double, 2> at = {corners[0][0], corners[0][1]};
    const std::array<double, 2> expected =
        want.topLeftAt == Corner::TopLeft       ? std::array<double, 2>{x0, y1}
        : want.topLeftAt == Corner::TopRight    ? std::array<double, 2>{x1, y1}
        : want.topLeftAt == Corner::BottomRight ? std::array<double, 2>{x1, y0}
                                                : std::array<double, 2>{x0, y0};
    EXPECT_NEAR(at[0], expected[0], 0.01) << "rotation";
    EXPECT_NEAR(at[1], expected[1], 0.01) << "rotation";
}

} // namespace

TEST(TbrPdfA4, PagesAreNormalised) {
    // The cases pin the edge of A4: 597.4 x 843.6 and a height of 844.5 pass, while widths of
    // 597.6 and 592.5 are redrawn. Smaller pages are centred at their own size, so 420 x 595 lands
    // at ((595.28 - 420) / 2, (841.89 - 595) / 2) = (87.64, 123.445). The clipped CropBox 390 x
    // 772 lands likewise at (102.64, 34.945).
    const GeometryCase cases[] = {
        {"every page shown as A4 within the tolerance",
         {{595, 842},
          {597.4, 843.6},
          {595, 844.5},                                            // 844.5 rounds to the even 844
          {700, 900, 0, std::array<double, 4>{50, 30, 645, 872}}}, // the CropBox decides the size
         {}},
        {"597.6 wide is not A4",
         {{597.6, 842}},
         {{A4W, A4H, 0, 1.5794, 595.28, 838.7312, Corner::TopLeft, {0, 0, 597.6, 842}}}},
        {"592.5 rounds to the even 592",
         {{592.5, 842}},
         {{A4W, A4H, 1.4287, 0, 592.4226, 841.89, Corner::TopLeft, {0, 0, 592.5, 842}}}},
        {"one Letter page keeps its aspect ratio", {{612, 792}}, {kLetterDrawn}},
        {"only page 3 off-size: all redrawn in order",
         {{595, 842}, {595, 842}, {612, 792}, {595, 842}},
         {kA4Drawn, kA4Drawn, kLetterDrawn, kA4Drawn}},
        {"upright A4 with rotation 90 lands on A4 Landscape",
         {{595, 842, 90}},
         {With(kLyingDrawn, Corner::TopRight, {0, 0, 595, 842})}},
        {"lying A4", {{842, 595}}, {kLyingDrawn}},
        {"rotation 180 and -90",
         {{612, 792, 180}, {595, 842, -90}},
         {With(kLetterDrawn, Corner::BottomRight, {0, 0, 612, 792}),
          With(kLyingDrawn, Corner::BottomLeft, {0, 0, 595, 842})}},
        {"a smaller page is centred, not enlarged",
         {{420, 595}},
         {{A4W, A4H, 87.64, 123.445, 420, 595, Corner::TopLeft, {0, 0, 420, 595}}}},
        {"a thousand Letter pages, redrawn in their order", std::vector<PageSpec>(1000, PageSpec(612, 792)),
         std::vector<Drawn>(1000, kLetterDrawn)},
        {"CropBox clipped to the MediaBox",
         {{612, 792, 0, std::array<double, 4>{10, 20, 400, 1000}}},
         {{A4W, A4H, 102.64, 34.945, 390, 772, Corner::TopLeft, {10, 20, 400, 792}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TbrPdf pdf;
        pdf.OpenStream(MakePdf(c.pages));
        // PageCount must equal the number of source pages, whether or not they are redrawn.
        ASSERT_EQ(pdf.PageCount(), static_cast<int>(c.pages.size()));
        const auto pages = ReadPages(Saved(pdf));
        ASSERT_EQ(pages.size(), c.pages.size());
        for (size_t i = 0; i < pages.size(); ++i) {
            SCOPED_TRACE("page " + std::to_string(i + 1));
            // Unchanged pages keep their own content with the marker at its very start, and their
            // exact MediaBox, even the 700 x 900 page whose CropBox alone is A4.
            if (c.drawn.empty()) {
                EXPECT_FALSE(pages[i].drawsForm);
                EXPECT_EQ(pages[i].content.find(Marker(static_cast<int>(i + 1))), 0u);
                EXPECT_EQ(pages[i].mediaBox[2], c.pages[i].width);
                EXPECT_EQ(pages[i].mediaBox[3], c.pages[i].height);
            } else {
                // i + 1 is the 1-based index whose marker the redrawn form must hold, so the order
                // is checked page by page.
                CheckRedrawn(pages[i], c.drawn[i], static_cast<int>(i + 1));
            }
        }
    }
}

TEST(TbrPdfA4, OpenFileNormalisesAndKeepsNoReferenceToTheCallersBytes) {
    testenv::TempDir dir("pdf-test");
    const auto file = dir.path() / "letter.pdf";
    // Two Letter pages in a temporary file, so that OpenFile takes the redraw path too.
    testenv::WriteFile(file, MakePdf({{612, 792}, {612, 792}}));
    TbrPdf fromFile;
    fromFile.OpenFile(file.string());
    EXPECT_EQ(fromFile.PageCount(), 2);
    // The second page, index 1, must be drawn as a form.
    EXPECT_TRUE(ReadPages(Saved(fromFile))[1].drawsForm);

    // An A4 document is kept as loaded, so its content is read only when it is written: the bytes must
    // still be there after the caller has reused its buffer.
    std::string stream = MakePdf({{595, 842}});
    // Kept to show that OpenStream leaves the caller's string as it was.
    const std::string original = stream;
    TbrPdf pdf;
    pdf.OpenStream(stream);
    EXPECT_EQ(stream, original);
    std::fill(stream.begin(), stream.end(), 'x');
    stream.resize(10);
    EXPECT_EQ(ReadPages(Saved(pdf))[0].content.find(Marker(1)), 0u);
}

TEST(TbrPdfA4, EncryptedWithoutUserPasswordOpens) {
    TbrPdf pdf;
    pdf.SetDPI(80);
    // Only an owner password is set and the user password is empty, so opening must work without
    // one.
    pdf.OpenStream(MakePdf({{612, 792}}, {Encryption::OwnerPasswordOnly}));
    EXPECT_EQ(pdf.PageCount(), 1);
    std::string png;
    pdf.RenderAPage(1, &png);
    // The Letter page was redrawn on A4, so the width follows A4: 595.28 / 72 * 80 = 661.4,
    // expected as 661.
    EXPECT_EQ(DecodePng(png).width, 661); // 595.28 points at 80 DPI
}

TEST(TbrPdfA4, RepairedFileLoadsWithoutNoiseOnStderr) {
    std::string bytes = MakePdf({{612, 792}, {595, 842}});
    // "startxref\n" is 10 characters long. The number after its last occurrence, up to the next
    // newline, is replaced.
    const auto at = bytes.rfind("startxref\n") + 10;
    bytes.replace(at, bytes.find('\n', at) - at, "12"); // a wrong cross-reference offset
    TbrPdf pdf;
    // stderr is captured across loading and rendering, and the recovery must print nothing there.
    testing::internal::CaptureStderr();
    pdf.OpenStream(bytes);
    std::string png;
    pdf.SetDPI(73);
    pdf.RenderAPage(1, &png);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(pdf.PageCount(), 2);
}

TEST(TbrPdfLoad, FailuresGiveTheirTextsAndKeepTheLoadedDocument) {
    const std::string good = MakePdf({{595, 842}, {595, 842}});
    // Cut in the middle, which drops the end of the file where the cross-reference table and
    // trailer are written.
    const std::string truncated = good.substr(0, good.size() / 2);
    // Linearized and three pages long; one case keeps only its first 60 percent.
    const std::string linearized = MakePdf({{612, 792}, {612, 792}, {612, 792}}, {Encryption::None, true});
    std::string foreignCipher = good;
    // Adds an /Encrypt dictionary with an unrecognised filter name before the last /Root, the one
    // in the trailer.
    foreignCipher.insert(foreignCipher.rfind("/Root"), "/Encrypt << /Filter /FooBar /V 1 /R 2 >> ");
    testenv::TempDir dir("pdf-test");

    // Cases with a file name are loaded with OpenFile, the rest pass their bytes to OpenStream.
    // /proc/self/mem opens, but its first bytes cannot be read, so the open succeeds and the read
    // fails.
    struct Case {
        const char* name;
        std::string bytes;
        std::string file; // load this file instead of the bytes
        std::string text;
    } cases[] = {
        {"bytes that are no PDF", "Hej, detta är ingen PDF.\n", "", kDamaged},
        {"empty", "", "", kDamaged},
        {"truncated", truncated, "", kDamaged},
        {"truncated after its first page", linearized.substr(0, linearized.size() * 6 / 10), "", kDamaged},
        {"needs a password", MakePdf({{595, 842}}, {Encryption::UserPassword}), "",
         "PDF-fel (0): Pdf fel: 404 - Felaktigt lösenord"},
        {"unknown encryption", foreignCipher, "", "PDF-fel (0): Pdf fel: 405 - Dokumentet är krypterat"},
        {"missing file", "", (dir.path() / "saknas.pdf").string(),
         "PDF-fel (0): Pdf fel: 401 - Kunde inte öppna filen"},
        {"a folder", "", dir.path().string(), "PDF-fel (0): Pdf fel: 401 - Kunde inte öppna filen"},
        {"a file whose reading fails", "", "/proc/self/mem",
         "PDF-fel (0): Pdf fel: 401 - Kunde inte öppna filen"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TbrPdf pdf;
        // Each case starts from a loaded two-page document, so the checks after the failure show
        // that the failed load left it in place.
        pdf.OpenStream(good);
        // Both paths must throw an EmyException whose text equals the case's exactly, numbered
        // code included.
        EXPECT_EQ(ErrorOf([&] { c.file.empty() ? pdf.OpenStream(c.bytes) : pdf.OpenFile(c.file); }), c.text);
        EXPECT_EQ(pdf.PageCount(), 2);
        EXPECT_EQ(ReadPages(Saved(pdf)).size(), 2u);
    }
}

TEST(TbrPdfLoad, ErrorTexts) {
    // Known codes give their own text. Codes without one, here 0 and 400, give the unknown-error
    // text with the code kept in it.
    const std::pair<int, std::string> cases[] = {
        {401, "Pdf fel: 401 - Kunde inte öppna filen"},
        {409, "Pdf fel: 409 - Felaktig struktur i filen eller filen är skadad"},
        {501, "Pdf fel: 501 - Den angivna filhanterararen är ogiltig"},
        {0, "Pdf fel: 0 - Okänt Pdf-fel"},
        {400, "Pdf fel: 400 - Okänt Pdf-fel"},
    };
    for (const auto& [code, text] : cases)
        EXPECT_EQ(PdfErrorText(code), text);
}

TEST(TbrPdfProperties, DefaultsAndDpi) {
    TbrPdf pdf;
    EXPECT_EQ(pdf.DPI(), 300);
    EXPECT_EQ(pdf.MaxSize(), 4000);
    EXPECT_EQ(pdf.BitMapType(), TbrPdfBitMapType::brpbmtPNG);
    // Pins the enum's numeric value, not only its name.
    EXPECT_EQ(static_cast<int>(TbrPdfBitMapType::brpbmtPNG), 5);
    EXPECT_EQ(pdf.PageCount(), 0);
    EXPECT_EQ(pdf.LastPageNoRendered(), 0);
    // Values of 72 or less, zero and negatives set the DPI back to 300 rather than keeping the
    // last value: 0 after 200 gives 300. 73 is the smallest value accepted here.
    const std::pair<int, int> dpi[] = {{72, 300}, {73, 73}, {200, 200}, {0, 300}, {-5, 300}};
    for (const auto& [set, got] : dpi) {
        pdf.SetDPI(set);
        EXPECT_EQ(pdf.DPI(), got) << set;
    }
}

TEST(TbrPdfProperties, NoOutsideRenderer) {
    TbrPdf pdf;
    // Even when asked for, the outside renderer must not load, and PdfiumLoaded must stay false.
    pdf.LoadPDFIum = true;
    EXPECT_FALSE(pdf.LoadExternalRender());
    EXPECT_FALSE(pdf.PdfiumLoaded);
    // Version must start with qpdf's name and mention poppler, the two libraries in use.
    EXPECT_EQ(pdf.Version().rfind("qpdf ", 0), 0u);
    EXPECT_NE(pdf.Version().find("(poppler "), std::string::npos);
}

namespace {
// Page 1: upright A4 with a red square in its top-left corner and a black one in its bottom-right corner.
// Page 2: lying A4.
std::string MarkedDocument() {
    // The first page is 595.28 x 841.89, so it is taken as A4 and drawn as given. The red square
    // covers x 0..100 and y 741.89..841.89; the black one covers x 495.28..595.28 and y 0..100.
    return MakePdf({{A4W, A4H, 0, std::nullopt, "1 0 0 rg 0 741.89 100 100 re f 0 g 495.28 0 100 100 re f\n"},
                    {A4H, A4W}});
}
const std::array<int, 3> kRed{255, 0, 0}, kBlack{0, 0, 0}, kWhite{255, 255, 255};
} // namespace

TEST(TbrPdfRender, PageAt200DpiIsPng) {
    TbrPdf pdf;
    pdf.SetDPI(200);
    pdf.OpenStream(MarkedDocument());
    struct Case {
        int asked, rendered, width, height;
    } cases[] = {{1, 1, 1654, 2339}, {0, 1, 1654, 2339}, {-3, 1, 1654, 2339}, {2, 2, 2339, 1654}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.asked);
        // Prefilled so the test shows that RenderAPage replaces the contents; any leftover prefix
        // would make DecodePng fail.
        std::string stream = "old contents";
        pdf.RenderAPage(c.asked, &stream);
        EXPECT_EQ(pdf.LastPageNoRendered(), c.rendered);
        const Png png = DecodePng(stream);
        EXPECT_EQ(png.width, c.width);
        EXPECT_EQ(png.height, c.height);
        if (c.rendered == 1) {
            // 100 pixels at 200 DPI is 36 points in, inside the 100-point squares; the centre is
            // blank.
            EXPECT_EQ(png.at(100, 100), kRed);
            EXPECT_EQ(png.at(png.width - 100, png.height - 100), kBlack);
            EXPECT_EQ(png.at(png.width / 2, png.height / 2), kWhite);
        }
    }
}

TEST(TbrPdfRender, RotationIsHonoured) {
    // Shown turned by 90 degrees clockwise: the top-left corner of the stored page is shown top right.
    TbrPdf pdf;
    pdf.SetDPI(100);
    // 595 x 842 with rotation 90 is redrawn on A4 landscape, so the image is 841.89 / 72 * 100 =
    // 1169.3 by 595.28 / 72 * 100 = 826.8 pixels, expected as 1169 x 827.
    pdf.OpenStream(MakePdf({{595, 842, 90, std::nullopt, "1 0 0 rg 0 742 100 100 re f\n"}}));
    std::string stream;
    pdf.RenderAPage(1, &stream);
    const Png png = DecodePng(stream);
    EXPECT_EQ(png.width, 1169);
    EXPECT_EQ(png.height, 827);
    // The red square from the stored top-left corner now shows at the top right.
    EXPECT_EQ(png.at(png.width - 30, 30), kRed);
    EXPECT_EQ(png.at(30, 30), kWhite);
}

TEST(TbrPdfRender, VisibleAnnotationsAreRedrawn) {
    // A stamp drawn by an annotation shows on the A4 page as it did on the Letter page.
    PageSpec letter(612, 792);
    // The square is drawn only by the annotation's appearance, in the top-left corner of the
    // Letter page.
    letter.annotationDrawing = "1 0 0 rg 0 692 100 100 re f\n";
    TbrPdf pdf;
    pdf.SetDPI(100);
    pdf.OpenStream(MakePdf({letter}));
    std::string stream;
    pdf.RenderAPage(1, &stream);
    const Png png = DecodePng(stream);
    EXPECT_EQ(png.at(30, 100), kRed); // the drawing starts 35.76 points (50 pixels) from the top
    // Scaled by 0.97268, the 100-point square is about 135 pixels wide at 100 DPI, so x 200 lies
    // to its right.
    EXPECT_EQ(png.at(200, 100), kWhite);
    // Row 30 lies within the blank band above the drawing.
    EXPECT_EQ(png.at(30, 30), kWhite);
}

TEST(TbrPdfRender, Failures) {
    TbrPdf empty;
    // A document with no pages opens; rendering it is one of the failures below.
    empty.OpenStream(MakePdf({}));
    EXPECT_EQ(empty.PageCount(), 0);

    TbrPdf pdf;
    pdf.SetDPI(73);
    pdf.OpenStream(MarkedDocument());
    std::string stream;
    const std::string noImage = "PDF-fel: Kunde inte konverera Pdf till bild!\r\nBildformatet stöds inte";
    // Each case names the document, page, output and format to render with, and the exact
    // EmyException text expected. Page 3 of the two-page document gives the unknown-error text
    // with code 0.
    struct Case {
        const char* name;
        TbrPdf* pdf;
        int page;
        std::string* stream;
        TbrPdfBitMapType type;
        std::string text;
    } cases[] = {
        {"no stream", &pdf, 1, nullptr, TbrPdfBitMapType::brpbmtPNG, "PDF-Unit: Stream är NIL"},
        {"no pages", &empty, 1, &stream, TbrPdfBitMapType::brpbmtPNG,
         "PDF-Unit: Finns inga sidor i pdf-dokumentet"},
        {"no such page", &pdf, 3, &stream, TbrPdfBitMapType::brpbmtPNG,
         "PDF-fel (0): Pdf fel: 0 - Okänt Pdf-fel"},
        {"format not produced", &pdf, 1, &stream, TbrPdfBitMapType::brpbmtJPEG, noImage},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The bit-map type is set on the case's document, so pdf stays at JPEG after the loop
        // until it is set back.
        c.pdf->SetBitMapType(c.type);
        EXPECT_EQ(ErrorOf([&] { c.pdf->RenderAPage(c.page, c.stream); }), c.text);
    }

    // A failed rendering does not hold on: the next one, and the other steps, go on as usual.
    pdf.SetBitMapType(TbrPdfBitMapType::brpbmtPNG);
    pdf.RenderAPage(2, &stream);
    EXPECT_EQ(pdf.LastPageNoRendered(), 2);
    // Page 2 is lying, so its height is the A4 width: 595.28 * 73 / 72 = 603.6, expected as 604.
    EXPECT_EQ(DecodePng(stream).height, 604); // 595.28 points at 73 DPI
    pdf.SetBitMapType(TbrPdfBitMapType::brpbmtBMP);
    // BMP, like JPEG, is not produced and gives the same text.
    EXPECT_EQ(ErrorOf([&] { pdf.RenderAPage(1, &stream); }), noImage);
    // After the failed rendering, combining, reading the properties and saving must still work on
    // both pages.
    pdf.CombineContentAllPages();
    pdf.GetProperties();
    EXPECT_EQ(pdf.PageCount(), 2);
    EXPECT_EQ(ReadPages(Saved(pdf)).size(), 2u);
}

TEST(TbrPdfRender, ByDcResamples) {
    TbrPdf pdf;
    pdf.SetDPI(100); // A4 is 827 x 1169 pixels
    pdf.OpenStream(MarkedDocument());
    // maxSize bounds the longer side with the aspect ratio kept, and 0 means no bound: 500 gives
    // 827 * 500 / 1169 = 353.7, so 354 x 500. A width or height of -1 is derived from the other
    // side, so a width of 200 gives 1169 * 200 / 827 = 282.7, so 283. When both are given they are
    // used as they are, 300 x 200, without keeping the ratio.
    struct Case {
        int page, width, height, maxSize, wantW, wantH;
    } cases[] = {
        {1, -1, -1, 4000, 827, 1169},  {1, -1, -1, 500, 354, 500},   {2, -1, -1, 1000, 1000, 707},
        {1, -1, -1, 0, 827, 1169},     {1, 200, -1, 4000, 200, 283}, {1, -1, 100, 4000, 71, 100},
        {1, 300, 200, 4000, 300, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " max " +
                     std::to_string(c.maxSize));
        pdf.SetMaxSize(c.maxSize);
        std::string stream;
        pdf.RenderByDC(c.page, c.width, c.height, &stream);
        const Png png = DecodePng(stream);
        EXPECT_EQ(png.width, c.wantW);
        EXPECT_EQ(png.height, c.wantH);
        // (3, 3) lies in the red square on every image of page 1 that is wide enough; the
        // 71-pixel-wide one is skipped.
        if (c.page == 1 && c.wantW > 100) {
            EXPECT_EQ(png.at(3, 3), kRed);
        }
    }
}

namespace {
// The page content's q/Q operators are balanced, and no Q comes before its q.
bool Balanced(const std::string& content) {
    // Counts whitespace-separated tokens that equal q or Q exactly; a longer token such as QQ is
    // not counted.
    std::istringstream in(content);
    int depth = 0;
    for (std::string token; in >> token;) {
        depth += token == "q" ? 1 : token == "Q" ? -1 : 0;
        // A Q before its q makes the depth negative and fails at once, even if the totals would
        // match later.
        if (depth < 0)
            return false;
    }
    return depth == 0;
}
} // namespace

namespace {
// A document of A4 pages, each page's content given as its streams (in order).
std::string PdfWithContentStreams(const std::vector<std::vector<std::string>>& pages) {
    // Each page is 595 x 842, so TbrPdf keeps it as A4 and its streams reach the checks without a
    // redraw. Each page also carries the Helvetica font /F1 for the text cases.
    QPDF doc;
    doc.emptyPDF();
    for (const auto& parts : pages) {
        auto page = doc.makeIndirectObject(
            QPDFObjectHandle::parse("<< /Type /Page /MediaBox [0 0 595 842] /Resources << /Font << /F1 << "
                                    "/Type /Font /Subtype /Type1 "
                                    "/BaseFont /Helvetica >> >> >> >>"));
        auto contents = QPDFObjectHandle::newArray();
        for (const auto& part : parts)
            contents.appendItem(QPDFObjectHandle::newStream(&doc, part));
        // A single part is stored as a lone stream and several as an array, so both forms of
        // /Contents are tested.
        page.replaceKey("/Contents", contents.getArrayNItems() == 1 ? contents.getArrayItem(0) : contents);
        QPDFPageDocumentHelper(doc).addPage(QPDFPageObjectHelper(page), false);
    }
    QPDFWriter writer(doc);
    writer.setOutputMemory();
    // Written with QPDFWriter's defaults, so the streams may be compressed; ContentStreams decodes
    // them.
    writer.write();
    auto buffer = writer.getBufferSharedPointer();
    return std::string(reinterpret_cast<const char*>(buffer->getBuffer()), buffer->getSize());
}

// Each page's content streams, decoded, in order.
std::vector<std::vector<std::string>> ContentStreams(const std::string& pdf) {
    QPDF doc;
    doc.processMemoryFile("saved", pdf.data(), pdf.size());
    std::vector<std::vector<std::string>> pages;
    for (auto& page : QPDFPageDocumentHelper(doc).getAllPages()) {
        pages.emplace_back();
        for (auto& stream : page.getPageContents()) {
            // Generalized decoding undoes the filters QPDFWriter uses for content, which gives the
            // operators back as text.
            auto data = stream.getStreamData(qpdf_dl_generalized);
            pages.back().emplace_back(reinterpret_cast<const char*>(data->getBuffer()), data->getSize());
        }
    }
    return pages;
}
} // namespace

TEST(TbrPdfContent, CombineBalancesSaveAndRestore) {
    struct Case {
        const char* what;
        std::vector<std::string> streams;
        bool kept; // the page's content streams stay as they are
    };
    // Pages with balanced q/Q must keep their streams exactly, even when split over two streams. A
    // q or Q inside a string, comment, inline image data, dictionary, hex string or name must not
    // count. Unbalanced pages must come out as one balanced stream that still draws the line. In
    // the last case the extra Q comes after EI, so it is found only if parsing goes on after the
    // image data.
    const std::vector<Case> cases = {
        {"a save never restored", {"q q 0 0 m 5 5 l S Q\n"}, false},
        {"a restore without a save", {"Q 0 0 m 5 5 l S\n"}, false},
        {"unbalanced across two streams", {"q 0 0 m 5 5 l S\n", "q 1 w\n"}, false},
        {"balanced", {"q 0 0 m 5 5 l S Q\n"}, true},
        {"balanced across two streams", {"q 0 0 m 5 5 l S\n", "Q\n"}, true},
        {"Q in a string and a comment", {"q BT /F1 9 Tf 9 9 Td (Q) Tj [(q) 5 (Q)] TJ ET % Q\nQ\n"}, true},
        {"Q in inline image data", {"q 9 0 0 9 0 0 cm BI /W 2 /H 1 /BPC 8 /CS /G ID QQ\nEI Q\n"}, true},
        {"Q in a dictionary, a hex string and a name",
         {"q /P << /Alt (x Q y) /H <51> >> BDC EMC /Q gs Q\n"},
         true},
        {"Q in a string with nested and escaped parentheses", {"q BT ((Q) \\) Q) Tj ET Q\n"}, true},
        {"a restore after inline image data",
         {"q BI /W 2 /H 1 /BPC 8 /CS /G ID QQ EI Q 0 0 m 5 5 l S Q\n"},
         false},
    };
    // Each case becomes one page of a single document, so saved[i] belongs to cases[i].
    std::vector<std::vector<std::string>> input;
    for (const auto& c : cases)
        input.push_back(c.streams);
    TbrPdf pdf;
    pdf.OpenStream(PdfWithContentStreams(input));
    pdf.CombineContentAllPages();
    const auto saved = ContentStreams(Saved(pdf));
    ASSERT_EQ(saved.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        if (cases[i].kept) {
            EXPECT_EQ(saved[i], cases[i].streams);
            continue;
        }
        ASSERT_EQ(saved[i].size(), 1u); // joined into one
        EXPECT_TRUE(Balanced(saved[i][0])) << saved[i][0];
        // The drawing must survive the balancing.
        EXPECT_NE(saved[i][0].find("0 0 m 5 5 l S"), std::string::npos);
    }
}

TEST(TbrPdfImage, PngKeepsEveryPixel) {
    // Flat areas, a gradient and noise, at an odd size, in RGB and in grey: the encoding is lossless whatever
    // the content.
    for (int channels : {3, 1}) {
        SCOPED_TRACE(channels);
        PixelImage image(37, 23, channels);
        std::uint32_t seed = 1;
        for (int y = 0; y < image.height; ++y)
            for (int x = 0; x < image.width; ++x) {
                // A linear congruential step whose top byte gives the noise; the fixed seed gives
                // every run the same pixels.
                seed = seed * 1103515245u + 12345u;
                std::uint8_t* p = image.at(x, y);
                // Rows 0 to 7 are white in their first two samples, for flat areas. Below them the
                // first sample is a ramp of x * 7 and the second is noise. The third is x + y in
                // every row.
                const std::uint8_t v[3] = {y < 8 ? std::uint8_t(255) : static_cast<std::uint8_t>(x * 7),
                                           y < 8 ? std::uint8_t(255) : static_cast<std::uint8_t>(seed >> 24),
                                           static_cast<std::uint8_t>(x + y)};
                if (channels == 3)
                    std::copy(v, v + 3, p);
                else
                    p[0] = v[1]; // grey: the noise alone
            }
        std::vector<std::uint8_t> expected;
        for (std::uint8_t v : image.pixels)
            expected.insert(expected.end(), channels == 3 ? 1 : 3, v); // grey comes back as R = G = B
        // Copied, encoded in place in an image with a lead byte a row, and written a row at a time.
        PixelImage led(image.width, image.height, channels, 1);
        PngRowWriter rows(image.width, image.height, channels);
        for (int y = 0; y < image.height; ++y) {
            std::copy_n(image.at(0, y), image.RowBytes(), led.at(0, y));
            rows.Row(image.at(0, y));
        }
        // The plain image, the moved image with its lead bytes, and the rows given one by one must
        // all decode to exactly the same RGB.
        for (const std::string& encoded : {EncodePng(image), EncodePng(std::move(led)), rows.Finish()}) {
            const Png png = DecodePng(encoded);
            ASSERT_EQ(png.width, image.width);
            ASSERT_EQ(png.height, image.height);
            EXPECT_TRUE(png.rgb == expected);
        }
    }
}

TEST(TbrPdfImage, RenderedPageIsGreyOnlyWithoutColour) {
    // A rendered page (B G R rows padded to four bytes) becomes a grey PNG unless one sample of one pixel
    // differs: each pixel of a row of two blocks of eight pixels and three more, with its blue or its red
    // sample (each differs from one neighbour only) off by one; and rows shorter than a block.
    struct Case {
        int width, x, channel; // channel -1: no colour
    };
    std::vector<Case> cases;
    for (int width : {19, 8, 1}) {
        cases.push_back({width, 0, -1});
        for (int x = 0; x < width; ++x)
            for (int channel : {0, 2})
                cases.push_back({width, x, channel});
    }
    const int height = 5;
    for (const auto& c : cases) {
        SCOPED_TRACE("width " + std::to_string(c.width) + ", pixel " + std::to_string(c.x) + ", sample " +
                     std::to_string(c.channel));
        // Rows are padded to a multiple of four bytes: width 19 gives 57 sample bytes and a stride
        // of 60, and width 1 gives 3 and 4.
        const size_t stride = (3 * static_cast<size_t>(c.width) + 3) / 4 * 4;
        std::vector<std::uint8_t> page(stride * height, 0xAA); // the padding is no pixel
        std::uint32_t seed = 7;
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < c.width; ++x) {
                seed = seed * 1103515245u + 12345u;
                // All three samples of a pixel get the same value, so the page is grey until one
                // sample is changed.
                std::fill_n(&page[y * stride + 3 * x], 3, static_cast<std::uint8_t>(seed >> 24));
            }
        if (c.channel >= 0)
            page[(height - 1) * stride + 3 * c.x + c.channel] ^= 1; // in the last row
        std::vector<std::uint8_t> expected;
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < c.width; ++x)
                for (int ch : {2, 1, 0})
                    expected.push_back(page[y * stride + 3 * x + ch]);
        const std::string png = EncodeRenderedPng(page.data(), stride, c.width, height);
        ASSERT_GT(png.size(), 25u);
        // Byte 25 of a PNG is the IHDR colour type: it follows 8 signature bytes, the chunk
        // length, the chunk type, width, height and the bit depth at byte 24. Type 2 means RGB.
        EXPECT_EQ(png[25] == 2, c.channel >= 0); // colour type: RGB only with colour (else grey or a palette)
        const Png decoded = DecodePng(png);
        ASSERT_EQ(decoded.width, c.width);
        EXPECT_TRUE(decoded.rgb == expected);
    }
}

TEST(TbrPdfImage, RenderedGreyPageWithFewShadesTakesFewerBits) {
    // A rendered page (B G R rows with room to spare at their ends) keeps every pixel; a grey page of black
    // and white alone becomes a 1-bit grey picture, one of a few shades a palette of as few bits as hold
    // them.
    struct Case {
        std::vector<int> shades; // a colour page when empty
        // Expected colour type (byte 25) and bit depth (byte 24). Black and white, or white alone,
        // give 1-bit grey (0); four shades give a 2-bit palette (3) and sixteen a 4-bit palette.
        // Seventeen shades give 8-bit grey, and colour gives 8-bit RGB (2).
        int colourType, bitDepth;
    } cases[] = {
        {{0, 255}, 0, 1},
        {{255}, 0, 1},
        {{0, 127, 191, 255}, 3, 2},
        {{0, 17, 34, 51, 68, 85, 102, 119, 136, 153, 170, 187, 204, 221, 238, 255}, 3, 4},
        {{0, 15, 30, 45, 60, 75, 90, 105, 120, 135, 150, 165, 180, 195, 210, 225, 240}, 0, 8},
        {{}, 2, 8},
    };
    const int width = 37, height = 23;
    // Three bytes a pixel plus five spare bytes a row, filled with 0xee, which must not be taken
    // for pixels.
    const size_t stride = 3 * width + 5;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shades.size());
        std::vector<std::uint8_t> bgr(stride * height, 0xee);
        std::vector<std::array<int, 3>> expected;
        std::uint32_t seed = 7;
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                seed = seed * 1103515245u + 12345u;
                std::uint8_t* p = &bgr[y * stride + 3 * x];
                if (c.shades.empty()) {
                    // On the colour page blue is 10, green 20 and red random, so no pixel is grey.
                    p[0] = 10, p[1] = 20, p[2] = static_cast<std::uint8_t>(seed >> 24);
                } else {
                    // Every shade shows up (the first pixels run through them), then at random.
                    const size_t i = y * width + x;
                    p[0] = p[1] = p[2] = static_cast<std::uint8_t>(
                        c.shades[i < c.shades.size() ? i : (seed >> 16) % c.shades.size()]);
                }
                expected.push_back({p[2], p[1], p[0]});
            }
        const std::string encoded = EncodeRenderedPng(bgr.data(), stride, width, height);
        EXPECT_EQ(static_cast<int>(static_cast<std::uint8_t>(encoded[25])), c.colourType);
        EXPECT_EQ(static_cast<int>(static_cast<std::uint8_t>(encoded[24])), c.bitDepth);
        const Png png = DecodePng(encoded);
        ASSERT_EQ(png.width, width);
        ASSERT_EQ(png.height, height);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                ASSERT_EQ(png.at(x, y), expected[y * width + x]) << x << ", " << y;
    }
}

TEST(TbrPdfA4, FilledFormFieldsSurviveTheRedraw) {
    // A Letter form filled in by a viewer that left the drawing of the fields to the next viewer
    // (/NeedAppearances true, no appearance streams): the values stay on the redrawn A4 page.
    QPDF q;
    q.emptyPDF();
    QPDFObjectHandle page = q.makeIndirectObject(
        QPDFObjectHandle::parse("<< /Type /Page /MediaBox [0 0 612 792] /Resources << >> >>"));
    page.replaceKey("/Contents", QPDFObjectHandle::newStream(&q, "0 0 m 612 792 l S\n"));
    QPDFPageDocumentHelper(q).addPage(QPDFPageObjectHelper(page), false);
    page = QPDFPageDocumentHelper(q).getAllPages().front().getObjectHandle();
    QPDFObjectHandle field = q.makeIndirectObject(QPDFObjectHandle::parse(
        "<< /Type /Annot /Subtype /Widget /FT /Tx /T (Fakturanummer) /V (4711-ABC) /F 4 "
        "/Rect [100 600 300 630] /DA (/Helv 12 Tf 0 g) >>"));
    field.replaceKey("/P", page);
    page.replaceKey("/Annots", QPDFObjectHandle::newArray({field}));
    QPDFObjectHandle form = QPDFObjectHandle::parse(
        "<< /NeedAppearances true /DA (/Helv 0 Tf 0 g) /DR << /Font << /Helv << /Type /Font /Subtype /Type1 "
        "/BaseFont /Helvetica /Encoding /WinAnsiEncoding >> >> >> >>");
    // The widget is both the page's only annotation and the form's only field, as one shared
    // object.
    form.replaceKey("/Fields", QPDFObjectHandle::newArray({field}));
    q.getRoot().replaceKey("/AcroForm", q.makeIndirectObject(form));
    QPDFWriter writer(q);
    writer.setOutputMemory();
    writer.write();
    const auto buffer = writer.getBufferSharedPointer();

    TbrPdf pdf;
    pdf.OpenStream(std::string(reinterpret_cast<const char*>(buffer->getBuffer()), buffer->getSize()));
    const std::string saved = Saved(pdf);
    std::unique_ptr<poppler::document> doc(
        poppler::document::load_from_raw_data(saved.data(), static_cast<int>(saved.size())));
    ASSERT_TRUE(doc);
    std::unique_ptr<poppler::page> first(doc->create_page(0));
    // Poppler reads the saved bytes: the Letter page must now be A4 wide, and its extracted text
    // must hold the field value.
    EXPECT_EQ(std::round(first->page_rect().width()), 595);
    const auto text = first->text().to_utf8();
    EXPECT_NE(std::string(text.begin(), text.end()).find("4711-ABC"), std::string::npos);
}

TEST(TbrPdfRender, SavingAndRenderingWriteTheSameDocument) {
    // The document is written once for a rendering and the save after it; a change in between is not lost.
    TbrPdf pdf;
    pdf.SetDPI(73);
    // The leading Q has no q, so CombineContentAllPages changes this page, while the rendering and
    // saves before it do not.
    pdf.OpenStream(MakePdf({{595, 842, 0, std::nullopt, "Q 0 0 m 5 5 l S\n"}})); // A4: not redrawn
    std::string png;
    pdf.RenderAPage(1, &png);
    // (Compared by content: a document written anew gets a new file identifier.)
    const std::string first = ReadPages(Saved(pdf)).front().content;
    // A second save with no change in between must give the same content.
    EXPECT_EQ(ReadPages(Saved(pdf)).front().content, first);
    pdf.CombineContentAllPages();
    const std::string balanced = ReadPages(Saved(pdf)).front().content;
    // Combining after a rendering must reach the next save, so the content now differs and is
    // balanced.
    EXPECT_NE(balanced, first);
    EXPECT_TRUE(Balanced(balanced));
    pdf.RenderAPage(1, &png);
    // The page was not redrawn, so the width follows its own 595 points: 595 * 73 / 72 = 603.3,
    // expected as 603.
    EXPECT_EQ(DecodePng(png).width, 603); // 595 points at 73 DPI
}
