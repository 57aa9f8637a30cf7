/*
 * Talks to a blob storage REST service over libcurl, signing each request with a SharedKey header:
 * an HMAC-SHA256 over the request, keyed with the Base64-decoded account key. Every public
 * operation fills a Request and hands it to Perform. Perform builds the URL and the string to
 * sign, sets up the one reused curl handle with header, body, upload and progress callbacks, and
 * leaves the outcome in response_. Callers read response_.Success(), and List also parses the XML
 * page it gets back. Bodies stream to an optional sink on 2xx and otherwise collect in
 * Request::responseBody.
 */
#include "BlobService.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <curl/curl.h>
#include <exception>
#include <mutex>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <pugixml.hpp>

#include "support/StopRequest.h"
#include "support/Text.h"

namespace {
constexpr const char* kApiVersion = "2021-12-02";
// Error bodies stop growing once they reach this size, though the chunk that crosses it is still
// kept whole; 2xx bodies without a sink are never capped.
constexpr size_t kMaxErrorBody = 64 * 1024;

void GlobalInit() {
    static std::once_flag once;
    // curl_global_init must run once before the first handle and is not thread-safe, hence
    // call_once.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The first line of the service's error message in an error body, blank when there is none.
std::string ErrorMessageOf(const std::string& body) {
    pugi::xml_document doc;
    if (body.empty() || !doc.load_buffer(body.data(), body.size()))
        return {};
    // A missing <Error><Message> gives an empty string; otherwise the text is cut at its first
    // line break and trimmed.
    std::string msg = doc.child("Error").child_value("Message");
    if (auto nl = msg.find_first_of("\r\n"); nl != std::string::npos)
        msg.resize(nl);
    return TrimBlanks(msg);
}
} // namespace

namespace blobsign {
std::string Base64Encode(std::string_view bytes) {
    // EVP_EncodeBlock writes four characters per three bytes, rounded up, plus a NUL: 5 bytes need
    // 4 × 2 + 1 = 9. The string is then cut to the returned length.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

std::string Base64Decode(std::string_view text) {
    // OpenSSL's decoder is lenient (blanks, missing padding); accept only the canonical form.
    const size_t pad = text.size() >= 1 && text.back() == '='
                           ? (text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1)
                           : 0;
    // The length must be a multiple of four, and every character before the padding must be an
    // ASCII letter, a digit, '+' or '/'; "QQ=" and "Q Q=" both fail here.
    const bool valid = text.size() % 4 == 0 && std::all_of(text.begin(), text.end() - pad, [](char c) {
                           return IsAsciiAlnum(c) || c == '+' || c == '/';
                       });
    if (!valid)
        throw Exception("Ogiltig Base64-text");
    // EVP_DecodeBlock counts padding as zero bytes, so "QQ==" yields 3 bytes, and subtracting pad
    // leaves the 1 real byte; empty text yields empty output.
    std::string out(text.size() / 4 * 3 + 1, '\0');
    const int n =
        EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0)
        throw Exception("Ogiltig Base64-text");
    out.resize(static_cast<size_t>(n) - pad);
    return out;
}

// The key is the raw decoded account key; the 32-byte SHA-256 MAC is returned Base64-encoded as 44
// characters.
std::string Signature(std::string_view decodedKey, std::string_view stringToSign) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!HMAC(EVP_sha256(), decodedKey.data(), static_cast<int>(decodedKey.size()),
              reinterpret_cast<const unsigned char*>(stringToSign.data()), stringToSign.size(), mac, &len))
        throw Exception("HMAC-SHA256 misslyckades");
    return Base64Encode(std::string_view(reinterpret_cast<const char*>(mac), len));
}

// Uses fixed English names and gmtime_r, so the result depends on neither the locale nor the local
// time zone.
std::string HttpDate(std::chrono::system_clock::time_point t) {
    static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                  months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

// Percent-encodes every byte outside letters, digits and "-_.~", with uppercase hex: a space
// becomes %20, and UTF-8 "é" becomes %C3%A9. keepSlash leaves '/' alone, so slashes in blob names
// stay path separators.
std::string UrlEncode(std::string_view text, bool keepSlash) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (IsAsciiAlnum(static_cast<char>(c)) || c == '-' || c == '_' || c == '.' || c == '~' ||
            (keepSlash && c == '/')) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}
} // namespace blobsign

