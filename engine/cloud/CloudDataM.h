// Blob store: each company's invoice images in a blob container of its own (the company GUID in lower case
// without braces), blobs named "fakturor/<number>.<extension>", uploaded in blocks of 4 MiB. Downloads go
// through files and a cache of the files already fetched; the module's temporary files live in a private
// folder and are removed when a container is opened and when the module is destroyed.
#pragma once

#include "BlobService.h"
#include "support/brFunc.h"

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// The blob storage account.
struct TAzureSettings {
    std::string AccountName;
    std::string AccountKey; // Base64, as the service hands it out
    std::string Default;
    std::string ContainerName;
    // The account's blob endpoint. Blank: the environment variable PENDRIX_AZURE_ENDPOINT when it is set
    // (tests and the demo point it at a local emulator, path-style "http://127.0.0.1:PORT/ACCOUNT"),
    // otherwise "https://ACCOUNT.blob.core.windows.net".
    std::string Endpoint;

    // True when neither the account name nor the key is blank.
    bool Enabled() const { return !IsBlank(AccountName) && !IsBlank(AccountKey); }
    std::string BlobEndpoint() const;
};

// An entry of the download cache: the local file that holds a downloaded blob.
struct TFileListValue {
    std::string FileName;
    bool isTemp = false;
};

// A new block id: a new GUID as 36 lower-case characters without braces, in Base64 (48 characters).
std::string NewBlockId();

class TdmCloud {
public:
    TdmCloud();
    ~TdmCloud();
    TdmCloud(const TdmCloud&) = delete;
    TdmCloud& operator=(const TdmCloud&) = delete;

    // Connects to the account (probing it with a container listing) and opens the settings' container,
    // creating it when missing. Raises EmyException with the store's texts when either fails; a probe
    // that timed out raises EBlobError (TimedOut) with the same text.
    void SetCredentials(const TAzureSettings& pAzureSettings);
    // Opens the named container, creating it (private) when missing. ContainerName receives the
    // converted name. Opening empties the cache and deletes the module's temporary files.
    bool Open(std::string& ContainerName);
    bool Active() const { return FActive; }
    const std::string& ContainerName() const { return FContainerName; }

    static std::string ConvertContainerName(const std::string& Name);
    static std::string BlobNameFromBildNr(int Nummer, const std::string& Extention = "pdf");

    // Uploads the bytes as a block blob of the open container, in blocks of PageSize.
    // A refused block or block list raises EmyException with the service's message.
    void PutStreamToBlockBlob(std::string_view Stream, const std::string& BlobName);
    void PutFileToBlob(const std::string& FileName, const std::string& BlobName);

    // Downloads a blob of the open container into a file. The file is written only when the service hands
    // out the blob (through a temporary file renamed into place); the result tells whether it did.
    bool GetBlobToFile(const std::string& BlobName, const std::string& FileName);
    // With isTempFile and a blank FileName a new temporary file of the module is made and its name returned
    // in FileName; a temporary file is deleted with the module's others.
    bool GetBlobToFile(const std::string& BlobName, std::string& FileName, bool isTempFile);
    // Downloads a blob into BlobStream (emptied first). True when the blob was read, also when it is empty;
    // False when the service did not hand it out (the stream is then empty).
    bool GetBlobToStream(const std::string& BlobName, std::string& BlobStream);
    // True when the open container holds a blob whose name begins with BlobName.
    bool CheckBlob(const std::string& BlobName);
    // Deletes a blob of the open container; True when the service deleted it.
    bool DeleteBlob(const std::string& BlobName);
    void DeleteTempFiles();

    // Handlers for a viewer that asks for an image's file.
    void GetFileNameEvent(void* Sender, int SystemNr, const std::string& Extention, std::string& FileName);
    void GetPdfEvent(void* Sender, int SystemNr, const std::string& Extention, const std::string& FileName,
                     bool& Exists);
    void GetPdfEvent(void* Sender, int SystemNr, const std::string& FileName, bool& Exists);

    // Status of the last storage request.
    const TBlobResponse& azResponse() const;

    bool UseCache = false;
    int PageSize = 4 * 1024 * 1024;
    // Applied to the client that SetCredentials makes.
    TBlobTimeouts Timeouts;

private:
    void CheckActive() const;
    bool FindCachedFile(const std::string& key, std::string& fileName) const;
    void RecreateBlobService();
    bool FindContainer(const std::string& name);
    std::string NewTempFile();
    void AddTempFile(const std::string& fileName);
    void ForgetFile(const std::string& fileName, const std::string& exceptKey = {});

    bool FActive = false;
    std::string FContainerName;
    TAzureSettings FSettings;
    std::unique_ptr<TBlobService> azBlobService;
    std::map<std::string, TFileListValue> FFileList;
    std::vector<std::string> FTempList;
    std::string FTempDir; // private folder of the temporary files, made on first use
};
