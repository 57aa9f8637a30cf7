/*
 * Drives TdmData::SaveImage against a test installation on the server and checks the rows it
 * leaves in the bilder table. Helpers build images with Magick++, read every row back through the
 * data module's own company transaction, and take page counts with QPDF and image sizes from the
 * PNG header. Each fixture test first calls Open, which installs one company (cloud-enabled or
 * not) and selects it, so every SaveImage call lands in that company's database. The tests cover
 * accepted attachments, refusals with permanent or temporary failures, file-name shortening, and
 * the blob copies a cloud company keeps, including their removal when a row is rolled back.
 */
#include "Fixture.h"
#include "engine/DataModule.h"
#include "engine/DatabaseLocation.h"
#include "engine/cloud/CloudDataM.h"
#include "engine/intake/ImageConvert.h"
#include "support/StopRequest.h"
#include "tests/common/HostilePdf.h"

#include <Magick++.h>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <set>

namespace {
// The one company's GUID. The cloud tests also open the blob container under it, and expect that
// container to be named in lower case without the braces.
const std::string kGuid = "{E0000000-0000-4000-8000-00000000000E}";

// Builds frames solid images of w x h, green and red in turn, in the given format. More than one
// frame is written as a single multi-frame blob, so a TIFF with three frames is one three-page
// file.
std::string makeImage(const std::string& format, size_t frames, size_t w = 60, size_t h = 80) {
    Magick::InitializeMagick(nullptr);
    std::vector<Magick::Image> images;
    for (size_t i = 0; i < frames; ++i) {
        Magick::Image img(Magick::Geometry(w, h), Magick::Color(i % 2 ? "red" : "green"));
        img.magick(format);
        images.push_back(img);
    }
    Magick::Blob blob;
    // The adjoin flag is true only for several frames; a single frame is written as a plain
    // one-image file.
    Magick::writeImages(images.begin(), images.end(), &blob, frames > 1);
    return std::string(static_cast<const char*>(blob.data()), blob.length());
}

// One bilder row; pdf stays empty when the column is NULL, which tells "no PDF" apart from an
// empty one.
struct Row {
    int systemnr = 0, sida = 0, sidor = 0;
    std::string id, batchguid, status, filnamn, jpeg;
    std::optional<std::string> pdf;
};

// Returns all rows in SYSTEMNR order, which is the order they were saved in, read through the
// transaction the data module itself uses. TIDPUNKT is only checked for being set.
std::vector<Row> rows(TdmData& dm) {
    std::vector<Row> out;
    fb::Transaction& tr = dm.CompanyTransaction();
    fb::Statement st(
        tr, "SELECT SYSTEMNR, ID, SIDA, SIDOR, BATCHGUID, STATUS, FILNAMN, JPEG, PDF, TIDPUNKT FROM bilder "
            "ORDER BY SYSTEMNR");
    st.Execute();
    while (st.Fetch()) {
        Row r;
        r.systemnr = st.GetInt(0);
        r.id = st.GetText(1);
        r.sida = st.GetInt(2);
        r.sidor = st.GetInt(3);
        r.batchguid = st.GetText(4);
        r.status = st.GetText(5);
        r.filnamn = st.GetText(6);
        r.jpeg = st.GetBytes(7);
        if (!st.IsNull(8))
            r.pdf = st.GetBytes(8);
        EXPECT_FALSE(st.IsNull(9));
        out.push_back(r);
    }
    // Ends the read on the shared company transaction before the next SaveImage or rows call uses
    // it.
    dm.Commit();
    return out;
}

// Parses the PDF in memory and counts its pages; QPDF throws on a file it cannot parse.
size_t pdfPages(const std::string& pdf) {
    QPDF q;
    q.processMemoryFile("row", pdf.data(), pdf.size());
    return QPDFPageDocumentHelper(q).getAllPages().size();
}

// A PNG keeps its width and height as big-endian 32-bit numbers at bytes 16 and 20, after the
// 8-byte signature and the IHDR chunk's length and type.
std::pair<size_t, size_t> pngSize(const std::string& png) {
    auto be32 = [&](size_t o) {
        return (size_t(uint8_t(png[o])) << 24) | (size_t(uint8_t(png[o + 1])) << 16) |
               (size_t(uint8_t(png[o + 2])) << 8) | size_t(uint8_t(png[o + 3]));
    };
    return {be32(16), be32(20)};
}
} // namespace