// Holds one request's input and output for Perform. When sink is set, it takes a 2xx body in
// chunks, and responseBody then holds only an error body.
struct TBlobService::Request {
    const char* method = "GET";
    std::string path; // encoded path below the host
    std::vector<std::pair<std::string, std::string>> query;
    std::string_view body;
    bool hasBody = false;
    std::function<void(const char*, size_t)> sink;
    std::string responseBody; // 2xx body when there is no sink; error body (capped) otherwise
};

TBlobService::TBlobService(const std::string& endpoint, const std::string& accountName,
                           const std::string& accountKey, TBlobTimeouts timeouts)
    : account_(accountName), timeouts_(timeouts) {
    std::string ep = TrimBlanks(endpoint);
    const auto sep = ep.find("://");
    // A missing "://" leaves the scheme blank, which is rejected before sep is used.
    const std::string scheme = sep == std::string::npos ? std::string() : LowerAscii(ep.substr(0, sep));
    if (scheme != "http" && scheme != "https")
        throw Exception("Ogiltig adress till lagringstjänsten: " + ep);
    const auto slash = ep.find('/', sep + 3);
    base_ = ep.substr(0, slash);
    basePath_ = slash == std::string::npos ? std::string() : ep.substr(slash);
    while (!basePath_.empty() && basePath_.back() == '/')
        basePath_.pop_back();
    if (base_.size() <= sep + 3)
        throw Exception("Ogiltig adress till lagringstjänsten: " + ep);
    if (IsBlank(accountName))
        throw Exception("Lagringskontots namn saknas");
    // Base64Decode throws on a malformed key; a blank key decodes to nothing and is rejected next.
    key_ = blobsign::Base64Decode(TrimBlanks(accountKey));
    if (key_.empty())
        throw Exception("Lagringskontots nyckel saknas");
    GlobalInit();
    // Every request of this object runs on this one easy handle, so calls on the same object must
    // not overlap.
    curl_ = curl_easy_init();
    if (!curl_)
        throw Exception("curl_easy_init misslyckades");
}

TBlobService::~TBlobService() {
    if (curl_)
        curl_easy_cleanup(static_cast<CURL*>(curl_));
    // Do not leave the key in freed memory.
    OPENSSL_cleanse(key_.data(), key_.size());
}

// Container names are encoded with '/' escaped, blob names with '/' kept, and both paths sit under
// basePath_.
std::string TBlobService::ContainerPath(const std::string& container) const {
    return basePath_ + "/" + blobsign::UrlEncode(container, false);
}

std::string TBlobService::BlobPath(const std::string& container, const std::string& blob) const {
    return ContainerPath(container) + "/" + blobsign::UrlEncode(blob, true);
}

