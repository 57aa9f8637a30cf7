#include "PdfUnit.h"

#include "PdfActive.h"
#include "PdfBounds.h"
#include "PdfImage.h"
#include "support/brFunc.h"

#include <qpdf/Pipeline.hh>
#include <qpdf/Pl_String.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFAcroFormDocumentHelper.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFSystemError.hh>
#include <qpdf/QPDFTokenizer.hh>
#include <qpdf/QPDFWriter.hh>

// poppler's own renderer (Splash), as pdftoppm uses it: the page is drawn into a bitmap that is then encoded
// where it lies.
#include <Error.h>
#include <GlobalParams.h>
#include <Object.h>
#include <PDFDoc.h>
#include <Page.h>
#include <SplashOutputDev.h>
#include <Stream.h>
#include <poppler-config.h>
#include <splash/SplashBitmap.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fontconfig/fontconfig.h>
#include <mutex>
#include <new>
#include <optional>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace {

const char* const kStreamMissing = "PDF-Unit: Stream är NIL";
const char* const kNoPages = "PDF-Unit: Finns inga sidor i pdf-dokumentet";
const char* const kRenderFailed = "PDF-fel: Kunde inte konverera Pdf till bild!";
const char* const kNoImage = "Sidan kunde inte ritas upp";
const char* const kFormatNotSupported = "Bildformatet stöds inte";

std::string LoadFailureText(int result, const std::string& errorText) {
    return "PDF-fel (" + std::to_string(result) + "): " + errorText;
}

// Which step failed: loading maps qpdf's "unsupported" onto the encryption code (the only feature qpdf
// refuses while opening a file is an encryption it cannot handle).
enum class Step { Load, Other };

// The error code for the exception being handled. Call only inside a catch block.
int CurrentFailureCode(Step step) {
    try {
        throw;
    } catch (const QPDFExc& e) {
        switch (e.getErrorCode()) {
        case qpdf_e_password:
            return pdferr::BadPassword;
        case qpdf_e_unsupported:
            return step == Step::Load ? pdferr::Encrypted : pdferr::Unknown;
        case qpdf_e_damaged_pdf:
        case qpdf_e_pages:
        case qpdf_e_object:
            return pdferr::Damaged;
        case qpdf_e_system:
            return pdferr::CannotOpen;
        default:
            return pdferr::Unknown;
        }
    } catch (const QPDFSystemError&) {
        return pdferr::CannotOpen;
    } catch (const std::exception&) {
        return pdferr::Unknown;
    }
}

// Runs one library step: 1 on success; 0 with the failure's code in lastError when it threw.
template <class F> int Guarded(Step step, int& lastError, F&& f) {
    try {
        f();
        return 1;
    } catch (const EmyException&) {
        throw;
    } catch (const std::exception&) {
        lastError = CurrentFailureCode(step);
        return 0;
    }
}

[[noreturn]] void RaiseLibraryFailure(int code) {
    throw EmyException(LoadFailureText(0, PdfErrorText(code)));
}

std::string Num(double v) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 6);
    std::string s(buf, end);
    if (s.find('.') != std::string::npos) {
        s.erase(s.find_last_not_of('0') + 1);
        if (s.back() == '.')
            s.pop_back();
    }
    return s == "-0" ? "0" : s;
}

} // namespace

std::string WritePdfDocument(QPDF& doc, size_t sizeHint) {
    std::string out;
    // Room for the whole document at once (reserved, so untouched room costs nothing): a string that grew
    // step by step would hold an old and a new copy at each step.
    out.reserve(sizeHint);
    Pl_String sink("pdf", nullptr, out); // straight into the string: no buffer to copy
    QPDFWriter writer(doc);
    writer.setOutputPipeline(&sink);
    // Streams are written as they are stored (an image is not decompressed and compressed again); streams
    // without compression, such as the redrawn pages' content, are compressed.
    writer.setDecodeLevel(qpdf_dl_none);
    writer.setCompressStreams(true);
    writer.write();
    return out;
}

