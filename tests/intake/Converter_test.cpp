// Each attachment is converted in a process of its own that is bounded in wall time, CPU time and memory, has
// no sockets, exec or ptrace, and ends with its caller: hostile inputs made here reach a bound and fail their
// attachment with the bound's reason, a converter that dies fails only its attachment, and a stop ends a
// conversion at once without a verdict on the attachment.
#include "engine/DataModule.h"
#include "engine/intake/ConverterPath.h"
#include "engine/intake/ConverterProtocol.h"
#include "engine/intake/ConverterRun.h"
#include "support/StopRequest.h"
#include "tests/common/HostilePdf.h"
#include "tests/common/Processes.h"
#include "tests/common/ScanFixtures.h"
#include "tests/common/TestEnv.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The raised text of f(), or "" when it raised nothing.
std::string Raised(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// The converters this process runs now.
std::vector<pid_t> Converters() {
    return testenv::ChildrenNamed(::getpid(), "pendrix-convert");
}

// The converter that this process started, once it runs (at most 10 s).
pid_t WaitForConverter() {
    const auto end = Clock::now() + 10s;
    while (Clock::now() < end) {
        if (const auto running = Converters(); !running.empty())
            return running.front();
        std::this_thread::sleep_for(5ms);
    }
    return -1;
}

// A page whose forms draw 20 ^ 8 rectangles: a converter without a bound draws it for hours.
const std::string& EndlessPdf() {
    static const std::string pdf = hostile::NestedFormsPdf(8, 20);
    return pdf;
}

// One A4 page that strokes one path through `points` points strewn over the page: the renderer holds the
// whole path, and much more for its edges, at once.
std::string ScribblePdf(int points) {
    std::string content = "0 0 m\n";
    std::uint32_t x = 1;
    for (int i = 0; i < points; ++i) {
        x = x * 1103515245u + 12345u;
        content += std::to_string((x >> 8) % 595) + " " + std::to_string((x >> 16) % 842) + " l\n";
    }
    content += "S\n";
    QPDF pdf;
    pdf.emptyPDF();
    hostile::AddA4Page(pdf, QPDFObjectHandle::newDictionary(),
                       hostile::Flated(pdf, hostile::Deflated(content, content.size(), ' ')));
    return hostile::Written(pdf);
}

TEST(Converter, HostileAttachmentsEndAtTheirBound) {
    const struct Case {
        const char* name;
        std::function<std::string()> pdf;
        TConversionBounds bounds;
        std::string error;
        std::chrono::seconds within;
    } cases[] = {
        {"a page that is never drawn to its end",
         [] { return EndlessPdf(); },
         {.WallTime = 1500ms},
         "Konverteringen avbröts: tiden (1500 ms) tog slut",
         5s},
        {"the same page spending its CPU time",
         [] { return EndlessPdf(); },
         {.CpuTime = 1s},
         "Konverteringen avbröts: processortiden (1 s) tog slut",
         15s},
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        // An object stream that a reader decodes whole to find the encryption dictionary, before any bound
        // on streams can be checked: 1 GiB from 1 MB.
        {"a reader's decoding past the memory, for the encryption dictionary",
         [] { return hostile::ReferredObjectStreamBombPdf(1ull << 30, "/Encrypt"); },
         {},
         "Konverteringen avbröts: minnet räckte inte (högst 512 MB)",
         30s},
        {"a reader's decoding past the memory, for a stream's length",
         [] { return hostile::ReferredObjectStreamBombPdf(1ull << 30, "/Length"); },
         {},
         "Konverteringen avbröts: minnet räckte inte (högst 512 MB)",
         30s},
        // The renderer's library ends the process itself when an allocation fails.
        {"a path of a million and a half points",
         [] { return ScribblePdf(1'500'000); },
         {},
         "Konverteringen avbröts: minnet räckte inte (högst 512 MB)",
         60s},
#endif
        // A refusal of the converter comes through with its own text.
        {"no PDF at all",
         [] { return std::string("%PDF-1.4 nothing more"); },
         {},
         "PDF-fel (0): Pdf fel: 409 - Felaktig struktur i filen eller filen är skadad",
         30s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string image, pdf = c.pdf();
        const std::string sent = pdf;
        const auto start = Clock::now();
        EXPECT_EQ(Raised([&] { ConvertApart(image, pdf, c.bounds); }), c.error);
        EXPECT_LT(Clock::now() - start, c.within);
        EXPECT_TRUE(image.empty());
        EXPECT_EQ(pdf, sent) << "a failed conversion leaves the streams as they were";
        EXPECT_TRUE(Converters().empty()) << "the converter is gone";
    }
}

TEST(Converter, TheIntakeConvertsWithinTheBounds) {
    // What the intake calls: the conversion with the service's bounds.
    std::string image, pdf = hostile::NestedFormsPdf(2, 3);
    EXPECT_EQ(TdmData::ConvertImage(image, pdf), 1);
    EXPECT_EQ(image.compare(1, 3, "PNG"), 0);
    EXPECT_EQ(pdf.compare(0, 5, "%PDF-"), 0);
    // Nothing to convert starts no converter.
    std::string noImage, noPdf;
    EXPECT_EQ(TdmData::ConvertImage(noImage, noPdf), 1);
    EXPECT_TRUE(noImage.empty() && noPdf.empty());
}

TEST(Converter, AConverterKilledBySignalFailsItsAttachmentOnly) {
#if defined(__SANITIZE_ADDRESS__)
    // A converter built with AddressSanitizer leaves a segmentation fault to the system, as the real one does
    // (the sanitizer would end it with SIGABRT once its handler is in place).
    const std::string options = testenv::Get("ASAN_OPTIONS");
    ::setenv("ASAN_OPTIONS", (options + (options.empty() ? "" : ":") + "handle_segv=0").c_str(), 1);
    struct Restore {
        std::string options;
        ~Restore() { ::setenv("ASAN_OPTIONS", options.c_str(), 1); }
    } restore{options};
#endif
    for (const int signal : {SIGSEGV, SIGKILL}) {
        SCOPED_TRACE(signal);
        std::string image, pdf = EndlessPdf();
        auto conversion = std::async(std::launch::async,
                                     [&] { return Raised([&] { TdmData::ConvertImage(image, pdf); }); });
        const pid_t converter = WaitForConverter();
        ASSERT_GT(converter, 0);
        ::kill(converter, signal);
        ASSERT_EQ(conversion.wait_for(5s), std::future_status::ready);
        EXPECT_EQ(conversion.get(), std::string("Konverteringen avbröts: konverteraren dog av signal ") +
                                        std::to_string(signal) +
                                        (signal == SIGSEGV ? " (SIGSEGV)" : " (SIGKILL)"));
        // The failure is the attachment's (the intake refuses it for good), not a conversion left undone.
        std::string again = EndlessPdf(), none;
        auto second = std::async(std::launch::async, [&] {
            try {
                TdmData::ConvertImage(none, again);
            } catch (const EConversionNotDone&) {
                return false;
            } catch (const EmyException&) {
                return true;
            }
            return false;
        });
        const pid_t next = WaitForConverter();
        ASSERT_GT(next, 0);
        ::kill(next, signal);
        EXPECT_TRUE(second.get());
    }
    // The caller goes on: the next attachment converts.
    std::string image, pdf = hostile::NestedFormsPdf(1, 1);
    EXPECT_EQ(TdmData::ConvertImage(image, pdf), 1);
    EXPECT_EQ(image.compare(1, 3, "PNG"), 0);
}

TEST(Converter, AStopEndsAConversionAtOnceWithoutAVerdict) {
    TStopRequest stop;
    std::atomic<bool> notDone{false};
    auto conversion = std::async(std::launch::async, [&] {
        const TThreadStopScope scope(stop);
        std::string image, pdf = EndlessPdf();
        try {
            TdmData::ConvertImage(image, pdf);
        } catch (const EConversionNotDone& e) {
            notDone = true;
            return std::string(e.what());
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
        return std::string();
    });
    const pid_t converter = WaitForConverter();
    ASSERT_GT(converter, 0);
    const auto asked = Clock::now();
    stop.Request();
    ASSERT_EQ(conversion.wait_for(2s), std::future_status::ready);
    EXPECT_LT(Clock::now() - asked, 1s);
    EXPECT_EQ(conversion.get(), "Konverteringen avbröts: arbetet stoppas");
    EXPECT_TRUE(notDone);
    EXPECT_NE(::kill(converter, 0), 0) << "the converter is killed and reaped";
}

TEST(Converter, TheConverterIsBoundFromInside) {
    // Reported by the converter itself once its bounds are set, before it would read an attachment: a
    // mode that only its command line reaches.
    EXPECT_EQ(
        ConverterSelfCheck({.CpuTime = 7s, .Memory = 300ull << 20}),
        "socket=EPERM\nunix-socket=EPERM\nsocketpair=EPERM\nexecve=EPERM\nexecveat=EPERM\nptrace=EPERM\n"
        "pipe=allowed\n"
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        "as=314572800\n"
#else
        "as=unlimited\n"
#endif
        "cpu=7\ncore=0\nno_new_privs=1\npdeathsig=9\n");
}

TEST(Converter, AMissingConverterLeavesTheAttachmentForLater) {
    const std::string missing = "/nonexistent/pendrix-convert";
    ::setenv("PENDRIX_CONVERTER", missing.c_str(), 1);
    EXPECT_EQ(ImageConverterPath(), missing);
    std::string image, pdf = hostile::NestedFormsPdf(1, 1);
    bool notDone = false;
    try {
        TdmData::ConvertImage(image, pdf);
    } catch (const EConversionNotDone& e) {
        notDone = true;
        EXPECT_EQ(std::string(e.what()),
                  "Bildkonverteraren saknas: " + missing + " (No such file or directory)");
    }
    ::unsetenv("PENDRIX_CONVERTER");
    EXPECT_TRUE(notDone);
    const std::string found = ImageConverterPath();
    EXPECT_EQ(std::filesystem::path(found).filename(), "pendrix-convert");
    EXPECT_EQ(::access(found.c_str(), X_OK), 0) << found;
}

// The converter loads its document part and its GIF and BMP part only for the attachments that need them:
// without them a JPEG is still converted, and a document or a GIF waits for the converter to be whole.
TEST(Converter, AConverterWithoutItsPartsLeavesTheirAttachmentsForLater) {
    testenv::TempDir alone("converter-alone");
    const auto program = alone.path() / "pendrix-convert";
    std::filesystem::copy_file(ImageConverterPath(), program);
    ::setenv("PENDRIX_CONVERTER", program.c_str(), 1);
    std::string jpeg = scan::PhotoJpeg(40, 30), none;
    EXPECT_EQ(TdmData::ConvertImage(jpeg, none), 1);
    EXPECT_EQ(jpeg.compare(1, 3, "PNG"), 0);
    const struct {
        std::string image, pdf;
        const char* part;
    } cases[] = {{"", scan::TypedInvoicePdf(1), ImageConverterPdfPart},
                 {scan::TinyGif(), "", ImageConverterGifPart}};
    for (const auto& c : cases) {
        std::string image = c.image, pdf = c.pdf;
        bool notDone = false;
        try {
            TdmData::ConvertImage(image, pdf);
        } catch (const EConversionNotDone& e) {
            notDone = true;
            const std::string said = e.what(), start = "Bildkonverterarens del " + std::string(c.part) +
                                                       " saknas (sökt: " + (alone.path() / c.part).string() +
                                                       ", ";
            EXPECT_EQ(said.substr(0, start.size()), start);
        }
        EXPECT_TRUE(notDone) << c.part;
    }
    ::unsetenv("PENDRIX_CONVERTER");
    // Beside the built converter, both are found.
    for (const auto& c : cases) {
        std::string image = c.image, pdf = c.pdf;
        EXPECT_EQ(TdmData::ConvertImage(image, pdf), 1) << c.part;
        EXPECT_EQ(image.compare(1, 3, "PNG"), 0) << c.part;
    }
}

TEST(ConverterProtocol, AnAnswerIsReadWholeOrNotAtAll) {
    using namespace converter;
    const std::string whole = Record(kTagImage, "png") + Record(kTagPages, "3") + Record(kTagPdf, "%PDF-1.7");
    const auto answer = ParseAnswer(whole);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->Image, "png");
    EXPECT_EQ(answer->Pdf, "%PDF-1.7");
    EXPECT_EQ(answer->Pages, 3);
    EXPECT_FALSE(answer->Refused || answer->Unbound);
    EXPECT_EQ(ParseAnswer(Record(kTagRefused, "PDF-fel"))->Refused, "PDF-fel");
    for (const std::string& broken : {whole.substr(0, whole.size() - 1), whole.substr(0, 5),
                                      Record('X', "okänd"), Record(kTagPages, "3 sidor")})
        EXPECT_FALSE(ParseAnswer(broken)) << broken;
    // Read as it comes, a byte at a time, it is the same answer.
    TAnswerReader pieces(whole.size());
    for (const char c : whole)
        ASSERT_TRUE(pieces.Feed(std::string_view(&c, 1)));
    const auto again = pieces.Finish();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->Image, "png");
    EXPECT_EQ(again->Pdf, "%PDF-1.7");
    EXPECT_EQ(again->Pages, 3);
    // A record that declares more than the answer may hold is refused at its header, before any payload is
    // held; so are bytes past the limit.
    TAnswerReader bounded(1000);
    EXPECT_FALSE(bounded.Feed(RecordHeader(kTagImage, 1ull << 62)));
    TAnswerReader small(8);
    EXPECT_FALSE(small.Feed(Record(kTagImage, "png")));
}

} // namespace
