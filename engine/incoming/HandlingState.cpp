/*
 * Keeps per-message handling records in a small text file so that a worker which dies mid-message
 * is noticed on the next load. The constructor parses the file and turns every record left marked
 * into one more fault or interruption. It lists that record in Crashed() and rewrites the file.
 * Begin and End, usually through THandlingGuard, set and clear the mark around a handling, and
 * every change rewrites the whole file through Save, which disarms the fault mark first and
 * re-arms it at the marked record's line. WorkerFile and the set behind FirstNaming are static and
 * shared by every instance.
 */
#include "engine/incoming/HandlingState.h"

#include "engine/CrashReport.h"
#include "engine/PendingUploads.h"
#include "engine/sys/MachineSettings.h"
#include "support/brFunc.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <glib.h>
#include <mutex>
#include <sstream>
#include <unistd.h>

namespace {
// The file: a head line, one line per record, and an end line, so that a cut file shows. A record's fields
// are separated by tabs: its mark ("H" being handled, "F" faulted while being handled, "-" none; the first
// byte of the line, which the fatal-signal handler overwrites), the faults, the interruptions, "J" when set
// aside else "N", the SHA-256, the account, the message id, the note and the head key. The first version of
// the file had the mark, one count of crashes, the SHA-256, the account and the id; its crashes count as
// interruptions. The second had no head key.
constexpr const char* kHead = "Pendrix meddelandestatus 3";
constexpr const char* kHeadV2 = "Pendrix meddelandestatus 2";
constexpr const char* kHeadV1 = "Pendrix meddelandestatus 1";
constexpr const char* kEnd = "slut";
// Counts stop here so that they always fit the four digits IsCount accepts on the next load.
constexpr int kCountCap = 9999;

// A field with '%', tabs and line breaks as %XX.
std::string Escaped(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (c == '%' || c == '\t' || c == '\r' || c == '\n') {
            char hex[4];
            // Two upper-case hex digits, e.g. a tab becomes "%09", so no field can hold a
            // separator or line break.
            std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(c));
            out += hex;
        } else {
            out += c;
        }
    }
    return out;
}

// Reverses Escaped; false for a '%' not followed by two hex digits, such as "50%" or "%G1".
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

// Always yields at least one piece: "a\tb\t" gives "a", "b" and "", and empty text gives one empty
// piece.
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

