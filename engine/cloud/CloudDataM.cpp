/*
 * Keeps one blob container open through a TBlobService and mirrors blobs into local files.
 * SetCredentials must come first: it builds the service, probes it with a one-item container
 * listing and opens the configured container; every later operation checks FActive through
 * CheckActive. Uploads split a buffer into PageSize blocks and then commit the block list.
 * Downloads go through PartialFile, so a target is replaced only once it is complete, and
 * FFileList maps each trimmed, lowercased blob name to the local file that holds it. Temporary
 * downloads live in a private directory, are tracked in FTempList, and are deleted on Open and on
 * destruction.
 */
#include "CloudDataM.h"

#include "support/Text.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {
const char* const kNotOpen = "Azure API ej öppnat!";
const char* const kNoService =
    "Går ej att kommunicera med lagringstjänsten!\r\nInloggningen till programmet avbryts!"
    "\r\n\r\n(%s)";
const char* const kBadLogin = "Felaktiga inloggningsuppfiter till lagringstjänsten\r\n"
                              "Inloggningen till programmet avbryts!";

// Cache keys ignore surrounding blanks and ASCII case, so " Fakturor/1.PDF " and "fakturor/1.pdf"
// share one entry.
std::string CacheKey(const std::string& blobName) {
    return LowerAscii(TrimBlanks(blobName));
}

// The message uses strerror(errno), so it must be called right after the failing system call,
// before anything else can change errno.
[[noreturn]] void FileError(const char* what, const std::string& name) {
    throw Exception(std::string(what) + " \"" + name + "\": " + std::strerror(errno));
}

std::string ReadWholeFile(const std::string& name) {
    std::ifstream f(name, std::ios::binary);
    if (!f)
        FileError("Det går inte att öppna filen", name);
    // An empty file gives an empty string; only a bad stream counts as a read error, not reaching
    // the end of the file.
    std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (f.bad())
        FileError("Det går inte att läsa filen", name);
    return data;
}

void WriteAll(int fd, const char* p, size_t n, const std::string& name) {
    // write may take fewer bytes than asked; the loop moves on by what was written and retries
    // calls cut short by a signal, so either all n bytes land or an exception is thrown.
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            FileError("Det går inte att skriva filen", name);
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
}

// A file beside the target that becomes the target only when it was filled completely.
class PartialFile {
public:
    explicit PartialFile(const std::string& target) : target_(target) {
        fs::path t(target);
        fs::path dir = t.parent_path().empty() ? fs::path(".") : t.parent_path();
        // The partial file sits in the target's own directory ("." for a bare name) so the rename
        // in Commit stays on one file system, e.g. "out/a.pdf" gives "out/.a.pdf.XXXXXX".
        path_ = (dir / ("." + t.filename().string() + ".XXXXXX")).string();
        fd_ = ::mkstemp(path_.data());
        if (fd_ < 0)
            FileError("Det går inte att skapa filen", target);
        struct stat st {};
        if (::stat(target.c_str(), &st) == 0) // an existing file keeps its permissions
            (void)::fchmod(fd_, st.st_mode & 07777);
    }
    // Without Commit the partial file is unlinked, so an abandoned or failed download leaves
    // neither a half-written target nor a stray file.
    ~PartialFile() {
        if (fd_ >= 0)
            ::close(fd_);
        if (!committed_)
            ::unlink(path_.c_str());
    }
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;

    void Write(const char* p, size_t n) { WriteAll(fd_, p, n, target_); }
    void Commit() {
        const int fd = fd_;
        // fd_ is cleared before close so the destructor never closes it twice; committed_ is set
        // only after the rename succeeds, so a failed rename still unlinks the partial file.
        fd_ = -1;
        if (::close(fd) != 0)
            FileError("Det går inte att skriva filen", target_);
        if (::rename(path_.c_str(), target_.c_str()) != 0)
            FileError("Det går inte att skapa filen", target_);
        committed_ = true;
    }

private:
    std::string target_;
    std::string path_;
    int fd_ = -1;
    bool committed_ = false;
};

// When both paths exist, equivalent compares file identity, which catches other spellings and hard
// links; otherwise the normalised paths are compared, so a target that does not exist yet still
// matches itself.
bool SameFile(const std::string& a, const std::string& b) {
    std::error_code ec;
    if (fs::exists(a, ec) && fs::exists(b, ec))
        return fs::equivalent(a, b, ec);
    return fs::weakly_canonical(a, ec) == fs::weakly_canonical(b, ec);
}
} // namespace