namespace {

// --- page geometry ---

struct Box {
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    double width() const { return x1 - x0; }
    double height() const { return y1 - y0; }
};

Box ToBox(QPDFObjectHandle array) {
    const auto r = array.getArrayAsRectangle();
    return {std::min(r.llx, r.urx), std::min(r.lly, r.ury), std::max(r.llx, r.urx), std::max(r.lly, r.ury)};
}

// A page as it is shown: the CropBox clipped to the MediaBox, the display rotation (0, 90, 180, 270) and the
// displayed width and height.
struct PageGeometry {
    Box box;
    int rotation = 0;
    double width = 0, height = 0;
};

PageGeometry GeometryOf(QPDFPageObjectHelper& page) {
    PageGeometry g;
    const Box media = ToBox(page.getMediaBox());
    const Box crop = ToBox(page.getCropBox());
    g.box = {std::max(media.x0, crop.x0), std::max(media.y0, crop.y0), std::min(media.x1, crop.x1),
             std::min(media.y1, crop.y1)};
    if (g.box.width() <= 0 || g.box.height() <= 0) // a CropBox outside the MediaBox shows the MediaBox
        g.box = media;
    auto rotate = page.getAttribute("/Rotate", false);
    if (rotate.isInteger()) {
        const long long r = ((rotate.getIntValue() % 360) + 360) % 360;
        g.rotation = r % 90 == 0 ? static_cast<int>(r) : 0;
    }
    const bool sideways = g.rotation == 90 || g.rotation == 270;
    g.width = sideways ? g.box.height() : g.box.width();
    g.height = sideways ? g.box.width() : g.box.height();
    return g;
}

// Upright A4: each displayed side, rounded to a whole number (halves to even), within 2 of 595 x 842.
bool IsUprightA4(const PageGeometry& g) {
    return std::abs(std::nearbyint(g.width) - 595) <= 2 && std::abs(std::nearbyint(g.height) - 842) <= 2;
}

// The form matrix that turns the page box, rotated as displayed, into [0 0 width height].
std::string RotationMatrix(const PageGeometry& g) {
    const Box& b = g.box;
    double m[6];
    switch (g.rotation) {
    case 90:
        m[0] = 0, m[1] = -1, m[2] = 1, m[3] = 0, m[4] = -b.y0, m[5] = b.x1;
        break;
    case 180:
        m[0] = -1, m[1] = 0, m[2] = 0, m[3] = -1, m[4] = b.x1, m[5] = b.y1;
        break;
    case 270:
        m[0] = 0, m[1] = 1, m[2] = -1, m[3] = 0, m[4] = b.y1, m[5] = -b.x0;
        break;
    default:
        m[0] = 1, m[1] = 0, m[2] = 0, m[3] = 1, m[4] = -b.x0, m[5] = -b.y0;
    }
    std::string s = "[";
    for (double v : m)
        s += Num(v) + " ";
    s.back() = ']';
    return s;
}

// Redraws one page as a form XObject onto a new A4 page of the page tree `tree`; returns the new page.
QPDFObjectHandle RedrawOntoA4(QPDF& doc, QPDFPageObjectHelper& page, QPDFObjectHandle tree) {
    const PageGeometry g = GeometryOf(page);
    QPDFObjectHandle form = page.getFormXObjectForPage(false);
    form.getDict().replaceKey("/BBox",
                              QPDFObjectHandle::parse("[" + Num(g.box.x0) + " " + Num(g.box.y0) + " " +
                                                      Num(g.box.x1) + " " + Num(g.box.y1) + "]"));
    form.getDict().replaceKey("/Matrix", QPDFObjectHandle::parse(RotationMatrix(g)));

    const bool lying = g.width > g.height;
    const double pageW = lying ? kA4Height : kA4Width;
    const double pageH = lying ? kA4Width : kA4Height;
    // One factor for both directions keeps the aspect ratio; a page is shrunk to fit but never enlarged.
    double scale = 1.0;
    if (g.width > pageW)
        scale = std::min(scale, pageW / g.width);
    if (g.height > pageH)
        scale = std::min(scale, pageH / g.height);
    const double w = g.width * scale, h = g.height * scale;
    const double left = w < pageW ? (pageW - w) / 2 : 0;
    const double top = h < pageH ? (pageH - h) / 2 : 0;
    const double bottom = pageH - top - h; // PDF measures from the bottom-left corner

    QPDFObjectHandle newPage =
        doc.makeIndirectObject(QPDFObjectHandle::parse("<< /Type /Page /MediaBox [0 0 " + Num(pageW) + " " +
                                                       Num(pageH) + "] /Resources << /XObject << >> >> >>"));
    newPage.getKey("/Resources").getKey("/XObject").replaceKey("/Fx0", form);
    const std::string content =
        "q " + Num(scale) + " 0 0 " + Num(scale) + " " + Num(left) + " " + Num(bottom) + " cm /Fx0 Do Q\n";
    newPage.replaceKey("/Contents", QPDFObjectHandle::newStream(&doc, content));
    newPage.replaceKey("/Parent", tree);
    return newPage;
}

void NormaliseToA4(QPDF& doc) {
    QPDFPageDocumentHelper pages(doc);
    auto all = pages.getAllPages();
    bool allA4 = true;
    for (auto& page : all)
        allA4 = allA4 && IsUprightA4(GeometryOf(page));
    if (all.empty() || allA4)
        return;
    pages.pushInheritedAttributesToPage();
    // Visible annotations (stamps, filled-in fields) are not page content: fold them in so they are redrawn.
    // A form that leaves its fields' appearances to the viewer (/NeedAppearances) gets them drawn first, or
    // the filled-in values would be lost.
    QPDFAcroFormDocumentHelper(doc).generateAppearancesIfNeeded();
    pages.flattenAnnotations();
    // The page tree is one level deep now: its pages are replaced all at once (linear in the pages; taking
    // them out one by one moves every page after each).
    QPDFObjectHandle tree = doc.getRoot().getKey("/Pages");
    auto kids = QPDFObjectHandle::newArray();
    for (auto& page : pages.getAllPages())
        kids.appendItem(RedrawOntoA4(doc, page, tree));
    tree.replaceKey("/Count", QPDFObjectHandle::newInteger(kids.getArrayNItems()));
    tree.replaceKey("/Kids", kids);
    doc.updateAllPagesCache();
}

// After qpdf had to repair a file (a truncated download, for example), a document whose pages or page
// contents were lost is damaged, not an empty or blank document.
void RequireIntactAfterRepair(QPDF& doc) {
    auto all = QPDFPageDocumentHelper(doc).getAllPages();
    if (!doc.anyWarnings())
        return;
    auto damaged = [&](const std::string& what) {
        return QPDFExc(qpdf_e_damaged_pdf, doc.getFilename(), "", 0, what);
    };
    if (all.empty())
        throw damaged("no pages left after repair");
    for (auto& page : all) {
        auto contents = page.getObjectHandle().getKey("/Contents");
        std::vector<QPDFObjectHandle> parts =
            contents.isArray() ? contents.getArrayAsVector() : std::vector<QPDFObjectHandle>{contents};
        for (auto& part : parts)
            if (part.isIndirect() && part.isNull())
                throw damaged("page contents lost");
    }
}

// Counts the graphics state saves (q) and restores (Q) of a page's content in one pass over its bytes, as
// they are decoded: no token or object is made of the content. Strings, hex strings, names, comments and the
// data of inline images are passed over, so that a "Q" in them is not counted.
class SaveRestoreCounter : public Pipeline {
public:
    SaveRestoreCounter() : Pipeline("saves and restores", nullptr) {}
    int open = 0;              // saves not yet restored at the end
    int unmatchedRestores = 0; // restores without a save before them

