#include "MailSession.h"

#include "support/StopRequest.h"
#include "support/brFunc.h"

#include <curl/curl.h>

#include <algorithm>
#include <glib.h>
#include <mutex>

namespace {
void GlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct TUploadSource {
    std::string_view data;
    size_t pos = 0;
};

size_t ReadFromView(char* buffer, size_t size, size_t count, void* source) {
    auto* s = static_cast<TUploadSource*>(source);
    size_t n = std::min(size * count, s->data.size() - s->pos);
    std::copy_n(s->data.data() + s->pos, n, buffer);
    s->pos += n;
    return n;
}

struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Why a command failed, in words the administrator can act on.
const char* Reason(CURLcode code) {
    switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
        return "Servernamnet kunde inte slås upp.";
    case CURLE_COULDNT_CONNECT:
        return "Servern svarar inte på porten.";
    case CURLE_OPERATION_TIMEDOUT:
        return "Servern svarade inte inom tidsgränsen.";
    case CURLE_SSL_CONNECT_ERROR:
        return "TLS-förhandlingen med servern misslyckades.";
    case CURLE_PEER_FAILED_VERIFICATION:
        return "Serverns certifikat kunde inte verifieras.";
    case CURLE_USE_SSL_FAILED:
        return "Servern erbjuder inte STARTTLS, som inställningarna kräver.";
    case CURLE_LOGIN_DENIED:
        return "Användarnamnet eller lösenordet godtogs inte.";
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
        return "Förbindelsen med servern bröts.";
    case CURLE_SSL_CACERT_BADFILE:
        return "CA-certifikaten kunde inte läsas.";
    case CURLE_ABORTED_BY_CALLBACK:
        return "Överföringen avbröts eftersom arbetet stoppas.";
    default:
        return "";
    }
}

const char* Scheme(TMailProtocol protocol, bool implicitTls) {
    switch (protocol) {
    case TMailProtocol::POP3:
        return implicitTls ? "pop3s" : "pop3";
    case TMailProtocol::IMAP4:
        return implicitTls ? "imaps" : "imap";
    case TMailProtocol::SMTP:
        break;
    }
    return implicitTls ? "smtps" : "smtp";
}

// The host as a URL holds it; a text that could change the URL's meaning is refused.
std::string UrlHost(const std::string& host, const char* protocol) {
    const bool bad =
        host.empty() || std::any_of(host.begin(), host.end(), [](char c) {
            auto u = static_cast<unsigned char>(c);
            return u <= 32 || u == 127 || std::string_view("/?#@\\[]").find(c) != std::string_view::npos;
        });
    if (bad)
        throw EmyException(std::string("Felaktigt servernamn \"") + host + "\" för " + protocol +
                           "-servern.");
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// An address for the SMTP envelope: no line breaks, brackets or blanks that could change the command.
const std::string& CheckedAddress(const std::string& address) {
    const bool bad = address.empty() || std::any_of(address.begin(), address.end(), [](char c) {
                         auto u = static_cast<unsigned char>(c);
                         return u <= 32 || u == 127 || c == '<' || c == '>';
                     });
    if (bad)
        throw EmyException("Felaktig e-postadress \"" + MarkLineBreaks(address) + "\".");
    return address;
}

// The message with every line end as CR LF and a CR LF at its end.
std::string WithCrLf(std::string_view message) {
    std::string out;
    out.reserve(message.size() + message.size() / 32 + 2);
    for (size_t i = 0; i < message.size(); ++i) {
        char c = message[i];
        if (c == '\r') {
            out += "\r\n";
            if (i + 1 < message.size() && message[i + 1] == '\n')
                ++i;
        } else if (c == '\n') {
            out += "\r\n";
        } else {
            out.push_back(c);
        }
    }
    if (out.size() < 2 || out.compare(out.size() - 2, 2, "\r\n") != 0)
        out += "\r\n";
    return out;
}

std::vector<std::string> Words(const std::string& line) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        size_t j = i;
        while (j < line.size() && line[j] != ' ' && line[j] != '\t')
            ++j;
        if (j > i)
            words.push_back(line.substr(i, j - i));
        i = j;
    }
    return words;
}

