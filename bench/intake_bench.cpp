// The invoice image intake's conversion of one attachment (convertimage, a process of its own), beside the
// command-line tools a user would otherwise script, every one timed as a whole process, alternating in the
// same run (ratio = our median time / the tools' median time):
//   PDFs (a 1-page invoice, a 117-page report): qpdf (rewrite) + pdftoppm -r 200 -png, pdftoppm alone, and
//                       the limit: pdftoppm -r 200 to PPM (poppler's rasterisation of page 1 alone)
//   TIFFs (3-page grey LZW, 40-page bilevel G4 made by ImageMagick): tiff2pdf + pdftoppm -r 200 -png
//   JPEG scan:          convert x.jpg x.png
// png_size_ratio = our stored PNG / the tools' PNG; pdf_size_ratio = our stored PDF / tiff2pdf's; the peaks
// are the largest resident memory of one process of each side (ours: the conversion or its page's rendering).
// The memory benchmarks report the peak resident memory of one conversion above the process's resident memory
// before it (the empty cycle's), beside its budget:
//   PDF:  4 x the attachment;  JPEG: its decoded 8-bit size + 2 x the attachment;  TIFF: flat in the pages.
// PENDRIX_BENCH_SMOKE=1 runs every benchmark once (the test suite's smoke run); PENDRIX_BENCH_BASELINE=<the
// convertimage of another build> times that build's conversion beside ours (ratio_baseline).
#include "engine/DataModule.h"
#include "engine/intake/ImageConvert.h"
#include "tests/common/HostilePdf.h"
#include "tests/common/ScanFixtures.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <malloc.h>
#include <unistd.h>
#include <vector>

namespace {
namespace fs = std::filesystem;

int iterations() {
    return std::getenv("PENDRIX_BENCH_SMOKE") ? 1 : 11;
}

struct Workdir {
    fs::path dir;
    Workdir() {
        std::string t = (fs::temp_directory_path() / "intake-bench-XXXXXX").string();
        dir = mkdtemp(t.data());
    }
    ~Workdir() { fs::remove_all(dir); }
    fs::path put(const std::string& name, const std::string& bytes) const {
        std::ofstream(dir / name, std::ios::binary) << bytes;
        return dir / name;
    }
};

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

double secondsOf(const std::function<void()>& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Width and height from a PNG file's header; 0 x 0 when it is none.
std::pair<unsigned, unsigned> pngSize(const std::string& png) {
    if (png.size() < 24 || png.compare(1, 3, "PNG") != 0)
        return {0, 0};
    auto be32 = [&](size_t o) {
        unsigned v = 0;
        for (size_t i = 0; i < 4; ++i)
            v = (v << 8) | static_cast<unsigned char>(png[o + i]);
        return v;
    };
    return {be32(16), be32(20)};
}

// A value in kB of /proc/self/status ("VmRSS", "VmHWM") in MiB.
double statusMiB(const char* key) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key, 0) == 0)
            return std::strtod(line.c_str() + std::strlen(key) + 1, nullptr) / 1024.0;
    return 0;
}

// Starts a measurement of peak memory: the high-water mark is set back to the memory in use now.
double resetPeak() {
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
    return statusMiB("VmRSS");
}