    void write(unsigned char const* data, size_t len) override {
        for (size_t i = 0; i < len; ++i)
            Step(data[i]);
    }
    void finish() override { EndWord(); }

private:
    enum class State : std::uint8_t { Space, Word, Name, Comment, String, AfterLess, Hex, InlineData };
    static bool IsSpace(unsigned char c) {
        return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == 0;
    }
    static bool IsDelimiter(unsigned char c) {
        return c == '(' || c == ')' || c == '<' || c == '>' || c == '[' || c == ']' || c == '{' || c == '}' ||
               c == '/' || c == '%';
    }

    void EndWord() {
        if (state_ != State::Word)
            return;
        state_ = State::Space;
        if (length_ == 1 && word_[0] == 'q') {
            ++open;
        } else if (length_ == 1 && word_[0] == 'Q') {
            if (open > 0)
                --open;
            else
                ++unmatchedRestores;
        } else if (length_ == 2 && word_[0] == 'I' && word_[1] == 'D') {
            // The image's data follows one white-space byte and runs to "EI" between white space.
            state_ = State::InlineData;
            tail_ = 0;
            skipOne_ = true;
        }
    }

    void Step(unsigned char c) {
        switch (state_) {
        case State::InlineData:
            if (skipOne_) {
                skipOne_ = false;
                return;
            }
            // the last bytes: white space, "E", "I", then this one white space or a delimiter
            if ((tail_ & 0xffff) == 0x4549 && IsSpace(static_cast<unsigned char>(tail_ >> 16)) &&
                (IsSpace(c) || IsDelimiter(c)))
                state_ = State::Space;
            tail_ = (tail_ << 8) | c;
            return;
        case State::Comment:
            if (c == '\n' || c == '\r')
                state_ = State::Space;
            return;
        case State::String:
            if (escape_)
                escape_ = false;
            else if (c == '\\')
                escape_ = true;
            else if (c == '(')
                ++depth_;
            else if (c == ')' && --depth_ == 0)
                state_ = State::Space;
            return;
        case State::AfterLess: // "<<" opens a dictionary, anything else a hex string
            state_ = c == '<' ? State::Space : c == '>' ? State::Space : State::Hex;
            return;
        case State::Hex:
            if (c == '>')
                state_ = State::Space;
            return;
        case State::Name:
            if (!IsSpace(c) && !IsDelimiter(c))
                return;
            state_ = State::Space;
            break;
        case State::Word:
            if (!IsSpace(c) && !IsDelimiter(c)) {
                if (length_ < 3)
                    word_[length_] = static_cast<char>(c);
                ++length_;
                return;
            }
            EndWord();
            if (state_ == State::InlineData) {
                skipOne_ = false; // this byte was the white space after ID
                if (!IsSpace(c))
                    Step(c);
                return;
            }
            break;
        case State::Space:
            break;
        }
        // Between tokens.
        if (IsSpace(c))
            return;
        if (c == '%') {
            state_ = State::Comment;
        } else if (c == '(') {
            state_ = State::String;
            depth_ = 1;
            escape_ = false;
        } else if (c == '<') {
            state_ = State::AfterLess;
        } else if (c == '/') {
            state_ = State::Name;
        } else if (!IsDelimiter(c)) {
            state_ = State::Word;
            length_ = 1;
            word_[0] = static_cast<char>(c);
        }
    }

