#include "engine/intake/ImageConvert.h"

#include "engine/intake/ImageDecode.h"
#include "support/brFunc.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>
#include <zlib.h>

namespace ImageConvert {
namespace {
using ImageDecode::Frame;

std::vector<Frame> magickFrames(const std::string& data, const char* coder) {
    return ImageDecode::MagickFrames(data, coder, ImageDecode::kMagickTimeLimit);
}

[[noreturn]] void notAccepted() {
    throw EmyException(
        "Bilden kunde inte läsas: formatet tas inte emot (endast BMP, GIF, JPEG, PNG och TIFF)");
}

// A little-endian number of n bytes at offset o.
std::uint32_t le(const std::string& d, size_t o, size_t n) {
    std::uint32_t v = 0;
    for (size_t i = n; i-- > 0;)
        v = (v << 8) | static_cast<unsigned char>(d[o + i]);
    return v;
}

// The size that a GIF or BMP header declares, checked before ImageMagick sees the data. A BMP stored
// top-down declares a negative height.
void checkDeclaredSize(const std::string& d, size_t widthAt, size_t heightAt, size_t n) {
    if (d.size() < heightAt + n)
        return; // too short to declare anything: the decoder says what is wrong
    const std::uint32_t w = le(d, widthAt, n), h = le(d, heightAt, n);
    if (w == 0 || h == 0)
        return; // a GIF may leave its screen size to its frames
    const auto magnitude = [n](std::uint32_t v) -> size_t {
        return n == 4 ? static_cast<size_t>(std::abs(static_cast<std::int64_t>(static_cast<std::int32_t>(v))))
                      : v;
    };
    ImageDecode::CheckSize(magnitude(w), magnitude(h));
}

// Gives the frames of the data one at a time: TIFF pages are decoded when asked for, so only one is in
// memory at a time.
class FrameSource {
public:
    explicit FrameSource(const std::string& data) : format_(FormatOf(data)) {
        switch (format_) {
        case TImageFormat::Tiff:
            tiff_ = std::make_unique<ImageDecode::TiffFile>(data);
            count_ = tiff_->FrameCount();
            break;
        case TImageFormat::Jpeg:
            frames_.push_back(ImageDecode::DecodeJpeg(data));
            break;
        case TImageFormat::Png:
            ImageDecode::CheckPng(data);
            frames_.push_back(pngFrame(data));
            break;
        case TImageFormat::Gif:
            checkDeclaredSize(data, 6, 8, 2); // the logical screen
            frames_ = magickFrames(data, "GIF");
            break;
        case TImageFormat::Bmp:
            checkDeclaredSize(data, 18, 22, data.size() >= 26 && le(data, 14, 4) == 12 ? 2 : 4);
            frames_ = magickFrames(data, "BMP");
            break;
        case TImageFormat::Unknown:
            notAccepted();
        }
        if (!tiff_)
            count_ = frames_.size();
        if (count_ > kMaxPages)
            throw EmyException("Bilden kunde inte läsas: filen har för många sidor: " +
                               std::to_string(count_) + " (högst " + std::to_string(kMaxPages) + ")");
    }
    size_t Count() const { return count_; }
    // Frame i; each frame is taken once (the source gives it up).
    Frame Take(size_t i) { return tiff_ ? tiff_->Read(i) : std::move(frames_.at(i)); }

private:
    static Frame pngFrame(const std::string& data) { return magickFrames(data, "PNG").front(); }

