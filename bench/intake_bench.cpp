// The invoice image intake's conversion of one attachment (what every PDF or multi-page TIFF costs),
// beside the same conversion scripted with the command-line tools a user would otherwise reach for:
//   PDF:  qpdf (rewrite) + pdftoppm -r 200 -png (first page)
//   TIFF: tiff2pdf (frames into one PDF) + pdftoppm -r 200 -png (first page)
// Counters: ratio = our time / the tools' time in the same run; peak_rss_mib = the process's peak
// resident memory so far.
#include "engine/DataModule.h"
#include "engine/ImageConvert.h"

#include <Magick++.h>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {
namespace fs = std::filesystem;

std::string multiPageTiff(size_t pages) {
    Magick::InitializeMagick(nullptr);
    std::vector<Magick::Image> frames;
    for (size_t i = 0; i < pages; ++i) {
        // An A4 scan at 150 dpi with some drawing on it: 8-bit grey, no alpha channel, resolution in
        // pixels per inch, as a scanner writes it (without the unit tiff2pdf makes an 8-point page).
        Magick::Image img(Magick::Geometry(1240, 1754), Magick::Color("white"));
        img.strokeColor("black");
        for (int y = 100; y < 1700; y += 40)
            img.draw(Magick::DrawableLine(100, y, 1140, y + static_cast<int>(i)));
        img.matte(false);
        img.type(MagickCore::GrayscaleType);
        img.resolutionUnits(MagickCore::PixelsPerInchResolution);
        img.density(Magick::Geometry(150, 150));
        img.depth(8);
        img.magick("TIFF");
        img.compressType(MagickCore::LZWCompression);
        frames.push_back(img);
    }
    Magick::Blob blob;
    Magick::writeImages(frames.begin(), frames.end(), &blob, true);
    return std::string(static_cast<const char*>(blob.data()), blob.length());
}

std::string invoicePdf() {
    // The TIFF as a PDF (scanned pages), then normalised once: a realistic 3-page attachment.
    std::string image = multiPageTiff(3), pdf;
    TdmData::ConvertImage(image, pdf);
    return pdf;
}

double peakRssMiB() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_maxrss) / 1024.0;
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

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The tools render page 1 into tools-1.png in dir; a comparison is fair only when it is the page we render.
void run(benchmark::State& state, const fs::path& dir, const std::string& input, bool isPdf,
         const std::string& toolsCommand) {
    if (std::system(toolsCommand.c_str()) != 0) {
        state.SkipWithError("command-line tools failed");
        return;
    }
    std::string image = isPdf ? std::string() : input, pdf = isPdf ? input : std::string();
    TdmData::ConvertImage(image, pdf);
    // pdftoppm rounds a page's pixel size up, the intake to the nearest: one pixel apart at most.
    const auto [w, h] = pngSize(image);
    const auto [tw, th] = pngSize(readFile(dir / "tools-1.png"));
    if (w == 0 || std::abs(static_cast<int>(w) - static_cast<int>(tw)) > 1 ||
        std::abs(static_cast<int>(h) - static_cast<int>(th)) > 1) {
        state.SkipWithError("the tools rendered another page size than the intake");
        return;
    }
    double ours = 0, tools = 0;
    for (auto _ : state) {
        ours += secondsOf([&] {
            std::string image = isPdf ? std::string() : input, pdf = isPdf ? input : std::string();
            benchmark::DoNotOptimize(TdmData::ConvertImage(image, pdf));
        });
        state.PauseTiming();
        tools += secondsOf([&] { benchmark::DoNotOptimize(std::system(toolsCommand.c_str())); });
        state.ResumeTiming();
    }
    state.counters["ratio"] = tools > 0 ? ours / tools : 0;
    state.counters["peak_rss_mib"] = peakRssMiB();
}

void BM_IntakePdf(benchmark::State& state) {
    Workdir w;
    const std::string pdf = invoicePdf();
    const fs::path in = w.put("in.pdf", pdf);
    const std::string cmd = "qpdf " + in.string() + " " + (w.dir / "out.pdf").string() +
                            " && pdftoppm -r 200 -png -f 1 -l 1 " + in.string() + " " +
                            (w.dir / "tools").string();
    run(state, w.dir, pdf, true, cmd);
}

void BM_IntakeTiff3Pages(benchmark::State& state) {
    Workdir w;
    const std::string tiff = multiPageTiff(3);
    const fs::path in = w.put("in.tif", tiff);
    const std::string cmd = "tiff2pdf -o " + (w.dir / "out.pdf").string() + " " + in.string() +
                            " && pdftoppm -r 200 -png -f 1 -l 1 " + (w.dir / "out.pdf").string() + " " +
                            (w.dir / "tools").string();
    run(state, w.dir, tiff, false, cmd);
}
} // namespace

BENCHMARK(BM_IntakePdf)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_IntakeTiff3Pages)->Unit(benchmark::kMillisecond)->Iterations(5);
