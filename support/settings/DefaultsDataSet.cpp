/*
 * Keeps the defaults table in memory as records that pair the current values with the values last
 * loaded or written back, so pending inserts, updates and deletes can be worked out at any time.
 * Open fills the records through the provider and a cursor (pos_) walks them. Edit or Append
 * copies a row into buffer_, SetField fills it and Post stores it. Deleted rows that came from the
 * provider are kept in deleted_. ApplyUpdates turns the differences into change records for the
 * provider and, on success, makes the current values the new originals; CancelUpdates restores the
 * originals.
 */
#include "DefaultsDataSet.h"

#include "support/CodePage.h"
#include "support/brFunc.h"

#include <algorithm>

namespace {
constexpr const char* kNames[dfFieldCount] = {"GRUPP", "USERID", "DATA", "ID", "TEXTER", "DATABINARY"};
// Widths count UTF-8 characters, not bytes; SetField cuts texts to them, and the 0 of DATABINARY
// means no cut.
constexpr size_t kWidths[dfFieldCount] = {50, 16, 50, 50, 1024, 0};

// The first `width` characters of a UTF-8 text.
std::string CutToWidth(const std::string& s, size_t width) {
    // The loop stops after width characters or at the end of s, whichever comes first; the byte
    // offset reached then is the length of the prefix kept.
    size_t pos = 0;
    for (size_t n = 0; n < width && pos < s.size(); ++n)
        if (DecodeUtf8(s, pos) < 0)
            ++pos; // a stray byte counts as one character
    return s.substr(0, pos);
}
} // namespace

TDefaultsDataSet::TDefaultsDataSet(std::shared_ptr<IDefaultsProvider> provider)
    : provider_(std::move(provider)) {}

// Closing first drops the rows and any pending changes, so none of them can be written through the
// new provider.
void TDefaultsDataSet::SetProvider(std::shared_ptr<IDefaultsProvider> provider) {
    Close();
    provider_ = std::move(provider);
}

// f is not checked here: it must be a TDefaultsField below dfFieldCount.
const char* TDefaultsDataSet::FieldName(int f) {
    return kNames[f];
}
size_t TDefaultsDataSet::FieldWidth(int f) {
    return kWidths[f];
}

// A linear search over the six names; an unknown name gives nullopt, which TbrDefault::DataField
// turns into an error.
std::optional<int> TDefaultsDataSet::FindField(std::string_view name) {
    for (int f = 0; f < dfFieldCount; ++f)
        if (SameTextAscii(kNames[f], std::string(name)))
            return f;
    return std::nullopt;
}

void TDefaultsDataSet::Open() {
    // Returning here keeps pending changes; only Close or SetProvider followed by Open reloads the
    // rows.
    if (Active())
        return;
    if (!provider_)
        throw EmyException("Datamängden för tabellen defaults saknar leverantör");
    std::vector<TDefaultsRow> loaded = provider_->Load();
    rows_.clear();
    rows_.reserve(loaded.size());
    for (TDefaultsRow& r : loaded)
        rows_.push_back(Record{r, r});
    deleted_.clear();
    pos_ = 0;
    state_ = dsBrowse;
}

void TDefaultsDataSet::Close() {
    rows_.clear();
    deleted_.clear();
    pos_ = 0;
    state_ = dsInactive;
}

void TDefaultsDataSet::RequireActive() const {
    if (!Active())
        throw EmyException("Datamängden för tabellen defaults är inte öppen");
}

void TDefaultsDataSet::RequireBrowse() const {
    RequireActive();
    if (state_ != dsBrowse)
        throw EmyException("Datamängden för tabellen defaults redigeras redan");
}

void TDefaultsDataSet::Next() {
    if (pos_ < rows_.size())
        ++pos_;
}

const TDefaultsRow& TDefaultsDataSet::Current() const {
    RequireActive();
    // While editing or appending, the buffer is the row that is seen, so reads made during
    // TbrDefault::Save see the values just set.
    if (state_ == dsEdit || state_ == dsInsert)
        return buffer_;
    if (Eof())
        throw EmyException("Ingen aktuell rad i tabellen defaults");
    return rows_[pos_].values;
}

