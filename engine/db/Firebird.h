// A thin RAII layer over the Firebird 3 client (OO API): connections, transactions, prepared statements
// with `?` parameters, and blobs.
//
// Text: the engine's strings are UTF-8. Every connection uses the character set ISO8859_1, so the server
// passes the stored bytes through unchanged, and the layer converts them to and from Windows-1252, the
// code page in which the main application writes them. Text that Windows-1252 cannot hold raises
// DatabaseError and is never altered; a stored byte without a Windows-1252 meaning reads as the C1
// control of its value and is written back as the same byte.
// File names, user names and passwords are passed to the client as UTF-8.
// Binary data (blob sub_type 0, OCTETS columns) passes unchanged.
//
// Locations: "host:/path/x.fdb", "host/port:/path/x.fdb", or a bare "/path/x.fdb", which opens the file
// in-process (the embedded engine), never through a server.
//
// Indices of parameters and columns count from 0.
#pragma once

#include "support/brFunc.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Firebird {
class IAttachment;
class ITransaction;
class IStatement;
class IResultSet;
class IMessageMetadata;
class IBlob;
} // namespace Firebird

namespace fb {

// A failure reported by Firebird (Code is the first gds code of the status vector, for example
// 335544472 for a refused login) or by this layer (Code 0).
class DatabaseError : public Exception {
public:
    DatabaseError(long code, const std::string& statusText, const std::string& context = {});
    // codes: every gds code of the status vector, the first one first.
    DatabaseError(std::vector<long> codes, const std::string& statusText);
    long Code() const { return code_; }
    // True when the status vector holds the gds code anywhere.
    bool Has(long code) const;
    // Firebird's own formatted status text (without the context this layer added).
    const std::string& StatusText() const { return statusText_; }

private:
    long code_;
    std::string statusText_;
    std::vector<long> codes_;
};

// Common gds codes.
inline constexpr long gdsLoginFailed = 335544472;     // isc_login
inline constexpr long gdsFileNotFound = 335544344;    // isc_io_error (open of a missing file)
inline constexpr long gdsUniqueViolation = 335544665; // isc_unique_key_violation
inline constexpr long gdsCancelled = 335544794;       // isc_cancelled: the call was cancelled
inline constexpr long gdsLockTimeout = 335544510;     // isc_lock_timeout
inline constexpr long gdsLockConflict = 335544345;    // isc_lock_conflict (a transaction that does not wait)
inline constexpr long gdsDeadlock = 335544336;        // isc_deadlock
inline constexpr long gdsUpdateConflict = 335544451;  // isc_update_conflict
inline constexpr long gdsConnectFailed = 335544722;   // isc_net_connect_err: no connection was made

// Another transaction holds what the call needed (its lock outlasted the wait, or it changed the row
// first): the same work may succeed later.
bool IsLockConflict(const std::exception& e);
// The call was cancelled from another thread (CallGroup::CancelDue), as a stop does.
bool IsCancelled(const std::exception& e);

// The database calls under way on the threads of one group (a worker's), so that another thread can end
// one that waits: for a lock that another user holds, or for a server. A thread belongs to a group while
// a CallScope lives on it; each call of this layer that may wait (preparing or running a statement,
// fetching a row, committing) is listed in the group while it runs.
class CallGroup {
public:
    using Clock = std::chrono::steady_clock;
    // Cancels each listed call for which due(the time it started) is true: it fails with gdsCancelled.
    void CancelDue(const std::function<bool(Clock::time_point)>& due);

private:
    friend class CallWatch;
    struct Call {
        Firebird::IAttachment* attachment;
        Clock::time_point start;
        bool cancelled = false;
    };
    std::mutex mutex_;
    std::list<Call> calls_;
};

// Makes `group` the calling thread's group for the life of the scope.
class CallScope {
public:
    explicit CallScope(CallGroup& group);
    ~CallScope();
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;

private:
    CallGroup* previous_;
};

// Lists one call of the calling thread in its group (nothing on a thread without one).
class CallWatch {
public:
    explicit CallWatch(Firebird::IAttachment* attachment);
    ~CallWatch();
    CallWatch(const CallWatch&) = delete;
    CallWatch& operator=(const CallWatch&) = delete;

private:
    CallGroup* group_;
    std::list<CallGroup::Call>::iterator call_;
};

// A local date and time as Firebird stores it (no time zone). Microsecond is kept to 100 µs.
struct DateTime {
    int Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0, Microsecond = 0;

