/*
 * Reads and writes settings keyed by group, user id and id, stored as rows of a TDefaultsDataSet
 * that the owner assigns. Every lookup goes through FindDefault, which reloads the whole table
 * once more than 60 seconds of the supplied clock have passed, then scans it and leaves the data
 * set's cursor on the match. The Get methods read fields from that current row. The Save methods
 * edit the found row or append one, let a callback set the values, refuse text the table's code
 * page lacks, and write back at once through the data set's ApplyUpdates.
 */
#include "brDefault.h"

#include "support/CodePage.h"
#include "support/brFunc.h"

#include <charconv>

namespace {
constexpr std::chrono::seconds kReloadAfter{60};

// The text of a 32-bit whole number: an optional sign and decimal digits.
bool IsWholeNumber(const std::string& s) {
    std::string_view v = s;
    // std::from_chars does not accept a leading '+', so one is removed first: "-7" and "+7" pass,
    // while "+", "", "7a" and "3000000000" (outside 32 bits) do not.
    if (!v.empty() && v.front() == '+')
        v.remove_prefix(1);
    int32_t n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    return !v.empty() && ec == std::errc() && end == v.data() + v.size();
}
} // namespace

// The default is the steady clock, so changes to the wall clock do not move the reload time.
TbrDefault::TbrDefault(void* /*AOwner*/) : FClock([] { return std::chrono::steady_clock::now(); }) {}

TbrDefault::~TbrDefault() {
    // The data set is not owned: closing it only drops its rows and any changes not yet written.
    if (FDataSet)
        FDataSet->Close();
}

void TbrDefault::SetClientDataSet(TDefaultsDataSet* AClientDataSet) {
    // Closing the old set drops its unwritten changes; the new set is loaded by the next
    // EnsureOpen. FSenast is kept, so timed reloads go on from the last one.
    if (FDataSet)
        FDataSet->Close();
    FDataSet = AClientDataSet;
}

void TbrDefault::SetClock(TClock clock) {
    FClock = std::move(clock);
}

void TbrDefault::EnsureOpen() {
    if (!FDataSet)
        throw EmyException("ClienDataSet inte angivet i brDefault");
    // Open does nothing on a set that is already open, so calling this before every operation
    // costs little.
    FDataSet->Open();
}

int TbrDefault::DataField() const {
    // Case does not matter, so the default "data" finds DATA; any other name must be one of the
    // six fields or this raises.
    if (auto f = TDefaultsDataSet::FindField(FFieldDataName))
        return *f;
    throw EmyException("Fältet " + FFieldDataName + " finns inte i tabellen defaults");
}

bool TbrDefault::FindDefault(const std::string& UserId, const std::string& Grupp, const std::string& Id) {
    EnsureOpen();
    // With DoNotOpenDatabase set, every setting reads as missing: the Get methods give DefaultStr
    // and Save appends a new row.
    if (FDoNotOpen)
        return false;
    auto now = FClock();
    // Reloads on the first call and when the last reload is more than 60 seconds old. After a
    // reload at t=0, a call at t=60 s uses the rows in memory and one at t=61 s reloads.
    if (!FSenast || now > *FSenast + kReloadAfter) {
        FDataSet->Close();
        FDataSet->Open();
        FSenast = now;
    }
    // Every row of the group and id is examined, wherever it lies in the table.
    const std::string user = TrimBlanks(UserId);
    // The scan stops on the first match and leaves the cursor there; with no match the cursor ends
    // at Eof.
    for (FDataSet->First(); !FDataSet->Eof(); FDataSet->Next()) {
        const TDefaultsRow& row = FDataSet->Current();
        // The user id is trimmed on both sides, so a user id stored as two blanks matches an empty
        // UserId.
        if (SameTextLatin(row.AsString(dfGrupp), Grupp) && SameTextLatin(row.AsString(dfId), Id) &&
            SameTextLatin(TrimBlanks(row.AsString(dfUserId)), user))
            return true;
    }
    return false;
}

std::optional<std::string> TbrDefault::Lookup(const std::string& UserId, const std::string& Grupp,
                                              const std::string& Id, int field) {
    EnsureOpen();
    // The group's row with an empty id stands in for a missing id. A row that is found but has
    // NULL in the field gives "", not nullopt.
    if (FindDefault(UserId, Grupp, Id) || FindDefault(UserId, Grupp, ""))
        return FDataSet->AsString(field);
    return std::nullopt;
}

std::string TbrDefault::GetDefault(const std::string& UserId, const std::string& Grupp, const std::string& Id,
                                   const std::string& DefaultStr) {
    std::string result = Lookup(UserId, Grupp, Id, DataField()).value_or(DefaultStr);
    // For a numeric default a blank stored value is replaced: DefaultStr "5" with stored "" gives
    // "5", while DefaultStr "abc" with stored "" gives "". A missing row gives DefaultStr either
    // way.
    if (IsWholeNumber(DefaultStr) && IsBlank(result))
        result = DefaultStr;
    return result;
}

