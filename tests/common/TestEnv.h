// Test helpers: the addresses of the servers that scripts/servers.sh started, and temporary folders.
#pragma once

#include <filesystem>
#include <memory>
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

// While it lives, the process runs in a single-byte Swedish locale (sv_SE.ISO-8859-1, in which the bytes
// 0xC0-0xDE are upper-case letters); the system's own, else one made with localedef in a folder of its
// own. Afterwards the process is back in the "C" locale. Active() is false when no such locale can be had.
class SingleByteLocale {
public:
    SingleByteLocale();
    ~SingleByteLocale();
    SingleByteLocale(const SingleByteLocale&) = delete;
    SingleByteLocale& operator=(const SingleByteLocale&) = delete;
    bool Active() const { return active_; }

private:
    std::unique_ptr<TempDir> made_;
    bool active_ = false;
};

std::string ReadFile(const std::filesystem::path& p);
void WriteFile(const std::filesystem::path& p, const std::string& content);
// The project's source folder (for db/ scripts and fixtures).
std::filesystem::path SourceDir();
} // namespace testenv