    State state_ = State::Space;
    char word_[3] = {};
    size_t length_ = 0;
    int depth_ = 0;
    bool escape_ = false, skipOne_ = false;
    std::uint32_t tail_ = 0;
};

// Adds the saves missing before a page's content and the restores missing after it, and joins its content
// streams into one. A page whose content is balanced already is left as it is, and so is a page whose content
// cannot be read: the renderer decides what to make of it.
void BalanceContents(QPDF& doc, QPDFPageObjectHelper& page) {
    if (page.getObjectHandle().getKey("/Contents").isNull())
        return;
    SaveRestoreCounter counter;
    try {
        page.pipeContents(&counter);
    } catch (const std::exception&) {
        return;
    }
    if (counter.open == 0 && counter.unmatchedRestores == 0)
        return;
    std::string saves, restores;
    for (int i = 0; i < counter.unmatchedRestores; ++i)
        saves += "q\n";
    for (int i = 0; i < counter.open; ++i)
        restores += "\nQ";
    if (!saves.empty())
        page.addPageContents(QPDFObjectHandle::newStream(&doc, saves), true);
    if (!restores.empty())
        page.addPageContents(QPDFObjectHandle::newStream(&doc, restores + "\n"), false);
    page.coalesceContentStreams();
}

// A PDF document read by poppler from bytes that stay where they are (they must outlive it).
std::unique_ptr<PDFDoc> PopplerDocument(const char* data, size_t size) {
    return std::make_unique<PDFDoc>(new MemStream(data, 0, static_cast<Goffset>(size), Object(objNull)),
                                    GooString(), GooString());
}

// Draws a page at dpi with anti-aliased shapes and text, on white, as 8-bit B G R rows padded to four bytes.
std::unique_ptr<SplashOutputDev> DrawPage(PDFDoc& doc, int pageNo, double dpi) {
    SplashColor white{};
    white[0] = white[1] = white[2] = 0xff;
    auto dev =
        std::make_unique<SplashOutputDev>(splashModeBGR8, 4, false, white, true, splashThinLineDefault);
    dev->setFontAntialias(true);
    dev->setVectorAntialias(true);
    dev->setFreeTypeHinting(false, false);
    dev->startDoc(&doc);
    doc.displayPageSlice(dev.get(), pageNo, dpi, dpi, 0, false, true, false, -1, -1, -1, -1, nullptr, nullptr,
                         nullptr, nullptr, true);
    return dev;
}

void IgnorePopplerMessage(ErrorCategory, Goffset, const char*) {}

void PrepareRenderer() {
    static std::once_flag once;
    std::call_once(once, [] {
        // poppler's settings live as long as the program; its messages go nowhere.
        static GlobalParamsIniter params(IgnorePopplerMessage);
        setErrorCallback(IgnorePopplerMessage);
    });
}

} // namespace