namespace {
struct HeaderState {
    long status = 0;
    std::string reason;
    std::string errorCode;
};

// curl calls this once per header line, status lines included. A new status line resets the state,
// so after an interim "100 Continue" only the final response's status, reason and error code
// remain. "HTTP/1.1 404 Not Found" gives 404 and "Not Found"; "HTTP/2 404" gives 404 with no
// reason.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
    auto* st = static_cast<HeaderState*>(user);
    std::string line(data, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    if (line.rfind("HTTP/", 0) == 0) { // a new status line (after 100 Continue, for example)
        *st = HeaderState{};
        auto sp1 = line.find(' ');
        if (sp1 != std::string::npos) {
            st->status = std::strtol(line.c_str() + sp1 + 1, nullptr, 10);
            auto sp2 = line.find(' ', sp1 + 1);
            if (sp2 != std::string::npos)
                st->reason = TrimBlanks(line.substr(sp2 + 1));
        }
    } else if (auto colon = line.find(':'); colon != std::string::npos) {
        if (LowerAscii(line.substr(0, colon)) == "x-ms-error-code")
            st->errorCode = TrimBlanks(line.substr(colon + 1));
    }
    // Returning anything but the full length would make curl abort the transfer.
    return size * n;
}

struct BodyState {
    HeaderState* headers;
    const std::function<void(const char*, size_t)>* sink;
    std::string* buffer;
    std::exception_ptr failure;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
    auto* st = static_cast<BodyState*>(user);
    const size_t len = size * n;
    const bool ok = st->headers->status >= 200 && st->headers->status < 300;
    // An exception must not unwind through libcurl, so it is stored and 0 is returned to abort;
    // Perform rethrows it after curl_easy_perform.
    if (ok && *st->sink) {
        try {
            (*st->sink)(data, len);
        } catch (...) {
            st->failure = std::current_exception();
            return 0; // aborts the transfer
        }
    } else if (st->buffer->size() < kMaxErrorBody || ok) {
        st->buffer->append(data, len);
    }
    return len;
}

struct UploadState {
    std::string_view data;
    size_t pos = 0;
};

size_t OnRead(char* buf, size_t size, size_t n, void* user) {
    auto* st = static_cast<UploadState*>(user);
    // Hands curl at most what remains; once everything is sent, 0 tells curl the upload is
    // complete.
    const size_t len = std::min(size * n, st->data.size() - st->pos);
    std::memcpy(buf, st->data.data() + st->pos, len);
    st->pos += len;
    return len;
}

struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct ProgressState {
    std::chrono::steady_clock::time_point start;
    std::chrono::seconds stall;
    // Starting at -1 makes the first call, even with 0 bytes, count as movement and start the
    // stall clock.
    curl_off_t moved = -1; // bytes moved either way when last seen
    std::chrono::steady_clock::time_point lastMove;
    bool stalled = false;
};

// A stop of the worker ends a request within about two seconds, also one that the service never answers;
// a request that moves no byte for the stall limit ends too. (Called at least about once a second.)
int OnProgress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* st = static_cast<ProgressState*>(user);
    // A non-zero return makes curl fail with CURLE_ABORTED_BY_CALLBACK, which Perform reports as a
    // worker stop unless stalled is set.
    if (NetworkWaitAborted(st->start))
        return 1;
    const auto now = std::chrono::steady_clock::now();
    if (dlnow + ulnow != st->moved) {
        st->moved = dlnow + ulnow;
        st->lastMove = now;
    } else if (st->stall.count() > 0 && now - st->lastMove >= st->stall) {
        st->stalled = true;
        return 1;
    }
    return 0;
}
} // namespace