    TImageFormat format_;
    std::unique_ptr<ImageDecode::TiffFile> tiff_;
    std::vector<Frame> frames_;
    size_t count_ = 0;
};

// One frame as a page's picture: the image's dictionary entries and its data, compressed (CCITT fax data as
// the file held it), and the page's size in points.
struct PageImage {
    std::string dict, data;
    double width = 0, height = 0;
};

// Pages larger than this are compressed a piece at a time (zlib): the one-shot compressor needs room for its
// output as large as its input.
constexpr size_t kStreamedDeflate = 32 << 20;

std::string deflateStreamed(const std::uint8_t* data, size_t size) {
    z_stream z{};
    if (deflateInit(&z, Z_BEST_SPEED) != Z_OK)
        throw std::bad_alloc();
    std::string out;
    char buffer[1 << 16];
    size_t done = 0;
    int result = Z_OK;
    while (result != Z_STREAM_END) {
        const size_t piece = std::min<size_t>(size - done, 1 << 20);
        z.next_in = const_cast<Bytef*>(data + done);
        z.avail_in = static_cast<uInt>(piece);
        done += piece;
        const int flush = done == size ? Z_FINISH : Z_NO_FLUSH;
        do {
            z.next_out = reinterpret_cast<Bytef*>(buffer);
            z.avail_out = sizeof buffer;
            result = deflate(&z, flush);
            out.append(buffer, sizeof buffer - z.avail_out);
        } while (z.avail_out == 0);
        if (flush == Z_NO_FLUSH && result != Z_OK)
            break;
    }
    deflateEnd(&z);
    if (result != Z_STREAM_END)
        throw std::bad_alloc();
    return out;
}

PageImage pageImage(Frame&& frame) {
    const PixelImage& img = frame.Image;
    PageImage page;
    const std::string w = std::to_string(img.width), h = std::to_string(img.height);
    page.dict = "<< /Type /XObject /Subtype /Image /Width " + w + " /Height " + h + " /ColorSpace /" +
                (img.channels == 1 ? "DeviceGray" : "DeviceRGB") + " /BitsPerComponent " +
                std::to_string(img.bits);
    if (!frame.Fax.Bytes.empty()) {
        page.dict += " /Filter /CCITTFaxDecode /DecodeParms << /K " + std::to_string(frame.Fax.K) +
                     " /Columns " + w + " /Rows " + h +
                     (frame.Fax.ByteAlign ? " /EncodedByteAlign true" : "") +
                     (frame.Fax.BlackIs1 ? " /BlackIs1 true" : "") + " >>";
        page.data = std::move(frame.Fax.Bytes);
    } else {
        std::vector<std::uint8_t> compact; // rows without lead bytes, as the PDF image holds them
        if (img.lead != 0)
            for (int y = 0; y < img.height; ++y)
                compact.insert(compact.end(), img.at(0, y), img.at(0, y) + img.RowBytes());
        const std::vector<std::uint8_t>& samples = img.lead != 0 ? compact : img.pixels;
        page.dict += " /Filter /FlateDecode";
        page.data = samples.size() > kStreamedDeflate ? deflateStreamed(samples.data(), samples.size())
                                                      : DeflateZlib(samples.data(), samples.size());
    }
    page.width = img.width * 72.0 / frame.XDpi;
    page.height = img.height * 72.0 / frame.YDpi;
    return page;
}

// A number in a PDF: at most places decimals, no trailing zeros or point.
std::string pdfNumber(double value, int places) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", places, value);
    std::string out = text;
    if (out.find('.') != std::string::npos) {
        out.erase(out.find_last_not_of('0') + 1);
        if (out.back() == '.')
            out.pop_back();
    }
    return out;
}

// Pages of one PDF document, one per frame, each the frame's size at its resolution. The document is written
// as the pages come, so it is the only copy of their pictures. sizeHint: what the document may come to (only
// reserved: memory that is not written costs nothing).
class FramePdf {
public:
    explicit FramePdf(size_t sizeHint) {
        out_.reserve(sizeHint);
        out_ = "%PDF-1.3\n%\xe2\xe3\xcf\xd3\n";
        offsets_.assign(3, 0); // 0 unused, 1 the catalogue, 2 the page tree
    }
    void Add(const PageImage& page) {
        stream(page.dict, page.data);
        const size_t image = offsets_.size() - 1;
        stream("<< /Filter /FlateDecode", compressed("q " + pdfNumber(page.width, 4) + " 0 0 " +
                                                     pdfNumber(page.height, 4) + " 0 0 cm /Im0 Do Q\n"));
        const size_t content = offsets_.size() - 1;
        object("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + pdfNumber(page.width, 6) + " " +
               pdfNumber(page.height, 6) + "] /Resources << /XObject << /Im0 " + std::to_string(image) +
               " 0 R >> >> /Contents " + std::to_string(content) + " 0 R >>");
        pages_.push_back(offsets_.size() - 1);
    }
    std::string Write() {
        std::string kids;
        for (size_t page : pages_)
            kids += std::to_string(page) + " 0 R ";
        object("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages_.size()) + " >>", 2);
        object("<< /Type /Catalog /Pages 2 0 R >>", 1);
        const size_t xref = out_.size();
        out_ += "xref\n0 " + std::to_string(offsets_.size()) + "\n0000000000 65535 f \n";
        for (size_t i = 1; i < offsets_.size(); ++i) {
            char entry[21];
            std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", offsets_[i]);
            out_.append(entry, 20);
        }
        out_ += "trailer\n<< /Size " + std::to_string(offsets_.size()) + " /Root 1 0 R >>\nstartxref\n" +
                std::to_string(xref) + "\n%%EOF\n";
        return std::move(out_);
    }

private:
    // Object number (a new one when 0), written where the document stands now.
    void object(const std::string& body, size_t number = 0) {
        if (number == 0) {
            number = offsets_.size();
            offsets_.push_back(0);
        }
        offsets_[number] = out_.size();
        out_ += std::to_string(number) + " 0 obj\n" + body + "\nendobj\n";
    }
    void stream(const std::string& dict, const std::string& data) {
        object(dict + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream");
    }

    // Small data (a page's content) as a zlib stream at zlib's default level.
    static std::string compressed(const std::string& data) {
        uLongf size = compressBound(data.size());
        std::string out(size, '\0');
        if (compress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
                     data.size()) != Z_OK)
            throw std::bad_alloc();
        out.resize(size);
        return out;
    }

    std::string out_;
    std::vector<size_t> offsets_;
    std::vector<size_t> pages_;
};

// The pages of a TIFF file, decoded and compressed on threads of their own (each thread with its own reader
// of the file), and handed over in their order. The decoded pages held at one time (from before a page's
// decoding until it is taken) come to at most kDecodedBudget bytes, or to one page when a page alone is
// larger: pages take their share of the budget in their order, each by its own size. At most two pages a
// thread wait to be taken. A page that cannot be decoded fails when its turn comes, with the reason it would
// have had alone.
class TiffPages {
public:
    // How many threads decode count pages: at most kThreads, and no more than the machine runs at once.
    static size_t Threads(size_t count) {
        return std::clamp<size_t>(std::min<size_t>(count, std::max(1u, std::thread::hardware_concurrency())),
                                  1, kThreads);
    }

