// An in-memory data set over the rows of table `defaults` (GRUPP, USERID, DATA, ID, TEXTER, DATABINARY),
// loaded from and written back through a provider, so that it does not depend on a database client.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

enum TDefaultsField { dfGrupp, dfUserId, dfData, dfId, dfTexter, dfDataBinary, dfFieldCount };

// One row; a field without a value (NULL) is nullopt. Texts are UTF-8; DATABINARY holds bytes.
struct TDefaultsRow {
    std::array<std::optional<std::string>, dfFieldCount> Fields;

    std::optional<std::string>& operator[](int f) { return Fields[f]; }
    const std::optional<std::string>& operator[](int f) const { return Fields[f]; }
    // The value, "" for NULL.
    std::string AsString(int f) const { return Fields[f].value_or(std::string()); }
    bool operator==(const TDefaultsRow&) const = default;
};

// One change to write back. An update or delete names the row by its values as last loaded or written
// (Original); the table has no key.
struct TDefaultsChange {
    enum TKind { ckInsert, ckUpdate, ckDelete } Kind;
    TDefaultsRow Original; // update, delete
    TDefaultsRow Current;  // insert, update
};

// Where the rows come from and go to. ApplyUpdates writes all changes or none, and raises when the
// database refuses one or when an update or delete finds no row.
class IDefaultsProvider {
public:
    virtual ~IDefaultsProvider() = default;
    virtual std::vector<TDefaultsRow> Load() = 0;
    virtual void ApplyUpdates(const std::vector<TDefaultsChange>& changes) = 0;
};

class TDefaultsDataSet {
public:
    enum TState { dsInactive, dsBrowse, dsEdit, dsInsert };

    explicit TDefaultsDataSet(std::shared_ptr<IDefaultsProvider> provider = nullptr);
    void SetProvider(std::shared_ptr<IDefaultsProvider> provider);

    // Field names (upper case) and text widths in characters (0: the binary field, not cut).
    static const char* FieldName(int f);
    static size_t FieldWidth(int f);
    // The field of that name, without regard to case.
    static std::optional<int> FindField(std::string_view name);

    // Opening a closed data set loads every row through the provider; opening an open one does nothing.
    void Open();
    // Drops the rows and every change not yet written back.
    void Close();
    bool Active() const { return state_ != dsInactive; }
    TState State() const { return state_; }

    size_t RecordCount() const { return rows_.size(); }
    void First() { pos_ = 0; }
    void Next();
    bool Eof() const { return pos_ >= rows_.size(); }
    size_t RecNo() const { return pos_; }
    // The current row (the edit buffer while editing or appending).
    const TDefaultsRow& Current() const;
    std::string AsString(int f) const { return Current().AsString(f); }

    void Edit();
    void Append();
    // Only while editing or appending. A text longer than its field's width is cut to the width.
    void SetField(int f, std::optional<std::string> value);
    void Post();
    void Cancel();
    // Deletes the current row.
    void Delete();

    // Changes since the rows were loaded or last written back.
    size_t ChangeCount() const;
    // Writes every change back through the provider. When that fails the changes are undone in memory
    // and EmyException is raised: nothing is lost silently.
    void ApplyUpdates();
    void CancelUpdates();

private:
    struct Record {
        TDefaultsRow values;
        std::optional<TDefaultsRow> original; // nullopt: appended since the last write-back
    };
    void RequireActive() const;
    void RequireBrowse() const;

    std::shared_ptr<IDefaultsProvider> provider_;
    std::vector<Record> rows_;
    std::vector<TDefaultsRow> deleted_; // originals of deleted rows
    TDefaultsRow buffer_;
    size_t pos_ = 0;
    TState state_ = dsInactive;
};