double mib(size_t bytes) {
    return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

// The conversion in this process (for the memory benchmarks).
std::string convert(std::string input, bool isPdf) {
    std::string image, pdf;
    (isPdf ? pdf : image) = std::move(input);
    TdmData::ConvertImage(image, pdf);
    return image;
}

// The median of a run's times.
double median(std::vector<double> times) {
    if (times.empty())
        return 0;
    std::sort(times.begin(), times.end());
    const size_t n = times.size();
    return n % 2 ? times[n / 2] : (times[n / 2 - 1] + times[n / 2]) / 2;
}

// A command line, run by the shell; true when it succeeded.
bool run(const std::string& command) {
    return std::system(command.c_str()) == 0;
}

// The largest resident memory of a process that the command line runs (the shell, the commands and what they
// start), in MiB; 0 when it cannot be had. Measured by time(1), whose own small process starts the shell.
double peakMiBOf(const Workdir& w, const std::string& command) {
    w.put("peak.sh", command + "\n");
    const fs::path report = w.dir / "peak.txt";
    if (!run("/usr/bin/time -f %M -o " + report.string() + " sh " + (w.dir / "peak.sh").string()))
        return 0;
    return std::strtod(readFile(report).c_str(), nullptr) / 1024.0; // kB
}

// The intake's conversion as a process of its own: the attachment in, our page 1 as ours.png and the stored
// PDF as ours.pdf in dir.
std::string oursCommand(const Workdir& w, const fs::path& input, bool isPdf) {
    const std::string dir = w.dir.string();
    return std::string(PENDRIX_CONVERTIMAGE) + (isPdf ? " pdf " : " image ") + input.string() + " " + dir +
           "/ours.png " + dir + "/ours.pdf";
}

struct Tool {
    std::string name;
    std::string command;
};

// Ours beside each of the tools' commands (each writes page 1 as toolsPng in dir), every one a whole process,
// alternating in one run; the ratios are of the median times. A comparison is fair only when the tools made
// the picture of our size. toolsPdf: the tools' PDF, when they make one, to compare the stored PDF's size.
// PENDRIX_BENCH_BASELINE names the convertimage of another build, timed beside them as "baseline".
void compare(benchmark::State& state, const Workdir& w, const fs::path& input, bool isPdf,
             std::vector<Tool> tools, const std::string& toolsPng, const std::string& toolsPdf = "") {
    const std::string ours = oursCommand(w, input, isPdf);
    if (const char* baseline = std::getenv("PENDRIX_BENCH_BASELINE"); baseline && *baseline)
        tools.push_back({"baseline", std::string(baseline) + (isPdf ? " pdf " : " image ") + input.string() +
                                         " " + w.dir.string() + "/baseline.png " + w.dir.string() +
                                         "/baseline.pdf"});
    for (const auto& tool : tools)
        if (!run(tool.command)) {
            state.SkipWithError(("tools failed: " + tool.name).c_str());
            return;
        }
    if (!run(ours)) {
        state.SkipWithError("convertimage failed");
        return;
    }
    const std::string oursPng = readFile(w.dir / "ours.png");
    const std::string theirs = readFile(w.dir / toolsPng);
    const auto [ow, oh] = pngSize(oursPng);
    const auto [tw, th] = pngSize(theirs);
    // pdftoppm rounds a page's pixel size up, the intake to the nearest: one pixel apart at most.
    if (ow == 0 || std::abs(int(ow) - int(tw)) > 1 || std::abs(int(oh) - int(th)) > 1) {
        state.SkipWithError("the tools made another picture size than the intake");
        return;
    }
    std::vector<double> oursTimes;
    std::vector<std::vector<double>> toolTimes(tools.size());
    for (auto _ : state) {
        oursTimes.push_back(secondsOf([&] { benchmark::DoNotOptimize(run(ours)); }));
        state.PauseTiming();
        for (size_t i = 0; i < tools.size(); ++i)
            toolTimes[i].push_back(secondsOf([&] { benchmark::DoNotOptimize(run(tools[i].command)); }));
        state.ResumeTiming();
    }
    const double oursMedian = median(oursTimes);
    state.counters["ours_ms"] = oursMedian * 1000;
    state.counters["ours_peak_mib"] = peakMiBOf(w, ours);
    for (size_t i = 0; i < tools.size(); ++i) {
        const double theirsMedian = median(toolTimes[i]);
        state.counters["ms_" + tools[i].name] = theirsMedian * 1000;
        state.counters["ratio_" + tools[i].name] = theirsMedian > 0 ? oursMedian / theirsMedian : 0;
        state.counters["peak_mib_" + tools[i].name] = peakMiBOf(w, tools[i].command);
    }
    state.counters["png_kib"] = static_cast<double>(oursPng.size()) / 1024.0;
    state.counters["png_size_ratio"] =
        static_cast<double>(oursPng.size()) / static_cast<double>(theirs.size());
    if (!toolsPdf.empty()) {
        const auto oursPdf = fs::file_size(w.dir / "ours.pdf"), theirsPdf = fs::file_size(w.dir / toolsPdf);
        state.counters["pdf_kib"] = static_cast<double>(oursPdf) / 1024.0;
        state.counters["pdf_size_ratio"] = static_cast<double>(oursPdf) / static_cast<double>(theirsPdf);
    }
}

// The tools for a PDF attachment: qpdf (the document rewritten) and pdftoppm (page 1 at 200 DPI as PNG);
// pdftoppm alone; and the limit, pdftoppm's rasterisation of page 1 alone (to PPM, nothing encoded).
std::vector<Tool> pdfTools(const Workdir& w, const fs::path& input) {
    const std::string in = input.string(), dir = w.dir.string();
    const std::string pdftoppm = "pdftoppm -r 200 -png -f 1 -l 1 " + in + " " + dir + "/tools";
    return {{"qpdf_pdftoppm", "qpdf " + in + " " + dir + "/out.pdf && " + pdftoppm},
            {"pdftoppm", pdftoppm},
            {"limit", "pdftoppm -r 200 -f 1 -l 1 " + in + " " + dir + "/limit"}};
}

// The tools for a multi-page TIFF: tiff2pdf (frames into one PDF) and pdftoppm (page 1 at 200 DPI as PNG).
std::vector<Tool> tiffTools(const Workdir& w, const fs::path& input) {
    const std::string dir = w.dir.string();
    return {{"tiff2pdf_pdftoppm", "tiff2pdf -o " + dir + "/out.pdf " + input.string() +
                                      " && pdftoppm -r 200 -png -f 1 -l 1 " + dir + "/out.pdf " + dir +
                                      "/tools"}};
}

void BM_InvoicePdf1Page(benchmark::State& state) {
    Workdir w;
    const fs::path in = w.put("in.pdf", scan::TypedInvoicePdf(1));
    compare(state, w, in, true, pdfTools(w, in), "tools-1.png");
}

// A long public report: 117 A4 pages of text and vector figures.
void BM_LongReportPdf(benchmark::State& state) {
    Workdir w;
    const fs::path in = w.put("in.pdf", scan::LongReportPdf(117));
    compare(state, w, in, true, pdfTools(w, in), "tools-001.png");
}

void BM_ScanTiff3Pages(benchmark::State& state) {
    Workdir w;
    const fs::path in = w.put(
        "in.tif", scan::ScanTiff(scan::TiffKind::GreyLzw, 3, scan::A4Width(150), scan::A4Height(150), 150));
    compare(state, w, in, false, tiffTools(w, in), "tools-1.png");
}

// A 40-page bilevel scan at 300 dpi, its pages written by ImageMagick (CCITT G4; one page at a time, as the
// host's ImageMagick limits do not hold 40 pages at once) and joined by tiffcp.
void BM_ScanG4_40Pages(benchmark::State& state) {
    Workdir w;
    const int pages = 40;
    const fs::path typed = w.put("typed.tif", scan::ScanTiff(scan::TiffKind::BilevelG4, pages,
                                                             scan::A4Width(300), scan::A4Height(300), 300));
    const fs::path in = w.dir / "in.tif";
    std::string join = "tiffcp";
    for (int page = 0; page < pages; ++page) {
        const std::string one = (w.dir / ("page" + std::to_string(100 + page) + ".tif")).string();
        if (!run("convert '" + typed.string() + "[" + std::to_string(page) + "]' -compress Group4 " + one +
                 " 2>/dev/null")) {
            state.SkipWithError("convert failed");
            return;
        }
        join += " " + one;
    }
    if (!run(join + " " + in.string())) {
        state.SkipWithError("tiffcp failed");
        return;
    }
    state.counters["tiff_kib"] = static_cast<double>(fs::file_size(in)) / 1024.0;
    compare(state, w, in, false, tiffTools(w, in), "tools-01.png", "out.pdf");
}

void BM_JpegScan(benchmark::State& state) {
    Workdir w;
    const fs::path in = w.put("in.jpg", scan::GreyScanAsRgbJpeg(1240, 1754, 150));
    compare(state, w, in, false,
            {{"convert", "convert " + in.string() + " " + w.dir.string() + "/tools.png 2>/dev/null"}},
            "tools.png");
}

// Peak memory of one conversion of the attachment read from a file (as the mail brings it): above this
// process's memory before it (the caller's share), and the largest process of the conversion run as
// convertimage (converter_peak_mib: the converter, its libraries included).
void peakOf(benchmark::State& state, const std::string& attachment, bool isPdf, double budgetMiB) {
    Workdir w;
    const fs::path file = w.put("attachment", attachment);
    double above = 0;
    for (auto _ : state) {
        const double before = resetPeak();
        try {
            benchmark::DoNotOptimize(convert(readFile(file), isPdf));
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            return;
        }
        above = std::max(above, statusMiB("VmHWM") - before);
    }
    state.counters["attachment_mib"] = mib(attachment.size());
    state.counters["peak_above_mib"] = above;
    state.counters["converter_peak_mib"] = peakMiBOf(w, oursCommand(w, file, isPdf));
    state.counters["budget_mib"] = budgetMiB;
    state.counters["of_budget"] = budgetMiB > 0 ? above / budgetMiB : 0;
}

void BM_PeakPdf20MB(benchmark::State& state) {
    const std::string pdf = scan::ScannedPdf(54, 120); // about 20 MB
    peakOf(state, pdf, true, 4 * mib(pdf.size()));
}

void BM_PeakJpeg20MB(benchmark::State& state) {
    const int width = 5600, height = 4200;
    const std::string jpeg = scan::PhotoJpeg(width, height);
    peakOf(state, jpeg, false, mib(size_t(width) * height * 3) + 2 * mib(jpeg.size()));
}

// A PDF of about 1 MB that inflates to 1 GiB (its one content stream, its cross-reference stream, an object
// stream, or an object stream that its encryption dictionary or another object stream's length lies in):
// refused with its reason, at a peak far below the service's 2 GiB of memory (budget 600 MiB for the whole
// process, the documents opened and the pages rendered apart included). peak_above_mib: this process;
// process_peak_mib: the conversion as a process of its own, the largest of it and the processes it starts.
void BM_PeakPdfBomb(benchmark::State& state, std::string (*make)()) {
    Workdir w;
    const std::string bomb = make();
    const fs::path file = w.put("bomb.pdf", bomb);
    const double before = resetPeak();
    std::string reason;
    for (auto _ : state) {
        try {
            convert(readFile(file), true);
        } catch (const std::exception& e) {
            reason = e.what();
        }
    }
    if (reason.empty()) {
        state.SkipWithError("the bomb was converted");
        return;
    }
    const double above = statusMiB("VmHWM") - before;
    state.SetLabel(reason);
    state.counters["attachment_mib"] = mib(bomb.size());
    state.counters["peak_rss_mib"] = statusMiB("VmHWM");
    state.counters["peak_above_mib"] = above;
    state.counters["process_peak_mib"] = peakMiBOf(w, oursCommand(w, file, true) + " 2>/dev/null || true");
    state.counters["budget_mib"] = 600;
}

// 300 dpi A4 scans of state.range(0) pages: the peak must not grow with the page count.
void BM_PeakTiffPages(benchmark::State& state, scan::TiffKind kind) {
    const std::string tiff =
        scan::ScanTiff(kind, static_cast<int>(state.range(0)), scan::A4Width(300), scan::A4Height(300), 300);
    peakOf(state, tiff, false, 0);
}
} // namespace

