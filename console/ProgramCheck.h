// The damage check of the installed program: the SHA-256 checksum of the program file, written beside it
// when it is built or installed (<program>.sha256), compared when the program starts.
#pragma once

#include <filesystem>
#include <string>

// The checksum file of a program file.
std::filesystem::path ProgramChecksumFile(const std::filesystem::path& program);

// Empty when the program file matches its checksum, or when it has no checksum file; else the report:
// Filen "<name>" verkar vara korrupt!
std::string CheckProgramFile(const std::filesystem::path& program);