    // Local wall time of a clock value, and back.
    static DateTime FromTimePoint(std::chrono::system_clock::time_point t);
    std::chrono::system_clock::time_point ToTimePoint() const;
    static DateTime Now() { return FromTimePoint(std::chrono::system_clock::now()); }
    bool operator==(const DateTime&) const = default;
};

// A blob's identity inside the database.
struct BlobId {
    uint32_t High = 0, Low = 0;
};

class Transaction;

// One attachment. A location that names no server is opened in-process by the embedded engine.
//
// Connecting to a server has a bound: a server that accepts the connection and never answers, or a
// network that drops the packets, fails Open after ConnectTimeout with gdsConnectFailed and a text that
// names the location. Once the calling thread's stop is asked (TThreadStopScope), Open gives up after
// the stop's grace and fails with gdsCancelled. The attach itself goes on, on a thread of its own, until
// the client library gives up too; an attachment that it still makes is detached at once.
class Connection {
public:
    static constexpr std::chrono::seconds DefaultConnectTimeout{20};
    // The bound of every attach to a server that starts afterwards (tests shorten it).
    static std::chrono::seconds ConnectTimeout;
    // Attaches given up on whose thread is still inside the client library. A program that ends while
    // there are some must end without its static destructors (_Exit), which would run under that thread.
    static int AbandonedAttaches();

    Connection() = default;
    Connection(const std::string& location, const std::string& user, const std::string& password);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Set where and as whom the next Open connects (closes an open connection first).
    void SetParams(const std::string& location, const std::string& user, const std::string& password);
    void Open();
    void Open(const std::string& location, const std::string& user, const std::string& password);
    // Creates the database file named by the parameters (default character set ISO8859_1, dialect 3)
    // and stays connected to it.
    void Create(unsigned pageSize = 8192);
    // Rolls back the transactions that are still active, then detaches. Never throws.
    void Close() noexcept;
    // Drops the database file of the open connection (the connection is closed afterwards).
    void DropDatabase();
    bool Connected() const { return att_ != nullptr; }
    const std::string& Location() const { return location_; }

    // True when the location names no server (a bare path): the file is opened in-process.
    static bool IsEmbedded(const std::string& location);

    Firebird::IAttachment* Handle() const { return att_; }
    // Grows with every Open, so statements know when to prepare again.
    unsigned Generation() const { return generation_; }

private:
    friend class Transaction;
    void Attach(bool create, unsigned pageSize);

    Firebird::IAttachment* att_ = nullptr;
    std::string location_, user_, password_;
    unsigned generation_ = 0;
    std::vector<Transaction*> transactions_;
};

// Creates a new database file (default character set ISO8859_1, dialect 3) and leaves it closed.
void CreateDatabase(const std::string& location, const std::string& user, const std::string& password,
                    unsigned pageSize = 8192);

// A transaction: read committed (record version), waiting on a lock at most LockTimeout, after which
// the statement fails with gdsLockTimeout. It starts explicitly (Start) or with the first statement that
// runs in it; the destructor rolls back a transaction that is still active. Starting on a connection
// that is not open opens it with the parameters it was given.
class Transaction {
public:
    static constexpr std::chrono::seconds DefaultLockTimeout{20};
    // The bound of every lock wait of the transactions started afterwards (tests shorten it).
    static std::chrono::seconds LockTimeout;

    explicit Transaction(Connection& connection);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    void Start();
    void Commit();
    void Rollback();
    // Starts the transaction unless it is active.
    void EnsureStarted();
    bool Active() const { return tra_ != nullptr; }
    Connection& GetConnection() const { return *conn_; }
    Firebird::ITransaction* Handle() const { return tra_; }
    // Grows with every end of the transaction (open cursors do not survive it).
    unsigned Generation() const { return generation_; }

private:
    friend class Connection;
    void Detach() noexcept; // the connection closes: roll back, forget it
    Connection* conn_;
    Firebird::ITransaction* tra_ = nullptr;
    unsigned generation_ = 0;
};

// Reads or writes one blob. Create + Write + Close gives the id to store; Open + ReadAll reads one.
class Blob {
public:
    ~Blob();
    Blob(Blob&& other) noexcept;
    Blob& operator=(Blob&&) = delete;
    Blob(const Blob&) = delete;

    static Blob Create(Transaction& tr);
    static Blob Open(Transaction& tr, BlobId id);
    void Write(std::string_view bytes);
    // Ends a new blob and returns its id.
    BlobId Close();
    std::string ReadAll();
    BlobId Id() const { return id_; }