class ImageIntakeTest : public InstallationTest {
protected:
    // Installs a single company whose cloud setting follows the flag, gives it the emulator's blob
    // account only when cloud is on, and opens that company in a new data module.
    void Open(bool cloud) {
        TInstallation inst = MakeInstallation();
        inst.Companies = {{kGuid,
                           "e.fdb",
                           "Elektro AB",
                           "{MAIL}",
                           "",
                           "J",
                           "",
                           {{"cloud", "isEnabled", cloud ? "true" : "false"}}}};
        Install(inst);
        if (cloud)
            AddBlobAccount(inst);
        dm = std::make_unique<TdmData>();
        dm->GetCompanies();
        dm->OpenCompany(kGuid, "");
        ASSERT_TRUE(dm->CompanySelected());
    }
    std::unique_ptr<TdmData> dm;
};

// Every attachment kind gives one row of its own: sidor is the frame or page count for a
// multi-page TIFF or a PDF and 0 for a single picture, and only those two kinds keep a PDF.
TEST_F(ImageIntakeTest, EachKindOfAttachmentBecomesARow) {
    Open(false);
    const std::string png = makeImage("PNG", 1);
    // Two 612 x 792 frames become a two-page PDF, so its case expects sidor 2.
    const std::string pdf = ImageConvert::FramesToPdf(makeImage("TIFF", 2, 612, 792));
    struct Case {
        std::string name, image, pdf;
        int sidor;
        bool hasPdf;
    } cases[] = {
        {"kvitto.jpg", makeImage("JPEG", 1), "", 0, false}, {"faktura.png", png, "", 0, false},
        {"skannad.tif", makeImage("TIFF", 3), "", 3, true}, {"faktura.pdf", "", pdf, 2, true},
        {"sen.jpg", makeImage("JPEG", 1), "", 0, false}, // a picture right after a PDF has no PDF of its own
    };
    for (auto& c : cases) {
        // SaveImage gets copies, so the cases stay untouched whatever it does with its arguments.
        std::string image = c.image, doc = c.pdf;
        EXPECT_TRUE(dm->SaveImage(image, doc, c.name)) << c.name;
    }
    // One row per case, and since SYSTEMNR rises with each save, row i belongs to case i.
    const auto got = rows(*dm);
    ASSERT_EQ(got.size(), std::size(cases));
    std::set<std::string> batches;
    for (size_t i = 0; i < got.size(); ++i) {
        const auto& r = got[i];
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(r.id, " ");
        EXPECT_EQ(r.sida, 1);
        EXPECT_EQ(r.status, "psNew");
        EXPECT_EQ(r.filnamn, cases[i].name);
        EXPECT_EQ(r.sidor, cases[i].sidor);
        // The JPEG column holds PNG data for every kind, JPEG input included.
        EXPECT_TRUE(ImageConvert::IsPng(r.jpeg));
        EXPECT_EQ(r.pdf.has_value(), cases[i].hasPdf);
        if (r.pdf) {
            EXPECT_EQ(pdfPages(*r.pdf), size_t(cases[i].sidor));
            // Worked numbers: 210 mm / 25.4 x 200 = 1653.5, giving 1654, and 297 mm / 25.4 x 200 =
            // 2338.6, giving 2339.
            EXPECT_EQ(pngSize(r.jpeg), std::make_pair(size_t(1654), size_t(2339))); // A4 at 200 DPI
        }
        batches.insert(r.batchguid);
        if (i > 0) {
            EXPECT_GT(r.systemnr, got[i - 1].systemnr);
        }
    }
    // No two rows share a batch GUID.
    EXPECT_EQ(batches.size(), got.size());
    EXPECT_EQ(got[1].jpeg, png); // a PNG is stored byte for byte
}