// A word of a parenthesised IMAP list without its parentheses.
std::string TrimParens(std::string word) {
    while (!word.empty() && word.front() == '(')
        word.erase(0, 1);
    while (!word.empty() && word.back() == ')')
        word.pop_back();
    return word;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(std::move(line));
        start = end + 1;
    }
    return lines;
}
} // namespace

const char* MailProtocolName(TMailProtocol protocol) {
    switch (protocol) {
    case TMailProtocol::POP3:
        return "POP3";
    case TMailProtocol::IMAP4:
        return "IMAP4";
    case TMailProtocol::SMTP:
        break;
    }
    return "SMTP";
}

void TMailSession::CurlDeleter::operator()(CURL* h) const {
    curl_easy_cleanup(h);
}

TMailSession::TMailSession(TMailProtocol protocol, const TMailServerSettings& server,
                           TMailSessionOptions options)
    : protocol_(protocol), server_(server), options_(std::move(options)) {
    GlobalInit();
    mask_.Add(server_.Password);
    for (const auto& p : options_.MaskAlso)
        mask_.Add(p);
    if (protocol_ == TMailProtocol::IMAP4 && !options_.FullProtocolLog)
        options_.ProtocolLog = nullptr;
    errorBuffer_.assign(CURL_ERROR_SIZE, '\0');
}

TMailSession::~TMailSession() {
    // Derived sessions close first; this only releases a handle that is left.
    options_.ProtocolLog = nullptr;
    curl_.reset();
}

void TMailSession::SetProtocolLog(TProtocolLog log) {
    if (protocol_ != TMailProtocol::IMAP4 || options_.FullProtocolLog)
        options_.ProtocolLog = std::move(log);
}

CURL* TMailSession::Handle() {
    if (curl_)
        return curl_.get();
    CURL* h = curl_easy_init();
    if (!h)
        throw EmyException(std::string("Kunde inte skapa en förbindelse för ") + MailProtocolName(protocol_) +
                           ".");
    curl_.reset(h);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer_.data());
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.ConnectTimeout.count()));
    const long readSeconds =
        std::max<long>(1, static_cast<long>((options_.ReadTimeout.count() + 999) / 1000));
    curl_easy_setopt(h, CURLOPT_SERVER_RESPONSE_TIMEOUT, readSeconds);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, readSeconds);
    const char* protocols = protocol_ == TMailProtocol::POP3    ? "pop3,pop3s"
                            : protocol_ == TMailProtocol::IMAP4 ? "imap,imaps"
                                                                : "smtp,smtps";
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols);
    // TLS: the server's certificate and name are always verified, TLS 1.2 at least.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    if (!options_.CaFile.empty())
        curl_easy_setopt(h, CURLOPT_CAINFO, options_.CaFile.c_str());
    long useSsl = CURLUSESSL_NONE;
    if (server_.TlsMode == tmRequired)
        useSsl = CURLUSESSL_ALL;
    else if (server_.TlsMode == tmExplicit)
        useSsl = CURLUSESSL_TRY;
    curl_easy_setopt(h, CURLOPT_USE_SSL, useSsl);
    // A blank user name means no login at all (for SMTP: a server that takes mail without one).
    if (!IsBlank(server_.UserName)) {
        curl_easy_setopt(h, CURLOPT_USERNAME, server_.UserName.c_str());
        curl_easy_setopt(h, CURLOPT_PASSWORD, server_.Password.c_str());
        // The SMTP login is the LOGIN exchange (user name and password each base-64 encoded).
        if (protocol_ == TMailProtocol::SMTP)
            curl_easy_setopt(h, CURLOPT_LOGIN_OPTIONS, "AUTH=LOGIN");
    }
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &TMailSession::TlsCallback);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, this);
    curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, &TMailSession::DebugCallback);
    curl_easy_setopt(h, CURLOPT_DEBUGDATA, this);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &TMailSession::WriteCallback);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
    // A stop of the worker ends a wait for the server within about two seconds.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &TMailSession::ProgressCallback);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, this);
    return h;
}

