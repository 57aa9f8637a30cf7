/*
 * Wraps the Firebird client interfaces in a Connection, Transaction, Statement and Blob for the
 * rest of the program. A Connection attaches to a local file through the embedded engine, or to a
 * server on a helper thread it can give up on. Each Transaction registers with its Connection,
 * which rolls it back on close. A Statement prepares inside its transaction, builds each input
 * message from typed parameters, and reads columns from a row buffer. Connection and transaction
 * generation counters let a statement prepare again after a reattach and keep a cursor from
 * outliving its transaction. Text goes to the server as Windows-1252 and comes back as UTF-8.
 * CallWatch records running calls so that CallGroup can cancel them from another thread.
 */
#include "engine/db/Firebird.h"

#include "support/CodePage.h"
#include "support/StopRequest.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <firebird/Interface.h>
#include <limits>
#include <locale.h>
#include <thread>

using namespace Firebird;

namespace fb {
namespace {

// The connection's character set. Its 256 bytes pass the server unchanged; the texts in them are
// Windows-1252, as the main application writes them, and this layer converts them itself.
constexpr const char* kCharSet = "ISO8859_1";
// Firebird character set ids: OCTETS for raw bytes and ISO8859_1 for text. They tag the VARYING
// parameters that BuildInput declares.
constexpr unsigned kCsOctets = 1, kCsLatin1 = 21;
// Largest text or byte string sent as a VARYING parameter; a longer one raises unless its
// parameter is a blob.
constexpr unsigned kMaxVarying = 32765;

// The master interface is fetched once, on first use, and shared by every thread.
IMaster* Master() {
    static IMaster* m = fb_get_master_interface();
    return m;
}
IUtil* Util() {
    return Master()->getUtilInterface();
}

// A status vector that turns a failed call into DatabaseError.
class Status {
public:
    Status() : status_(Master()->getStatus()), wrapper_(status_) {}
    ~Status() { status_->dispose(); }
    Status(const Status&) = delete;
    Status& operator=(const Status&) = delete;

