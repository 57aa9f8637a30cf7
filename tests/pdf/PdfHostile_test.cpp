// Hostile documents stay bounded and inert: what a document may make the service decode (its streams, its
// images) and the size of a rendered page are bounded, each bound refused with its reason; and nothing a
// viewer would run by itself survives in the saved document. (The time and memory of the whole conversion are
// bounded by the converter process: tests/intake.)
#include "PdfTestDocs.h"
#include "support/pdf/PdfActive.h"
#include "support/pdf/PdfUnit.h"
#include "tests/common/HostilePdf.h"

#include <functional>
#include <gtest/gtest.h>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <set>
#include <vector>

using pdftest::ErrorOf;

namespace {

// Prefix of a rendering failure. The reason follows it on the same line.
const std::string kRenderFailed = "PDF-fel: Kunde inte konverera Pdf till bild!\r\n";
// Prefix of a stream over a bound. The size reached and the bound in force follow it.
const std::string kTooMuchData =
    "PDF-fel: Dokumentet packas upp till för mycket data: en ström blir större än ";

const std::string kTooManyObjects = "PDF-fel: Dokumentet har för många objekt: ";
const std::string kNotDirect = "PDF-fel: Dokumentets objekttabell är felaktig: ";
const std::string kImageTooLarge =
    "PDF-fel: En bild i dokumentet är för stor: 60000 x 60000 bildpunkter (högst "
    "16000 per sida och 100 miljoner totalt)";

// The document with its trailer's /Root blanked out (every offset stays): a reader refuses it once it has
// read the cross-reference sections.
std::string WithoutRoot(std::string pdf) {
    // 11 is the length of "/Root 1 0 R", so spaces of the same length keep every byte offset. A
    // document without that text is returned unchanged.
    const size_t at = pdf.find("/Root 1 0 R");
    return at == std::string::npos ? pdf : pdf.replace(at, 11, std::string(11, ' '));
}

// The document with the offset after its last "startxref" made 0: a reader looks for its objects instead.
std::string WithoutStartXRef(const std::string& pdf) {
    // 10 is the length of "startxref\n", so at is the first byte of the offset. Everything up to
    // the next newline becomes "0". The document must hold "startxref\n" followed by a
    // newline-terminated offset.
    const size_t at = pdf.rfind("startxref\n") + 10;
    return pdf.substr(0, at) + "0" + pdf.substr(pdf.find('\n', at));
}

TEST(TbrPdfBounds, DocumentsOverABoundAreRefusedWhenLoaded) {
    // A ratio of 0 turns the bound relative to the file size off, so only MaxStreamBytes applies.
    // That is why those cases' messages give the fixed bound alone.
    const auto off = [](TbrPdfLimits& l) { l.MaxStreamRatio = 0; };
    // Worked numbers: an image may be 16000 pixels on a side and 100 million in total, so 16000 x
    // 6250 is exactly allowed and 16000 x 6251 (100016000) is refused. A cross-reference entry
    // takes 7 bytes, so 64 MiB of entries is 67108864 / 7, or 9586980 objects, over the default of
    // 4000000.
    struct Case {
        const char* name;
        std::string pdf;
        // Applied to the TbrPdf's Limits before loading. An empty function keeps the defaults.
        std::function<void(TbrPdfLimits&)> limits;
        std::string error; // empty: the document loads
    } cases[] = {
        {"content that inflates to 64 MiB from 64 kB",
         hostile::DeflateBombPdf(64ull << 20),
         {},
         kTooMuchData + "7 MB (högst 100 gånger filens storlek och 128 MB)"},
        {"over the fixed bound", hostile::DeflateBombPdf(3ull << 20),
         [&](TbrPdfLimits& l) { off(l), l.MaxStreamBytes = 2ull << 20; }, kTooMuchData + "2 MB (högst 2 MB)"},
        {"a page's content streams count together", hostile::DeflateBombPdf(3ull << 20, 3),
         [&](TbrPdfLimits& l) { off(l), l.MaxStreamBytes = 2ull << 20; }, kTooMuchData + "2 MB (högst 2 MB)"},
        {"within the bounds", hostile::DeflateBombPdf(1ull << 20),
         [&](TbrPdfLimits& l) { off(l), l.MaxStreamBytes = 2ull << 20; }, ""},
        {"an image of 60000 x 60000",
         hostile::LargeImagePdf(60000, 60000),
         {},
         "PDF-fel: En bild i dokumentet är för stor: 60000 x 60000 bildpunkter (högst 16000 per sida och 100 "
         "miljoner totalt)"},
        {"an image over the area",
         hostile::LargeImagePdf(16000, 6251),
         {},
         "PDF-fel: En bild i dokumentet är för stor: 16000 x 6251 bildpunkter (högst 16000 per sida och 100 "
         "miljoner totalt)"},
        {"an image of the largest size", hostile::LargeImagePdf(16000, 6250), {}, ""},
        {"an inline image of 60000 x 60000",
         hostile::LargeInlineImagePdf(60000, 60000),
         {},
         "PDF-fel: En bild i dokumentet är för stor: 60000 x 60000 bildpunkter (högst 16000 per sida och 100 "
         "miljoner totalt)"},
        {"a small inline image", hostile::LargeInlineImagePdf(1, 1), {}, ""},
        // The file's own structure, which a reader decodes whole as it opens the file.
        {"a cross-reference stream that inflates to 64 MiB of entries from 64 kB",
         hostile::XRefStreamBombPdf(64ull << 20),
         {},
         kTooManyObjects + "9586980 (högst 4000000)"},
        {"a cross-reference stream that claims 100 million entries",
         hostile::XRefStreamBombPdf(0, 100'000'000),
         {},
         kTooManyObjects + "100000000 (högst 4000000)"},
        {"cross-reference entries over the fixed bound", hostile::XRefStreamBombPdf(3ull << 20),
         [&](TbrPdfLimits& l) { off(l), l.MaxStreamBytes = 2ull << 20; }, kTooMuchData + "2 MB (högst 2 MB)"},
        {"a cross-reference stream that inflates past its entries, in a file a reader refuses anyway",
         WithoutRoot(hostile::XRefStreamBombPdf(64ull << 20, 6)),
         {},
         kTooMuchData + "7 MB (högst 100 gånger filens storlek och 128 MB)"},
        {"a bomb after bytes before the header",
         "\r\n\r\n" + hostile::XRefStreamBombPdf(64ull << 20),
         {},
         kTooManyObjects + "9586980 (högst 4000000)"},
        {"a bomb named by an update's /Prev",
         hostile::WithUpdate(hostile::XRefStreamBombPdf(64ull << 20)),
         {},
         kTooManyObjects + "9586980 (högst 4000000)"},
        {"a bomb named by an update's /XRefStm",
         hostile::WithUpdate(hostile::XRefStreamBombPdf(64ull << 20), "/XRefStm"),
         {},
         kTooManyObjects + "9586980 (högst 4000000)"},
        {"an entry count that a reader resolves from an update",
         hostile::WithIndirectInXRef(hostile::XRefStreamBombPdf(0), "/Size"),
         {},
         kNotDirect + "/Size anges genom en hänvisning"},
        {"filters that a reader resolves from an update",
         hostile::WithIndirectInXRef(hostile::XRefStreamBombPdf(0), "/Filter"),
         {},
         kNotDirect + "/Filter anges genom en hänvisning"},
        {"a cross-reference bomb that the file does not point to",
         WithoutStartXRef(hostile::XRefStreamBombPdf(64ull << 20)),
         {},
         "PDF-fel (0): Pdf fel: 409 - Felaktig struktur i filen eller filen är skadad"},
        {"as many entries as the bound", hostile::XRefStreamBombPdf(100 * 7),
         [](TbrPdfLimits& l) { l.MaxObjects = 100; }, ""},
        {"an update of a small document", hostile::WithUpdate(hostile::XRefStreamBombPdf(0)), {}, ""},
        {"an object stream that inflates to 64 MiB from 64 kB",
         hostile::ObjectStreamBombPdf(64ull << 20),
         {},
         kTooMuchData + "7 MB (högst 100 gånger filens storlek och 128 MB)"},
        {"an object stream that claims 50 million objects",
         hostile::ObjectStreamBombPdf(0, 50'000'000),
         {},
         kTooManyObjects + "50000000 (högst 4000000)"},
        {"a small object stream", hostile::ObjectStreamBombPdf(0), {}, ""},
        // Each filter of a chain is bounded, not only the last one.
        {"a cross-reference stream whose next to last filter gives 64 MiB",
         hostile::XRefFilterChainPdf(64ull << 20),
         {},
         kTooMuchData + "1 MB (högst 100 gånger filens storlek och 128 MB)"},
        {"a cross-reference stream of chained filters within the bounds",
         hostile::XRefFilterChainPdf(1 << 10),
         {},
         ""},
        {"content whose first filter gives 64 MiB",
         hostile::ContentFilterChainPdf(64ull << 20),
         {},
         kTooMuchData + "7 MB (högst 100 gånger filens storlek och 128 MB)"},
        {"content of chained filters within the bounds", hostile::ContentFilterChainPdf(1 << 10), {}, ""},
        // A decoder allocates by the size its codestream declares, whatever the image dictionary says.
        {"a JPEG codestream of 60000 x 60000",
         hostile::CodestreamImagePdf("/DCTDecode", hostile::JpegHeader(60000, 60000)),
         {},
         kImageTooLarge},
        {"a deflated JPEG codestream of 60000 x 60000",
         hostile::CodestreamImagePdf("[/FlateDecode /DCTDecode]", hostile::JpegHeader(60000, 60000)),
         {},
         kImageTooLarge},
        {"an inline JPEG codestream of 60000 x 60000",
         hostile::InlineJpegPdf(hostile::JpegHeader(60000, 60000)),
         {},
         kImageTooLarge},
        {"a JPEG 2000 codestream of 60000 x 60000",
         hostile::CodestreamImagePdf("/JPXDecode", hostile::J2kHeader(60000, 60000)),
         {},
         kImageTooLarge},
        {"a JP2 file whose codestream is 60000 x 60000",
         hostile::CodestreamImagePdf("/JPXDecode", hostile::Jp2Header(100, 100, 60000, 60000)),
         {},
         kImageTooLarge},
        {"a JP2 file whose image header is 60000 x 60000",
         hostile::CodestreamImagePdf("/JPXDecode", hostile::Jp2Header(60000, 60000, 100, 100)),
         {},
         kImageTooLarge},
        {"a JBIG2 page of 60000 x 60000",
         hostile::CodestreamImagePdf("/JBIG2Decode", hostile::Jbig2PageHeader(60000, 60000)),
         {},
         kImageTooLarge},
        {"codestreams that declare the dictionary's size",
         hostile::CodestreamImagePdf("/JPXDecode", hostile::Jp2Header(100, 100, 100, 100)),
         {},
         ""},
        {"a JPEG codestream of the dictionary's size",
         hostile::CodestreamImagePdf("/DCTDecode", hostile::JpegHeader(100, 100)),
         {},
         ""},
        {"a JBIG2 page of the dictionary's size",
         hostile::CodestreamImagePdf("/JBIG2Decode", hostile::Jbig2PageHeader(100, 100)),
         {},
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TbrPdf pdf;
        if (c.limits)
            c.limits(pdf.Limits);
        if (c.error.empty()) {
            // Each fixture that loads has exactly one page.
            EXPECT_NO_THROW(pdf.OpenStream(c.pdf));
            EXPECT_EQ(pdf.PageCount(), 1);
        } else {
            EXPECT_EQ(ErrorOf([&] { pdf.OpenStream(c.pdf); }), c.error);
            // A refused document leaves no pages behind, so a failed load never yields a partial
            // document.
            EXPECT_EQ(pdf.PageCount(), 0) << "a refused document is not loaded";
        }
    }
}

// At the default resolution the nested forms render to a PNG, whose signature has "PNG" at bytes 1
// to 3.
TEST(TbrPdfBounds, RenderingIsBoundedInSize) {
    // (The time and memory of a conversion are the converter process's bounds: tests/intake.)
    TbrPdf pdf;
    pdf.OpenStream(hostile::NestedFormsPdf(2, 3));
    std::string png;
    pdf.RenderAPage(1, &png);
    EXPECT_EQ(png.compare(1, 3, "PNG"), 0);

    // A page at a resolution that makes it larger than a picture may be.
    pdf.SetDPI(2000);
    // At 2000 DPI the page is 16528 pixels wide, over the 16000 allowed per side. Rendering is
    // refused with the size and the bounds appended, and the output string is left empty.
    EXPECT_EQ(ErrorOf([&] { pdf.RenderAPage(1, &png); }),
              kRenderFailed +
                  "Sidan blir för stor att rita upp: 16528 x 23389 bildpunkter (högst 16000 per sida "
                  "och 100 miljoner totalt)");
    EXPECT_TRUE(png.empty());
}

TEST(TbrPdfBounds, WhatAReaderDecodesWholeIsCheckedOnceDecoded) {
    // What a reader decodes whole before any stream can be checked: an object stream that the encryption
    // dictionary or another object stream's length lies in. (Past the converter's memory it ends the
    // conversion: tests/intake.)
    const struct {
        const char* by;
        std::string error;
    } cases[] = {
        {"/Encrypt", "PDF-fel (0): Pdf fel: 409 - Felaktig struktur i filen eller filen är skadad"},
        {"/Length", kTooMuchData + "64 MB (högst 64 MB)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.by);
        TbrPdf pdf;
        // The ratio bound is off and the fixed bound is 64 MiB, below the 128 MiB bomb. Through
        // /Length the bomb is refused at that bound. Through /Encrypt the file fails as a
        // structure error.
        pdf.Limits.MaxStreamRatio = 0;
        pdf.Limits.MaxStreamBytes = 64ull << 20;
        EXPECT_EQ(ErrorOf([&] { pdf.OpenStream(hostile::ReferredObjectStreamBombPdf(128ull << 20, c.by)); }),
                  c.error);
        EXPECT_EQ(pdf.PageCount(), 0);
    }
    // The small document beside it opens.
    TbrPdf pdf;
    // The same construction at 1 KiB opens with its one page.
    pdf.OpenStream(hostile::ReferredObjectStreamBombPdf(1 << 10, "/Length"));
    EXPECT_EQ(pdf.PageCount(), 1);
}

TEST(TbrPdfBounds, DocumentsOfMorePagesThanTheBoundAreRefused) {
    TbrPdf pdf;
    pdf.Limits.MaxPages = 100;
    // 101 pages is one over the bound, so the document is refused and nothing is loaded.
    EXPECT_EQ(ErrorOf([&] {
                  pdf.OpenStream(pdftest::MakePdf(std::vector<pdftest::PageSpec>(101, {612, 792})));
              }),
              "PDF-fel: Dokumentet har för många sidor: 101 (högst 100)");
    EXPECT_EQ(pdf.PageCount(), 0);
    // The same TbrPdf loads a document at the bound after the refusal, and the default bound is
    // 10000 pages.
    pdf.OpenStream(pdftest::MakePdf(std::vector<pdftest::PageSpec>(100, {612, 792})));
    EXPECT_EQ(pdf.PageCount(), 100);
    EXPECT_EQ(TbrPdfLimits().MaxPages, 10000u);
}

// Every dictionary of the document, the ones held inside others included.
void EachDictionary(QPDFObjectHandle o, const std::function<void(QPDFObjectHandle)>& f, int depth = 0) {
    // The depth cap bounds recursion through deeply nested direct objects.
    if (depth > 32)
        return;
    // For a stream, only its dictionary is searched.
    if (o.isStream())
        o = o.getDict();
    if (o.isDictionary()) {
        f(o);
        for (const auto& key : o.getKeys())
            if (!o.getKey(key).isIndirect())
                EachDictionary(o.getKey(key), f, depth + 1);
    } else if (o.isArray()) {
        for (auto& item : o.getArrayAsVector())
            if (!item.isIndirect())
                EachDictionary(item, f, depth + 1);
    }
}

struct Found {
    // scripts counts dictionaries with /S /JavaScript or a /JS key, once each. The link counters
    // look only at the first action of a /Link annotation. triggers adds up the keys of every /AA.
    int scripts = 0, launches = 0, uriLinks = 0, goToLinks = 0, triggers = 0;
    // Flags read from the catalog: open action, named scripts, XFA forms and the /URI base.
    bool openAction = false, namedScripts = false, xfa = false, uriBase = false;
    // Decoded data of the embedded file, read only when the name array holds exactly one name and
    // its file specification.
    std::string embeddedXml;
    // Types of the actions that annotations and outline items hold (each action of a chain), and subtypes of
    // the page's annotations, in order.
    std::multiset<std::string> actions;
    std::vector<std::string> annotations;
    std::vector<std::string> outlineActions;
    // True once any /Tx field annotation has a normal appearance stream.
    bool appearanceOfField = false;
};

// The type of each action of the chain, each action once (one that is not a dictionary counts as "?").
void ChainTypes(QPDFObjectHandle action, std::multiset<std::string>& out) {
    // Indirect actions are remembered by object id, so a chain that names one action twice or
    // loops back counts it once. Direct actions are always counted.
    std::set<QPDFObjGen> seen;
    std::vector<QPDFObjectHandle> todo{action};
    while (!todo.empty()) {
        auto a = todo.back();
        todo.pop_back();
        if (a.isIndirect() && !seen.insert(a.getObjGen()).second)
            continue;
        // Anything that is not a dictionary, or has no name as /S, is counted as "?".
        auto type = a.isDictionary() ? a.getKey("/S") : QPDFObjectHandle::newNull();
        out.insert(type.isName() ? type.getName() : "?");
        auto next = a.isDictionary() ? a.getKey("/Next") : QPDFObjectHandle::newNull();
        // /Next may hold a single action or an array of them. Each one is queued.
        if (next.isArray())
            for (auto& item : next.getArrayAsVector())
                todo.push_back(item);
        else if (!next.isNull())
            todo.push_back(next);
    }
}

// Parses the bytes with warnings suppressed, walks every object's dictionaries to add up the
// counters, then reads the page annotations, the outline and the catalog.
Found Inspect(const std::string& bytes) {
    QPDF doc;
    doc.setSuppressWarnings(true);
    doc.processMemoryFile("saved", bytes.data(), bytes.size());
    Found found;
    for (auto& object : doc.getAllObjects())
        EachDictionary(object, [&](QPDFObjectHandle d) {
            auto s = d.getKey("/S");
            found.scripts += s.isNameAndEquals("/JavaScript") || d.hasKey("/JS");
            found.launches += s.isNameAndEquals("/Launch");
            if (d.getKey("/Subtype").isNameAndEquals("/Link") && d.getKey("/A").isDictionary()) {
                found.uriLinks += d.getKey("/A").getKey("/S").isNameAndEquals("/URI");
                found.goToLinks += d.getKey("/A").getKey("/S").isNameAndEquals("/GoTo");
            }
            if (d.getKey("/AA").isDictionary())
                found.triggers += static_cast<int>(d.getKey("/AA").getKeys().size());
        });
    auto root = doc.getRoot();
    for (auto& page : QPDFPageDocumentHelper(doc).getAllPages())
        for (auto& annot : page.getAnnotations()) {
            auto subtype = annot.getObjectHandle().getKey("/Subtype");
            found.annotations.push_back(subtype.isName() ? subtype.getName() : "?");
            if (annot.getObjectHandle().hasKey("/A"))
                ChainTypes(annot.getObjectHandle().getKey("/A"), found.actions);
            found.appearanceOfField =
                found.appearanceOfField || (annot.getObjectHandle().getKey("/FT").isNameAndEquals("/Tx") &&
                                            annot.getAppearanceStream("/N").isStream());
        }
    // The outline walk stops after 10 items, so a /Next cycle cannot keep it going.
    for (auto item = root.getKey("/Outlines").getKey("/First");
         item.isDictionary() && found.outlineActions.size() < 10; item = item.getKey("/Next"))
        found.outlineActions.push_back(
            item.getKey("/A").getKey("/S").isName() ? item.getKey("/A").getKey("/S").getName() : "");
    found.uriBase = root.getKey("/URI").hasKey("/Base");
    found.openAction = root.hasKey("/OpenAction");
    found.namedScripts = root.getKey("/Names").hasKey("/JavaScript");
    found.xfa = root.getKey("/AcroForm").hasKey("/XFA");
    auto files = root.getKey("/Names").getKey("/EmbeddedFiles").getKey("/Names");
    if (files.isArray() && files.getArrayNItems() == 2) {
        // Item 1 of the two-item name array is the file specification. Its /EF /F stream is
        // decoded fully.
        auto data = files.getArrayItem(1).getKey("/EF").getKey("/F").getStreamData(qpdf_dl_all);
        found.embeddedXml.assign(reinterpret_cast<const char*>(data->getBuffer()), data->getSize());
    }
    return found;
}

// After cleaning, nothing in the saved document runs by itself: no scripts, launches, open action,
// named scripts, XFA forms or triggers.
TEST(TbrPdfActive, NothingRunsByItselfInTheSavedDocument) {
    const Found before = Inspect(hostile::ActivePdf());
    ASSERT_EQ(before.scripts, 5); // the fixture holds what is to be taken out
    ASSERT_EQ(before.launches, 2);

    TbrPdf pdf;
    pdf.OpenStream(hostile::ActivePdf());
    pdf.RemoveActiveContent();
    std::string saved;
    pdf.SaveToStream(saved);
    const Found after = Inspect(saved);
    EXPECT_EQ(after.scripts, 0);
    EXPECT_EQ(after.launches, 0);
    EXPECT_FALSE(after.openAction);
    EXPECT_FALSE(after.namedScripts);
    EXPECT_FALSE(after.xfa);
    EXPECT_EQ(after.triggers, 0) << "no trigger runs by itself, not even one that goes to a page";
    // What stays: the link to an address, the embedded e-invoice; the link whose chain runs a script goes.
    EXPECT_EQ(after.uriLinks, 1);
    EXPECT_EQ(after.goToLinks, 0);
    EXPECT_EQ(after.embeddedXml, "<?xml version=\"1.0\"?><Invoice><ID>4711</ID></Invoice>");
}

// The saved document of pdf with its active content removed.
std::string Cleaned(const std::string& pdf) {
    TbrPdf doc;
    doc.OpenStream(pdf);
    doc.RemoveActiveContent();
    std::string saved;
    doc.SaveToStream(saved);
    return saved;
}

// A link keeps its action only when every action of its chain is a GoTo, or a URI with an http,
// https or mailto address, and no action carries /JS. Otherwise the link loses its action. A
// javascript: or file: address is removed like any other action.
TEST(TbrPdfActive, ALinkKeepsOnlyActionsThatGoToAPlaceOrAnAddress) {
    const struct {
        const char* action;
        bool stays; // on the link; as the document's open action none stays
    } cases[] = {
        {"<< /S /GoTo /D [0 /FitH 800] >>", true},
        {"<< /S /URI /URI (https://leverantor.example/) >>", true},
        {"<< /S /URI /URI (mailto:faktura@leverantor.example) >>", true},
        {"<< /S /GoTo /D [0 /Fit] /Next [<< /S /GoTo /D [0 /Fit] >> << /S /URI /URI (http://a.example/) >>] "
         ">>",
         true},
        {"<< /S /URI /URI (javascript:app.alert\\(1\\)) >>", false},
        {"<< /S /URI /URI (file:///etc/passwd) >>", false},
        {"<< /S /JavaScript /JS (app.alert\\(1\\)) >>", false},
        {"<< /S /Launch /F (cmd.exe) >>", false},
        {"<< /S /SubmitForm /F (https://spridning.example/) >>", false},
        {"<< /S /ImportData /F (data.fdf) >>", false},
        {"<< /S /ResetForm >>", false},
        {"<< /S /GoToR /F (annan.pdf) /D [0 /Fit] >>", false},
        {"<< /S /GoToE /T << /R /C /N (bilaga) >> >>", false},
        {"<< /S /Named /N /Print >>", false},
        {"<< /S /Rendition /OP 0 >>", false},
        {"<< /S /Hide /T (belopp) >>", false},
        {"<< /S /SetOCGState /State [] >>", false},
        {"<< /S /GoTo /D [0 /Fit] /JS (app.alert\\(1\\)) >>", false},
        {"<< /S /GoTo /D [0 /Fit] /Next << /S /GoTo /D [0 /Fit] /Next << /S /SubmitForm /F (x) >> >> >>",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        const Found after = Inspect(Cleaned(hostile::ActivePdf(c.action, c.action)));
        EXPECT_FALSE(after.openAction);
        EXPECT_EQ(after.uriLinks + after.goToLinks, c.stays ? 1 : 0);
        EXPECT_EQ(after.scripts + after.launches, 0);
    }
}

TEST(TbrPdfActive, EachActionOfAChainIsLookedAtOnce) {
    // 40 levels of actions that each name the next twice: 2^41 visits for a walk that follows every name.
    const struct {
        const char* last;
        bool stays;
    } cases[] = {
        {"<< /S /URI /URI (https://leverantor.example/) >>", true},
        {"<< /S /SubmitForm /F (https://spridning.example/) >>", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.last);
        const std::string pdf = hostile::ActionChainPdf(40, c.last);
        TbrPdf doc;
        doc.OpenStream(pdf);
        // The call must return, with exactly 42, for a chain that names each next action twice per
        // level. A walk that followed every name would not finish.
        EXPECT_EQ(RemoveActiveContent(doc.pdfDok()), 42u);
        std::string saved;
        doc.SaveToStream(saved);
        const Found after = Inspect(saved);
        // The chain survives only when its last action is an address. A form submission never
        // survives at any depth.
        EXPECT_EQ(after.actions.count("/GoTo") > 0, c.stays);
        EXPECT_EQ(after.actions.count("/SubmitForm"), 0u);
    }
}

// Of the 14 annotations before cleaning, nine remain: five links, a text note, a square and two
// widgets.
TEST(TbrPdfActive, MediaAndOtherActionsGoWhatIsNamedStays) {
    const Found before = Inspect(hostile::MediaAndActionsPdf());
    ASSERT_EQ(before.annotations.size(), 14u); // the fixture holds what is to be taken out
    ASSERT_TRUE(before.uriBase);

    const Found after = Inspect(Cleaned(hostile::MediaAndActionsPdf()));
    EXPECT_EQ(after.annotations, (std::vector<std::string>{"/Link", "/Link", "/Link", "/Link", "/Link",
                                                           "/Text", "/Square", "/Widget", "/Widget"}));
    // Exactly one GoTo and one URI action remain in all the annotations' chains.
    EXPECT_EQ(after.actions, (std::multiset<std::string>{"/GoTo", "/URI"}));
    // A text field widget keeps its normal appearance, so its value still shows.
    EXPECT_TRUE(after.appearanceOfField);
    EXPECT_FALSE(after.uriBase);
    // The outline keeps two items: the first with its GoTo, the second without an action.
    EXPECT_EQ(after.outlineActions, (std::vector<std::string>{"/GoTo", ""}));
    EXPECT_EQ(after.triggers, 0);
}

} // namespace