namespace {
// A refusal for the message's size: the status codes of RFC 3463 for a message too big (5.3.4) or over a
// limit (5.2.3), or the reply 552 to the message itself (at RCPT TO 552 says the mailbox is full).
bool IsSizeRefusal(long reply, const std::string& line, bool atRecipient) {
    return line.find(" 5.3.4") != std::string::npos || line.find(" 5.2.3") != std::string::npos ||
           (reply == 552 && !atRecipient);
}
} // namespace

std::string TMailSession::Perform(const TCommand& command) {
    CURL* h = Handle();
    const std::string url = std::string(Scheme(protocol_, server_.TlsMode == tmImplicit)) + "://" +
                            UrlHost(server_.Host, MailProtocolName(protocol_)) + ":" +
                            std::to_string(server_.Port) + command.Path;
    std::string body;
    TUploadSource upload{command.Upload};
    std::unique_ptr<curl_slist, SlistDeleter> rcpt;
    for (const auto& r : command.MailRcpt) {
        curl_slist* l = curl_slist_append(rcpt.get(), r.c_str());
        if (!l)
            throw std::bad_alloc();
        rcpt.release();
        rcpt.reset(l);
    }
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, command.Custom.empty() ? nullptr : command.Custom.c_str());
    curl_easy_setopt(h, CURLOPT_NOBODY, command.NoBody ? 1L : 0L);
    body_ = &body;
    const bool sending = protocol_ == TMailProtocol::SMTP && !command.MailRcpt.empty();
    curl_easy_setopt(h, CURLOPT_UPLOAD, sending ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, sending ? &ReadFromView : nullptr);
    curl_easy_setopt(h, CURLOPT_READDATA, sending ? &upload : nullptr);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE,
                     sending ? static_cast<curl_off_t>(command.Upload.size()) : -1);
    curl_easy_setopt(h, CURLOPT_MAIL_FROM, sending ? command.MailFrom.c_str() : nullptr);
    curl_easy_setopt(h, CURLOPT_MAIL_RCPT, sending ? rcpt.get() : nullptr);
    // A send always follows the exchange, so that a refused recipient can be named.
    curl_easy_setopt(h, CURLOPT_VERBOSE, Logging() || sending ? 1L : 0L);
    errorBuffer_[0] = '\0';
    lastRcpt_.clear();
    lastReply_.clear();
    lastLine_.clear();

    const bool wasConnected = connected_;
    saidGoodbye_ = command.Custom == "QUIT" || command.Custom == "LOGOUT";
    tlsStarted_ = false;
    commandStart_ = std::chrono::steady_clock::now();
    CURLcode rc = curl_easy_perform(h);
    // The lists and the upload source end with this call: leave curl no pointer to them.
    curl_easy_setopt(h, CURLOPT_MAIL_RCPT, nullptr);
    curl_easy_setopt(h, CURLOPT_READDATA, nullptr);
    body_ = nullptr;
    FlushData();

    long connects = 0;
    curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &connects);
    lastNewConnections_ = connects;
    if (connects > 0)
        encrypted_ = tlsStarted_;
    curl_socket_t socket = CURL_SOCKET_BAD;
    curl_easy_getinfo(h, CURLINFO_ACTIVESOCKET, &socket);
    connected_ = socket != CURL_SOCKET_BAD;
    if (rc != CURLE_OK) {
        std::string detail = errorBuffer_.c_str();
        if (detail.empty())
            detail = curl_easy_strerror(rc);
        // curl ends a send at the first recipient the server refuses ("RCPT failed: 550") and closes
        // the connection; only a permanent refusal (5xx) is the recipient's own fault.
        long reply = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply);
        if (sending && rc == CURLE_SEND_ERROR && detail.starts_with("RCPT failed") && reply / 100 == 5) {
            const std::string reason = lastRcpt_.empty() ? "Servern tog inte emot mottagaren."
                                                         : "Servern tog inte emot mottagaren " + lastRcpt_ +
                                                               " (" + lastReply_ + ").";
            ERecipientRefused e(FailureText(command.What, rc, detail, reason));
            e.ErrorCode = rc;
            e.Reply = reply;
            e.TooLarge = IsSizeRefusal(reply, lastReply_, true);
            e.Recipient = lastRcpt_;
            throw e;
        }
        // Refused for good at MAIL FROM, DATA or the end of the data.
        if (sending && reply / 100 == 5 && (rc == CURLE_SEND_ERROR || rc == CURLE_WEIRD_SERVER_REPLY)) {
            ESmtpRefused e(FailureText(command.What, rc, detail,
                                       "Servern tog inte emot meddelandet (" + lastLine_ + ")."));
            e.ErrorCode = rc;
            e.Reply = reply;
            e.TooLarge = IsSizeRefusal(reply, lastLine_, false);
            throw e;
        }
        EmyException e(FailureText(command.What, rc, detail));
        e.ErrorCode = rc;
        throw e;
    }
    if (wasConnected && connects > 0)
        ConnectionReplaced();
    return body;
}