void TDefaultsDataSet::Edit() {
    RequireBrowse();
    // Current is read before state_ changes; with state_ already dsEdit it would return the old
    // buffer instead of the row.
    buffer_ = Current();
    state_ = dsEdit;
}

void TDefaultsDataSet::Append() {
    RequireBrowse();
    buffer_ = TDefaultsRow{};
    state_ = dsInsert;
}

void TDefaultsDataSet::SetField(int f, std::optional<std::string> value) {
    if (state_ != dsEdit && state_ != dsInsert)
        throw EmyException("Datamängden för tabellen defaults redigeras inte");
    // NULL is stored as it is and only text values are cut: a 2000-character TEXTER keeps its
    // first 1024 characters.
    if (value && kWidths[f] > 0)
        value = CutToWidth(*value, kWidths[f]);
    buffer_[f] = std::move(value);
}

void TDefaultsDataSet::Post() {
    if (state_ == dsEdit) {
        // Only values change; original keeps the row as loaded, which ApplyUpdates sends to name
        // the row in the table.
        rows_[pos_].values = buffer_;
    } else if (state_ == dsInsert) {
        // A record without an original marks an insert; the cursor moves to the new last row.
        rows_.push_back(Record{buffer_, std::nullopt});
        pos_ = rows_.size() - 1;
    } else {
        return;
    }
    state_ = dsBrowse;
}

void TDefaultsDataSet::Cancel() {
    // The buffer is simply left unused; the stored row is unchanged.
    if (state_ == dsEdit || state_ == dsInsert)
        state_ = dsBrowse;
}

void TDefaultsDataSet::Delete() {
    RequireBrowse();
    if (Eof())
        throw EmyException("Ingen aktuell rad i tabellen defaults");
    // A row appended since the last write-back does not exist in the table yet, so it just
    // disappears. Other rows are remembered for deletion. The cursor keeps its index and so lands
    // on the next row or on Eof.
    if (rows_[pos_].original)
        deleted_.push_back(*rows_[pos_].original);
    rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(pos_));
}

size_t TDefaultsDataSet::ChangeCount() const {
    // An edited row whose values were set back to the loaded ones does not count; each deletion
    // and each appended row does.
    size_t n = deleted_.size();
    for (const Record& r : rows_)
        if (!r.original || r.values != *r.original)
            ++n;
    return n;
}

void TDefaultsDataSet::ApplyUpdates() {
    RequireBrowse();
    // The provider receives deletes first, then updates, then inserts, with updates and deletes
    // naming rows by their last written values.
    std::vector<TDefaultsChange> changes;
    for (const TDefaultsRow& d : deleted_)
        changes.push_back({TDefaultsChange::ckDelete, d, {}});
    for (const Record& r : rows_)
        if (r.original && r.values != *r.original)
            changes.push_back({TDefaultsChange::ckUpdate, *r.original, r.values});
    for (const Record& r : rows_)
        if (!r.original)
            changes.push_back({TDefaultsChange::ckInsert, {}, r.values});
    // With nothing pending the provider is not called at all.
    if (changes.empty())
        return;
    try {
        provider_->ApplyUpdates(changes);
    } catch (const std::exception& e) {
        // The provider writes all changes or none, so memory is rolled back as well to stay in
        // step with the table; the pending changes are lost and the cause goes into the message.
        CancelUpdates();
        throw EmyException(std::string("Inställningarna kunde inte sparas i tabellen defaults: ") + e.what());
    }
    // After a successful write the current values become the originals, so ChangeCount drops to 0.
    for (Record& r : rows_)
        r.original = r.values;
    deleted_.clear();
}

void TDefaultsDataSet::CancelUpdates() {
    RequireActive();
    // Any edit or append in progress is dropped with its buffer.
    state_ = dsBrowse;
    // Appended rows go, edited rows take back their originals, and deleted rows return at the end,
    // so the order can differ from the loaded one. The cursor is clamped to at most Eof.
    std::erase_if(rows_, [](const Record& r) { return !r.original; });
    for (Record& r : rows_)
        r.values = *r.original;
    for (TDefaultsRow& d : deleted_)
        rows_.push_back(Record{d, d});
    deleted_.clear();
    pos_ = std::min(pos_, rows_.size());
}
