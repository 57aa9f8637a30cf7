// The PDF page service: loads one PDF document, normalises its pages to A4 and renders pages as images.
//
// Structure work (loading, page sizes, rotation, redrawing pages onto A4 pages, writing) is done with qpdf;
// pages are rendered with poppler. Every failure of either library becomes an EmyException with one of the
// Swedish texts below: "PDF-fel (0): Pdf fel: <code> - <text>" for a failed load, page selection or rendering
// step, "PDF-fel: Kunde inte konverera Pdf till bild!\r\n<reason>" when a rendering produced no image.
// "Memory streams" are byte strings. One instance is used by one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "PdfImage.h"

class QPDF;
struct TRenderedRows;

// Image formats of rendered pages; the ordinal is the format code. Only brpbmtPNG is produced here; asking
// for another format fails the rendering with a clear text.
enum class TbrPdfBitMapType : std::uint8_t {
    brpbmtBMP = 0,
    brpbmtJPEG = 1,
    brpbmtWMF = 2,
    brpbmtEMF = 3,
    brpbmtEPS = 4,
    brpbmtPNG = 5,
    brpbmtGIF = 6,
    brpbmtTIFFLZW = 7,
    brpbmtEMFPlus = 8,
    brpbmtHTML5 = 9,
    brpbmtTIFFG4 = 10,
};

// Error event (declared for OnError; the component never fires it).
using TbrPdfErrorEvent =
    std::function<void(void* sender, int errorCode, const std::string& errorText, bool& isHandled)>;

// "Pdf fel: <code> - <text>" with the Swedish (or the library's English) text of an error code; a code that
// has no text gives "Okänt Pdf-fel".
std::string PdfErrorText(int code);

// Error codes that the qpdf and poppler failures are mapped onto.
namespace pdferr {
constexpr int CannotOpen = 401;  // "Kunde inte öppna filen": unreadable file, I/O failure
constexpr int BadPassword = 404; // "Felaktigt lösenord": the document needs a password that was not given
constexpr int Encrypted = 405;   // "Dokumentet är krypterat": encryption that cannot be opened at all
constexpr int Damaged = 409;     // "Felaktig struktur i filen eller filen är skadad": no PDF, damaged PDF
constexpr int Unknown = 0;       // anything else: "Okänt Pdf-fel"
} // namespace pdferr

// The document as PDF bytes: streams as they are stored, streams without compression compressed. sizeHint:
// what the bytes may come to (room reserved for them).
std::string WritePdfDocument(QPDF& doc, size_t sizeHint = 0);

// What a loaded document may make the service decode and draw. A document over a bound is refused when it
// is loaded or rendered, with a text that names the bound ("PDF-fel: ..."); 0 switches a bound off. The time
// and memory of the whole work are bounded by the process that does it: the intake converts each attachment
// in a bounded process of its own.
struct TbrPdfLimits {
    // Decoded size of one stream (a page's content streams count together, as they are drawn as one): at
    // most MaxStreamBytes, and at most MaxStreamRatio times the size of the document's file. Images are
    // bounded by their pixel size instead (the renderer reads no more of them than their pixels).
    std::uint64_t MaxStreamBytes = 128ull << 20;
    std::uint64_t MaxStreamRatio = 100;
    // Objects that the document's cross-reference streams list together, and that one object stream holds:
    // the reader keeps an entry for each of them.
    std::uint64_t MaxObjects = 4'000'000;
    // Pages of the document: each is redrawn and written, so their count is what the work grows with.
    std::uint64_t MaxPages = kMaxPages;
    // Pixel size of an image in the document (also one written in a page's content) and of a rendered page:
    // the limits of a picture attachment.
    std::uint64_t MaxImageSide = kMaxImageSide;
    std::uint64_t MaxImageArea = kMaxImageArea;
};

// Paper sizes of the redrawn pages, in points (210 x 297 mm).
constexpr double kA4Width = 595.28;
constexpr double kA4Height = 841.89;

class TbrPdf {
public:
    TbrPdf();
    ~TbrPdf();
    TbrPdf(const TbrPdf&) = delete;
    TbrPdf& operator=(const TbrPdf&) = delete;

    // The loaded document (an empty document before the first successful load).
    QPDF& pdfDok();