// The endpoint is taken from the explicit setting first, then the environment, and finally it is
// built from the account name.
std::string TAzureSettings::BlobEndpoint() const {
    if (!IsBlank(Endpoint))
        return TrimBlanks(Endpoint);
    if (const char* env = std::getenv("PENDRIX_AZURE_ENDPOINT"); env && *env)
        return TrimBlanks(env);
    const std::string name = TrimBlanks(AccountName);
    // The name becomes part of a host name: only the characters an account name can have.
    if (name.empty() || !std::all_of(name.begin(), name.end(), IsAsciiAlnum))
        throw Exception("Ogiltigt namn på lagringskontot");
    return "https://" + LowerAscii(name) + ".blob.core.windows.net";
}

std::string NewBlockId() {
    // Every ID is the Base64 of a GUID's text of the same form, so all block IDs of one blob have
    // the same length.
    return blobsign::Base64Encode(LowerAscii(CreateGuidText(false)));
}

TdmCloud::TdmCloud() = default;

TdmCloud::~TdmCloud() {
    // The service is released and the cache emptied before temporary files are deleted. Exceptions
    // are swallowed because a destructor must not throw. rmdir succeeds only on an empty
    // directory, so files that could not be removed keep it in place.
    azBlobService.reset();
    FFileList.clear();
    try {
        DeleteTempFiles();
    } catch (...) {
    }
    if (!FTempDir.empty())
        ::rmdir(FTempDir.c_str());
}

const TBlobResponse& TdmCloud::azResponse() const {
    // When no service exists, an empty response (status 0) is returned, so callers can read the
    // message without checking.
    static const TBlobResponse none;
    return azBlobService ? azBlobService->LastResponse() : none;
}

std::string TdmCloud::ConvertContainerName(const std::string& Name) {
    // For example, " {ABC-12} " becomes "abc-12": the name is lowercased and trimmed, and braces
    // are removed wherever they stand.
    std::string s = TrimBlanks(LowerAscii(Name));
    s.erase(std::remove_if(s.begin(), s.end(), [](char c) { return c == '{' || c == '}'; }), s.end());
    return s;
}

std::string TdmCloud::BlobNameFromBildNr(int Nummer, const std::string& Extention) {
    std::string ext = Extention;
    // Every dot is removed, so (42, ".pdf") gives "fakturor/42.pdf", and a blank extension gives
    // "fakturor/42".
    ext.erase(std::remove(ext.begin(), ext.end(), '.'), ext.end());
    if (IsBlank(ext))
        return "fakturor/" + std::to_string(Nummer);
    return "fakturor/" + std::to_string(Nummer) + "." + ext;
}

void TdmCloud::CheckActive() const {
    if (!FActive || !azBlobService)
        throw EmyException(kNotOpen);
}

void TdmCloud::RecreateBlobService() {
    // If the constructor throws (for a malformed key or a bad account name), azBlobService stays
    // empty and later calls are refused.
    azBlobService.reset();
    azBlobService = std::make_unique<TBlobService>(
        FSettings.BlobEndpoint(), TrimBlanks(FSettings.AccountName), FSettings.AccountKey, Timeouts);
}

void TdmCloud::SetCredentials(const TAzureSettings& pAzureSettings) {
    FSettings = pAzureSettings;
    try {
        RecreateBlobService();
        // A one-item listing tests both reachability and the key; a refused listing raises instead
        // of reading as empty.
        azBlobService->ListContainers({}, {}, 1);
    } catch (const std::exception& e) {
        char buf[1024];
        // snprintf bounds the text to the buffer, so a long error message is cut rather than
        // overflowing.
        std::snprintf(buf, sizeof buf, kNoService, e.what());
        // A service that let the probe wait stays told apart: the caller stops asking it.
        if (const auto* blob = dynamic_cast<const EBlobError*>(&e); blob && blob->TimedOut)
            throw EBlobError(buf, blob->StatusCode, true);
        throw EmyException(buf);
    }
    std::string name = FSettings.ContainerName;
    if (!Open(name)) {
        name = FSettings.ContainerName;
        if (!Open(name))
            throw EmyException(kBadLogin);
    }
}