    TiffPages(const std::string& data, size_t count, size_t threads)
        : data_(data), slots_(count), ahead_(2 * threads) {
        for (size_t t = 0; t < threads; ++t)
            workers_.emplace_back([this] { work(); });
    }
    ~TiffPages() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        for (auto& worker : workers_)
            worker.join();
    }
    TiffPages(const TiffPages&) = delete;
    TiffPages& operator=(const TiffPages&) = delete;

    // Page i, in order from 0.
    PageImage Take(size_t i) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return slots_[i].done; });
        Slot slot = std::move(slots_[i]);
        taken_ = i + 1;
        held_ -= slot.held;
        changed_.notify_all();
        if (slot.failure)
            std::rethrow_exception(slot.failure);
        return std::move(slot.page);
    }

private:
    static constexpr size_t kThreads = 4;
    static constexpr size_t kDecodedBudget = 16 << 20;
    struct Slot {
        bool done = false;
        size_t held = 0;
        PageImage page;
        std::exception_ptr failure;
    };

    void work() {
        std::unique_ptr<ImageDecode::TiffFile> tiff;
        for (;;) {
            size_t i;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                changed_.wait(lock,
                              [&] { return stop_ || next_ >= slots_.size() || next_ < taken_ + ahead_; });
                if (stop_ || next_ >= slots_.size())
                    return;
                i = next_++;
            }
            Slot slot;
            try {
                if (!tiff)
                    tiff = std::make_unique<ImageDecode::TiffFile>(data_);
                slot.held = tiff->DecodedBytes(i);
            } catch (...) {
                slot.failure = std::current_exception();
            }
            {
                // The budget is shared out in page order, so that an earlier page never waits for a later
                // one.
                std::unique_lock<std::mutex> lock(mutex_);
                changed_.wait(lock, [&] {
                    return stop_ || (turn_ == i && (held_ == 0 || held_ + slot.held <= kDecodedBudget));
                });
                if (stop_)
                    return;
                held_ += slot.held;
                ++turn_;
            }
            changed_.notify_all();
            if (!slot.failure) {
                try {
                    slot.page = pageImage(tiff->Read(i));
                } catch (...) {
                    slot.failure = std::current_exception();
                }
            }
            slot.done = true;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                slots_[i] = std::move(slot);
            }
            changed_.notify_all();
        }
    }

    const std::string& data_;
    std::vector<Slot> slots_;
    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::condition_variable changed_;
    size_t next_ = 0, taken_ = 0, turn_ = 0, ahead_;
    size_t held_ = 0;
    bool stop_ = false;
};

