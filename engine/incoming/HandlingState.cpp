#include "engine/incoming/HandlingState.h"

#include "engine/sys/MachineSettings.h"
#include "support/brFunc.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <glib.h>
#include <sstream>
#include <unistd.h>

namespace {
// The file: a head line, one line per record (fields separated by tabs: "H" being handled or "-", the
// crashes, the SHA-256, the account, the message id), and an end line, so that a cut file shows.
constexpr const char* kHead = "Pendrix meddelandestatus 1";
constexpr const char* kEnd = "slut";

// A field with '%', tabs and line breaks as %XX.
std::string Escaped(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (c == '%' || c == '\t' || c == '\r' || c == '\n') {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(c));
            out += hex;
        } else {
            out += c;
        }
    }
    return out;
}

bool Unescaped(const std::string& text, std::string& out) {
    out.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size() || !g_ascii_isxdigit(text[i + 1]) || !g_ascii_isxdigit(text[i + 2]))
            return false;
        out += static_cast<char>(g_ascii_xdigit_value(text[i + 1]) * 16 + g_ascii_xdigit_value(text[i + 2]));
        i += 2;
    }
    return true;
}

std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find(separator, start);
        out.push_back(text.substr(start, end - start));
        if (end == std::string::npos)
            return out;
        start = end + 1;
    }
}

bool IsSha256(const std::string& text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// The records of the file's text; false when the text is not such a file.
bool Parse(const std::string& text, std::vector<THandlingState::TRecord>& records, std::string& why) {
    std::vector<std::string> lines = Split(text, '\n');
    if (lines.empty() || lines.back() != "") {
        why = "sista raden saknas";
        return false;
    }
    lines.pop_back();
    if (lines.size() < 2 || lines.front() != kHead || lines.back() != kEnd) {
        why = lines.empty() || lines.front() != kHead ? "okänt format" : "filen är avkortad";
        return false;
    }
    for (size_t i = 1; i + 1 < lines.size(); ++i) {
        const std::vector<std::string> fields = Split(lines[i], '\t');
        THandlingState::TRecord r;
        bool ok = fields.size() == 5 && (fields[0] == "H" || fields[0] == "-") && !fields[1].empty() &&
                  fields[1].size() <= 4 && fields[1].find_first_not_of("0123456789") == std::string::npos &&
                  IsSha256(fields[2]) && Unescaped(fields[3], r.Identity.Account) &&
                  Unescaped(fields[4], r.Identity.MessageId);
        if (!ok) {
            why = "rad " + std::to_string(i + 1) + " kan inte läsas";
            return false;
        }
        r.Handling = fields[0] == "H";
        r.Crashes = std::stoi(fields[1]);
        r.Identity.Sha256 = fields[2];
        records.push_back(std::move(r));
    }
    return true;
}
} // namespace

std::filesystem::path THandlingState::WorkerFile;

TMessageIdentity MessageIdentity(const std::string& account, const std::string& messageId,
                                 const std::string& raw) {
    gchar* sum = g_compute_checksum_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(raw.data()),
                                             raw.size());
    TMessageIdentity id{account, messageId, sum ? sum : ""};
    g_free(sum);
    return id;
}

THandlingState::THandlingState(std::filesystem::path file, TWarning warn)
    : file_(std::move(file)), warn_(std::move(warn)) {
    std::ifstream in(file_, std::ios::binary);
    if (!in) {
        if (errno != ENOENT)
            warn_("Tillståndsfilen " + file_.string() + " kan inte läsas: " + std::strerror(errno));
        return;
    }
    std::ostringstream text;
    text << in.rdbuf();
    std::string why;
    if (!Parse(text.str(), records_, why)) {
        records_.clear();
        warn_("Tillståndsfilen " + file_.string() + " är skadad (" + why +
              ") och räknas som tom: ett meddelande som fick tjänsten att krascha kan behandlas igen");
        Save();
        return;
    }
    for (TRecord& r : records_)
        if (r.Handling) {
            r.Handling = false;
            r.Crashes = std::min(r.Crashes + 1, 9999);
            crashed_.push_back(r);
        }
    if (!crashed_.empty())
        Save();
}

int THandlingState::Crashes(const TMessageIdentity& id) const {
    const auto r =
        std::find_if(records_.begin(), records_.end(), [&](const TRecord& x) { return x.Identity == id; });
    return r == records_.end() ? 0 : r->Crashes;
}

void THandlingState::Begin(const TMessageIdentity& id) {
    TRecord record{id, Crashes(id), true};
    // Another message under the same id (the server gave it anew) starts afresh.
    std::erase_if(records_, [&](const TRecord& r) {
        return r.Identity.Account == id.Account && r.Identity.MessageId == id.MessageId;
    });
    records_.push_back(std::move(record));
    if (records_.size() > MaxRecords)
        records_.erase(records_.begin());
    Save();
}

void THandlingState::End(const TMessageIdentity& id) {
    for (TRecord& r : records_)
        if (r.Identity == id)
            r.Handling = false;
    std::erase_if(records_, [](const TRecord& r) { return !r.Handling && r.Crashes == 0; });
    Save();
}

void THandlingState::Forget(const TMessageIdentity& id) {
    if (std::erase_if(records_, [&](const TRecord& r) { return r.Identity == id; }))
        Save();
}

void THandlingState::KeepListed(const std::string& account, const std::vector<std::string>& messageIds) {
    if (std::erase_if(records_, [&](const TRecord& r) {
            return r.Identity.Account == account &&
                   std::find(messageIds.begin(), messageIds.end(), r.Identity.MessageId) == messageIds.end();
        }))
        Save();
}

void THandlingState::Save() {
    try {
        if (records_.empty()) {
            if (::unlink(file_.c_str()) != 0 && errno != ENOENT)
                throw EmyException("Kunde inte ta bort " + file_.string() + ": " + std::strerror(errno));
            return;
        }
        std::string text = std::string(kHead) + "\n";
        for (const TRecord& r : records_)
            text += std::string(r.Handling ? "H" : "-") + "\t" + std::to_string(r.Crashes) + "\t" +
                    r.Identity.Sha256 + "\t" + Escaped(r.Identity.Account) + "\t" +
                    Escaped(r.Identity.MessageId) + "\n";
        ReplaceFileAtomically(file_, text + kEnd + "\n", "tillståndsfilen");
    } catch (const std::exception& e) {
        warn_(e.what());
    }
}

THandlingGuard::THandlingGuard(THandlingState* state, TMessageIdentity id)
    : state_(state), id_(std::move(id)) {
    if (state_)
        state_->Begin(id_);
}

THandlingGuard::~THandlingGuard() {
    if (state_)
        state_->End(id_);
}
