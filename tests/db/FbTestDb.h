// Test databases on the Firebird server that scripts/servers/firebird.sh started.
#pragma once

#include "engine/db/Firebird.h"

#include <string>

namespace fbtest {

struct Server {
    std::string host, port, user, password, dataDir;
    // From PENDRIX_FB_*; fails the test when the test command did not set them.
    static Server FromEnv();
    // "host/port:dataDir/file"
    std::string Location(const std::string& file) const;
};

// A file name no other test (or parallel run) uses: stem-pid-counter-random.fdb
std::string UniqueName(const std::string& stem);

// A database file on the test server: created empty or from a script, dropped by the destructor.
class TempDatabase {
public:
    explicit TempDatabase(const std::string& stem, const std::string& scriptPath = {});
    ~TempDatabase();
    TempDatabase(const TempDatabase&) = delete;
    TempDatabase& operator=(const TempDatabase&) = delete;

    const std::string& Location() const { return location_; }
    const Server& Srv() const { return server_; }
    // Opens a new connection to the database.
    void Connect(fb::Connection& c) const { c.Open(location_, server_.user, server_.password); }
    // Runs statements (separated as in a script) in their own committed transactions.
    void Exec(const std::string& script) const;

private:
    Server server_;
    std::string location_;
};

} // namespace fbtest
