// The decoders' limits are the program's own: a decompression bomb (a small file that declares a huge
// picture) is refused from its header, and ImageMagick runs with the program's resource limits and coders,
// also when the host's policy file is empty.
#include "ScanFixtures.h"
#include "TestEnv.h"
#include "engine/intake/ImageConvert.h"
#include "engine/intake/ImageDecode.h"
#include "support/brFunc.h"

#include <Magick++.h>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <libdeflate.h>
#include <sys/wait.h>

namespace {
const char* const kPolicyFile = "/etc/ImageMagick-6/policy.xml";
const char* const kChildVariable = "PENDRIX_IMAGE_LIMITS_CHILD";

std::string be32(std::uint32_t v) {
    return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

// A 60-byte PNG that declares 60000 x 60000 grey pixels.
std::string pngBomb() {
    auto chunk = [](const std::string& type, const std::string& data) {
        const std::string body = type + data;
        return be32(std::uint32_t(data.size())) + body + be32(libdeflate_crc32(0, body.data(), body.size()));
    };
    return std::string("\x89PNG\r\n\x1a\n", 8) +
           chunk("IHDR", be32(60000) + be32(60000) + std::string("\x08\x00\x00\x00\x00", 5)) +
           chunk("IDAT", std::string("\x78\x9c\x63\x00\x00\x00\x01\x00\x01", 9)) + chunk("IEND", "");
}

void putLe(std::string& d, size_t o, std::uint32_t v, size_t n) {
    for (size_t i = 0; i < n; ++i)
        d[o + i] = char(v >> (8 * i));
}

// Small files of the other formats whose headers are made to declare 60000 x 60000 pixels.
std::string jpegBomb() {
    std::string d = scan::GreyScanAsRgbJpeg(16, 16);
    const size_t sof = d.find("\xff\xc0");
    d.replace(sof + 5, 4, std::string("\xea\x60\xea\x60", 4));
    return d;
}

std::string tiffBomb() {
    std::string d =
        scan::ScanTiff(scan::TiffKind::GreyLzw, 1, 16, 16, 72); // little-endian, as libtiff writes here
    const std::uint32_t ifd = std::uint8_t(d[4]) | std::uint8_t(d[5]) << 8 | std::uint8_t(d[6]) << 16 |
                              std::uint32_t(std::uint8_t(d[7])) << 24;
    const size_t count = std::uint8_t(d[ifd]) | std::uint8_t(d[ifd + 1]) << 8;
    for (size_t i = 0; i < count; ++i) {
        const size_t e = ifd + 2 + 12 * i;
        const int tag = std::uint8_t(d[e]) | std::uint8_t(d[e + 1]) << 8;
        const int type = std::uint8_t(d[e + 2]);
        if (tag == 256 || tag == 257)
            putLe(d, e + 8, 60000, type == 3 ? 2 : 4);
    }
    return d;
}

std::string magickBomb(const char* format, size_t widthAt, size_t heightAt, size_t n) {
    Magick::Image img(Magick::Geometry(16, 16), Magick::Color("white"));
    img.magick(format);
    Magick::Blob blob;
    img.write(&blob);
    std::string d(static_cast<const char*>(blob.data()), blob.length());
    putLe(d, widthAt, 60000, n);
    putLe(d, heightAt, 60000, n);
    return d;
}

// What must hold whatever the policy file says.
void expectTheProgramsLimits() {
    ImageConvert::InitImaging();
    using namespace MagickCore;
    const std::pair<ResourceType, MagickSizeType> limits[] = {
        {MemoryResource, 256ull << 20}, {MapResource, 512ull << 20}, {DiskResource, 1ull << 30},
        {WidthResource, 16000},         {HeightResource, 16000},     {AreaResource, 100000000},
    };
    for (const auto& [resource, value] : limits)
        EXPECT_EQ(GetMagickResourceLimit(resource), value) << resource;

    struct Case {
        const char* name;
        std::string data;
    } bombs[] = {
        {"PNG", pngBomb()},
        {"JPEG", jpegBomb()},
        {"TIFF", tiffBomb()},
        {"GIF", magickBomb("GIF", 6, 8, 2)},
        {"BMP", magickBomb("BMP3", 18, 22, 4)},
    };
    for (const auto& b : bombs) {
        SCOPED_TRACE(b.name);
        try {
            ImageConvert::ForIntake(b.data);
            ADD_FAILURE() << "no EmyException";
        } catch (const EmyException& e) {
            EXPECT_EQ(std::string(e.what()).rfind("Bilden är för stor: 60000 x 60000 bildpunkter", 0), 0u)
                << e.what();
        }
    }
    // A stored picture read back through ImageMagick (the request mails do) meets its limits too.
    const std::string png = pngBomb();
    Magick::Image stored;
    EXPECT_THROW(stored.read(Magick::Blob(png.data(), png.size())), Magick::Exception);
    // ... and its coders: an SVG is refused even when asked for by name.
    const std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"8\" height=\"8\"/>";
    Magick::Image drawing;
    drawing.magick("SVG");
    EXPECT_THROW(drawing.read(Magick::Blob(svg.data(), svg.size())), Magick::ErrorPolicy);
}
} // namespace

TEST(ImageLimits, AreTheProgramsWhateverThePolicyFileSays) {
    expectTheProgramsLimits();
    if (std::getenv(kChildVariable))
        return; // the run below, with the empty policy file

    // Again in a process that sees an empty policy file in place of the host's (a private mount).
    if (!std::filesystem::exists(kPolicyFile) || std::system("unshare -m true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "cannot hide " << kPolicyFile << " here (needs unshare -m)";
    testenv::TempDir dir("image-limits");
    const auto empty = dir.path() / "policy.xml";
    testenv::WriteFile(empty, "");
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string command = std::string(kChildVariable) + "=1 unshare -m sh -c 'mount --bind " +
                                empty.string() + " " + kPolicyFile + " && exec " + self +
                                " --gtest_filter=ImageLimits.AreTheProgramsWhateverThePolicyFileSays' > " +
                                (dir.path() / "child.log").string() + " 2>&1";
    const int status = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << testenv::ReadFile(dir.path() / "child.log");
}

TEST(ImageLimits, AnImageMagickDecodingIsCancelledAtItsTimeLimit) {
    Magick::InitializeMagick(nullptr);
    std::vector<Magick::Image> frames;
    for (const char* colour : {"blue", "red"}) {
        frames.emplace_back(Magick::Geometry(600, 400), Magick::Color(colour));
        frames.back().magick("GIF");
    }
    Magick::Blob blob;
    Magick::writeImages(frames.begin(), frames.end(), &blob, true);
    const std::string gif(static_cast<const char*>(blob.data()), blob.length());

    EXPECT_EQ(ImageDecode::MagickFrames(gif, "GIF", ImageDecode::kMagickTimeLimit).size(), 2u);
    try {
        ImageDecode::MagickFrames(gif, "GIF", std::chrono::milliseconds(-1)); // the time is up at once
        ADD_FAILURE() << "not cancelled";
    } catch (const EmyException& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Bilden kunde inte läsas: ", 0), 0u) << e.what();
    }
}
