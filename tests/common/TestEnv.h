// Test helpers: the addresses of the servers that scripts/servers.sh started, and temporary folders.
#pragma once

#include <filesystem>
#include <string>

namespace testenv {
// The value of an environment variable that the test command sets. A missing value fails the test
// (with a hint to run the suites through the test command) instead of skipping it.
std::string Require(const char* name);
int RequirePort(const char* name);
std::string Get(const char* name, const std::string& fallback = {});

// A fresh private folder below the system's temporary folder, removed by the destructor.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "pendrix-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }

private:
    std::filesystem::path path_;
};

std::string ReadFile(const std::filesystem::path& p);
void WriteFile(const std::filesystem::path& p, const std::string& content);
// The project's source folder (for db/ scripts and fixtures).
std::filesystem::path SourceDir();
} // namespace testenv