// A rendered page: 8-bit B G R rows of Stride bytes, encoded where they lie (the rows may be used up).
struct TRenderedRows {
    std::uint8_t* Bgr;
    size_t Stride;
    int Width;
    int Height;
};

namespace {

// A rendered page as an RGB image, without colour as grey.
PixelImage ToPixels(const TRenderedRows& img) {
    PixelImage out(img.Width, img.Height);
    for (int y = 0; y < out.height; ++y) {
        const std::uint8_t* row = img.Bgr + static_cast<size_t>(y) * img.Stride;
        std::uint8_t* o = out.at(0, y);
        for (int x = 0; x < out.width; ++x) {
            o[3 * x] = row[3 * x + 2];
            o[3 * x + 1] = row[3 * x + 1];
            o[3 * x + 2] = row[3 * x];
        }
    }
    DropColourIfNone(out);
    return out;
}

// The bytes of a regular file; false for a missing or unreadable file, a folder or a device.
bool ReadWholeFile(const std::string& path, std::string& bytes) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (ok) {
        bytes.resize(static_cast<size_t>(st.st_size));
        size_t done = 0;
        while (ok) {
            if (done == bytes.size())
                bytes.resize(bytes.size() + 65536); // the file grew meanwhile
            const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                ok = n == 0;
                break;
            }
            done += static_cast<size_t>(n);
        }
        bytes.resize(done);
    }
    ::close(fd);
    return ok;
}

int RoundHalfEven(double v) {
    return static_cast<int>(std::nearbyint(v));
}

} // namespace