bool TdmCloud::FindContainer(const std::string& name) {
    std::string marker;
    do {
        // Containers are listed by prefix and matched ignoring ASCII case; FContainerName takes
        // the service's spelling.
        auto page = azBlobService->ListContainers(name, marker);
        for (const auto& n : page.Names) {
            if (SameTextAscii(n, name)) {
                FContainerName = n;
                return true;
            }
        }
        // A marker that repeats would loop forever, so the search stops.
        if (page.NextMarker == marker)
            break; // a listing that does not move on
        marker = page.NextMarker;
    } while (!marker.empty());
    return false;
}

bool TdmCloud::Open(std::string& ContainerName) {
    // ContainerName is in/out: the caller gets back the normalised name.
    ContainerName = ConvertContainerName(ContainerName);
    if (!azBlobService)
        throw EmyException(kNotOpen);
    // Close the current container; what the cache holds belongs to it.
    FActive = false;
    FContainerName.clear();
    FFileList.clear();
    if (ContainerName.empty())
        return false;

    bool found = FindContainer(ContainerName);
    if (!found) {
        // If the name is not listed it is created; "ContainerAlreadyExists" still counts as found.
        found = azBlobService->CreateContainer(ContainerName) ||
                azBlobService->LastResponse().ErrorCode == "ContainerAlreadyExists";
        if (found)
            FContainerName = ContainerName;
    }
    if (!found)
        return false;
    FActive = true;
    // Temporary files from the previous container are deleted, which can also forget cache
    // entries, so the cache is emptied once more.
    DeleteTempFiles();
    FFileList.clear();
    return true;
}

void TdmCloud::PutStreamToBlockBlob(std::string_view Stream, const std::string& BlobName) {
    CheckActive();
    // PageSize is both the step and the divisor below, so zero or a negative value would break the
    // split.
    if (PageSize <= 0)
        throw Exception("Ogiltig blockstorlek");
    // Whatever the cache holds for this blob is out of date from now on.
    FFileList.erase(CacheKey(BlobName));
    const size_t page = static_cast<size_t>(PageSize);
    // This rounds up: 10 bytes with PageSize 4 gives 3 blocks of 4, 4 and 2 bytes. An empty stream
    // gives no blocks and an empty block list.
    const size_t blocks = (Stream.size() + page - 1) / page;
    std::vector<std::string> ids;
    ids.reserve(blocks);
    for (size_t i = 0; i < blocks; ++i) {
        std::string_view chunk = Stream.substr(i * page, page);
        ids.push_back(NewBlockId());
        // A failed block throws before PutBlockList, so no block list is sent for this upload.
        if (!azBlobService->PutBlock(FContainerName, BlobName, ids.back(), chunk))
            throw EmyException(azResponse().StatusMessage);
    }
    if (!azBlobService->PutBlockList(FContainerName, BlobName, ids))
        throw EmyException(azResponse().StatusMessage);
}

void TdmCloud::PutFileToBlob(const std::string& FileName, const std::string& BlobName) {
    PutStreamToBlockBlob(ReadWholeFile(FileName), BlobName);
}

bool TdmCloud::FindCachedFile(const std::string& key, std::string& fileName) const {
    auto it = FFileList.find(key);
    std::error_code ec;
    // An entry counts only while its file is still a regular file; a stale entry stays in the map
    // but is ignored.
    if (it == FFileList.end() || !fs::is_regular_file(it->second.FileName, ec))
        return false;
    fileName = it->second.FileName;
    return true;
}

std::string TdmCloud::NewTempFile() {
    // The private directory is created on the first temporary file. mkstemp reserves a unique name
    // and is closed at once, because the download later replaces that file through PartialFile.
    if (FTempDir.empty()) {
        std::string tmpl = (fs::temp_directory_path() / "pendrix-cloud-XXXXXX").string();
        if (!::mkdtemp(tmpl.data()))
            FileError("Det går inte att skapa mappen", tmpl);
        FTempDir = tmpl;
    }
    std::string name = (fs::path(FTempDir) / "tmpXXXXXX").string();
    const int fd = ::mkstemp(name.data());
    if (fd < 0)
        FileError("Det går inte att skapa filen", name);
    ::close(fd);
    AddTempFile(name);
    return name;
}

void TdmCloud::AddTempFile(const std::string& fileName) {
    // Duplicates are skipped, so each file is deleted only once.
    if (std::find(FTempList.begin(), FTempList.end(), fileName) == FTempList.end())
        FTempList.push_back(fileName);
}

