// The settings store: named settings (group, user id, id) kept as rows of table `defaults`, read and
// written through an in-memory data set that the owner supplies.
#pragma once

#include "DefaultsDataSet.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>

// A byte buffer with a position, for the binary value of a setting.
struct TBinaryStream {
    std::string Data;
    size_t Position = 0;
};

class TbrDefault {
public:
    using TClock = std::function<std::chrono::steady_clock::time_point()>;

    // AOwner is the owning object (kept for the owner's bookkeeping only; the store does not use it).
    explicit TbrDefault(void* AOwner = nullptr);
    // Closes the data set when one is assigned.
    ~TbrDefault();
    TbrDefault(const TbrDefault&) = delete;
    TbrDefault& operator=(const TbrDefault&) = delete;

    TDefaultsDataSet* ClientDataSet() const { return FDataSet; }
    // Closes the data set that is assigned (also when the same one is assigned again) and keeps the new
    // one unopened; its next use loads the table afresh. Not owned.
    void SetClientDataSet(TDefaultsDataSet* AClientDataSet);
    bool DoNotOpenDatabase() const { return FDoNotOpen; }
    void SetDoNotOpenDatabase(bool value) { FDoNotOpen = value; }
    const std::string& FieldDataName() const { return FFieldDataName; }
    void SetFieldDataName(const std::string& value) { FFieldDataName = value; }
    // The monotonic clock that times the reload (60 seconds); tests pass their own.
    void SetClock(TClock clock);

    // True when the setting's row exists; it is then the data set's current row.
    bool FindDefault(const std::string& UserId, const std::string& Grupp, const std::string& Id);
    // The short value (the field FieldDataName names); without a row the group's row with an empty id,
    // else DefaultStr. When DefaultStr is a 32-bit whole number, a blank value gives DefaultStr.
    std::string GetDefault(const std::string& UserId, const std::string& Grupp, const std::string& Id,
                           const std::string& DefaultStr);
    // The long value (TEXTER) with the same fallbacks; a blank value always gives DefaultStr.
    std::string GetDefaultText(const std::string& UserId, const std::string& Grupp, const std::string& Id,
                               const std::string& DefaultStr);
    // The short value without the whole-number rule; the row's binary value is written into AStream at
    // its position (nothing when no row is found), and the position is set to 0.
    std::string GetDefaultBinary(const std::string& UserId, const std::string& Grupp, const std::string& Id,
                                 const std::string& DefaultStr, TBinaryStream& AStream);
    // Saves are written back to the database before they return; a refused write raises EmyException.
    void SaveDefault(const std::string& UserId, const std::string& grupp, const std::string& id,
                     const std::string& value);
    void SaveDefaultText(const std::string& UserId, const std::string& grupp, const std::string& id,
                         const std::string& value);
    // The short value, the long value (on a new row only) and the whole stream as the binary value.
    void SaveDefaultBinary(const std::string& UserId, const std::string& grupp, const std::string& id,
                           const std::string& value, const std::string& Text, TBinaryStream& AStream);
    void DeleteDefault(const std::string& UseriD, const std::string& grupp, const std::string& id);

private:
    void EnsureOpen();
    int DataField() const;
    std::optional<std::string> Lookup(const std::string& UserId, const std::string& Grupp,
                                      const std::string& Id, int field);
    void Save(const std::string& UserId, const std::string& grupp, const std::string& id,
              const std::function<void(bool isNew)>& setValues);

    TDefaultsDataSet* FDataSet = nullptr;
    std::optional<std::chrono::steady_clock::time_point> FSenast; // last reload; none: reload at once
    bool FDoNotOpen = false;
    std::string FFieldDataName = "data";
    TClock FClock;
};