std::string PdfErrorText(int code) {
    static const std::pair<int, const char*> texts[] = {
        {101, "The Strength parameter passed to the Encrypt function was invalid"},
        {102,
         "The Permissions parameter passed to the Encrypt function was invalid. Use the EncodePermissions "
         "function to construct a value for this parameter"},
        {103, "The Encrypt function was used on a document that was already encrypted"},
        {104, "The Encrypt function failed for an unknown reason"},
        {201, "The SetInformation function failed because the document is encrypted"},
        {202, "The Key parameter passed to the SetInformation function was out of range"},
        {301, "An invalid combination of barcode and option was sent to the DrawBarcode function"},
        {302, "Non-numeric characters were sent to DrawBarcode using EAN-13"},
        {303, "The EAN-13 barcode has an invalid checksum character"},
        {401, "Kunde inte öppna filen"},
        {402, "Filen finns redan och kan inte skrivas över"},
        {403, "Kan inte öppna filen"},
        {404, "Felaktigt lösenord"},
        {405, "Dokumentet är krypterat"},
        {406, "Document is already encrypted"},
        {407, "Invalid encryption strength"},
        {408, "Felaktig behörighet"},
        {409, "Felaktig struktur i filen eller filen är skadad"},
        {410, "En av filerna är krypterad"},
        {411, "Kan inte hitta filen"},
        {412, "Invalid page range list"},
        {501, "Den angivna filhanterararen är ogiltig"},
    };
    const char* text = "Okänt Pdf-fel";
    for (const auto& [c, t] : texts)
        if (c == code)
            text = t;
    return "Pdf fel: " + std::to_string(code) + " - " + text;
}

// The loaded bytes live as long as the qpdf document that reads from them. Once written, the document goes on
// from what was written (the bytes it was loaded from are let go): writtenCurrent says that bytes are the
// document as it stands (so that rendering and saving write it once, and it is held once).
struct TbrPdf::Document {
    std::string bytes;
    QPDF qpdf;
    bool writtenCurrent = false;

    Document() { qpdf.setSuppressWarnings(true); }
};

TbrPdf::TbrPdf() : FpdfDoc(std::make_unique<Document>()) {
    FpdfDoc->qpdf.emptyPDF();
}

TbrPdf::~TbrPdf() = default;

QPDF& TbrPdf::pdfDok() {
    FpdfDoc->writtenCurrent = false; // the caller may change it
    return FpdfDoc->qpdf;
}

const std::string* TbrPdf::Written() {
    if (!FpdfDoc->writtenCurrent) {
        auto doc = std::make_unique<Document>();
        if (!Guarded(Step::Other, FLastErrorCode, [&] {
                // A rewritten document comes to about the size it was loaded at.
                doc->bytes = WritePdfDocument(FpdfDoc->qpdf, FpdfDoc->bytes.size() +
                                                                 (FpdfDoc->bytes.size() >> 3) + (1 << 16));
                doc->qpdf.processMemoryFile("stream", doc->bytes.data(), doc->bytes.size(), "");
            }))
            return nullptr;
        doc->writtenCurrent = true;
        FpdfDoc = std::move(doc);
    }
    return &FpdfDoc->bytes;
}

void TbrPdf::OpenFile(const std::string& AFileName) {
    std::string bytes;
    if (!ReadWholeFile(AFileName, bytes)) {
        FLastErrorCode = pdferr::CannotOpen;
        CheckResult(0);
    }
    Load(AFileName, std::move(bytes));
}

void TbrPdf::OpenStream(const std::string& AStream) {
    Load("stream", AStream);
}

void TbrPdf::OpenStream(std::string&& AStream) {
    Load("stream", std::move(AStream));
}

void TbrPdf::Load(const std::string& description, std::string bytes) {
    auto doc = std::make_unique<Document>();
    doc->bytes = std::move(bytes);
    CheckResult(Guarded(Step::Load, FLastErrorCode, [&] {
        CheckCrossReferenceBounds(doc->bytes, Limits);
        doc->qpdf.processMemoryFile(description.c_str(), doc->bytes.data(), doc->bytes.size(), "");
        CheckDecodingBounds(doc->qpdf, doc->bytes.size(), Limits);
        RequireIntactAfterRepair(doc->qpdf);
    }));
    ConvertToA4(doc->qpdf);
    FpdfDoc = std::move(doc);
    GetProperties();
}