    // Overloaded so call sites can pass &st to an interface method as if st were a plain status,
    // while errors are gathered in the wrapper.
    CheckStatusWrapper* operator&() { return &wrapper_; }
    bool Failed() const { return (status_->getState() & IStatus::STATE_ERRORS) != 0; }
    void Check() {
        if (Failed())
            Throw();
    }
    // The error vector holds pairs of kind and value. Only isc_arg_gds entries are error codes,
    // and those feed DatabaseError::Has. The status is cleared before the throw so the object can
    // be used again.
    [[noreturn]] void Throw() {
        std::vector<long> codes;
        for (const intptr_t* v = status_->getErrors(); v && v[0] != isc_arg_end; v += 2)
            if (v[0] == isc_arg_gds)
                codes.push_back(static_cast<long>(v[1]));
        char buf[2048];
        unsigned n = Util()->formatStatus(buf, sizeof buf, status_);
        // n is capped at the buffer size before the text is copied.
        std::string text(buf, std::min<unsigned>(n, sizeof buf));
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        // The server's texts may quote stored values in the connection's character set.
        if (!IsUtf8(text))
            text = AnsiToUtf8(text);
        wrapper_.clearException();
        throw DatabaseError(std::move(codes), text);
    }
    void Clear() { wrapper_.clearException(); }

private:
    IStatus* status_;
    CheckStatusWrapper wrapper_;
};

// Converts to Windows-1252 for the connection. A character with no byte there raises, with what as
// a prefix and AnsiRefusal's text describing the refused part.
std::string ToAnsi(const std::string& utf8, const std::string& what) {
    std::string out, bad;
    if (!TryUtf8ToAnsi(utf8, out, &bad))
        throw DatabaseError(0, what + ": " + AnsiRefusal(utf8, bad));
    return out;
}

// memcpy reads and writes values at any alignment, as offsets in a message buffer need.
template <typename T> T Read(const unsigned char* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
template <typename T> void Put(unsigned char* p, T v) {
    std::memcpy(p, &v, sizeof v);
}

int64_t Pow10(int n) {
    int64_t r = 1;
    while (n-- > 0)
        r *= 10;
    return r;
}

// Formats a scaled integer exactly. Example: v = -12345, scale -2 gives p = 100, fraction "45",
// whole part 123, so "-123.45". The sign is written on its own because the whole part can be zero:
// v = -5, scale -2 gives "-0.05".
std::string ScaledText(int64_t v, int scale) {
    if (scale >= 0)
        return std::to_string(v * Pow10(scale));
    int64_t p = Pow10(-scale);
    std::string frac = std::to_string(std::llabs(v % p));
    frac.insert(0, static_cast<size_t>(-scale) - frac.size(), '0');
    std::string sign = v < 0 ? "-" : "";
    return sign + std::to_string(std::llabs(v / p)) + "." + frac;
}

// Pads to two digits, e.g. 7 gives "07".
std::string Two(int v) {
    return (v < 10 ? "0" : "") + std::to_string(v);
}

// Firebird keeps time in units of 100 microseconds, so microseconds are divided by 100 here and
// multiplied back in Decode; anything finer is lost.
ISC_TIMESTAMP Encode(const DateTime& t) {
    ISC_TIMESTAMP ts;
    ts.timestamp_date = Util()->encodeDate(t.Year, t.Month, t.Day);
    ts.timestamp_time = Util()->encodeTime(t.Hour, t.Minute, t.Second, t.Microsecond / 100);
    return ts;
}

DateTime Decode(ISC_DATE date, ISC_TIME time) {
    unsigned y, mo, d, h, mi, s, f;
    Util()->decodeDate(date, &y, &mo, &d);
    Util()->decodeTime(time, &h, &mi, &s, &f);
    return DateTime{int(y), int(mo), int(d), int(h), int(mi), int(s), int(f) * 100};
}

} // namespace

// ---------------------------------------------------------------------------------------------------

DatabaseError::DatabaseError(long code, const std::string& statusText, const std::string& context)
    : Exception(context.empty() ? statusText : context + ": " + statusText), code_(code),
      statusText_(statusText) {
    // A zero code is not recorded, so Has never reports it.
    if (code != 0)
        codes_.push_back(code);
}

DatabaseError::DatabaseError(std::vector<long> codes, const std::string& statusText)
    : Exception(statusText), code_(codes.empty() ? 0 : codes.front()), statusText_(statusText),
      codes_(std::move(codes)) {}

bool DatabaseError::Has(long code) const {
    return std::find(codes_.begin(), codes_.end(), code) != codes_.end();
}

// A cancelled call is never treated as a lock conflict, even when lock codes come with it.
bool IsLockConflict(const std::exception& e) {
    const auto* db = dynamic_cast<const DatabaseError*>(&e);
    return db && !db->Has(gdsCancelled) &&
           (db->Has(gdsLockTimeout) || db->Has(gdsLockConflict) || db->Has(gdsDeadlock) ||
            db->Has(gdsUpdateConflict));
}

bool IsCancelled(const std::exception& e) {
    const auto* db = dynamic_cast<const DatabaseError*>(&e);
    return db && db->Has(gdsCancelled);
}

// ---------------------------------------------------------------------------------------------------

namespace {
// The group that CallWatch registers calls into on this thread; CallScope sets it.
thread_local CallGroup* threadGroup = nullptr;
}

// Under the group's lock, cancels every call not yet cancelled whose start time due accepts. The
// flag keeps a call from being cancelled twice, and a failed cancel request is ignored.
void CallGroup::CancelDue(const std::function<bool(Clock::time_point)>& due) {
    const std::lock_guard lock(mutex_);
    for (Call& call : calls_) {
        if (call.cancelled || !due(call.start))
            continue;
        // Ends the attachment's call under way; the call fails with isc_cancelled.
        Status st;
        call.attachment->cancelOperation(&st, fb_cancel_raise);
        call.cancelled = true;
    }
}

// Scopes can nest: each one remembers the outer group and restores it when it ends.
CallScope::CallScope(CallGroup& group) : previous_(threadGroup) {
    threadGroup = &group;
}

CallScope::~CallScope() {
    threadGroup = previous_;
}

// A call is registered only when it has an attachment and a group is current on this thread. The
// destructor removes it, so CancelDue sees only calls still under way.
CallWatch::CallWatch(IAttachment* attachment) : group_(attachment ? threadGroup : nullptr) {
    if (!group_)
        return;
    const std::lock_guard lock(group_->mutex_);
    call_ = group_->calls_.insert(group_->calls_.end(), {attachment, CallGroup::Clock::now()});
}

CallWatch::~CallWatch() {
    if (!group_)
        return;
    const std::lock_guard lock(group_->mutex_);
    group_->calls_.erase(call_);
}

// time_point_cast rounds toward zero, so before the epoch secs can lie after t. Stepping back one
// second keeps the remainder non-negative: t = -0.3 s gives secs = -1 s and 700000 microseconds.
// The fields are local time.
DateTime DateTime::FromTimePoint(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    auto secs = time_point_cast<seconds>(t);
    if (secs > t)
        secs -= seconds(1);
    std::time_t tt = system_clock::to_time_t(secs);
    std::tm tm{};
    localtime_r(&tt, &tm);
    return DateTime{tm.tm_year + 1900,
                    tm.tm_mon + 1,
                    tm.tm_mday,
                    tm.tm_hour,
                    tm.tm_min,
                    tm.tm_sec,
                    int(duration_cast<microseconds>(t - secs).count())};
}

// tm_isdst = -1 lets mktime decide whether daylight saving applies to the local time.
std::chrono::system_clock::time_point DateTime::ToTimePoint() const {
    std::tm tm{};
    tm.tm_year = Year - 1900;
    tm.tm_mon = Month - 1;
    tm.tm_mday = Day;
    tm.tm_hour = Hour;
    tm.tm_min = Minute;
    tm.tm_sec = Second;
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::microseconds(Microsecond);
}

// ---------------------------------------------------------------------------------------------------

Connection::Connection(const std::string& location, const std::string& user, const std::string& password) {
    Open(location, user, password);
}

// Close rolls back every registered transaction. Clearing their conn_ keeps their destructors and
// Start from reaching this connection after it is gone.
Connection::~Connection() {
    Close();
    for (Transaction* t : transactions_)
        t->conn_ = nullptr;
}

// An empty location, an absolute path, or a location without a colon is opened by the embedded
// engine. Example: "/data/f.fdb" is embedded, while "srv:/data/f.fdb" goes to server srv.
bool Connection::IsEmbedded(const std::string& location) {
    return location.empty() || location.front() == '/' || location.find(':') == std::string::npos;
}

// Closes first, so the new parameters take effect at the next Open.
void Connection::SetParams(const std::string& location, const std::string& user,
                           const std::string& password) {
    Close();
    location_ = location;
    user_ = user;
    password_ = password;
}

void Connection::Open(const std::string& location, const std::string& user, const std::string& password) {
    SetParams(location, user, password);
    Open();
}

// Does nothing while attached. Transaction::Start calls it, which reattaches a connection that was
// closed.
void Connection::Open() {
    if (!att_)
        Attach(false, 0);
}

void Connection::Create(unsigned pageSize) {
    Close();
    Attach(true, pageSize);
}

namespace {
// Attaches (or creates) through the client library on the calling thread.
IAttachment* ProviderAttach(bool create, const std::string& location, const std::string& dpb) {
    // The client turns the UTF-8 file name into the "system" character set, which it takes from the
    // calling thread's locale: a UTF-8 one for the call, so Swedish letters pass whatever the process
    // locale is (the service's is "C").
    struct Utf8Locale {
        // When the C.UTF-8 locale cannot be made, the thread's locale is left as it is.
        locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
        locale_t previous = utf8 ? uselocale(utf8) : nullptr;
        ~Utf8Locale() {
            if (utf8) {
                uselocale(previous);
                freelocale(utf8);
            }
        }
    } utf8Locale;
    Status st;
    IProvider* prov = Master()->getDispatcher();
    const auto len = static_cast<unsigned>(dpb.size());
    const auto* buf = reinterpret_cast<const unsigned char*>(dpb.data());
    IAttachment* att = create ? prov->createDatabase(&st, location.c_str(), len, buf)
                              : prov->attachDatabase(&st, location.c_str(), len, buf);
    // The provider is released before Check, so it is released on failure as well.
    prov->release();
    st.Check();
    return att;
}

// Errors are swallowed. When detach fails, the handle is released so it is not kept.
void DetachQuietly(IAttachment* att) noexcept {
    Status st;
    att->detach(&st);
    if (st.Failed())
        att->release();
}

// Counts attach threads that were given up on and have not finished yet.
std::atomic<int> abandonedAttaches{0};

// An attach to a server on a thread of its own, which the caller may give up on.
struct PendingAttach {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    bool abandoned = false;
    IAttachment* att = nullptr;
    std::exception_ptr failure;
};

IAttachment* BoundedAttach(bool create, const std::string& location, const std::string& dpb,
                           std::chrono::steady_clock::duration bound) {
    // The state is shared, because the helper thread may outlive this call. The thread copies
    // location and dpb for the same reason.
    auto pending = std::make_shared<PendingAttach>();
    std::thread([pending, create, location, dpb] {
        IAttachment* att = nullptr;
        std::exception_ptr failure;
        try {
            att = ProviderAttach(create, location, dpb);
        } catch (...) {
            failure = std::current_exception();
        }
        std::unique_lock lock(pending->mutex);
        // The caller has already thrown. An attachment that arrives late is detached here, and the
        // count drops.
        if (pending->abandoned) {
            lock.unlock();
            if (att)
                DetachQuietly(att);
            --abandonedAttaches;
            return;
        }
        pending->done = true;
        pending->att = att;
        pending->failure = failure;
        lock.unlock();
        pending->finished.notify_all();
    }).detach();

    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    const Clock::time_point deadline = start + bound;
    std::unique_lock lock(pending->mutex);
    while (!pending->done) {
        // The wait is split into steps of at most 50 ms, so a stop request is noticed even while
        // the server stays silent.
        const bool stopped = NetworkWaitAborted(start);
        if (stopped || Clock::now() >= deadline) {
            // Set while holding the lock, so the thread sees either abandoned or a caller still
            // waiting, never a result that nobody takes.
            pending->abandoned = true;
            ++abandonedAttaches;
            if (stopped)
                throw DatabaseError(gdsCancelled,
                                    FormatText("Anslutningen till databasen %s avbröts", {location}));
            throw DatabaseError(
                gdsConnectFailed,
                FormatText(
                    "Databasservern svarar inte: anslutningen till %s gavs upp efter %s sekunder.",
                    {location, std::to_string(std::chrono::ceil<std::chrono::seconds>(bound).count())}));
        }
        pending->finished.wait_for(
            lock, std::min<Clock::duration>(std::chrono::milliseconds(50), deadline - Clock::now()));
    }
    if (pending->failure)
        std::rethrow_exception(pending->failure);
    return pending->att;
}
} // namespace

std::chrono::seconds Connection::ConnectTimeout = Connection::DefaultConnectTimeout;

int Connection::AbandonedAttaches() {
    return abandonedAttaches.load();
}

// Builds the attach parameters and attaches, or creates the database when create is set. Example:
// ConnectTimeout 0 gives bound 1 s, and a remote client gets a timeout of 3 s.
void Connection::Attach(bool create, unsigned pageSize) {
    if (location_.empty())
        throw DatabaseError(0, "Databasens sökväg är inte angiven");
    const bool embedded = IsEmbedded(location_);
    Status st;
    // The guard disposes of the builder on every exit, including the throws from Check.
    IXpbBuilder* dpb = Util()->getXpbBuilder(&st, IXpbBuilder::DPB, nullptr, 0);
    st.Check();
    struct DpbGuard {
        IXpbBuilder* p;
        ~DpbGuard() { p->dispose(); }
    } guard{dpb};
    // The file name, the user and the password are UTF-8: without this tag the client would take them
    // in the process locale's character set, and Swedish letters would not reach the server as typed.
    dpb->insertTag(&st, isc_dpb_utf8_filename);
    dpb->insertString(&st, isc_dpb_user_name, user_.c_str());
    dpb->insertString(&st, isc_dpb_password, password_.c_str());
    // Sets the connection character set. The create options also make it the new database's
    // default character set and use SQL dialect 3.
    dpb->insertString(&st, isc_dpb_lc_ctype, kCharSet);
    if (create) {
        dpb->insertInt(&st, isc_dpb_page_size, static_cast<int>(pageSize));
        dpb->insertString(&st, isc_dpb_set_db_charset, kCharSet);
        dpb->insertInt(&st, isc_dpb_sql_dialect, 3);
    }
    // Without this a file that a server on this machine holds would be reached through that server.
    if (embedded)
        dpb->insertString(&st, isc_dpb_config, "Providers=Engine12");
    // The client's own bound covers a server that never answers the connection's first packet; it runs
    // a little past ours, so that the thread of an attach given up on ends soon after.
    const auto bound = std::max(ConnectTimeout, std::chrono::seconds(1));
    if (!embedded)
        dpb->insertInt(&st, isc_dpb_connect_timeout, static_cast<int>(bound.count() + 2));
    st.Check();
    // The buffer is copied out while the builder still exists.
    const std::string buffer(reinterpret_cast<const char*>(dpb->getBuffer(&st)), dpb->getBufferLength(&st));
    st.Check();

    att_ = embedded ? ProviderAttach(create, location_, buffer)
                    : BoundedAttach(create, location_, buffer, bound);
    // A new attachment invalidates statements prepared on the old one; Execute compares this
    // counter and prepares again.
    ++generation_;
}

// Every registered transaction is rolled back but stays registered, so it can start again after
// the connection reopens.
void Connection::Close() noexcept {
    for (Transaction* t : transactions_)
        t->Detach();
    if (!att_)
        return;
    DetachQuietly(att_);
    att_ = nullptr;
}

// Only works while attached. When the drop fails, the attachment is kept and the error raised.
void Connection::DropDatabase() {
    if (!att_)
        throw DatabaseError(0, "Ingen databas är ansluten");
    for (Transaction* t : transactions_)
        t->Detach();
    Status st;
    att_->dropDatabase(&st);
    if (st.Failed()) {
        st.Throw();
    }
    att_ = nullptr;
}

// Creates the database on a connection of its own and detaches right away.
void CreateDatabase(const std::string& location, const std::string& user, const std::string& password,
                    unsigned pageSize) {
    Connection c;
    c.SetParams(location, user, password);
    c.Create(pageSize);
    c.Close();
}

// ---------------------------------------------------------------------------------------------------

std::chrono::seconds Transaction::LockTimeout = Transaction::DefaultLockTimeout;

// Registered so the connection can roll back and disown this transaction.
Transaction::Transaction(Connection& connection) : conn_(&connection) {
    conn_->transactions_.push_back(this);
}

// Rolls back anything uncommitted, then unregisters while the connection still exists.
Transaction::~Transaction() {
    Detach();
    if (conn_) {
        auto& v = conn_->transactions_;
        v.erase(std::remove(v.begin(), v.end(), this), v.end());
    }
}

void Transaction::Start() {
    if (tra_)
        throw DatabaseError(0, "Transaktionen är redan aktiv");
    if (!conn_)
        throw DatabaseError(0, "Transaktionens anslutning finns inte längre");
    conn_->Open();
    // A lock wait has a bound: a row that another user holds fails the statement after it, never
    // holds the caller for as long as the other transaction lasts.
    const auto timeout = static_cast<unsigned char>(std::clamp<long long>(LockTimeout.count(), 1, 255));
    // Read-write, read committed with record versions, waiting on locks for at most timeout
    // seconds; the 1 is the length of the timeout value.
    const unsigned char tpb[] = {isc_tpb_version3,
                                 isc_tpb_write,
                                 isc_tpb_read_committed,
                                 isc_tpb_rec_version,
                                 isc_tpb_wait,
                                 isc_tpb_lock_timeout,
                                 1,
                                 timeout};
    Status st;
    ITransaction* t = conn_->att_->startTransaction(&st, sizeof tpb, tpb);
    st.Check();
    tra_ = t;
}

void Transaction::EnsureStarted() {
    if (!tra_)
        Start();
}

// The watch lets the current call group cancel a commit that hangs. The generation bump marks open
// cursors as belonging to a finished transaction.
void Transaction::Commit() {
    if (!tra_)
        throw DatabaseError(0, "Ingen aktiv transaktion att bekräfta");
    Status st;
    {
        const CallWatch watch(conn_ ? conn_->att_ : nullptr);
        tra_->commit(&st);
    }
    st.Check(); // on failure the transaction stays active (the destructor rolls it back)
    tra_ = nullptr;
    ++generation_;
}

// When the rollback fails, the handle is released and the transaction counts as ended before the
// error is raised.
void Transaction::Rollback() {
    if (!tra_)
        throw DatabaseError(0, "Ingen aktiv transaktion att ångra");
    Status st;
    tra_->rollback(&st);
    if (st.Failed()) {
        tra_->release();
        tra_ = nullptr;
        ++generation_;
        st.Throw();
    }
    tra_ = nullptr;
    ++generation_;
}

// Like Rollback but never raises; the destructors and Connection::Close use it.
void Transaction::Detach() noexcept {
    if (!tra_)
        return;
    Status st;
    tra_->rollback(&st);
    if (st.Failed())
        tra_->release();
    tra_ = nullptr;
    ++generation_;
}

// ---------------------------------------------------------------------------------------------------

Blob::~Blob() {
    // An open blob is cancelled, which discards one being written that was never closed.
    if (!blob_)
        return;
    Status st;
    blob_->cancel(&st);
    if (st.Failed())
        blob_->release();
}

// The handle moves to the new object, so only one destructor cancels it.
Blob::Blob(Blob&& other) noexcept : blob_(other.blob_), id_(other.id_) {
    other.blob_ = nullptr;
}

// Starts the transaction when needed and keeps the new blob's id, which Close returns.
Blob Blob::Create(Transaction& tr) {
    tr.EnsureStarted();
    Blob b;
    ISC_QUAD q{};
    Status st;
    IBlob* h = tr.GetConnection().Handle()->createBlob(&st, tr.Handle(), &q, 0, nullptr);
    st.Check();
    b.blob_ = h;
    b.id_ = BlobId{static_cast<uint32_t>(q.gds_quad_high), q.gds_quad_low};
    return b;
}

Blob Blob::Open(Transaction& tr, BlobId id) {
    tr.EnsureStarted();
    Blob b;
    ISC_QUAD q{static_cast<ISC_LONG>(id.High), id.Low};
    Status st;
    IBlob* h = tr.GetConnection().Handle()->openBlob(&st, tr.Handle(), &q, 0, nullptr);
    st.Check();
    b.blob_ = h;
    b.id_ = id;
    return b;
}

// Writes in segments of at most 32768 bytes; an empty view writes nothing.
void Blob::Write(std::string_view bytes) {
    if (!blob_)
        throw DatabaseError(0, "Bloben är inte öppen");
    Status st;
    while (!bytes.empty()) {
        unsigned n = static_cast<unsigned>(std::min<size_t>(bytes.size(), 32768));
        blob_->putSegment(&st, n, bytes.data());
        st.Check();
        bytes.remove_prefix(n);
    }
}

// After a close the destructor has nothing to cancel. The returned id can be bound with SetBlobId.
BlobId Blob::Close() {
    if (!blob_)
        throw DatabaseError(0, "Bloben är inte öppen");
    Status st;
    blob_->close(&st);
    st.Check();
    blob_ = nullptr;
    return id_;
}

// Only an error or the end of data stop the loop; every other result, partial segments included,
// is appended.
std::string Blob::ReadAll() {
    if (!blob_)
        throw DatabaseError(0, "Bloben är inte öppen");
    std::string out;
    char buf[32768];
    Status st;
    for (;;) {
        unsigned got = 0;
        int r = blob_->getSegment(&st, sizeof buf, buf, &got);
        if (r == IStatus::RESULT_ERROR)
            st.Throw();
        if (r == IStatus::RESULT_NO_DATA)
            break;
        out.append(buf, got);
    }
    return out;
}

BlobId Blob::Store(Transaction& tr, std::string_view bytes) {
    Blob b = Create(tr);
    b.Write(bytes);
    return b.Close();
}

std::string Blob::Load(Transaction& tr, BlobId id) {
    Blob b = Open(tr, id);
    return b.ReadAll();
}

// ---------------------------------------------------------------------------------------------------

Statement::Statement(Transaction& tr, std::string_view sql) : tr_(&tr) {
    // The SQL must fit Windows-1252, or the constructor raises before preparing.
    sql_ = ToAnsi(std::string(sql), "SQL-satsen");
    Prepare();
}

Statement::~Statement() {
    Release();
}

// The cursor is closed before the metadata and the statement are released. Nulling the pointers
// lets Prepare run again.
void Statement::Release() noexcept {
    Close();
    if (outMeta_)
        outMeta_->release();
    if (inMeta_)
        inMeta_->release();
    if (stmt_)
        stmt_->release();
    outMeta_ = inMeta_ = nullptr;
    stmt_ = nullptr;
}

// Prepares in the transaction and caches the column layout. preparedGeneration_ ties the statement
// to the current attachment. Parameter values are reset here.
void Statement::Prepare() {
    Release();
    tr_->EnsureStarted();
    Connection& c = tr_->GetConnection();
    Status st;
    {
        const CallWatch watch(c.Handle());
        stmt_ = c.Handle()->prepare(&st, tr_->Handle(), static_cast<unsigned>(sql_.size()), sql_.c_str(),
                                    SQL_DIALECT_V6, IStatement::PREPARE_PREFETCH_METADATA);
    }
    st.Check();
    preparedGeneration_ = c.Generation();
    type_ = stmt_->getType(&st);
    inMeta_ = stmt_->getInputMetadata(&st);
    st.Check();
    outMeta_ = stmt_->getOutputMetadata(&st);
    st.Check();

    unsigned nIn = inMeta_->getCount(&st);
    params_.assign(nIn, Param{});
    unsigned nOut = outMeta_->getCount(&st);
    columns_.clear();
    for (unsigned i = 0; i < nOut; ++i) {
        Column col;
        const char* alias = outMeta_->getAlias(&st, i);
        col.name = alias && *alias ? alias : outMeta_->getField(&st, i);
        // Firebird marks a nullable type by adding 1; clearing the low bit leaves the base type.
        col.type = outMeta_->getType(&st, i) & ~1u;
        col.length = outMeta_->getLength(&st, i);
        col.charSet = outMeta_->getCharSet(&st, i);
        col.subType = outMeta_->getSubType(&st, i);
        col.scale = outMeta_->getScale(&st, i);
        col.offset = outMeta_->getOffset(&st, i);
        col.nullOffset = outMeta_->getNullOffset(&st, i);
        columns_.push_back(std::move(col));
    }
    st.Check();
    row_.assign(outMeta_->getMessageLength(&st), 0);
    st.Check();
    hasRow_ = false;
}

bool Statement::IsSelect() const {
    return type_ == isc_info_sql_stmt_select || type_ == isc_info_sql_stmt_select_for_upd;
}

// Checks the index, clears any earlier value and kind, and marks the parameter as set.
Statement::Param& Statement::At(size_t i, int kind) {
    if (i >= params_.size())
        throw DatabaseError(0, "Parameter " + std::to_string(i) + " finns inte (satsen har " +
                                   std::to_string(params_.size()) + ")");
    Param& p = params_[i];
    p = Param{};
    p.set = true;
    p.kind = static_cast<Param::Kind>(kind);
    return p;
}

void Statement::SetNull(size_t i) {
    At(i, Param::Null);
}
void Statement::SetInt(size_t i, int32_t v) {
    At(i, Param::Int).i = v;
}
void Statement::SetOptInt(size_t i, std::optional<int32_t> v) {
    if (v)
        SetInt(i, *v);
    else
        SetNull(i);
}
void Statement::SetInt64(size_t i, int64_t v) {
    At(i, Param::Int64).i = v;
}
void Statement::SetDouble(size_t i, double v) {
    At(i, Param::Double).d = v;
}
void Statement::SetBool(size_t i, bool v) {
    At(i, Param::Bool).i = v;
}
void Statement::SetText(size_t i, const std::string& utf8, const std::string& what) {
    std::string ansi = ToAnsi(utf8, what.empty() ? "Parameter " + std::to_string(i) : what);
    At(i, Param::Text).bytes = std::move(ansi);
}
void Statement::SetOptText(size_t i, const std::optional<std::string>& utf8) {
    if (utf8)
        SetText(i, *utf8);
    else
        SetNull(i);
}
void Statement::SetBytes(size_t i, std::string_view bytes) {
    At(i, Param::Bytes).bytes.assign(bytes);
}
void Statement::SetBlobId(size_t i, BlobId id) {
    At(i, Param::BlobRef).blob = id;
}
void Statement::SetTimestamp(size_t i, const DateTime& v) {
    At(i, Param::Timestamp).ts = v;
}
void Statement::SetDate(size_t i, int year, int month, int day) {
    At(i, Param::Date).ts = DateTime{year, month, day};
}
// Every parameter becomes unset, so Execute raises until each one is set again.
void Statement::ClearParams() {
    for (Param& p : params_)
        p = Param{};
}

// Builds the input message in the types of the values that were set (Firebird converts them to the
// parameters' own types); text for a blob parameter is written into a new blob first.
std::string Statement::BuildInput(IMessageMetadata*& meta) {
    Status st;
    // The builder starts from the prepared input types. Each parameter is then redeclared in the
    // type of its value, and the server converts.
    IMetadataBuilder* b = inMeta_->getBuilder(&st);
    st.Check();
    struct BuilderGuard {
        IMetadataBuilder* p;
        ~BuilderGuard() { p->release(); }
    } guard{b};

    std::vector<BlobId> blobs(params_.size());
    for (size_t i = 0; i < params_.size(); ++i) {
        const Param& p = params_[i];
        unsigned idx = static_cast<unsigned>(i);
        // A parameter never set raises rather than being sent as NULL.
        if (!p.set)
            throw DatabaseError(0, "Parameter " + std::to_string(i) + " har inget värde");
        unsigned origType = inMeta_->getType(&st, idx) & ~1u;
        // type + 1 declares the parameter nullable, so the message carries a NULL indicator for
        // it.
        auto set = [&](unsigned type, unsigned length, unsigned cs = 0, int sub = 0) {
            b->setType(&st, idx, type + 1);
            b->setSubType(&st, idx, sub);
            b->setLength(&st, idx, length);
            b->setCharSet(&st, idx, cs);
            b->setScale(&st, idx, 0);
        };
        switch (p.kind) {
        case Param::Null:
            b->setType(&st, idx, origType + 1);
            break;
        case Param::Int:
            set(SQL_LONG, 4);
            break;
        case Param::Int64:
            set(SQL_INT64, 8);
            break;
        case Param::Double:
            set(SQL_DOUBLE, 8);
            break;
        case Param::Bool:
            set(SQL_BOOLEAN, 1);
            break;
        case Param::Text:
        case Param::Bytes:
            // Text or bytes for a blob parameter are first stored as a new blob in the
            // transaction, and only its id is sent.
            if (origType == SQL_BLOB) {
                blobs[i] = Blob::Store(*tr_, p.bytes);
                b->setType(&st, idx, SQL_BLOB + 1);
                b->setLength(&st, idx, sizeof(ISC_QUAD));
            } else {
                if (p.bytes.size() > kMaxVarying)
                    throw DatabaseError(0, "Parameter " + std::to_string(i) + " är för lång (" +
                                               std::to_string(p.bytes.size()) + " byte)");
                set(SQL_VARYING, std::max<unsigned>(1, static_cast<unsigned>(p.bytes.size())),
                    p.kind == Param::Text ? kCsLatin1 : kCsOctets);
            }
            break;
        case Param::BlobRef:
            b->setType(&st, idx, SQL_BLOB + 1);
            b->setLength(&st, idx, sizeof(ISC_QUAD));
            break;
        case Param::Timestamp:
            set(SQL_TIMESTAMP, sizeof(ISC_TIMESTAMP));
            break;
        case Param::Date:
            set(SQL_TYPE_DATE, sizeof(ISC_DATE));
            break;
        }
        st.Check();
    }
    meta = b->getMetadata(&st);
    st.Check();

    // The message starts zeroed, and each field is written at the offset the built metadata gives.
    std::string buf(meta->getMessageLength(&st), '\0');
    auto* base = reinterpret_cast<unsigned char*>(buf.data());
    for (size_t i = 0; i < params_.size(); ++i) {
        const Param& p = params_[i];
        unsigned idx = static_cast<unsigned>(i);
        unsigned char* d = base + meta->getOffset(&st, idx);
        // -1 in the NULL indicator sends NULL; 0 sends the value.
        Put<int16_t>(base + meta->getNullOffset(&st, idx), p.kind == Param::Null ? -1 : 0);
        switch (p.kind) {
        case Param::Null:
            break;
        case Param::Int:
            Put<int32_t>(d, static_cast<int32_t>(p.i));
            break;
        case Param::Int64:
            Put<int64_t>(d, p.i);
            break;
        case Param::Double:
            Put<double>(d, p.d);
            break;
        case Param::Bool:
            *d = p.i ? 1 : 0;
            break;
        case Param::Text:
        case Param::Bytes:
        case Param::BlobRef:
            // The built type decides the layout: a blob parameter gets an 8-byte id, anything else
            // a 2-byte length followed by the bytes.
            if ((meta->getType(&st, idx) & ~1u) == SQL_BLOB) {
                BlobId id = p.kind == Param::BlobRef ? p.blob : blobs[i];
                ISC_QUAD q{static_cast<ISC_LONG>(id.High), id.Low};
                Put<ISC_QUAD>(d, q);
            } else {
                Put<uint16_t>(d, static_cast<uint16_t>(p.bytes.size()));
                std::memcpy(d + 2, p.bytes.data(), p.bytes.size());
            }
            break;
        case Param::Timestamp:
            Put<ISC_TIMESTAMP>(d, Encode(p.ts));
            break;
        case Param::Date:
            Put<ISC_DATE>(d, Util()->encodeDate(p.ts.Year, p.ts.Month, p.ts.Day));
            break;
        }
    }
    st.Check();
    return buf;
}

void Statement::Execute() {
    Close();
    tr_->EnsureStarted();
    // Prepares again when the connection was reattached since the last prepare. The old parameter
    // values are kept when the count did not change.
    if (!stmt_ || preparedGeneration_ != tr_->GetConnection().Generation()) {
        std::vector<Param> keep = params_;
        Prepare();
        if (keep.size() == params_.size())
            params_ = std::move(keep);
    }
    IMessageMetadata* meta = nullptr;
    std::string in = BuildInput(meta);
    struct MetaGuard {
        IMessageMetadata* p;
        ~MetaGuard() { p->release(); }
    } guard{meta};

    Status st;
    hasRow_ = false;
    rowsAffected_ = 0;
    // The watch covers the whole execute, so a long statement can be cancelled.
    const CallWatch watch(tr_->GetConnection().Handle());
    if (IsSelect()) {
        cursor_ = stmt_->openCursor(&st, tr_->Handle(), meta, in.data(), outMeta_, 0);
        st.Check();
        // The cursor remembers the transaction generation; Fetch refuses to read once the
        // transaction has ended.
        cursorTrGeneration_ = tr_->Generation();
    } else {
        // A statement that is not a select but returns columns fills row_ with its single row,
        // which can then be read without Fetch.
        stmt_->execute(&st, tr_->Handle(), meta, in.data(), columns_.empty() ? nullptr : outMeta_,
                       columns_.empty() ? nullptr : row_.data());
        st.Check();
        hasRow_ = !columns_.empty();
        rowsAffected_ = stmt_->getAffectedRecords(&st);
        st.Check();
    }
}

bool Statement::Fetch() {
    if (!cursor_)
        return false;
    // A commit or rollback since Execute ends the cursor on the server, so reading on raises.
    if (cursorTrGeneration_ != tr_->Generation() || !tr_->Active()) {
        Close();
        throw DatabaseError(0, "Transaktionen avslutades medan raderna lästes");
    }
    Status st;
    int r;
    {
        const CallWatch watch(tr_->GetConnection().Handle());
        r = cursor_->fetchNext(&st, row_.data());
    }
    if (r == IStatus::RESULT_ERROR) {
        hasRow_ = false;
        st.Throw();
    }
    // The end of data closes the cursor, and later calls return false.
    if (r != IStatus::RESULT_OK) {
        Close();
        return false;
    }
    hasRow_ = true;
    return true;
}

void Statement::Close() noexcept {
    hasRow_ = false;
    if (!cursor_)
        return;
    Status st;
    // A cursor whose transaction has ended is gone on the server, so only the local handle is
    // released.
    if (cursorTrGeneration_ == tr_->Generation() && tr_->Active()) {
        cursor_->close(&st);
        if (st.Failed())
            cursor_->release();
    } else {
        cursor_->release();
    }
    cursor_ = nullptr;
}

const std::string& Statement::ColumnName(size_t i) const {
    return Col(i).name;
}

// Names are compared ignoring ASCII case.
std::optional<size_t> Statement::FindColumn(std::string_view name) const {
    for (size_t i = 0; i < columns_.size(); ++i)
        if (SameTextAscii(columns_[i].name, std::string(name)))
            return i;
    return std::nullopt;
}

size_t Statement::ColumnIndex(std::string_view name) const {
    if (auto i = FindColumn(name))
        return *i;
    throw DatabaseError(0, "Kolumnen " + std::string(name) + " finns inte i resultatet");
}

const Statement::Column& Statement::Col(size_t i) const {
    if (i >= columns_.size())
        throw DatabaseError(0, "Kolumn " + std::to_string(i) + " finns inte");
    return columns_[i];
}

// Reading a column requires a current row from Fetch, or from Execute of a statement that returns
// one.
const unsigned char* Statement::Data(size_t i) const {
    const Column& c = Col(i);
    if (!hasRow_)
        throw DatabaseError(0, "Ingen aktuell rad");
    return row_.data() + c.offset;
}

bool Statement::IsNull(size_t i) const {
    const Column& c = Col(i);
    if (!hasRow_)
        throw DatabaseError(0, "Ingen aktuell rad");
    return Read<int16_t>(row_.data() + c.nullOffset) != 0;
}

// NULL reads as 0. A scaled value is truncated toward zero: NUMERIC 12.99, stored as 1299 with
// scale -2, reads as 12. Floating values are rounded, so 2.5 gives 3. Text must be a whole integer
// once blanks are trimmed; "12x" raises.
int64_t Statement::GetInt64(size_t i) const {
    if (IsNull(i))
        return 0;
    const Column& c = Col(i);
    const unsigned char* d = Data(i);
    auto scaled = [&](int64_t v) { return c.scale < 0 ? v / Pow10(-c.scale) : v * Pow10(c.scale); };
    switch (c.type) {
    case SQL_SHORT:
        return scaled(Read<int16_t>(d));
    case SQL_LONG:
        return scaled(Read<int32_t>(d));
    case SQL_INT64:
        return scaled(Read<int64_t>(d));
    case SQL_BOOLEAN:
        return *d ? 1 : 0;
    case SQL_FLOAT:
    case SQL_DOUBLE:
    case SQL_D_FLOAT:
        return static_cast<int64_t>(std::llround(GetDouble(i)));
    case SQL_TEXT:
    case SQL_VARYING: {
        std::string t = TrimBlanks(GetText(i));
        size_t used = 0;
        try {
            int64_t v = std::stoll(t, &used);
            if (used == t.size())
                return v;
        } catch (const std::exception&) {
        }
        throw DatabaseError(0, "Kolumnen " + c.name + " innehåller inget heltal: \"" + t + "\"");
    }
    default:
        throw DatabaseError(0, "Kolumnen " + c.name + " är inte ett tal");
    }
}

// Raises when the value does not fit 32 bits rather than cutting it.
int32_t Statement::GetInt(size_t i) const {
    int64_t v = GetInt64(i);
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
        throw DatabaseError(0, "Värdet i kolumnen " + Col(i).name + " ryms inte i 32 bitar");
    return static_cast<int32_t>(v);
}

// Scaled integers keep their fraction here: 1299 with scale -2 reads as 12.99. Other types are
// read through GetInt64.
double Statement::GetDouble(size_t i) const {
    if (IsNull(i))
        return 0;
    const Column& c = Col(i);
    const unsigned char* d = Data(i);
    auto scaled = [&](int64_t v) { return static_cast<double>(v) * std::pow(10.0, c.scale); };
    switch (c.type) {
    case SQL_SHORT:
        return scaled(Read<int16_t>(d));
    case SQL_LONG:
        return scaled(Read<int32_t>(d));
    case SQL_INT64:
        return scaled(Read<int64_t>(d));
    case SQL_FLOAT:
        return Read<float>(d);
    case SQL_DOUBLE:
    case SQL_D_FLOAT:
        return Read<double>(d);
    default:
        return static_cast<double>(GetInt64(i));
    }
}

bool Statement::GetBool(size_t i) const {
    return GetInt64(i) != 0;
}

// CHAR returns its full declared length including padding, VARCHAR its stored length, and a blob
// its whole content read in the statement's transaction.
std::string Statement::GetBytes(size_t i) const {
    if (IsNull(i))
        return {};
    const Column& c = Col(i);
    const unsigned char* d = Data(i);
    switch (c.type) {
    case SQL_TEXT:
        return std::string(reinterpret_cast<const char*>(d), c.length);
    case SQL_VARYING:
        return std::string(reinterpret_cast<const char*>(d) + 2, Read<uint16_t>(d));
    case SQL_BLOB:
        return Blob::Load(*tr_, GetBlobId(i));
    default:
        return GetText(i);
    }
}

std::string Statement::GetText(size_t i) const {
    if (IsNull(i))
        return {};
    const Column& c = Col(i);
    const unsigned char* d = Data(i);
    switch (c.type) {
    case SQL_TEXT:
    case SQL_VARYING:
    case SQL_BLOB: {
        std::string raw = GetBytes(i);
        // An OCTETS column and a blob of any subtype other than 1 are returned as raw bytes;
        // everything else is converted from Windows-1252 to UTF-8.
        bool binary = c.charSet == kCsOctets || (c.type == SQL_BLOB && c.subType != 1);
        return binary ? raw : AnsiToUtf8(raw);
    }
    case SQL_SHORT:
        return ScaledText(Read<int16_t>(d), c.scale);
    case SQL_LONG:
        return ScaledText(Read<int32_t>(d), c.scale);
    case SQL_INT64:
        return ScaledText(Read<int64_t>(d), c.scale);
    case SQL_BOOLEAN:
        return *d ? "true" : "false";
    case SQL_FLOAT:
    case SQL_DOUBLE:
    case SQL_D_FLOAT: {
        char buf[64]; // "%.15g" whatever the process locale
        const auto r = std::to_chars(buf, buf + sizeof buf, GetDouble(i), std::chars_format::general, 15);
        return std::string(buf, r.ptr);
    }
    case SQL_TIMESTAMP:
    case SQL_TYPE_DATE:
    case SQL_TYPE_TIME: {
        // Dates and times are written as YYYY-MM-DD and HH:MM:SS; fractions of a second are
        // dropped.
        DateTime t = GetTimestamp(i);
        std::string date = std::to_string(t.Year) + "-" + Two(t.Month) + "-" + Two(t.Day);
        std::string time = Two(t.Hour) + ":" + Two(t.Minute) + ":" + Two(t.Second);
        return c.type == SQL_TYPE_DATE ? date : c.type == SQL_TYPE_TIME ? time : date + " " + time;
    }
    default:
        throw DatabaseError(0, "Kolumnen " + c.name + " har en typ som inte kan läsas som text");
    }
}

std::optional<std::string> Statement::GetOptText(size_t i) const {
    if (IsNull(i))
        return std::nullopt;
    return GetText(i);
}

BlobId Statement::GetBlobId(size_t i) const {
    const Column& c = Col(i);
    if (c.type != SQL_BLOB)
        throw DatabaseError(0, "Kolumnen " + c.name + " är ingen blob");
    ISC_QUAD q = Read<ISC_QUAD>(Data(i));
    return BlobId{static_cast<uint32_t>(q.gds_quad_high), q.gds_quad_low};
}

// NULL reads as an all-zero DateTime. A time column leaves the date fields at zero, and a date
// column leaves the time at midnight.
DateTime Statement::GetTimestamp(size_t i) const {
    if (IsNull(i))
        return {};
    const Column& c = Col(i);
    const unsigned char* d = Data(i);
    switch (c.type) {
    case SQL_TIMESTAMP: {
        ISC_TIMESTAMP ts = Read<ISC_TIMESTAMP>(d);
        return Decode(ts.timestamp_date, ts.timestamp_time);
    }
    case SQL_TYPE_DATE: {
        DateTime t = Decode(Read<ISC_DATE>(d), 0);
        return t;
    }
    case SQL_TYPE_TIME: {
        DateTime t = Decode(0, Read<ISC_TIME>(d));
        t.Year = t.Month = t.Day = 0;
        return t;
    }
    default:
        throw DatabaseError(0, "Kolumnen " + c.name + " är ingen tidpunkt");
    }
}

} // namespace fb