// Only lower-case hexadecimal is accepted, as written by MessageIdentity.
bool IsSha256(const std::string& text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// One to four decimal digits, so the std::stoi calls in Parse cannot overflow or throw.
bool IsCount(const std::string& text) {
    return !text.empty() && text.size() <= 4 && text.find_first_not_of("0123456789") == std::string::npos;
}

// The records of the file's text and the mark each had ('H', 'F' or '-'); false when the text is not such
// a file.
bool Parse(const std::string& text, std::vector<THandlingState::TRecord>& records, std::vector<char>& marks,
           std::string& why) {
    std::vector<std::string> lines = Split(text, '\n');
    // The last piece is empty only when the text ends in a newline.
    if (lines.empty() || lines.back() != "") {
        why = "sista raden saknas";
        return false;
    }
    lines.pop_back();
    const bool v1 = !lines.empty() && lines.front() == kHeadV1;
    const bool v2 = !lines.empty() && lines.front() == kHeadV2;
    const bool known = !lines.empty() && (lines.front() == kHead || v1 || v2);
    if (lines.size() < 2 || !known || lines.back() != kEnd) {
        // An unknown head line is reported before truncation.
        why = !known ? "okänt format" : "filen är avkortad";
        return false;
    }
    for (size_t i = 1; i + 1 < lines.size(); ++i) {
        const std::vector<std::string> f = Split(lines[i], '\t');
        THandlingState::TRecord r;
        bool ok;
        if (v1) {
            // First version: five fields and no 'F' mark; its crash count becomes Interruptions.
            ok = f.size() == 5 && (f[0] == "H" || f[0] == "-") && IsCount(f[1]) && IsSha256(f[2]) &&
                 Unescaped(f[3], r.Identity.Account) && Unescaped(f[4], r.Identity.MessageId);
            if (ok) {
                r.Interruptions = std::stoi(f[1]);
                r.Identity.Sha256 = f[2];
            }
        } else {
            // The second version has eight fields with no head key; the current one has nine.
            ok = f.size() == (v2 ? 8u : 9u) && (f[0] == "H" || f[0] == "F" || f[0] == "-") && IsCount(f[1]) &&
                 IsCount(f[2]) && (f[3] == "J" || f[3] == "N") && IsSha256(f[4]) &&
                 Unescaped(f[5], r.Identity.Account) && Unescaped(f[6], r.Identity.MessageId) &&
                 Unescaped(f[7], r.Note) && (v2 || Unescaped(f[8], r.HeadKey));
            if (ok) {
                r.Faults = std::stoi(f[1]);
                r.Interruptions = std::stoi(f[2]);
                r.SetAside = f[3] == "J";
                r.Identity.Sha256 = f[4];
            }
        }
        if (!ok) {
            why = "rad " + std::to_string(i + 1) + " kan inte läsas";
            return false;
        }
        // "F": the handler wrote it; the handling did not end.
        r.Handling = f[0] != "-";
        // The crash is counted here, at load: a record saved as "H" with 2 interruptions loads
        // with 3, which reaches SetAsideAtInterruptions and makes Due() true.
        if (f[0] == "F")
            r.Faults = std::min(r.Faults + 1, kCountCap);
        else if (f[0] == "H")
            r.Interruptions = std::min(r.Interruptions + 1, kCountCap);
        records.push_back(std::move(r));
        marks.push_back(f[0][0]);
    }
    return true;
}

std::string Key(const TMessageIdentity& id) {
    return id.Account + "\t" + id.MessageId + "\t" + id.Sha256;
}

// Guards named, which is shared by every instance and thread.
std::mutex namingMutex;
std::set<std::string> named; // the messages named since the worker started
} // namespace

std::filesystem::path THandlingState::WorkerFile;

// A blank file clears both WorkerFile and the pending-uploads file.
void THandlingState::WorkerStarted(std::filesystem::path file) {
    // The blobs on their way into the store are recorded in the same folder.
    TPendingUploads::File =
        file.empty() ? std::filesystem::path() : file.parent_path() / TPendingUploads::FileName;
    WorkerFile = std::move(file);
    const std::lock_guard lock(namingMutex);
    // Emptied so that each message set aside is reported once again per worker start.
    named.clear();
}

bool THandlingState::FirstNaming(const TMessageIdentity& id) {
    const std::lock_guard lock(namingMutex);
    // insert reports true only when the key was not yet in the set.
    return named.insert(Key(id)).second;
}

TMessageIdentity MessageIdentity(const std::string& account, const std::string& messageId,
                                 const std::string& raw) {
    gchar* sum = g_compute_checksum_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(raw.data()),
                                             raw.size());
    // A null checksum leaves Sha256 blank; the GLib string is freed either way.
    TMessageIdentity id{account, messageId, sum ? sum : ""};
    g_free(sum);
    return id;
}

