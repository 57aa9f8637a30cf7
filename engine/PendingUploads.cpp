/*
 * Keeps the pending-upload records in a tab-separated text file guarded by one process-wide mutex.
 * Read, Add and Remove each take the mutex and read the whole file. Add and Remove write the
 * changed list back whole, or delete the file when no record is left. A blank File makes all three
 * do nothing, and read or write failures reach the caller only through the warning callback.
 */
#include "engine/PendingUploads.h"

#include "engine/sys/MachineSettings.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <unistd.h>

namespace {
// One record a line: company, container, blob and number, separated by tabs (none of them holds one).
constexpr const char* kHead = "Pendrix uppladdningar 1";

std::mutex fileMutex;

bool Parse(const std::string& line, TPendingUpload& out) {
    std::vector<std::string> f;
    for (size_t start = 0;;) {
        const size_t tab = line.find('\t', start);
        // With no further tab, npos makes substr take the rest of the line, so "a\tb\tc\t7" gives
        // four fields.
        f.push_back(line.substr(start, tab - start));
        if (tab == std::string::npos)
            break;
        start = tab + 1;
    }
    // The number must be 1 to 10 digits, so stoll cannot throw; a value above the int range, e.g.
    // 9999999999, rejects the line.
    if (f.size() != 4 || f[0].empty() || f[1].empty() || f[2].empty() || f[3].empty() || f[3].size() > 10 ||
        f[3].find_first_not_of("0123456789") != std::string::npos)
        return false;
    const long long number = std::stoll(f[3]);
    if (number > 2147483647LL)
        return false;
    out = {f[0], f[1], f[2], static_cast<int>(number)};
    return true;
}

std::vector<TPendingUpload> ReadLocked(const TPendingUploads::TWarning& warn) {
    std::vector<TPendingUpload> out;
    std::ifstream in(TPendingUploads::File, std::ios::binary);
    if (!in) {
        // A missing file means no records and no warning.
        if (errno != ENOENT && warn)
            warn("Filen " + TPendingUploads::File.string() + " kan inte läsas: " + std::strerror(errno));
        return out;
    }
    std::string line;
    bool head = true;
    while (std::getline(in, line)) {
        // Only the first line may be the header; a file without one is still read, with its first
        // line taken as a record.
        if (head) {
            head = false;
            if (line == kHead)
                continue;
        }
        TPendingUpload upload;
        if (Parse(line, upload))
            out.push_back(std::move(upload));
        else if (warn)
            warn("En rad i " + TPendingUploads::File.string() + " kan inte läsas och hoppas över");
    }
    return out;
}

void WriteLocked(const std::vector<TPendingUpload>& uploads, const TPendingUploads::TWarning& warn) {
    try {
        // An empty list removes the file rather than leaving a lone header; a file that is already
        // gone is no error.
        if (uploads.empty()) {
            if (::unlink(TPendingUploads::File.c_str()) != 0 && errno != ENOENT)
                throw std::runtime_error("Kunde inte ta bort " + TPendingUploads::File.string() + ": " +
                                         std::strerror(errno));
            return;
        }
        std::string text = std::string(kHead) + "\n";
        for (const auto& u : uploads)
            text += u.Company + "\t" + u.Container + "\t" + u.Blob + "\t" + std::to_string(u.Number) + "\n";
        ReplaceFileAtomically(TPendingUploads::File, text, "filen");
    } catch (const std::exception& e) {
        if (warn)
            warn(e.what());
    }
}
} // namespace

std::filesystem::path TPendingUploads::File;

std::vector<TPendingUpload> TPendingUploads::Read(const TWarning& warn) {
    if (File.empty())
        return {};
    const std::lock_guard lock(fileMutex);
    return ReadLocked(warn);
}

void TPendingUploads::Add(const TPendingUpload& upload, const TWarning& warn) {
    if (File.empty())
        return;
    const std::lock_guard lock(fileMutex);
    auto uploads = ReadLocked(warn);
    // A record already present is not added a second time.
    if (std::find(uploads.begin(), uploads.end(), upload) == uploads.end())
        uploads.push_back(upload);
    WriteLocked(uploads, warn);
}

void TPendingUploads::Remove(const std::vector<TPendingUpload>& gone, const TWarning& warn) {
    if (File.empty() || gone.empty())
        return;
    const std::lock_guard lock(fileMutex);
    auto uploads = ReadLocked(warn);
    // The file is rewritten only when some record was actually removed.
    if (std::erase_if(uploads, [&](const TPendingUpload& u) {
            return std::find(gone.begin(), gone.end(), u) != gone.end();
        }))
        WriteLocked(uploads, warn);
}
