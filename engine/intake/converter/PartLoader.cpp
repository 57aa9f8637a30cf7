// In the converter program, the document conversion and the GIF and BMP decoding are reached through its
// parts, loaded when an attachment first needs them (ImageConverterParts). Everything else links into the
// program itself.
#include "Parts.h"
#include "engine/intake/ConvertAttachment.h"
#include "engine/intake/ConverterPath.h"
#include "engine/intake/ImageConvert.h"
#include "support/brFunc.h"

#include <dlfcn.h>
#include <filesystem>
#include <mutex>
#include <new>
#include <system_error>
#include <unistd.h>

namespace {

// The folders where the parts are looked for: the converter's own, then the installation's.
std::vector<std::filesystem::path> PartFolders() {
    // A failed read of /proc/self/exe yields no folders, so LoadPart reports the part as missing
    // with an empty search list.
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec)
        return {};
    // The program's own folder comes first, so a part next to the program is used before one in
    // the configured folder.
    std::vector<std::filesystem::path> folders{self.parent_path()};
#ifdef PENDRIX_CONVERTER_PARTS_DIR
    // The value is joined to the program's folder, and an absolute one replaces it.
    // lexically_normal folds "." and ".." without touching the file system.
    folders.push_back((self.parent_path() / PENDRIX_CONVERTER_PARTS_DIR).lexically_normal());
#endif
    return folders;
}

void* LoadPart(const char* name) {
    // Gathers every path that did not exist, so the final message names each folder searched.
    std::string looked;
    for (const auto& folder : PartFolders()) {
        const std::string path = (folder / name).string();
        // A missing file moves on to the next folder. A file that exists but fails to load ends
        // the search with its error instead.
        if (::access(path.c_str(), F_OK) != 0) {
            looked += (looked.empty() ? "" : ", ") + path;
            continue;
        }
        // RTLD_NOW resolves every symbol at load time, so unresolved dependencies fail here rather
        // than during a conversion. RTLD_LOCAL keeps the part's symbols out of global lookup.
        if (void* part = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL))
            return part;
        const char* why = ::dlerror();
        throw converter::EPartMissing("Bildkonverterarens del " + path +
                                      " kunde inte laddas: " + (why ? why : "okänt fel"));
    }
    throw converter::EPartMissing("Bildkonverterarens del " + std::string(name) + " saknas (sökt: " + looked +
                                  ")");
}

// The entry of a part, loaded once.
template <class Entry> Entry PartEntry(const char* part, const char* symbol) {
    void* handle = LoadPart(part);
    // The result of dlsym is cast to Entry unchecked, so the exported function must really have
    // that signature.
    auto* entry = reinterpret_cast<Entry>(::dlsym(handle, symbol));
    if (!entry)
        throw converter::EPartMissing("Bildkonverterarens del " + std::string(part) + " saknar " + symbol);
    return entry;
}

template <class Entry> Entry CachedEntry(const char* part, const char* symbol) {
    // These statics exist once per Entry type, not once per part or symbol, so each entry
    // signature must be used with one part and symbol only.
    static std::once_flag once;
    static Entry entry = nullptr;
    // If PartEntry throws, call_once leaves the flag unset, and the next call tries to load the
    // part again.
    std::call_once(once, [&] { entry = PartEntry<Entry>(part, symbol); });
    return entry;
}

// What a part's outcome means here.
void Check(int outcome, const std::string& reason) {
    // Out of memory becomes std::bad_alloc again on this side, so Run ends with kExitOutOfMemory.
    // Any other non-done code becomes EmyException carrying the part's reason.
    if (outcome == converter::kPartOutOfMemory)
        throw std::bad_alloc();
    if (outcome != converter::kPartDone)
        throw EmyException(reason);
}

} // namespace

bool converter::AllPartsLoad() {
    try {
        // Only loading is checked here; each entry symbol is looked up on its first use.
        for (const char* part : ImageConverterParts)
            LoadPart(part);
        return true;
    } catch (const EPartMissing&) {
        return false;
    }
}

int ImageConvert::ConvertPdf(std::string& image, std::string& pdf) {
    const auto entry = CachedEntry<converter::TPdfEntry>(ImageConverterPdfPart, converter::kPdfEntry);
    int pages = 0;
    std::string reason;
    // The part writes pages and reason through the pointers. Reason is used only when the outcome
    // is a refusal.
    Check(entry(&image, &pdf, &pages, &reason), reason);
    return pages;
}

std::vector<ImageDecode::Frame> ImageDecode::MagickFrames(const std::string& data, const char* coder,
                                                          std::chrono::milliseconds limit) {
    const auto entry = CachedEntry<converter::TFramesEntry>(ImageConverterGifPart, converter::kFramesEntry);
    std::vector<Frame> frames;
    std::string reason;
    // The limit crosses as a plain count of milliseconds, matching TFramesEntry.
    Check(entry(&data, coder, static_cast<long long>(limit.count()), &frames, &reason), reason);
    return frames;
}

std::string ImageConvert::PictureToJpeg(const std::string& picture) {
    const auto entry = CachedEntry<converter::TJpegEntry>(ImageConverterGifPart, converter::kJpegEntry);
    std::string jpeg, reason;
    Check(entry(&picture, &jpeg, &reason), reason);
    return jpeg;
}
