/*
 * Reads the test server's address and account from the PENDRIX_FB_* variables and manages
 * throwaway databases on it. TempDatabase takes a file name from UniqueName, creates it empty or
 * from a script in its constructor, and drops it in its destructor, where a failed drop is
 * reported as a test failure instead of thrown.
 */
#include "FbTestDb.h"

#include "TestEnv.h"
#include "engine/db/SqlScript.h"

#include <atomic>
#include <gtest/gtest.h>
#include <random>
#include <unistd.h>

namespace fbtest {

Server Server::FromEnv() {
    return Server{testenv::Require("PENDRIX_FB_HOST"), testenv::Require("PENDRIX_FB_PORT"),
                  testenv::Require("PENDRIX_FB_USER"), testenv::Require("PENDRIX_FB_PASSWORD"),
                  testenv::Require("PENDRIX_FB_DATADIR")};
}

std::string Server::Location(const std::string& file) const {
    return host + "/" + port + ":" + dataDir + "/" + file;
}

std::string UniqueName(const std::string& stem) {
    // The counter separates names within one process, the pid separates parallel runs, and the
    // random part separates reused pids.
    static std::atomic<int> counter{0};
    std::random_device rd;
    return stem + "-" + std::to_string(getpid()) + "-" + std::to_string(++counter) + "-" +
           std::to_string(rd() % 1000000) + ".fdb";
}

TempDatabase::TempDatabase(const std::string& stem, const std::string& scriptPath)
    : server_(Server::FromEnv()), location_(server_.Location(UniqueName(stem))) {
    if (scriptPath.empty())
        fb::CreateDatabase(location_, server_.user, server_.password);
    else
        fb::CreateDatabaseFromScript(location_, server_.user, server_.password, scriptPath);
}

// Reconnects to drop the file; the catch keeps an exception from leaving the destructor.
TempDatabase::~TempDatabase() {
    try {
        fb::Connection c(location_, server_.user, server_.password);
        c.DropDatabase();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "could not drop " << location_ << ": " << e.what();
    }
}

void TempDatabase::Exec(const std::string& script) const {
    fb::Connection c;
    Connect(c);
    fb::RunSqlScript(c, script);
}

} // namespace fbtest