THandlingState::THandlingState(std::filesystem::path file, TWarning warn)
    : file_(std::move(file)), warn_(std::move(warn)) {
    std::ifstream in(file_, std::ios::binary);
    if (!in) {
        // A missing file is the normal empty state and draws no warning.
        if (errno != ENOENT)
            warn_("Tillståndsfilen " + file_.string() + " kan inte läsas: " + std::strerror(errno));
        return;
    }
    std::ostringstream text;
    text << in.rdbuf();
    std::string why;
    std::vector<char> marks;
    if (!Parse(text.str(), records_, marks, why)) {
        // Parse may have appended records before failing. With records_ empty, Save removes the
        // damaged file.
        records_.clear();
        warn_("Tillståndsfilen " + file_.string() + " är skadad (" + why +
              ") och räknas som tom: ett meddelande som fick tjänsten att krascha kan behandlas igen");
        Save();
        return;
    }
    // A file in an older format is rewritten in the current one even when nothing was marked.
    bool counted = text.str().rfind(kHead, 0) != 0; // an earlier version is written anew
    for (size_t i = 0; i < records_.size(); ++i)
        if (records_[i].Handling) {
            records_[i].Handling = false;
            // The copy carries the counts Parse already raised; Save then writes the record
            // unmarked, so the same crash is not counted again at the next load.
            crashed_.push_back({records_[i], marks[i] == 'F'});
            counted = true;
        }
    if (counted)
        Save();
}

const THandlingState::TRecord* THandlingState::Find(const TMessageIdentity& id) const {
    const auto r =
        std::find_if(records_.begin(), records_.end(), [&](const TRecord& x) { return x.Identity == id; });
    return r == records_.end() ? nullptr : &*r;
}

const THandlingState::TRecord* THandlingState::SetAsideUnder(const std::string& account,
                                                             const std::string& messageId) const {
    // A blank id never matches, so messages without a unique id are found only by SetAsideByHead
    // or Find.
    if (messageId.empty())
        return nullptr;
    const auto r = std::find_if(records_.begin(), records_.end(), [&](const TRecord& x) {
        return x.SetAside && x.Identity.Account == account && x.Identity.MessageId == messageId;
    });
    return r == records_.end() ? nullptr : &*r;
}

const THandlingState::TRecord* THandlingState::SetAsideByHead(const std::string& account,
                                                              const std::string& headKey) const {
    if (headKey.empty())
        return nullptr;
    const auto r = std::find_if(records_.begin(), records_.end(), [&](const TRecord& x) {
        // Only records without a unique id can match by head key.
        return x.SetAside && x.Identity.Account == account && x.Identity.MessageId.empty() &&
               x.HeadKey == headKey;
    });
    return r == records_.end() ? nullptr : &*r;
}

// Lets GetEMails skip asking the server for a head key when no record could match it.
bool THandlingState::SetAsideWithoutId(const std::string& account) const {
    return std::any_of(records_.begin(), records_.end(), [&](const TRecord& x) {
        return x.SetAside && x.Identity.Account == account && x.Identity.MessageId.empty();
    });
}

void THandlingState::Begin(const TMessageIdentity& id) {
    TRecord record;
    // A known record keeps its counts, set-aside flag and note through the new handling.
    if (const TRecord* known = Find(id))
        record = *known;
    record.Identity = id;
    record.Handling = true;
    // Matched on the whole identity: messages without a unique id all share the blank one. Another
    // message under the same unique id (the server gave it anew) replaces the old one's record.
    std::erase_if(records_, [&](const TRecord& r) {
        return r.Identity == id || (!id.MessageId.empty() && r.Identity.Account == id.Account &&
                                    r.Identity.MessageId == id.MessageId);
    });
    // Appended last, so Trim sees it as the newest.
    records_.push_back(std::move(record));
    Trim();
    Save();
}

void THandlingState::End(const TMessageIdentity& id) {
    for (TRecord& r : records_)
        if (r.Identity == id)
            r.Handling = false;
    // Any record left with no mark, not set aside and no crash counted goes: after a first
    // handling that ends normally the record disappears, and with none left Save deletes the file.
    std::erase_if(records_, [](const TRecord& r) {
        return !r.Handling && !r.SetAside && r.Faults == 0 && r.Interruptions == 0;
    });
    Save();
}

