/*
 * Reads and writes back table defaults through the Firebird layer. Load selects every column and
 * fills each row's fields by column position. ApplyUpdates runs all changes in one transaction and
 * commits only after the last one. Updates and deletes find their row by the original values of
 * the five text columns and touch one row at the most; a change that reaches no row raises, and
 * the uncommitted transaction is then rolled back when it goes out of scope.
 */
#include "engine/db/FbDefaultsProvider.h"

namespace fb {
namespace {

// The text columns that name a row; DATABINARY cannot be compared.
constexpr int kKeyFields[] = {dfGrupp, dfUserId, dfData, dfId, dfTexter};

// Builds the row filter for the five key columns, with IS NOT DISTINCT FROM so that a NULL matches
// a NULL. ROWS 1 keeps two identical rows from being changed together.
std::string RowCondition() {
    std::string where;
    for (int f : kKeyFields)
        where += std::string(where.empty() ? " WHERE " : " AND ") + TDefaultsDataSet::FieldName(f) +
                 " IS NOT DISTINCT FROM ?";
    return where + " ROWS 1";
}

// A field without a value is bound as NULL. DATABINARY is bound as raw bytes and every other field
// as UTF-8 text, which Statement converts.
void SetField(Statement& s, size_t param, const TDefaultsRow& row, int f) {
    if (!row[f])
        s.SetNull(param);
    else if (f == dfDataBinary)
        s.SetBytes(param, *row[f]);
    else
        s.SetText(param, *row[f]);
}

// Binds the original key values from index param onward and returns the next free index.
size_t SetCondition(Statement& s, size_t param, const TDefaultsRow& original) {
    for (int f : kKeyFields)
        SetField(s, param++, original, f);
    return param;
}

} // namespace

std::vector<TDefaultsRow> FbDefaultsProvider::Load() {
    Transaction tr(conn_());
    Statement s(tr, "SELECT GRUPP, USERID, DATA, ID, TEXTER, DATABINARY FROM defaults");
    s.Execute();
    std::vector<TDefaultsRow> rows;
    while (s.Fetch()) {
        TDefaultsRow row;
        // f is used both as the column index and as the field number, so the SELECT must list the
        // columns in the order of the field numbers.
        for (int f = 0; f < dfFieldCount; ++f)
            if (!s.IsNull(static_cast<size_t>(f)))
                row[f] = f == dfDataBinary ? s.GetBytes(static_cast<size_t>(f))
                                           : s.GetText(static_cast<size_t>(f));
        rows.push_back(std::move(row));
    }
    tr.Commit();
    return rows;
}

void FbDefaultsProvider::ApplyUpdates(const std::vector<TDefaultsChange>& changes) {
    Transaction tr(conn_());
    for (const TDefaultsChange& c : changes) {
        if (c.Kind == TDefaultsChange::ckInsert) {
            Statement s(tr, "INSERT INTO defaults (GRUPP, USERID, DATA, ID, TEXTER, DATABINARY)"
                            " VALUES (?, ?, ?, ?, ?, ?)");
            for (int f = 0; f < dfFieldCount; ++f)
                SetField(s, static_cast<size_t>(f), c.Current, f);
            s.Execute();
            continue;
        }
        // For a delete, changed stays empty, so the key values are bound from parameter 0.
        std::string sql;
        std::vector<int> changed;
        if (c.Kind == TDefaultsChange::ckUpdate) {
            // Only the fields that changed are written; the column names are fixed, never values.
            for (int f = 0; f < dfFieldCount; ++f)
                if (c.Current[f] != c.Original[f])
                    changed.push_back(f);
            if (changed.empty())
                continue;
            for (int f : changed)
                sql += std::string(sql.empty() ? "UPDATE defaults SET " : ", ") +
                       TDefaultsDataSet::FieldName(f) + " = ?";
        } else {
            sql = "DELETE FROM defaults";
        }
        Statement s(tr, sql + RowCondition());
        size_t param = 0;
        for (int f : changed)
            SetField(s, param++, c.Current, f);
        SetCondition(s, param, c.Original);
        s.Execute();
        // No row matched, so the row was changed or deleted since it was loaded. The throw skips
        // Commit, and every earlier change of the batch is rolled back with it.
        if (s.RowsAffected() == 0)
            throw DatabaseError(0, std::string("Raden finns inte längre i tabellen defaults (grupp \"") +
                                       c.Original.AsString(dfGrupp) + "\", id \"" +
                                       c.Original.AsString(dfId) + "\")");
    }
    tr.Commit();
}

} // namespace fb