void TbrPdf::ConvertToA4() {
    FpdfDoc->writtenCurrent = false;
    ConvertToA4(FpdfDoc->qpdf);
}

void TbrPdf::ConvertToA4(QPDF& APdfDoc) {
    int code = pdferr::Unknown;
    if (!Guarded(Step::Other, code, [&] { NormaliseToA4(APdfDoc); }))
        RaiseLibraryFailure(code);
}

void TbrPdf::CombineContentAllPages() {
    FpdfDoc->writtenCurrent = false;
    QPDF& doc = FpdfDoc->qpdf;
    CheckStep(Guarded(Step::Other, FLastErrorCode, [&] {
        for (auto& page : QPDFPageDocumentHelper(doc).getAllPages())
            BalanceContents(doc, page);
    }));
}

void TbrPdf::RemoveActiveContent() {
    FpdfDoc->writtenCurrent = false;
    QPDF& doc = FpdfDoc->qpdf;
    CheckStep(Guarded(Step::Other, FLastErrorCode, [&] { ::RemoveActiveContent(doc); }));
}

void TbrPdf::GetProperties() {
    FPageCount = DocumentPageCount();
}

int TbrPdf::DocumentPageCount() {
    int count = 0;
    CheckStep(Guarded(Step::Other, FLastErrorCode, [&] {
        count = static_cast<int>(QPDFPageDocumentHelper(FpdfDoc->qpdf).getAllPages().size());
    }));
    return count;
}

void TbrPdf::SaveToStream(std::string& AStream) {
    CheckStep(Written() ? 1 : 0);
    AStream = FpdfDoc->bytes;
}

void TbrPdf::CheckResult(int result) {
    if (result == 0)
        throw EmyException(LoadFailureText(result, GetErrorText()));
    if (!FLastRenderError.empty()) {
        // Raised once: the next step does not fail for this rendering's reason.
        const std::string reason = std::exchange(FLastRenderError, std::string());
        throw EmyException(std::string(kRenderFailed) + "\r\n" + reason);
    }
}

void TbrPdf::CheckStep(int result) {
    if (result == 0)
        throw EmyException(LoadFailureText(result, GetErrorText()));
}

std::string TbrPdf::GetErrorText() const {
    return PdfErrorText(FLastErrorCode);
}

namespace {
const char* const kRenderTooLarge = "Sidan blir för stor att rita upp: ";
} // namespace

int TbrPdf::RenderToImage(int pageNo, const std::function<std::string(TRenderedRows&)>& encode,
                          std::string& encoded) {
    FLastRenderError.clear();
    const std::string* bytes = Written();
    if (!bytes)
        return 0;
    if (bytes->size() > static_cast<size_t>(INT_MAX)) {
        FLastErrorCode = pdferr::Unknown;
        return 0;
    }
    PrepareRenderer();
    // The time and memory a hostile page may take are bounded by the process that converts the attachment
    // (the intake's converter), which holds nothing else.
    const auto failed = [this](int code) {
        FLastErrorCode = code;
        return 0;
    };
    const auto doc = PopplerDocument(bytes->data(), bytes->size());
    if (!doc->isOk())
        return failed(doc->getErrorCode() == errEncrypted ? pdferr::Encrypted : pdferr::Damaged);
    if (pageNo < 1 || pageNo > doc->getNumPages())
        return failed(pdferr::Unknown);
    Page* page = doc->getPage(pageNo);
    if (!page)
        return failed(pdferr::Damaged);
    const PDFRectangle* box = page->getCropBox();
    const bool sideways = page->getRotate() == 90 || page->getRotate() == 270;
    // The page's size in pixels (a huge or broken box counts as a huge page).
    auto pixels = [&](double points) {
        const double v = std::ceil(std::abs(points) * FDPI / 72);
        return v < 1e15 ? static_cast<std::uint64_t>(v) : std::uint64_t(1e15);
    };
    std::uint64_t w = pixels(box->x2 - box->x1), h = pixels(box->y2 - box->y1);
    if (sideways)
        std::swap(w, h);
    if (!ImageSizeWithin(w, h, Limits.MaxImageSide, Limits.MaxImageArea)) {
        FLastRenderError = kRenderTooLarge + ImageSizeText(w, h, Limits.MaxImageSide, Limits.MaxImageArea);
        return 1;
    }
    const auto dev = DrawPage(*doc, pageNo, FDPI);
    SplashBitmap* bitmap = dev->getBitmap();
    // A page whose pixels could not be had (out of memory) comes back as a stand-in of another size.
    const bool wholePage = bitmap && std::abs(bitmap->getWidth() - static_cast<long long>(w)) <= 1 &&
                           std::abs(bitmap->getHeight() - static_cast<long long>(h)) <= 1;
    if (!wholePage || !bitmap->getDataPtr() || bitmap->getMode() != splashModeBGR8) {
        FLastRenderError = kNoImage;
        return 1;
    }
    TRenderedRows rows{bitmap->getDataPtr(), static_cast<size_t>(bitmap->getRowSize()), bitmap->getWidth(),
                       bitmap->getHeight()};
    encoded = encode(rows);
    return 1;
}