BENCHMARK(BM_InvoicePdf1Page)->Unit(benchmark::kMillisecond)->Iterations(iterations());
BENCHMARK(BM_LongReportPdf)->Unit(benchmark::kMillisecond)->Iterations(iterations());
BENCHMARK(BM_ScanTiff3Pages)->Unit(benchmark::kMillisecond)->Iterations(iterations());
BENCHMARK(BM_ScanG4_40Pages)->Unit(benchmark::kMillisecond)->Iterations(iterations());
BENCHMARK(BM_JpegScan)->Unit(benchmark::kMillisecond)->Iterations(iterations());
BENCHMARK(BM_PeakPdf20MB)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_PeakJpeg20MB)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_PeakPdfBomb, ContentStream, [] { return hostile::DeflateBombPdf(1ull << 30); })
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_PeakPdfBomb, XRefStream, [] { return hostile::XRefStreamBombPdf(1ull << 30); })
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_PeakPdfBomb, ObjectStream, [] { return hostile::ObjectStreamBombPdf(1ull << 30); })
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_PeakPdfBomb, EncryptionInObjectStream,
                  [] { return hostile::ReferredObjectStreamBombPdf(1ull << 30, "/Encrypt"); })
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_PeakPdfBomb, LengthInObjectStream,
                  [] { return hostile::ReferredObjectStreamBombPdf(1ull << 30, "/Length"); })
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_PeakTiffPages, GreyLzw, scan::TiffKind::GreyLzw)
    ->Arg(1)
    ->Arg(10)
    ->Arg(25)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_PeakTiffPages, G4, scan::TiffKind::BilevelG4)
    ->Arg(1)
    ->Arg(10)
    ->Arg(40)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