std::string TMailSession::ServerLabel() const {
    return std::string(MailProtocolName(protocol_)) + "-servern " + server_.Host + ":" +
           std::to_string(server_.Port);
}

std::string TMailSession::FailureText(const std::string& what, int code, const std::string& detail,
                                      const std::string& reason) const {
    std::string text = ServerLabel() + ": " + what + " misslyckades.";
    if (!reason.empty())
        text += " " + reason;
    else if (const std::string own = Reason(static_cast<CURLcode>(code)); !own.empty())
        text += " " + own;
    text += " (curl " + std::to_string(code) + ": " + detail + ")";
    return MarkLineBreaks(mask_.Apply(text));
}

void TMailSession::Connect() {
    if (connected_)
        return;
    Perform({.What = "anslutningen", .Custom = "NOOP", .NoBody = true});
}

void TMailSession::CloseConnection() {
    if (connected_ && !saidGoodbye_ && options_.FullProtocolLog && options_.ProtocolLog) {
        try {
            Perform({.What = "avslutningen",
                     .Custom = protocol_ == TMailProtocol::IMAP4 ? "LOGOUT" : "QUIT",
                     .NoBody = protocol_ == TMailProtocol::POP3});
        } catch (const EmyException&) {
            // The connection closes all the same.
        }
    }
    curl_.reset();
    if (logConnected_) {
        logConnected_ = false;
        Log("Disconnected.");
    }
    connected_ = false;
    encrypted_ = false;
}

CURLcode TMailSession::TlsCallback(CURL*, void*, void* self) {
    static_cast<TMailSession*>(self)->tlsStarted_ = true;
    return CURLE_OK;
}

size_t TMailSession::WriteCallback(char* data, size_t size, size_t count, void* self) {
    auto* session = static_cast<TMailSession*>(self);
    const std::string_view chunk(data, size * count);
    if (session->body_)
        session->body_->append(chunk);
    // The data of a reply (a listing, a message) is logged from here: curl's debug hook misses what
    // arrives together with the reply's first line. curl hands it over in pieces; they are gathered into
    // one line, written before the next event or at the end of the command.
    if (session->Logging())
        session->pendingData_.append(chunk);
    return chunk.size();
}

int TMailSession::ProgressCallback(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return NetworkWaitAborted(static_cast<TMailSession*>(self)->commandStart_) ? 1 : 0;
}

int TMailSession::DebugCallback(CURL*, int type, char* data, size_t size, void* self) {
    static_cast<TMailSession*>(self)->Debug(type, std::string_view(data, size));
    return 0;
}