// Empty input, a broken PDF and unreadable image bytes each return false and write no row; the two
// decode failures are reported on the log.
TEST_F(ImageIntakeTest, NothingToSaveAndFailuresLeaveNoRow) {
    Open(false);
    std::string empty1, empty2;
    EXPECT_FALSE(dm->SaveImage(empty1, empty2, "tom.pdf"));
    std::string notPdf = "%PDF-1.4 trasig", none;
    EXPECT_FALSE(dm->SaveImage(none, notPdf, "trasig.pdf"));
    std::string notImage = "ingen bild", none2;
    EXPECT_FALSE(dm->SaveImage(notImage, none2, "trasig.jpg"));
    EXPECT_TRUE(rows(*dm).empty());
    EXPECT_TRUE(log.waitFor("PDF-fel ("));
    EXPECT_TRUE(log.waitFor("Bilden kunde inte läsas"));
}

// A PDF over a bound of what it may make the intake decode fails for good (it is returned with the reason);
// one with scripts is stored without them, its embedded e-invoice kept.
TEST_F(ImageIntakeTest, HostilePdfsAreRefusedForGoodOrStoredInert) {
    // Each hostile PDF is refused with the exact reason text and a permanent failure; none leaves
    // a row.
    Open(false);
    const struct {
        const char* name;
        std::string pdf;
        std::string reason;
    } refused[] = {
        {"bomb.pdf", hostile::DeflateBombPdf(64ull << 20),
         "PDF-fel: Dokumentet packas upp till för mycket data: en ström blir större än 7 MB (högst 100 "
         "gånger "
         "filens storlek och 128 MB)"},
        {"korsref.pdf", hostile::XRefStreamBombPdf(64ull << 20),
         "PDF-fel: Dokumentet har för många objekt: 9586980 (högst 4000000)"},
        {"jattebild.pdf", hostile::LargeImagePdf(60000, 60000),
         "PDF-fel: En bild i dokumentet är för stor: 60000 x 60000 bildpunkter (högst 16000 per sida och 100 "
         "miljoner totalt)"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        std::string image, pdf = c.pdf;
        TdmData::TIntakeFailure failure;
        // The last argument receives the failure, whose Text and Permanent flag are checked below.
        EXPECT_FALSE(dm->SaveImage(image, pdf, c.name, true, &failure));
        EXPECT_EQ(failure.Text, c.reason);
        EXPECT_TRUE(failure.Permanent);
    }
    EXPECT_TRUE(rows(*dm).empty());

    // A PDF with active content is accepted and stored as one row, with those parts removed.
    std::string image, pdf = hostile::ActivePdf();
    ASSERT_TRUE(dm->SaveImage(image, pdf, "faktura.pdf"));
    const auto got = rows(*dm);
    ASSERT_EQ(got.size(), 1u);
    ASSERT_TRUE(got[0].pdf);
    // None of these active-content keys may remain anywhere in the stored bytes.
    for (const char* active : {"/JavaScript", "/JS", "/Launch", "/OpenAction", "/XFA"})
        EXPECT_EQ(got[0].pdf->find(active), std::string::npos) << active;
    QPDF stored;
    stored.processMemoryFile("row", got[0].pdf->data(), got[0].pdf->size());
    // The embedded-files name tree holds pairs of name and file specification, so array item 1 is
    // the first file's specification; qpdf_dl_all decodes its stream fully.
    auto xml = stored.getRoot()
                   .getKey("/Names")
                   .getKey("/EmbeddedFiles")
                   .getKey("/Names")
                   .getArrayItem(1)
                   .getKey("/EF")
                   .getKey("/F")
                   .getStreamData(qpdf_dl_all);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(xml->getBuffer()), xml->getSize()),
              "<?xml version=\"1.0\"?><Invoice><ID>4711</ID></Invoice>");
    // The link text in the document survives the cleaning.
    EXPECT_NE(got[0].pdf->find("https://leverantor.example/faktura/4711"), std::string::npos);
}

