// The in-memory company list: the rows of table `companies`, ordered by DATABAS, with the calculated
// field CloudEnabled and a current row.
#pragma once

#include <optional>
#include <string>
#include <vector>

struct TCompanyRow {
    std::string GUID, DATABAS, NAME, EPOSTGUID;
    bool CloudEnabled = false; // calculated, never stored
    std::string EPOSTADRESS, EPOSTDEDOVIVOZI, EPOSTREMINDER;
    bool Modified = false; // changed in memory, not yet applied to the table
};

class TCompanyList {
public:
    bool Active() const { return active_; }
    void Close() {
        rows_.clear();
        active_ = false;
        current_ = 0;
    }
    void Load(std::vector<TCompanyRow> rows) {
        rows_ = std::move(rows);
        active_ = true;
        current_ = 0;
    }
    std::vector<TCompanyRow>& Rows() { return rows_; }
    const std::vector<TCompanyRow>& Rows() const { return rows_; }
    size_t RecordCount() const { return rows_.size(); }

    // The current row; the list must hold one.
    TCompanyRow& Current() { return rows_.at(current_); }
    size_t RecNo() const { return current_; }
    void SetRecNo(size_t i) { current_ = i; }
    void First() { current_ = 0; }
    bool Eof() const { return current_ >= rows_.size(); }
    void Next() {
        if (current_ < rows_.size())
            ++current_;
    }
    bool HasChanges() const {
        for (const auto& r : rows_)
            if (r.Modified)
                return true;
        return false;
    }

private:
    std::vector<TCompanyRow> rows_;
    size_t current_ = 0;
    bool active_ = false;
};