void TMailSession::FlushData() {
    if (pendingData_.empty())
        return;
    if (!Logging()) {
        pendingData_.clear();
        return;
    }
    std::string data;
    data.swap(pendingData_);
    Log("Received: " + MarkLineBreaks(mask_.Apply(data)));
}

void TMailSession::Debug(int type, std::string_view data) {
    // A send remembers each recipient it names and the server's answer to it.
    constexpr std::string_view rcptTo = "RCPT TO:<";
    if (type == CURLINFO_HEADER_OUT && data.starts_with(rcptTo)) {
        const std::string_view address = data.substr(rcptTo.size());
        lastRcpt_ = address.substr(0, address.find('>'));
        lastReply_.clear();
    } else if (type == CURLINFO_HEADER_IN && !lastRcpt_.empty() && lastReply_.empty()) {
        lastReply_ = data.substr(0, data.find_first_of("\r\n"));
    }
    if (type == CURLINFO_HEADER_IN && protocol_ == TMailProtocol::SMTP)
        lastLine_ = MarkLineBreaks(std::string(data.substr(0, data.find_first_of("\r\n"))));
    if (!Logging())
        return;
    FlushData();
    switch (type) {
    case CURLINFO_TEXT:
        if (data.starts_with("Connected to ") && !logConnected_) {
            logConnected_ = true;
            Log("Connected.");
        } else if (data.starts_with("Closing connection") && logConnected_) {
            logConnected_ = false;
            Log("Disconnected.");
        }
        break;
    case CURLINFO_HEADER_IN:
        Log("Received: " + MarkLineBreaks(mask_.Apply(data)));
        break;
    case CURLINFO_HEADER_OUT:
    case CURLINFO_DATA_OUT:
        Log("Sent: " + MarkLineBreaks(mask_.Apply(data)));
        break;
    default: // the data of replies comes through WriteCallback; TLS records carry nothing readable
        break;
    }
}

void TMailSession::Log(const std::string& line) {
    if (!Logging())
        return;
    try {
        options_.ProtocolLog(line);
    } catch (...) {
        // A protocol line that cannot be delivered is dropped; logging never stops a connection.
    }
}

// ---- incoming ----

const std::string& TIncomingMailSession::CheckedId(const std::string& id) {
    if (id.empty() || id.size() > 10 ||
        !std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; }))
        throw EmyException("Felaktigt meddelande-id \"" + MarkLineBreaks(id) + "\".");
    return id;
}

TPop3Session::TPop3Session(const TMailServerSettings& server, TMailSessionOptions options)
    : TIncomingMailSession(TMailProtocol::POP3, server, std::move(options)) {}

TPop3Session::~TPop3Session() {
    try {
        Close();
    } catch (...) {
    }
}

namespace {
// "number unique-id" lines of a UIDL listing (or "number size" lines of LIST) as number -> second word.
std::map<std::string, std::string> ListingOf(const std::string& reply) {
    std::map<std::string, std::string> listing;
    for (const auto& line : Lines(reply)) {
        auto words = Words(line);
        if (!words.empty())
            listing[words[0]] = words.size() > 1 ? words[1] : std::string();
    }
    return listing;
}
} // namespace