std::string TbrDefault::GetDefaultText(const std::string& UserId, const std::string& Grupp,
                                       const std::string& Id, const std::string& DefaultStr) {
    std::string result = Lookup(UserId, Grupp, Id, dfTexter).value_or(DefaultStr);
    return IsBlank(result) ? DefaultStr : result;
}

std::string TbrDefault::GetDefaultBinary(const std::string& UserId, const std::string& Grupp,
                                         const std::string& Id, const std::string& DefaultStr,
                                         TBinaryStream& AStream) {
    std::optional<std::string> result = Lookup(UserId, Grupp, Id, DataField());
    if (result) {
        // Lookup left the cursor on the row it found, so the bytes come from that same row, which
        // may be the group's fallback row.
        std::string bytes = FDataSet->AsString(dfDataBinary);
        // The position is clamped to the end of the data, then the bytes overwrite from there and
        // extend the data when longer: Data "ABCDEF" at position 2 with "xy" gives "ABxyEF", with
        // "xyzwv" gives "ABxyzwv".
        AStream.Position = std::min(AStream.Position, AStream.Data.size());
        AStream.Data.replace(AStream.Position, std::min(bytes.size(), AStream.Data.size() - AStream.Position),
                             bytes);
    }
    // The position is reset even when no row is found.
    AStream.Position = 0;
    return result.value_or(DefaultStr);
}

void TbrDefault::Save(const std::string& UserId, const std::string& grupp, const std::string& id,
                      const std::function<void(bool isNew)>& setValues) {
    EnsureOpen();
    // A found row is the current one and Edit copies it; otherwise a new row gets the key fields
    // in the form given.
    bool found = FindDefault(UserId, grupp, id);
    if (found) {
        FDataSet->Edit(); // group, user and id keep their stored form
    } else {
        FDataSet->Append();
        FDataSet->SetField(dfGrupp, grupp);
        FDataSet->SetField(dfId, id);
        // A blank user id is stored as two blanks; FindDefault trims both sides, so the row still
        // matches an empty or blank UserId later.
        FDataSet->SetField(dfUserId, IsBlank(UserId) ? std::string("  ") : UserId);
    }
    try {
        // The callback is told whether the row is new, which lets SaveDefaultBinary set TEXTER
        // only then.
        setValues(!found);
        // The table holds Windows-1252 text: a character it lacks is refused here, naming the setting,
        // before anything is written.
        const TDefaultsRow& row = FDataSet->Current();
        // DATABINARY holds bytes, not text, and is skipped, as are NULL fields.
        for (int f = 0; f < dfFieldCount; ++f) {
            std::string ansi, bad;
            if (f != dfDataBinary && row[f] && !TryUtf8ToAnsi(*row[f], ansi, &bad))
                throw EmyException("Inställningen \"" + (id.empty() ? grupp : id) +
                                   "\" kan inte sparas: " + AnsiRefusal(*row[f], bad));
        }
        FDataSet->Post();
    } catch (...) {
        // Any failure, from the callback or from the code page check, discards the edit buffer
        // before rethrowing, so the stored row stays as it was.
        FDataSet->Cancel();
        throw;
    }
    // Writes this row and any other pending change; on failure the data set undoes them in memory
    // and raises.
    FDataSet->ApplyUpdates();
}

void TbrDefault::SaveDefault(const std::string& UserId, const std::string& grupp, const std::string& id,
                             const std::string& value) {
    int field = DataField();
    Save(UserId, grupp, id, [&](bool) { FDataSet->SetField(field, value); });
}

void TbrDefault::SaveDefaultText(const std::string& UserId, const std::string& grupp, const std::string& id,
                                 const std::string& value) {
    Save(UserId, grupp, id, [&](bool) { FDataSet->SetField(dfTexter, value); });
}

void TbrDefault::SaveDefaultBinary(const std::string& UserId, const std::string& grupp, const std::string& id,
                                   const std::string& value, const std::string& Text,
                                   TBinaryStream& AStream) {
    int field = DataField();
    Save(UserId, grupp, id, [&](bool isNew) {
        // TEXTER is set only on a new row, so the long text of an existing row is kept.
        if (isNew)
            FDataSet->SetField(dfTexter, Text);
        FDataSet->SetField(field, value);
        AStream.Position = 0;
        // The whole Data is stored whatever Position was; Position is 0 both before and after.
        FDataSet->SetField(dfDataBinary, AStream.Data);
        AStream.Position = 0;
    });
}

void TbrDefault::DeleteDefault(const std::string& UseriD, const std::string& grupp, const std::string& id) {
    EnsureOpen();
    // A missing setting is not an error; with nothing pending, ApplyUpdates returns without
    // calling the provider.
    if (FindDefault(UseriD, grupp, id))
        FDataSet->Delete();
    FDataSet->ApplyUpdates();
}