    // Render resolution in dots per inch; a value of 72 or below stores 300.
    int DPI() const { return FDPI; }
    void SetDPI(int value) { FDPI = value > 72 ? value : 300; }
    // Pixel limit of RenderByDC.
    int MaxSize() const { return FMaxSize; }
    void SetMaxSize(int value) { FMaxSize = value; }
    TbrPdfBitMapType BitMapType() const { return FBitMapType; }
    void SetBitMapType(TbrPdfBitMapType value) { FBitMapType = value; }
    // The page that RenderAPage rendered last (0 before the first rendering).
    int LastPageNoRendered() const { return FLastPageNoRendered; }
    // The page count after the last OpenFile, OpenStream or GetProperties.
    int PageCount() const { return FPageCount; }

    TbrPdfErrorEvent OnError;
    // Bounds on decoding and rendering; applied by the next load and rendering.
    TbrPdfLimits Limits;
    // Outside renderer files are never loaded: LoadExternalRender always answers false, whatever LoadPDFIum
    // says.
    bool PdfiumLoaded = false;
    bool LoadPDFIum = false;

    // Loads a PDF file (no password), normalises it to A4 and refreshes PageCount. A failed load keeps the
    // previously loaded document.
    void OpenFile(const std::string& AFileName);
    // Loads a PDF from bytes (no password), normalises it to A4 and refreshes PageCount. The bytes are
    // copied: the caller may change or free them afterwards.
    void OpenStream(const std::string& AStream);
    // The same, taking the bytes over instead of copying them.
    void OpenStream(std::string&& AStream);

    // Redraws every page onto an "A4" or "A4 Landscape" page unless every page is shown as upright A4
    // (595 x 842 points, each rounded and within 2). Pages keep their order and count; the drawing keeps
    // its aspect ratio, is never enlarged and is centred.
    void ConvertToA4();
    static void ConvertToA4(QPDF& APdfDoc);

    // Makes each page's content one stream with balanced q/Q (graphics state save/restore) operators; a page
    // whose content cannot be read is left as it is.
    void CombineContentAllPages();
    // PageCount := the document's page count.
    void GetProperties();

    // Renders page APageNo (below 1 counts as 1) at DPI in the BitMapType format into *AStream.
    void RenderAPage(int APageNo, std::string* AStream);
    // Renders page APageNo at DPI, resamples it (triangle filter) and writes it as PNG into *AStream.
    // Width and Height -1 both: shrink to MaxSize (height first, then width) when MaxSize > 0. Otherwise the
    // given size, where -1 in one of them keeps the aspect ratio.
    void RenderByDC(int APageNo, int Width, int Height, std::string* AStream);

    // Always false: no outside renderer is ever loaded.
    bool LoadExternalRender();
    // The versions of the libraries in use: "qpdf <v> (poppler <v>)".
    std::string Version() const;

    // Takes out what a viewer would run or open by itself, keeping what is named: page content, fonts,
    // images, form fields and their appearances, plain annotations, embedded files, and links that run only
    // when clicked (going to a place in the document, or to a web or mail address). Every other action, also
    // inside a chain of actions, media annotations, XFA forms, the /AA triggers, the open action, the named
    // scripts and the document's base address go.
    void RemoveActiveContent();

    // Writes the document as PDF into AStream (replacing its contents).
    void SaveToStream(std::string& AStream);

private:
    struct Document;

    void Load(const std::string& description, std::string bytes);
    // A checked load, page selection or rendering: raises for a failed call, and for a rendering that made
    // no image.
    void CheckResult(int result);
    // A step that is not a rendering (counting, balancing, writing): raises only when the call failed, so the
    // reason of an earlier failed rendering does not fail it.
    void CheckStep(int result);
    std::string GetErrorText() const;
    int DocumentPageCount();
    // Renders page pageNo at DPI and gives what encode makes of the rendered page (8-bit B G R rows) in
    // encoded: 1 then, or 1 with FLastRenderError set when no image was made; 0 with FLastErrorCode for a
    // failed library call.
    int RenderToImage(int pageNo, const std::function<std::string(TRenderedRows&)>& encode,
                      std::string& encoded);
    // The document as written after its last change (written at most once per change; the document then goes
    // on from these bytes); null when the writing failed (the code is in FLastErrorCode).
    const std::string* Written();

    std::unique_ptr<Document> FpdfDoc;
    TbrPdfBitMapType FBitMapType = TbrPdfBitMapType::brpbmtPNG;
    int FDPI = 300;
    int FMaxSize = 4000;
    int FLastPageNoRendered = 0;
    int FPageCount = 0;
    int FLastErrorCode = 0;       // code of the last failed library call
    std::string FLastRenderError; // reason of the last rendering that produced no image; empty when none
};