std::vector<std::string> TPop3Session::ListMessages() {
    std::string reply;
    // Unique ids let the session find a message again after a batch of deletions renumbered the rest; a
    // server without them is listed again after a batch (LIST), and each message is found by its number
    // less the messages before it that the batches removed, its size confirming it.
    try {
        reply = Perform({.What = "listningen av meddelanden", .Path = "/", .Custom = "UIDL"});
        withUids_ = true;
    } catch (const EmyException& e) {
        // The refusal ("-ERR") ends curl's connection; the listing logs in anew.
        if (e.ErrorCode != CURLE_WEIRD_SERVER_REPLY)
            throw;
        reply = Perform({.What = "listningen av meddelanden", .Path = "/"});
        withUids_ = false;
    }
    std::vector<std::string> ids;
    uidOf_.clear();
    numberOf_.clear();
    sizeOf_.clear();
    removed_.clear();
    renumber_ = false;
    for (const auto& line : Lines(reply)) {
        auto words = Words(line);
        if (words.empty())
            continue;
        ids.push_back(CheckedId(words[0]));
        (withUids_ ? uidOf_ : sizeOf_)[words[0]] = words.size() > 1 ? words[1] : std::string();
    }
    // Whether the server gives a message's header lines without the message (TOP), asked before any
    // deletion is marked: a refusal ends the connection.
    topWorks_ = false;
    if (!withUids_ && !ids.empty()) {
        try {
            Perform({.What = "hämtningen av huvudet på meddelande " + ids.front(),
                     .Path = "/",
                     .Custom = "TOP " + ids.front() + " 0"});
            topWorks_ = true;
        } catch (const EmyException& e) {
            if (e.ErrorCode != CURLE_WEIRD_SERVER_REPLY)
                throw;
        }
    }
    return ids;
}

std::string TPop3Session::Number(const std::string& id) {
    CheckedId(id);
    if (withUids_ ? uidOf_.empty() : sizeOf_.empty())
        return id;
    if (renumber_) {
        numberOf_.clear();
        if (withUids_) {
            for (const auto& [number, uid] :
                 ListingOf(Perform({.What = "listningen av meddelanden", .Path = "/", .Custom = "UIDL"})))
                numberOf_[uid] = CheckedId(number);
        } else {
            // number -> size now
            for (const auto& [number, size] :
                 ListingOf(Perform({.What = "listningen av meddelanden", .Path = "/"})))
                numberOf_[CheckedId(number)] = size;
        }
        renumber_ = false;
    }
    if (numberOf_.empty() && removed_.empty())
        return id; // no batch has ended yet: the listing's numbers hold
    const std::string gone = ServerLabel() + ": meddelande " + id + " finns inte längre i brevlådan.";
    if (withUids_) {
        const auto uid = uidOf_.find(id);
        const auto number = uid == uidOf_.end() ? numberOf_.end() : numberOf_.find(uid->second);
        if (number == numberOf_.end())
            throw EmyException(gone);
        return number->second;
    }
    // The batches removed the messages they marked and nothing else; a message of another size at the
    // place means that another program changed the mailbox: nothing more is taken in this session.
    const unsigned long listed = std::stoul(id);
    const auto before = std::count_if(removed_.begin(), removed_.end(),
                                      [&](const std::string& r) { return std::stoul(r) < listed; });
    const std::string number = std::to_string(listed - static_cast<unsigned long>(before));
    const auto now = numberOf_.find(number);
    const auto was = sizeOf_.find(id);
    if (removed_.count(id) || now == numberOf_.end() || was == sizeOf_.end() || now->second != was->second)
        throw EmyException(gone + " Brevlådan ändrades av ett annat program; resten hämtas nästa gång.");
    return number;
}

std::string TPop3Session::HeadKey(const std::string& id) {
    if (withUids_ || !topWorks_)
        return {};
    const auto size = sizeOf_.find(id);
    if (size == sizeOf_.end())
        return {};
    EndBatchIfDue();
    const std::string number = Number(id);
    const std::string head = Perform({.What = "hämtningen av huvudet på meddelande " + CheckedId(id),
                                      .Path = "/",
                                      .Custom = "TOP " + number + " 0"});
    gchar* sum = g_compute_checksum_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(head.data()),
                                             head.size());
    const std::string key = size->second + " " + (sum ? sum : "");
    g_free(sum);
    return key;
}

void TPop3Session::EndBatchIfDue() {
    if (marked_.empty() || Options().DeleteBatch == 0)
        return;
    if (marked_.size() < Options().DeleteBatch &&
        std::chrono::steady_clock::now() - batchStart_ < Options().DeleteBatchTime)
        return;
    Commit();
    renumber_ = true;
}