// A conversion that comes to no verdict on the attachment (the converter cannot be had, the work is being
// stopped) leaves the attachment for a later try: no row, and a failure that is not the attachment's.
TEST_F(ImageIntakeTest, AConversionWithoutAVerdictIsNoRefusal) {
    // Both cases end without a verdict: failure.Permanent is false, so the attachment may be tried
    // again, and no row is written.
    Open(false);
    const struct {
        const char* name;
        const char* converter; // PENDRIX_CONVERTER, when set
        bool stopping;
        std::string reason;
    } cases[] = {
        {"no converter", "/nonexistent/pendrix-convert", false,
         "Bildkonverteraren saknas: /nonexistent/pendrix-convert (No such file or directory)"},
        {"a stop", nullptr, true, "Konverteringen avbröts: arbetet stoppas"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the first case points the converter at a missing file; it is unset right after the
        // call so neither the next case nor later tests see it.
        if (c.converter)
            ::setenv("PENDRIX_CONVERTER", c.converter, 1);
        // A stop already requested and bound to this thread, so the conversion meets it at once.
        TStopRequest stop;
        if (c.stopping)
            stop.Request();
        const TThreadStopScope scope(stop);
        // Both cases use the same PDF, so only the converter setting or the stop decides the
        // outcome.
        std::string image, pdf = hostile::NestedFormsPdf(1, 1);
        TdmData::TIntakeFailure failure;
        EXPECT_FALSE(dm->SaveImage(image, pdf, "faktura.pdf", true, &failure));
        ::unsetenv("PENDRIX_CONVERTER");
        EXPECT_EQ(failure.Text, c.reason);
        EXPECT_FALSE(failure.Permanent);
    }
    EXPECT_TRUE(rows(*dm).empty());
}

// Names are cut to 50 characters, keeping the extension and dropping any folder. Worked: 47 'c'
// plus ".pdf" is 51, cut to 46 plus 4; "mapp/" plus 56 'f' plus ".jpeg" becomes 61 characters
// without the folder, cut to 45 plus 5. The letters after 47 'x' make 54 characters though more
// bytes, so the count is in characters.
TEST(ImageIntakeNames, ShortenedToFiftyCharacters) {
    const std::string base46(46, 'a');
    struct Case {
        std::string in, out;
    } cases[] = {
        {std::string(46, 'b') + ".pdf", std::string(46, 'b') + ".pdf"},             // exactly 50: unchanged
        {std::string(47, 'c') + ".pdf", std::string(46, 'c') + ".pdf"},             // 51 with ".pdf"
        {std::string(56, 'd') + ".pdf", std::string(46, 'd') + ".pdf"},             // 60 with ".pdf"
        {std::string(60, 'e'), std::string(50, 'e')},                               // no extension
        {"mapp/" + std::string(56, 'f') + ".jpeg", std::string(45, 'f') + ".jpeg"}, // folder dropped
        {std::string(47, 'x') + "åäö.pdf", std::string(46, 'x') + ".pdf"},          // counted in characters
    };
    for (const auto& c : cases)
        EXPECT_EQ(TdmData::ShortenFileName(c.in), c.out) << c.in;
}

// A cloud company also stores each saved file as a blob named fakturor/<SYSTEMNR>, with .pdf for a
// PDF row (the PDF column's bytes) and .png for a picture (the JPEG column's bytes).
TEST_F(ImageIntakeTest, CloudCompanyStoresTheBlobsToo) {
    Open(true);
    ASSERT_TRUE(dm->cdsCompanies.Current().CloudEnabled);
    std::string pdf = ImageConvert::FramesToPdf(makeImage("PNG", 1)), none;
    std::string jpeg = makeImage("JPEG", 1), none2;
    ASSERT_TRUE(dm->SaveImage(none, pdf, "f.pdf"));
    ASSERT_TRUE(dm->SaveImage(jpeg, none2, "f.jpg"));
    const auto got = rows(*dm);
    ASSERT_EQ(got.size(), 2u);

    TdmCloud cloud;
    // Uses the data module's account with the container set to the company GUID, as the intake's
    // own blobs are found there.
    TAzureSettings account = dm->AzureSettings;
    account.ContainerName = kGuid;
    cloud.SetCredentials(account);
    std::string container = kGuid;
    ASSERT_TRUE(cloud.Open(container));
    EXPECT_EQ(cloud.ContainerName(), "e0000000-0000-4000-8000-00000000000e");
    std::string blob;
    ASSERT_TRUE(cloud.GetBlobToStream("fakturor/" + std::to_string(got[0].systemnr) + ".pdf", blob));
    EXPECT_EQ(blob, *got[0].pdf);
    ASSERT_TRUE(cloud.GetBlobToStream("fakturor/" + std::to_string(got[1].systemnr) + ".png", blob));
    EXPECT_EQ(blob, got[1].jpeg);
}

// A row that is rolled back takes its blob along; a blob that cannot be deleted is reported.
TEST_F(ImageIntakeTest, ARolledBackRowTakesItsBlobAlong) {
    Open(true);
    const TAzureSettings account = dm->AzureSettings;
    // A fresh cloud client with the good account each time, so the check is not affected by the
    // key swapped into the data module.
    const auto blobExists = [&](const std::string& name) {
        TdmCloud cloud;
        TAzureSettings settings = account;
        settings.ContainerName = kGuid;
        cloud.SetCredentials(settings);
        return cloud.CheckBlob(name);
    };
    struct Case {
        const char* name;
        std::string accountKey; // at the roll-back
        bool kept;
    } cases[] = {{"store reachable", account.AccountKey, false}, {"store refuses", "d3Jvbmcga2V5", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string jpeg = makeImage("JPEG", 1), none;
        // The row stays uncommitted in the company transaction until the Rollback below.
        ASSERT_TRUE(dm->SaveImage(jpeg, none, "f.jpg", false));
        int nummer = 0;
        {
            // Read in the same transaction, since the row is not committed; the table is otherwise
            // empty, so the maximum is the row just saved.
            fb::Statement st(dm->CompanyTransaction(), "SELECT MAX(SYSTEMNR) FROM bilder");
            st.Execute();
            ASSERT_TRUE(st.Fetch());
            nummer = st.GetInt(0);
        }
        const std::string blob = "fakturor/" + std::to_string(nummer) + ".png";
        ASSERT_TRUE(blobExists(blob));
        // The key is swapped only for the rollback and restored before the checks and the next
        // case.
        dm->AzureSettings.AccountKey = c.accountKey;
        dm->Rollback();
        dm->AzureSettings = account;
        EXPECT_TRUE(rows(*dm).empty());
        EXPECT_EQ(blobExists(blob), c.kept);
        const std::string line = "Bilden " + blob + " kunde inte tas bort ur lagringstjänsten: ";
        if (c.kept) {
            EXPECT_TRUE(log.waitFor(line));
        } else {
            // Sent through the data module's own client and waited for, so any error line the
            // rollback sent earlier has arrived before the error channel is searched.
            dm->myTCPClient.SendMessage(MsgCatProgress, "klar");
            ASSERT_TRUE(log.waitFor("klar"));
            for (const auto& l : Lines(MsgCatError))
                EXPECT_EQ(l.find(line), std::string::npos) << l;
        }
    }
}
