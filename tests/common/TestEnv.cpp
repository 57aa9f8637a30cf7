/*
 * Reads the test environment's variables, makes a missing required one both a recorded test
 * failure and an exception, and provides temporary folders, a single-byte locale and whole-file
 * reads and writes. SingleByteLocale first tries the system's locale, and only when that fails
 * builds one with localedef in a TempDir it owns and points LOCPATH at that folder.
 */
#include "TestEnv.h"

#include <clocale>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace testenv {
std::string Require(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) {
        ADD_FAILURE() << "environment variable " << name
                      << " is not set: run the suites through scripts/test.sh, which starts the servers";
        // Throwing after recording the failure means the caller never goes on with an empty value.
        throw std::runtime_error(std::string("missing test environment ") + name);
    }
    return v;
}

// std::stoi throws when the value does not begin with a number.
int RequirePort(const char* name) { return std::stoi(Require(name)); }

std::string Get(const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::string(v) : fallback;
}

TempDir::TempDir(const std::string& prefix) {
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    // mkdtemp replaces the six X's in place, which is why the template is kept in a writable
    // string.
    if (!mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

SingleByteLocale::SingleByteLocale() {
    constexpr const char* name = "sv_SE.ISO-8859-1";
    active_ = std::setlocale(LC_ALL, name) != nullptr;
    if (active_)
        return;
    made_ = std::make_unique<TempDir>("pendrix-locale");
    const std::string command =
        "localedef -c -i sv_SE -f ISO-8859-1 '" + (made_->path() / name).string() + "' >/dev/null 2>&1";
    // Only a shell that cannot be run returns early here; if localedef itself fails, the second
    // setlocale finds no locale and active_ stays false.
    if (std::system(command.c_str()) == -1)
        return;
    ::setenv("LOCPATH", made_->str().c_str(), 1);
    active_ = std::setlocale(LC_ALL, name) != nullptr;
}

SingleByteLocale::~SingleByteLocale() {
    std::setlocale(LC_ALL, "C");
    // LOCPATH is removed only when this object set it, that is, when it had to build the locale.
    if (made_)
        ::unsetenv("LOCPATH");
}

std::string ReadFile(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void WriteFile(const std::filesystem::path& p, const std::string& content) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << content;
}

std::filesystem::path SourceDir() { return PENDRIX_SOURCE_DIR; }
} // namespace testenv