// The frames as pages of one PDF. data, the frames' file, is released once the last frame is decoded.
std::string pdfOf(std::string&& data) {
    FramePdf pdf(2 * data.size() + (1 << 20));
    {
        FrameSource source(data);
        const size_t threads = TiffPages::Threads(source.Count());
        if (FormatOf(data) == TImageFormat::Tiff && threads > 1) {
            TiffPages pages(data, source.Count(), threads);
            for (size_t i = 0; i < source.Count(); ++i)
                pdf.Add(pages.Take(i));
        } else {
            for (size_t i = 0; i < source.Count(); ++i)
                pdf.Add(pageImage(source.Take(i))); // the frame is released once its page holds it compressed
        }
    }
    std::string().swap(data);
    return pdf.Write();
}

std::string pngOf(Frame&& frame) {
    try {
        return EncodePng(std::move(frame.Image));
    } catch (const std::exception& e) {
        throw EmyException(std::string("Bilden kunde inte sparas som PNG: ") + e.what());
    }
}
} // namespace

TImageFormat FormatOf(const std::string& d) {
    auto starts = [&](const char* magic, size_t n) {
        return d.size() >= n && d.compare(0, n, magic, n) == 0;
    };
    if (starts("\x89PNG\r\n\x1a\n", 8))
        return TImageFormat::Png;
    if (starts("\xff\xd8\xff", 3))
        return TImageFormat::Jpeg;
    if (starts("GIF87a", 6) || starts("GIF89a", 6))
        return TImageFormat::Gif;
    if (starts("II*\0", 4) || starts("MM\0*", 4) || starts("II+\0", 4) || starts("MM\0+", 4))
        return TImageFormat::Tiff;
    if (starts("BM", 2) && d.size() >= 26)
        return TImageFormat::Bmp;
    return TImageFormat::Unknown;
}

size_t FrameCount(const std::string& data) {
    return FrameSource(data).Count();
}

bool IsPng(const std::string& data) {
    return FormatOf(data) == TImageFormat::Png;
}

std::string FirstFrameToPng(const std::string& data) {
    FrameSource source(data);
    return pngOf(source.Take(0));
}

std::string FramesToPdf(const std::string& data) {
    return pdfOf(std::string(data));
}

TIntakeImage ForIntake(const std::string& data) {
    return ForIntake(std::string(data));
}

TIntakeImage ForIntake(std::string&& data) {
    TIntakeImage out;
    if (FormatOf(data) == TImageFormat::Jpeg) {
        out.Png = ImageDecode::JpegToPng(data);
        return out;
    }
    if (FormatOf(data) == TImageFormat::Png) {
        // A PNG is kept as it came, once every row of it has been decoded.
        ImageDecode::CheckPng(data);
        out.Png = std::move(data);
        return out;
    }
    Frame frame;
    {
        FrameSource source(data);
        if (source.Count() == 1)
            frame = source.Take(0);
    }
    if (frame.Image.pixels.empty()) {
        out.Pdf = pdfOf(std::move(data));
        return out;
    }
    std::string().swap(data); // decoded: the attachment's bytes are not needed for the encoding
    out.Png = pngOf(std::move(frame));
    return out;
}
} // namespace ImageConvert
