// Client of the blob storage REST interface: one storage account, shared-key signed requests over libcurl.
// Holds one connection (reused between requests) and is used by one thread at a time.
#pragma once

#include "support/brFunc.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// Outcome of the last request: the HTTP status and the service's message (blank on success).
struct TBlobResponse {
    long StatusCode = 0;
    // The service's error code (x-ms-error-code), e.g. "ContainerAlreadyExists".
    std::string ErrorCode;
    // The first line of the service's error message, or the status line's reason text.
    std::string StatusMessage;
    bool Success() const { return StatusCode >= 200 && StatusCode < 300; }
};

// A request that did not reach the service (no connection, time-out, TLS failure), or an answer that the
// client cannot use. StatusCode holds the HTTP status when the service answered, 0 otherwise; TimedOut
// tells a request that the service let wait past a limit (TBlobTimeouts).
class EBlobError : public Exception {
public:
    EBlobError(const std::string& msg, long statusCode, bool timedOut = false)
        : Exception(msg), StatusCode(statusCode), TimedOut(timedOut) {}
    long StatusCode;
    bool TimedOut;
};

struct TBlobTimeouts {
    std::chrono::milliseconds Connect{15000};
    // Bound on a whole request, upload or download included.
    std::chrono::milliseconds Request{600000};
    // A request that moves no byte of content, either way, for this long is given up: a service that
    // takes the connection and never answers costs this, not the whole request bound. (0: no limit.)
    std::chrono::seconds Stall{30};
};

namespace blobsign {
std::string Base64Encode(std::string_view bytes);
// Strict decoding (standard alphabet, padding required); throws Exception on malformed text.
std::string Base64Decode(std::string_view text);
// Base64 of HMAC-SHA256 over the text with the decoded account key.
std::string Signature(std::string_view decodedKey, std::string_view stringToSign);
// The request date in the form the service expects ("Sun, 06 Nov 1994 08:49:37 GMT"), whatever the locale.
std::string HttpDate(std::chrono::system_clock::time_point t);
// Percent-encoding of every byte except unreserved characters (and "/" when keepSlash).
std::string UrlEncode(std::string_view text, bool keepSlash);
} // namespace blobsign

class TBlobService {
public:
    // endpoint: the account's blob endpoint, "https://ACCOUNT.blob.core.windows.net" or path-style
    // "http://127.0.0.1:10000/ACCOUNT". The key is the account key in Base64; it is decoded here (a
    // malformed key raises) and kept only in decoded form.
    TBlobService(const std::string& endpoint, const std::string& accountName, const std::string& accountKey,
                 TBlobTimeouts timeouts = {});
    ~TBlobService();
    TBlobService(const TBlobService&) = delete;
    TBlobService& operator=(const TBlobService&) = delete;

    struct TListPage {
        std::vector<std::string> Names;
        std::string NextMarker;
    };

    // Listings raise EBlobError when the service refuses them (so a refused listing never reads as empty).
    TListPage ListContainers(const std::string& prefix = {}, const std::string& marker = {},
                             int maxResults = 0);
    TListPage ListBlobs(const std::string& container, const std::string& prefix = {},
                        const std::string& marker = {}, int maxResults = 0);

    // The operations below give the service's verdict as a success flag (details in LastResponse) and
    // raise EBlobError only when the request did not get an answer.
    bool CreateContainer(const std::string& container); // private: no public access
    bool DeleteContainer(const std::string& container);
    bool PutBlock(const std::string& container, const std::string& blob, const std::string& blockId,
                  std::string_view content);
    bool PutBlockList(const std::string& container, const std::string& blob,
                      const std::vector<std::string>& blockIds);
    // The body goes to sink only on a 2xx answer; an error answer never reaches it.
    bool GetBlob(const std::string& container, const std::string& blob,
                 const std::function<void(const char*, size_t)>& sink);
    bool DeleteBlob(const std::string& container, const std::string& blob);

    const TBlobResponse& LastResponse() const { return response_; }
    const std::string& AccountName() const { return account_; }

private:
    struct Request;
    void Perform(Request& req);
    std::string ContainerPath(const std::string& container) const;
    std::string BlobPath(const std::string& container, const std::string& blob) const;
    TListPage List(const std::string& path, std::vector<std::pair<std::string, std::string>> query,
                   const char* itemElement);

    std::string base_;     // scheme://host[:port]
    std::string basePath_; // "" for an account host, "/ACCOUNT" for path-style
    std::string account_;
    std::string key_; // decoded account key
    TBlobTimeouts timeouts_;
    void* curl_ = nullptr;
    TBlobResponse response_;
};