void TBlobService::Perform(Request& req) {
    CURL* c = static_cast<CURL*>(curl_);
    curl_easy_reset(c); // keeps the open connection

    // Query pairs are sorted so that the URL and the canonical resource list parameters in the
    // same, name-sorted order.
    std::sort(req.query.begin(), req.query.end());
    std::string url = base_ + req.path;
    std::string canonical = "/" + account_ + req.path;
    for (size_t i = 0; i < req.query.size(); ++i) {
        const auto& [name, value] = req.query[i];
        url +=
            (i == 0 ? "?" : "&") + blobsign::UrlEncode(name, false) + "=" + blobsign::UrlEncode(value, false);
        // The canonical resource has each parameter as lowercased name, colon and unencoded value
        // on its own line, e.g. "/acct/c\ncomp:list\nrestype:container".
        canonical += "\n" + LowerAscii(name) + ":" + value;
    }

    const std::string date = blobsign::HttpDate(std::chrono::system_clock::now());
    // Content-Length is signed as an empty string when there is no body or it is empty: a 5-byte
    // block signs "5", while a container create signs "".
    const std::string length =
        req.hasBody && !req.body.empty() ? std::to_string(req.body.size()) : std::string();
    // Verb, Content-Encoding, -Language, -Length, -MD5, -Type, Date, If-Modified-Since, If-Match,
    // If-None-Match, If-Unmodified-Since, Range, then the x-ms- headers and the resource.
    const std::string stringToSign = std::string(req.method) + "\n\n\n" + length + "\n\n\n\n\n\n\n\n\n" +
                                     "x-ms-date:" + date + "\nx-ms-version:" + kApiVersion + "\n" + canonical;

    std::unique_ptr<curl_slist, SlistDeleter> headers;
    // For a non-empty list, curl_slist_append returns the same head it was given, so reset alone
    // would free the list it is handed; release first avoids that. On null, the old list stays
    // owned and is freed by the throw's unwinding.
    auto add = [&headers](const std::string& h) {
        curl_slist* l = curl_slist_append(headers.get(), h.c_str());
        if (!l)
            throw Exception("curl_slist_append misslyckades");
        (void)headers.release();
        headers.reset(l);
    };
    add("x-ms-date: " + date);
    add(std::string("x-ms-version: ") + kApiVersion);
    add("Authorization: SharedKey " + account_ + ":" + blobsign::Signature(key_, stringToSign));
    // An empty Expect header stops curl from sending "Expect: 100-continue" on uploads, so the
    // body goes out without waiting for an interim reply.
    add("Expect:");

    HeaderState hs;
    req.responseBody.clear();
    BodyState bs{&hs, &req.sink, &req.responseBody, nullptr};
    UploadState us{req.body, 0};
    char errbuf[CURL_ERROR_SIZE] = {};

    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // Only http and https are allowed, and redirects are not followed, so a signed request is not
    // resent to another location.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // NOSIGNAL keeps curl from using signals for timeouts, which a multi-threaded program needs.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts_.Connect.count()));
    // Connect bounds connection setup and Request bounds the whole transfer; the stall check in
    // OnProgress comes on top of both.
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeouts_.Request.count()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &hs);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &bs);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    ProgressState progress;
    progress.start = progress.lastMove = std::chrono::steady_clock::now();
    progress.stall = timeouts_.Stall;
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &progress);
    // A PUT reads its body through OnRead with the exact size, so the Content-Length sent matches
    // the one signed; verbs other than GET and PUT, such as DELETE, go as a custom request.
    if (std::strcmp(req.method, "PUT") == 0) {
        curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(c, CURLOPT_READFUNCTION, OnRead);
        curl_easy_setopt(c, CURLOPT_READDATA, &us);
        curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    } else if (std::strcmp(req.method, "GET") != 0) {
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method);
    }

    const CURLcode rc = curl_easy_perform(c);
    // errbuf lives on this stack frame, so curl is told to forget it before the function returns.
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
    if (bs.failure)
        std::rethrow_exception(bs.failure);
    response_ = TBlobResponse{};
    if (rc != CURLE_OK) {
        std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
        // An abort from OnProgress is told apart by the stalled flag: either a stall or a worker
        // stop.
        if (rc == CURLE_ABORTED_BY_CALLBACK)
            text = progress.stalled ? "inget svar på " + std::to_string(progress.stall.count()) + " sekunder"
                                    : "överföringen avbröts eftersom arbetet stoppas";
        // The third argument is true only for a stall or a curl timeout; hs.status is whatever
        // status arrived before the failure, 0 if none.
        throw EBlobError("Lagringstjänsten kunde inte nås: " + text, hs.status,
                         progress.stalled || rc == CURLE_OPERATION_TIMEDOUT);
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    response_.StatusCode = status;
    // The message is the first non-empty one of: the XML body's Message, the status line's reason,
    // or "HTTP" plus the code.
    if (!response_.Success()) {
        response_.ErrorCode = hs.errorCode;
        response_.StatusMessage = ErrorMessageOf(req.responseBody);
        if (response_.StatusMessage.empty())
            response_.StatusMessage = hs.reason;
        if (response_.StatusMessage.empty())
            response_.StatusMessage = "HTTP " + std::to_string(status);
    }
}

TBlobService::TListPage TBlobService::List(const std::string& path,
                                           std::vector<std::pair<std::string, std::string>> query,
                                           const char* itemElement) {
    Request req;
    req.path = path;
    req.query = std::move(query);
    Perform(req);
    // Unlike the other operations, which return Success(), listing throws on any non-2xx status.
    if (!response_.Success())
        throw EBlobError(response_.StatusMessage, response_.StatusCode);
    pugi::xml_document doc;
    if (!doc.load_buffer(req.responseBody.data(), req.responseBody.size()))
        throw EBlobError("Lagringstjänstens lista kunde inte läsas", response_.StatusCode);
    auto root = doc.child("EnumerationResults");
    if (!root)
        throw EBlobError("Lagringstjänstens lista kunde inte läsas", response_.StatusCode);
    TListPage page;
    // The item name also names its group: "Blob" items sit in <Blobs>, and "Container" items in
    // <Containers>.
    const std::string group = std::string(itemElement) + "s";
    for (auto item : root.child(group.c_str()).children(itemElement))
        page.Names.emplace_back(item.child_value("Name"));
    // NextMarker is blank on the last page; passing it back as marker fetches the next page.
    page.NextMarker = root.child_value("NextMarker");
    return page;
}

