// The machine's settings: an INI-form file in the machine settings folder, in place of a registry.
// Sections and value names compare without regard to case. Writes replace the file atomically
// (temporary file, fsync, rename) with mode 0600, keeping the replaced file's owner and group, and the
// group's right to read, where the writer may; a missing folder is created with mode 0750.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

// The machine settings folder: $PENDRIX_CONFIG_DIR when set and not empty, else /etc/pendrix.
std::filesystem::path MachineSettingsDir();

// Replaces the file with content: a temporary file beside it (mode 0600), fsync, rename, fsync of the
// folder; missing folders are created with mode 0750, and the new file keeps the owner and group of the
// one it replaces, and its group's right to read, where the writer may. Raises EmyException "Kunde inte
// skriva <what> <file>...".
void ReplaceFileAtomically(const std::filesystem::path& file, const std::string& content,
                           const std::string& what);

// Section and values of the database location and password.
inline constexpr const char* kServerSection = "Server";
inline constexpr const char* kServerPathValue = "BroviPendrixPath"; // data folder (of "pendrix.lsf")
inline constexpr const char* kServerPasswordValue = "Password";     // database password, enciphered

class MachineSettings {
public:
    // "pendrix.conf" in the machine settings folder.
    MachineSettings();
    // Any file of the same form (for instance the cipher key file).
    explicit MachineSettings(std::filesystem::path file);

    static constexpr const char* DefaultFileName = "pendrix.conf";

    const std::filesystem::path& FileName() const { return file_; }

    // Every read sees the file as it is now. A missing file, section or value reads as absent;
    // a file that exists but cannot be read raises EmyException.
    bool ReadValue(const std::string& section, const std::string& name, std::string& value) const;
    std::string ReadString(const std::string& section, const std::string& name,
                           const std::string& defaultValue = {}) const;
    bool ValueExists(const std::string& section, const std::string& name) const;

    // Sets one value (or several in one replacement of the file), keeping the rest of the file.
    // Names may not hold '=', '[', ']' or line breaks, values no line breaks (EmyException).
    void WriteString(const std::string& section, const std::string& name, const std::string& value);
    void WriteValues(const std::string& section,
                     const std::vector<std::pair<std::string, std::string>>& values);

private:
    std::filesystem::path file_;
};