    // Shortcuts: a new blob holding the bytes; the whole content of a blob.
    static BlobId Store(Transaction& tr, std::string_view bytes);
    static std::string Load(Transaction& tr, BlobId id);

private:
    Blob() = default;
    Firebird::IBlob* blob_ = nullptr;
    BlobId id_;
};

// A prepared statement. Parameters are `?` markers; values never become part of the statement text.
// A select is run with Execute and its rows read with Fetch; other statements (including EXECUTE
// PROCEDURE and INSERT ... RETURNING) return their single output row right after Execute.
class Statement {
public:
    Statement(Transaction& tr, std::string_view sql);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    size_t ParamCount() const { return params_.size(); }
    void SetNull(size_t i);
    void SetInt(size_t i, int32_t v);
    void SetOptInt(size_t i, std::optional<int32_t> v); // nullopt: NULL
    void SetInt64(size_t i, int64_t v);
    void SetDouble(size_t i, double v);
    void SetBool(size_t i, bool v);
    // UTF-8 text, stored as Windows-1252. Raises DatabaseError when a character has no Windows-1252 form;
    // its text starts with `what` (blank: "Parameter <i>"), e.g. the name the user knows the field by.
    void SetText(size_t i, const std::string& utf8, const std::string& what = {});
    void SetOptText(size_t i, const std::optional<std::string>& utf8); // nullopt: NULL
    // Bytes passed unchanged (for binary blobs and OCTETS columns).
    void SetBytes(size_t i, std::string_view bytes);
    void SetBlobId(size_t i, BlobId id);
    void SetTimestamp(size_t i, const DateTime& v);
    void SetDate(size_t i, int year, int month, int day);
    void ClearParams();

    // Runs the statement. A select opens its cursor (Fetch reads the rows); any other statement runs
    // at once, and its output row, if it has one, is readable right away.
    void Execute();
    // Moves to the next row of a select; false when there are no more (the cursor is then closed).
    bool Fetch();
    // Closes an open cursor.
    void Close() noexcept;
    // Rows that the last Execute inserted, updated or deleted.
    uint64_t RowsAffected() const { return rowsAffected_; }
    bool IsSelect() const;

    size_t ColumnCount() const { return columns_.size(); }
    // The column's alias (its name unless the select renamed it), upper case as Firebird reports it.
    const std::string& ColumnName(size_t i) const;
    // Index of a column by name, without regard to case; raises DatabaseError when there is none.
    size_t ColumnIndex(std::string_view name) const;
    std::optional<size_t> FindColumn(std::string_view name) const;

    bool IsNull(size_t i) const;
    int32_t GetInt(size_t i) const;
    int64_t GetInt64(size_t i) const;
    double GetDouble(size_t i) const;
    bool GetBool(size_t i) const;
    // Text as UTF-8 (numbers and dates as their plain text; a text blob's whole content). OCTETS
    // columns and binary blobs come back as their bytes. NULL gives "".
    std::string GetText(size_t i) const;
    std::optional<std::string> GetOptText(size_t i) const;
    // Raw bytes: a text column's stored bytes, a blob's whole content.
    std::string GetBytes(size_t i) const;
    BlobId GetBlobId(size_t i) const;
    DateTime GetTimestamp(size_t i) const;

    bool IsNull(std::string_view name) const { return IsNull(ColumnIndex(name)); }
    int32_t GetInt(std::string_view name) const { return GetInt(ColumnIndex(name)); }
    int64_t GetInt64(std::string_view name) const { return GetInt64(ColumnIndex(name)); }
    double GetDouble(std::string_view name) const { return GetDouble(ColumnIndex(name)); }
    bool GetBool(std::string_view name) const { return GetBool(ColumnIndex(name)); }
    std::string GetText(std::string_view name) const { return GetText(ColumnIndex(name)); }
    std::optional<std::string> GetOptText(std::string_view name) const {
        return GetOptText(ColumnIndex(name));
    }
    std::string GetBytes(std::string_view name) const { return GetBytes(ColumnIndex(name)); }
    DateTime GetTimestamp(std::string_view name) const { return GetTimestamp(ColumnIndex(name)); }

private:
    struct Param {
        enum Kind { Null, Int, Int64, Double, Bool, Text, Bytes, BlobRef, Timestamp, Date } kind = Null;
        bool set = false;
        int64_t i = 0;
        double d = 0;
        std::string bytes; // Text: Windows-1252; Bytes: unchanged
        DateTime ts;
        BlobId blob;
    };
    struct Column {
        std::string name;
        unsigned type, length, charSet, offset, nullOffset;
        int subType, scale;
    };
    void Prepare();
    void Release() noexcept;
    Param& At(size_t i, int kind);
    const Column& Col(size_t i) const;
    const unsigned char* Data(size_t i) const;
    std::string BuildInput(Firebird::IMessageMetadata*& meta);

    Transaction* tr_;
    std::string sql_; // as sent (Windows-1252)
    Firebird::IStatement* stmt_ = nullptr;
    Firebird::IMessageMetadata* inMeta_ = nullptr;
    Firebird::IMessageMetadata* outMeta_ = nullptr;
    Firebird::IResultSet* cursor_ = nullptr;
    unsigned preparedGeneration_ = 0;
    unsigned cursorTrGeneration_ = 0;
    unsigned type_ = 0;
    std::vector<Param> params_;
    std::vector<Column> columns_;
    std::vector<unsigned char> row_;
    bool hasRow_ = false;
    uint64_t rowsAffected_ = 0;
};

} // namespace fb