namespace {
void AddPaging(std::vector<std::pair<std::string, std::string>>& q, const std::string& prefix,
               const std::string& marker, int maxResults) {
    // An empty prefix or marker, and a maxResults of 0 or less, are left out so the service
    // applies its defaults.
    if (!prefix.empty())
        q.emplace_back("prefix", prefix);
    if (!marker.empty())
        q.emplace_back("marker", marker);
    if (maxResults > 0)
        q.emplace_back("maxresults", std::to_string(maxResults));
}
} // namespace

TBlobService::TListPage TBlobService::ListContainers(const std::string& prefix, const std::string& marker,
                                                     int maxResults) {
    std::vector<std::pair<std::string, std::string>> q{{"comp", "list"}};
    AddPaging(q, prefix, marker, maxResults);
    // Without an endpoint path the listing goes to "/", so the request path is never empty.
    return List(basePath_.empty() ? "/" : basePath_, std::move(q), "Container");
}

TBlobService::TListPage TBlobService::ListBlobs(const std::string& container, const std::string& prefix,
                                                const std::string& marker, int maxResults) {
    std::vector<std::pair<std::string, std::string>> q{{"restype", "container"}, {"comp", "list"}};
    AddPaging(q, prefix, marker, maxResults);
    return List(ContainerPath(container), std::move(q), "Blob");
}

bool TBlobService::CreateContainer(const std::string& container) {
    Request req;
    req.method = "PUT";
    req.path = ContainerPath(container);
    req.query = {{"restype", "container"}};
    req.hasBody = true;
    Perform(req);
    return response_.Success();
}

bool TBlobService::DeleteContainer(const std::string& container) {
    Request req;
    req.method = "DELETE";
    req.path = ContainerPath(container);
    req.query = {{"restype", "container"}};
    Perform(req);
    return response_.Success();
}

bool TBlobService::PutBlock(const std::string& container, const std::string& blob, const std::string& blockId,
                            std::string_view content) {
    Request req;
    req.method = "PUT";
    req.path = BlobPath(container, blob);
    // Block IDs are Base64 text; UrlEncode escapes their '+', '/' and '=' in the URL, while the
    // canonical resource keeps them raw.
    req.query = {{"comp", "block"}, {"blockid", blockId}};
    req.body = content;
    req.hasBody = true;
    Perform(req);
    return response_.Success();
}

bool TBlobService::PutBlockList(const std::string& container, const std::string& blob,
                                const std::vector<std::string>& blockIds) {
    // Every ID is listed as Uncommitted, so the blob is committed from the blocks just put, in the
    // order given.
    std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?><BlockList>";
    for (const auto& id : blockIds)
        xml += "<Uncommitted>" + id + "</Uncommitted>"; // Base64 needs no escaping
    xml += "</BlockList>";
    Request req;
    req.method = "PUT";
    req.path = BlobPath(container, blob);
    req.query = {{"comp", "blocklist"}};
    req.body = xml;
    req.hasBody = true;
    Perform(req);
    return response_.Success();
}

bool TBlobService::GetBlob(const std::string& container, const std::string& blob,
                           const std::function<void(const char*, size_t)>& sink) {
    Request req;
    req.path = BlobPath(container, blob);
    // The sink gets chunks only on a 2xx status; an error body goes to responseBody and feeds
    // StatusMessage instead.
    req.sink = sink;
    Perform(req);
    return response_.Success();
}

bool TBlobService::DeleteBlob(const std::string& container, const std::string& blob) {
    Request req;
    req.method = "DELETE";
    req.path = BlobPath(container, blob);
    Perform(req);
    return response_.Success();
}