std::string TPop3Session::FetchMessage(const std::string& id) {
    EndBatchIfDue();
    return Perform({.What = "hämtningen av meddelande " + CheckedId(id), .Path = "/" + Number(id)});
}

void TPop3Session::MarkDeleted(const std::string& id) {
    const std::string number = Number(id);
    Perform(
        {.What = "borttagningen av meddelande " + CheckedId(id), .Custom = "DELE " + number, .NoBody = true});
    if (marked_.empty())
        batchStart_ = std::chrono::steady_clock::now();
    marked_.push_back(id);
    EndBatchIfDue();
}

std::string TPop3Session::UniqueId(const std::string& id) {
    const auto uid = uidOf_.find(id);
    return uid == uidOf_.end() ? std::string() : uid->second;
}

// POP3 deletions live only as long as the connection that marked them.
std::string TPop3Session::LostMarksText() const {
    return ServerLabel() + ": förbindelsen bröts, så inga meddelanden togs bort. De hämtas igen nästa gång.";
}

void TPop3Session::ConnectionReplaced() {
    if (marked_.empty())
        return;
    // The old connection's marks are gone; undo the new one's too, so that a commit removes nothing
    // rather than some of the messages.
    marked_.clear();
    try {
        Perform({.What = "återställningen", .Custom = "RSET", .NoBody = true});
    } catch (const EmyException&) {
    }
    throw EmyException(LostMarksText());
}

void TPop3Session::Commit() {
    if (!marked_.empty() && !Connected()) {
        marked_.clear();
        CloseConnection();
        throw EmyException(LostMarksText());
    }
    if (Connected()) {
        // QUIT makes the deletions take effect; its reply says whether they did.
        Perform({.What = "borttagningen av meddelanden", .Custom = "QUIT", .NoBody = true});
    }
    removed_.insert(marked_.begin(), marked_.end());
    marked_.clear();
    CloseConnection();
}

void TPop3Session::Close() {
    if (!marked_.empty() && Connected()) {
        try {
            Perform({.What = "återställningen", .Custom = "RSET", .NoBody = true});
        } catch (const EmyException&) {
            // A lost connection undoes the marks on the server as well.
        }
    }
    marked_.clear();
    CloseConnection();
}

TImap4Session::TImap4Session(const TMailServerSettings& server, TMailSessionOptions options)
    : TIncomingMailSession(TMailProtocol::IMAP4, server, std::move(options)) {}

TImap4Session::~TImap4Session() {
    try {
        Close();
    } catch (...) {
    }
}

namespace {
// The UIDs of a UID SEARCH reply.
std::vector<std::string> SearchResult(const std::string& reply) {
    std::vector<std::string> ids;
    for (const auto& line : Lines(reply)) {
        auto words = Words(line);
        if (words.size() < 2 || words[0] != "*" || !SameTextAscii(words[1], "SEARCH"))
            continue;
        for (size_t i = 2; i < words.size(); ++i)
            ids.push_back(words[i]);
    }
    return ids;
}
} // namespace

std::vector<std::string> TImap4Session::ListMessages() {
    const std::string reply = Perform({.What = "listningen av meddelanden",
                                       .Path = std::string("/") + Folder,
                                       .Custom = "UID SEARCH UNDELETED"});
    std::vector<std::string> ids;
    for (const std::string& id : SearchResult(reply))
        ids.push_back(CheckedId(id));
    uidValidity_.reset();
    return ids;
}

bool TImap4Session::Listed(const std::string& id) {
    const std::string reply = Perform({.What = "sökningen efter meddelande " + id,
                                       .Path = std::string("/") + Folder,
                                       .Custom = "UID SEARCH UID " + id});
    const std::vector<std::string> found = SearchResult(reply);
    return std::find(found.begin(), found.end(), id) != found.end();
}