void TbrPdf::RenderAPage(int APageNo, std::string* AStream) {
    if (!AStream)
        throw EmyException(kStreamMissing);
    if (DocumentPageCount() == 0)
        throw EmyException(kNoPages);
    if (APageNo < 1)
        APageNo = 1;
    FLastPageNoRendered = APageNo;
    AStream->clear();
    LoadExternalRender();
    if (FBitMapType != TbrPdfBitMapType::brpbmtPNG) {
        FLastRenderError = kFormatNotSupported;
        CheckResult(1);
    }
    CheckResult(RenderToImage(
        APageNo,
        [](TRenderedRows& rows) { return EncodeRenderedPng(rows.Bgr, rows.Stride, rows.Width, rows.Height); },
        *AStream));
}

void TbrPdf::RenderByDC(int APageNo, int Width, int Height, std::string* AStream) {
    if (!AStream)
        throw EmyException(kStreamMissing);
    CombineContentAllPages();
    PageGeometry g;
    CheckResult(Guarded(Step::Other, FLastErrorCode, [&] {
        auto all = QPDFPageDocumentHelper(FpdfDoc->qpdf).getAllPages();
        if (APageNo < 1 || APageNo > static_cast<int>(all.size()))
            throw std::out_of_range("page number");
        g = GeometryOf(all[APageNo - 1]);
    }));
    const int bitmapW = std::max(1, RoundHalfEven(g.width / 72 * FDPI));
    const int bitmapH = std::max(1, RoundHalfEven(g.height / 72 * FDPI));
    LoadExternalRender();
    int w = bitmapW, h = bitmapH;
    if (Width == -1 && Height == -1) {
        if (FMaxSize > 0 && bitmapH > FMaxSize) {
            h = FMaxSize;
            w = RoundHalfEven(static_cast<double>(bitmapW) * FMaxSize / bitmapH);
        } else if (FMaxSize > 0 && bitmapW > FMaxSize) {
            w = FMaxSize;
            h = RoundHalfEven(static_cast<double>(bitmapH) * FMaxSize / bitmapW);
        }
    } else if (Width == -1) {
        h = Height;
        w = RoundHalfEven(static_cast<double>(bitmapW) * Height / bitmapH);
    } else if (Height == -1) {
        w = Width;
        h = RoundHalfEven(static_cast<double>(bitmapH) * Width / bitmapW);
    } else {
        w = Width;
        h = Height;
    }
    CheckResult(RenderToImage(
        APageNo,
        [&](TRenderedRows& rows) {
            return EncodePng(ResampleTriangle(ToPixels(rows), std::max(1, w), std::max(1, h)));
        },
        *AStream));
}

bool TbrPdf::LoadExternalRender() {
    return false;
}

std::string TbrPdf::Version() const {
    return "qpdf " + QPDF::QPDFVersion() + " (poppler " POPPLER_VERSION ")";
}