// Drops every entry except exceptKey whose file is fileName, because that file has just been
// overwritten and no longer holds their blob.
void TdmCloud::ForgetFile(const std::string& fileName, const std::string& exceptKey) {
    for (auto it = FFileList.begin(); it != FFileList.end();) {
        if (it->first != exceptKey && SameFile(it->second.FileName, fileName))
            it = FFileList.erase(it);
        else
            ++it;
    }
}

bool TdmCloud::GetBlobToFile(const std::string& BlobName, const std::string& FileName) {
    std::string name = FileName;
    return GetBlobToFile(BlobName, name, false);
}

// FileName is in/out: a temporary download with a blank name returns the name of the new temporary
// file.
bool TdmCloud::GetBlobToFile(const std::string& BlobName, std::string& FileName, bool isTempFile) {
    CheckActive();
    if (isTempFile && IsBlank(FileName))
        FileName = NewTempFile();
    const std::string key = CacheKey(BlobName);

    std::string cached;
    if (FindCachedFile(key, cached)) {
        // A cache hit is copied only when the target is not the cached file itself.
        if (!SameFile(cached, FileName)) {
            const std::string data = ReadWholeFile(cached);
            PartialFile out(FileName);
            out.Write(data.data(), data.size());
            out.Commit();
            ForgetFile(FileName, key); // the file no longer holds what another entry said it held
        }
        if (isTempFile)
            AddTempFile(FileName);
        return true;
    }

    // The file is registered before downloading, so the empty file made by NewTempFile is still
    // deleted later if the download fails.
    if (isTempFile)
        AddTempFile(FileName);
    PartialFile out(FileName);
    const bool ok =
        azBlobService->GetBlob(FContainerName, key, [&out](const char* p, size_t n) { out.Write(p, n); });
    // On failure PartialFile removes its partial file, the target stays as it was, and the details
    // are in LastResponse.
    if (!ok)
        return false;
    out.Commit();
    ForgetFile(FileName);
    FFileList[key] = TFileListValue{FileName, isTempFile};
    return true;
}

bool TdmCloud::GetBlobToStream(const std::string& BlobName, std::string& BlobStream) {
    BlobStream.clear();
    CheckActive();
    std::string file;
    // A cache miss downloads into a new temporary file; the blank file name selects that path.
    if (!FindCachedFile(CacheKey(BlobName), file) && !GetBlobToFile(BlobName, file, true))
        return false;
    BlobStream = ReadWholeFile(file);
    return true;
}

bool TdmCloud::CheckBlob(const std::string& BlobName) {
    CheckActive();
    std::string marker;
    do {
        // Prefix listing: "fakturor/4" also finds "fakturor/42.pdf". An empty page that carries a
        // next marker keeps the search going.
        auto page = azBlobService->ListBlobs(FContainerName, BlobName, marker, 1);
        if (!page.Names.empty())
            return true;
        if (page.NextMarker == marker)
            break;
        marker = page.NextMarker;
    } while (!marker.empty());
    return false;
}

bool TdmCloud::DeleteBlob(const std::string& BlobName) {
    CheckActive();
    // The cache entry is dropped even if the delete fails.
    FFileList.erase(CacheKey(BlobName));
    return azBlobService->DeleteBlob(FContainerName, BlobName);
}

void TdmCloud::DeleteTempFiles() {
    std::vector<std::string> kept;
    for (const auto& name : FTempList) {
        std::error_code ec;
        const bool exists = fs::exists(name, ec);
        // remove returns false without an error when the file is already gone; that counts as done
        // and is forgotten like a removed file.
        if (exists && !fs::remove(name, ec) && ec) {
            kept.push_back(name); // tried again by a later call
            continue;
        }
        ForgetFile(name);
    }
    FTempList = std::move(kept);
}

void TdmCloud::GetFileNameEvent(void* /*Sender*/, int SystemNr, const std::string& Extention,
                                std::string& FileName) {
    // Sender is ignored; the blob name depends only on the number and the extension.
    FileName = BlobNameFromBildNr(SystemNr, Extention);
}

void TdmCloud::GetPdfEvent(void* /*Sender*/, int SystemNr, const std::string& Extention,
                           const std::string& FileName, bool& Exists) {
    Exists = GetBlobToFile(BlobNameFromBildNr(SystemNr, Extention), FileName);
}

void TdmCloud::GetPdfEvent(void* Sender, int SystemNr, const std::string& FileName, bool& Exists) {
    // The extension defaults to "pdf".
    GetPdfEvent(Sender, SystemNr, "pdf", FileName, Exists);
}