std::string TImap4Session::UniqueId(const std::string& id) {
    // A UID names a message only together with the folder's UIDVALIDITY, asked once per listing.
    if (!uidValidity_) {
        uidValidity_.emplace();
        const std::string status = Perform({.What = "listningen av meddelanden",
                                            .Path = std::string("/") + Folder,
                                            .Custom = std::string("STATUS ") + Folder + " (UIDVALIDITY)"});
        for (const auto& line : Lines(status)) {
            const auto words = Words(line);
            for (size_t i = 0; i + 1 < words.size(); ++i)
                if (SameTextAscii(TrimParens(words[i]), "UIDVALIDITY") &&
                    TrimParens(words[i + 1]).find_first_not_of("0123456789") == std::string::npos)
                    *uidValidity_ = TrimParens(words[i + 1]);
        }
    }
    return uidValidity_->empty() ? id : *uidValidity_ + "/" + id;
}

std::string TImap4Session::FetchMessage(const std::string& id) {
    try {
        return Perform({.What = "hämtningen av meddelande " + CheckedId(id),
                        .Path = std::string("/") + Folder + "/;UID=" + id});
    } catch (const EmyException& e) {
        // curl finds no message when the server answers the fetch without one; only a message that the
        // folder no longer holds is passed over.
        bool listed = true;
        if (e.ErrorCode == CURLE_REMOTE_FILE_NOT_FOUND) {
            try {
                listed = Listed(id);
            } catch (const EmyException&) {
                // Unknown: the fetch's own failure stands.
            }
        }
        if (listed)
            throw;
        EMessageVanished vanished(ServerLabel() + ": meddelande " + id + " finns inte längre i brevlådan.");
        vanished.ErrorCode = e.ErrorCode;
        throw vanished;
    }
}

void TImap4Session::MarkDeleted(const std::string& id) {
    Perform({.What = "borttagningen av meddelande " + CheckedId(id),
             .Path = std::string("/") + Folder,
             .Custom = "UID STORE " + id + " +FLAGS.SILENT (\\Deleted)"});
    marked_.push_back(id);
}

void TImap4Session::Commit() {
    // CLOSE removes every flagged message (also those a stopped run flagged) without listing them one by
    // one, so its reply stays small at any mailbox size.
    const bool pending = !marked_.empty() || Connected();
    marked_.clear();
    if (pending) {
        try {
            Perform({.What = "borttagningen av meddelanden",
                     .Path = std::string("/") + Folder,
                     .Custom = "CLOSE"});
        } catch (...) {
            CloseConnection();
            throw;
        }
    }
    CloseConnection();
}

void TImap4Session::Close() {
    // The flags stay: a flagged message has been handled, and the next run removes it.
    marked_.clear();
    CloseConnection();
}

std::unique_ptr<TIncomingMailSession> CreateIncomingSession(const TMailSettings& settings,
                                                            TMailSessionOptions options) {
    if (settings.isPOP3)
        return std::make_unique<TPop3Session>(settings.Pop3, std::move(options));
    return std::make_unique<TImap4Session>(settings.Imap4, std::move(options));
}

// ---- SMTP ----

TSmtpSession::TSmtpSession(const TMailServerSettings& server, TMailSessionOptions options)
    : TMailSession(TMailProtocol::SMTP, server, std::move(options)) {}

TSmtpSession::~TSmtpSession() {
    CloseConnection();
}

void TSmtpSession::Send(const std::string& from, const std::vector<std::string>& recipients,
                        std::string_view message) {
    if (recipients.empty())
        throw EmyException("Meddelandet har ingen mottagare.");
    TCommand command{.What = "sändningen av e-post", .MailFrom = "<" + CheckedAddress(from) + ">"};
    for (const auto& r : recipients)
        command.MailRcpt.push_back("<" + CheckedAddress(r) + ">");
    const std::string data = WithCrLf(message);
    command.Upload = data;
    Perform(command);
}

void TSmtpSession::Disconnect() {
    CloseConnection();
}
