// Blobs on their way into the blob store, kept on disk: before an invoice image is uploaded, its blob is
// recorded in a small file in the worker's state folder, and the record goes once the image's row is
// committed or the blob deleted again. A record left behind (the process was killed between the upload
// and the commit) names a blob that may belong to no row; the next fetch run deletes it unless the row
// was committed after all.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

struct TPendingUpload {
    std::string Company;   // the company GUID, whose database holds the row
    std::string Container; // the blob container, as the store names it
    std::string Blob;      // the blob name
    int Number = 0;        // the image number (SYSTEMNR of the row)
    bool operator==(const TPendingUpload&) const = default;
};

class TPendingUploads {
public:
    static constexpr const char* FileName = "upload.pending";
    // The file of the worker's records; blank: none are kept.
    static std::filesystem::path File;

    using TWarning = std::function<void(const std::string&)>;
    // The records in the file (none when it is missing). Lines that cannot be read are passed by with a
    // warning.
    static std::vector<TPendingUpload> Read(const TWarning& warn);
    // Adds a record, or takes records away; the file is replaced whole. A file that cannot be written
    // gives a warning: the upload goes on all the same.
    static void Add(const TPendingUpload& upload, const TWarning& warn);
    static void Remove(const std::vector<TPendingUpload>& uploads, const TWarning& warn);
};
