/*
 * Picks the converter's path from an environment override, then the running program's folder, then
 * a compiled-in build path, testing all but the override for execute permission.
 */
#include "engine/intake/ConverterPath.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <unistd.h>

namespace {
constexpr const char* kProgramName = "pendrix-convert";

bool Executable(const std::string& path) {
    return ::access(path.c_str(), X_OK) == 0;
}
} // namespace

std::string ImageConverterPath() {
    // An empty value counts as unset.
    if (const char* chosen = std::getenv("PENDRIX_CONVERTER"); chosen && *chosen)
        return chosen;
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    const std::string beside = ec ? std::string() : (self.parent_path() / kProgramName).string();
    if (!beside.empty() && Executable(beside))
        return beside;
#ifdef PENDRIX_CONVERTER_BUILD_PATH
    if (Executable(PENDRIX_CONVERTER_BUILD_PATH))
        return PENDRIX_CONVERTER_BUILD_PATH;
#endif
    // If /proc/self/exe is unreadable, only the bare program name is returned.
    return beside.empty() ? kProgramName : beside;
}