void THandlingState::SetAside(const TMessageIdentity& id, const std::string& note,
                              const std::string& headKey) {
    auto r =
        std::find_if(records_.begin(), records_.end(), [&](const TRecord& x) { return x.Identity == id; });
    if (r == records_.end()) {
        TRecord record;
        record.Identity = id;
        // Created unmarked with zero counts; Trim is not run, since set-aside records do not count
        // towards MaxRecords.
        r = records_.insert(records_.end(), std::move(record));
    }
    r->SetAside = true;
    r->Note = note;
    r->HeadKey = headKey;
    Save();
}

void THandlingState::Forget(const TMessageIdentity& id) {
    // The file is rewritten only when a record was removed.
    if (std::erase_if(records_, [&](const TRecord& r) { return r.Identity == id; }))
        Save();
}

void THandlingState::KeepListed(const std::string& account, const std::vector<std::string>& messageIds) {
    const std::set<std::string> listed(messageIds.begin(), messageIds.end());
    if (std::erase_if(records_, [&](const TRecord& r) {
            // Records without a unique id are left alone here; set-aside and marked ones of the
            // account go like the rest.
            return r.Identity.Account == account && !r.Identity.MessageId.empty() &&
                   !listed.contains(r.Identity.MessageId);
        }))
        Save();
}

void THandlingState::KeepFetched(const std::string& account, const std::set<std::string>& sha256s) {
    if (std::erase_if(records_, [&](const TRecord& r) {
            // Marked records are kept even when their checksum was not fetched.
            return r.Identity.Account == account && r.Identity.MessageId.empty() && !r.Handling &&
                   !sha256s.contains(r.Identity.Sha256);
        }))
        Save();
}

void THandlingState::Trim() {
    // Only records not set aside count towards MaxRecords.
    size_t counting = static_cast<size_t>(
        std::count_if(records_.begin(), records_.end(), [](const TRecord& r) { return !r.SetAside; }));
    // Removes from the front, the oldest, skipping set-aside and marked records. With 101 counting
    // records and a marked first one, the second goes. The loop stops at the end even if the count
    // is still over.
    for (auto r = records_.begin(); counting > MaxRecords && r != records_.end();)
        if (!r->SetAside && !r->Handling) {
            r = records_.erase(r);
            --counting;
        } else {
            ++r;
        }
}

void THandlingState::Save() {
    // No fault is written into a file that is being replaced.
    DisarmFaultMark();
    try {
        if (records_.empty()) {
            // A file already missing is not an error.
            if (::unlink(file_.c_str()) != 0 && errno != ENOENT)
                throw EmyException("Kunde inte ta bort " + file_.string() + ": " + std::strerror(errno));
            return;
        }
        std::string text = std::string(kHead) + "\n";
        // -1: no record is marked. Otherwise it is the offset of the marked line's first byte, its
        // 'H'; when several are marked, the last one's offset is kept.
        long long handling = -1;
        for (const TRecord& r : records_) {
            if (r.Handling)
                handling = static_cast<long long>(text.size());
            text += std::string(r.Handling ? "H" : "-") + "\t" + std::to_string(r.Faults) + "\t" +
                    std::to_string(r.Interruptions) + "\t" + (r.SetAside ? "J" : "N") + "\t" +
                    r.Identity.Sha256 + "\t" + Escaped(r.Identity.Account) + "\t" +
                    Escaped(r.Identity.MessageId) + "\t" + Escaped(r.Note) + "\t" + Escaped(r.HeadKey) + "\n";
        }
        ReplaceFileAtomically(file_, text + kEnd + "\n", "tillståndsfilen");
        // Armed only once the new file is in place, at the offset of the line just written.
        if (handling >= 0)
            ArmFaultMark(file_, handling);
    } catch (const std::exception& e) {
        warn_(e.what());
    }
}

THandlingGuard::THandlingGuard(THandlingState* state, TMessageIdentity id)
    : state_(state), id_(std::move(id)) {
    // With no state the guard does nothing, at either end.
    if (state_)
        state_->Begin(id_);
}

THandlingGuard::~THandlingGuard() {
    if (state_)
        state_->End(id_);
}
