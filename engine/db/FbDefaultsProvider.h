// Loads and writes back table `defaults` of a Firebird database for TDefaultsDataSet.
#pragma once

#include "engine/db/Firebird.h"
#include "support/settings/DefaultsDataSet.h"

#include <functional>

namespace fb {

class FbDefaultsProvider : public IDefaultsProvider {
public:
    using ConnectionFn = std::function<Connection&()>;
    // The connection is not owned and must outlive the provider; a closed one is opened on first use.
    explicit FbDefaultsProvider(Connection& connection)
        : conn_([&connection]() -> Connection& { return connection; }) {}
    // The connection to use is asked for at every load and write-back (for an owner that switches
    // databases, such as the company connection).
    explicit FbDefaultsProvider(ConnectionFn connection) : conn_(std::move(connection)) {}

    // Every row, in the order the database returns them.
    std::vector<TDefaultsRow> Load() override;
    // All changes in one transaction: committed when every one of them took effect, else rolled back
    // and raised. A row is found by its original values (the table has no key), one row at the most.
    void ApplyUpdates(const std::vector<TDefaultsChange>& changes) override;

private:
    ConnectionFn conn_;
};

} // namespace fb
