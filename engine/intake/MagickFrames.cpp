// GIF and BMP frames, decoded by ImageMagick, a stored picture as a JPEG, and ImageMagick's set-up. Apart
// from the other decoders: the converter program loads this only for the attachments and pictures that need
// it (ImageMagick's libraries take a while to load).
#include "engine/intake/ImageConvert.h"
#include "engine/intake/ImageDecode.h"
#include "support/brFunc.h"

#include <Magick++.h>
#include <chrono>
#include <cstdio>
#include <mutex>

namespace ImageConvert {
namespace {
// ImageMagick decodes only GIF and BMP here (and reads back stored pictures for the request mails); the
// other formats have decoders of their own. Any coder outside this list is refused by ImageMagick itself
// as well (XC, a plain colour canvas, reads nothing).
const char* const kPolicy = R"(<policymap>
  <policy domain="coder" rights="none" pattern="*"/>
  <policy domain="coder" rights="read|write" pattern="{BMP,BMP2,BMP3,GIF,GIF87,JPEG,JPG,PNG,PNG8,PNG24,PNG32,PNG48,PNG64,TIFF,TIF,TIFF64,XC}"/>
  <policy domain="delegate" rights="none" pattern="*"/>
  <policy domain="filter" rights="none" pattern="*"/>
  <policy domain="path" rights="none" pattern="@*"/>
</policymap>)";

void applyLimits() {
    using namespace MagickCore;
    SetMagickResourceLimit(MemoryResource, 256ull << 20);
    SetMagickResourceLimit(MapResource, 512ull << 20);
    SetMagickResourceLimit(DiskResource, 1ull << 30);
    SetMagickResourceLimit(WidthResource, ImageDecode::kMaxSide);
    SetMagickResourceLimit(HeightResource, ImageDecode::kMaxSide);
    SetMagickResourceLimit(AreaResource, ImageDecode::kMaxArea);
    ExceptionInfo* ex = AcquireExceptionInfo();
    SetMagickSecurityPolicy(kPolicy, ex);
    DestroyExceptionInfo(ex);
}

} // namespace

void InitImaging() {
    static std::once_flag once;
    std::call_once(once, [] {
        Magick::InitializeMagick(nullptr);
        applyLimits();
    });
}
std::string PictureToJpeg(const std::string& picture) {
    InitImaging();
    try {
        Magick::Image image;
        image.quiet(true); // a warning that still gives the picture is no failure
        image.read(Magick::Blob(picture.data(), picture.size()));
        if (image.matte()) {
            image.backgroundColor(Magick::Color("white"));
            image.alphaChannel(MagickCore::RemoveAlphaChannel);
        }
        image.magick("JPEG");
        image.quality(90);
        Magick::Blob out;
        image.write(&out);
        return std::string(static_cast<const char*>(out.data()), out.length());
    } catch (const Magick::Exception& e) {
        throw EmyException(std::string("Bilden kan inte läsas: ") + e.what());
    }
}
} // namespace ImageConvert

namespace ImageDecode {
namespace {
// A failed ImageMagick call: no picture, or an error (a warning that leaves a picture is no failure).
void checkMagick(const MagickCore::Image* image, const MagickCore::ExceptionInfo* ex) {
    if (image && ex->severity < MagickCore::ErrorException)
        return;
    std::string reason = ex->reason ? ex->reason : "okänt bildformat";
    if (ex->description)
        reason += std::string(" (") + ex->description + ")";
    throw EmyException("Bilden kunde inte läsas: " + reason);
}

MagickCore::MagickBooleanType deadlineMonitor(const char*, const MagickCore::MagickOffsetType,
                                              const MagickCore::MagickSizeType, void* data) {
    const auto* deadline = static_cast<const std::chrono::steady_clock::time_point*>(data);
    return std::chrono::steady_clock::now() < *deadline ? MagickCore::MagickTrue : MagickCore::MagickFalse;
}

} // namespace

std::vector<Frame> MagickFrames(const std::string& data, const char* coder, std::chrono::milliseconds limit) {
    using namespace MagickCore;
    ImageConvert::InitImaging();
    struct Resources {
        ExceptionInfo* ex = AcquireExceptionInfo();
        ImageInfo* info = CloneImageInfo(nullptr);
        Image* list = nullptr;
        ~Resources() {
            if (list)
                DestroyImageList(list);
            DestroyImageInfo(info);
            DestroyExceptionInfo(ex);
        }
    } r;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    SetImageInfoProgressMonitor(r.info, deadlineMonitor,
                                const_cast<void*>(static_cast<const void*>(&deadline)));
    std::snprintf(r.info->magick, sizeof r.info->magick, "%s", coder);
    std::snprintf(r.info->filename, sizeof r.info->filename, "%s:", coder);
    r.list = BlobToImage(r.info, data.data(), data.size(), r.ex);
    checkMagick(r.list, r.ex);
    if (GetNextImageInList(r.list)) {
        // The composed frames are owned before the check: a frame may come with an error.
        Image* composed = CoalesceImages(r.list, r.ex);
        if (composed) {
            DestroyImageList(r.list);
            r.list = composed;
        }
        checkMagick(composed, r.ex);
    }
    std::vector<Frame> frames;
    for (Image* im = r.list; im; im = GetNextImageInList(im)) {
        ImageDecode::CheckSize(im->columns, im->rows);
        QueryColorDatabase("white", &im->background_color, r.ex);
        if (im->matte)
            SetImageAlphaChannel(im, RemoveAlphaChannel);
        Frame f;
        f.Image = PixelImage(static_cast<int>(im->columns), static_cast<int>(im->rows), 3);
        if (!ExportImagePixels(im, 0, 0, im->columns, im->rows, "RGB", CharPixel, f.Image.pixels.data(),
                               r.ex))
            checkMagick(nullptr, r.ex);
        const bool cm = im->units == PixelsPerCentimeterResolution;
        if (im->units != UndefinedResolution && im->x_resolution > 1 && im->y_resolution > 1) {
            f.XDpi = cm ? im->x_resolution * 2.54 : im->x_resolution;
            f.YDpi = cm ? im->y_resolution * 2.54 : im->y_resolution;
        }
        DropColourIfNone(f.Image);
        frames.push_back(std::move(f));
    }
    return frames;
}
} // namespace ImageDecode
