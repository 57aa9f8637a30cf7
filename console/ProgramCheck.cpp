/*
 * Hashes a program file with SHA-256 and compares the hex digest, ignoring case, with the first
 * word of its checksum file; the result is empty on a match or when no checksum can be read.
 */
#include "ProgramCheck.h"

#include <QCryptographicHash>
#include <QFile>

#include <fstream>

std::filesystem::path ProgramChecksumFile(const std::filesystem::path& program) {
    std::filesystem::path file = program;
    file += ".sha256";
    return file;
}

std::string CheckProgramFile(const std::filesystem::path& program) {
    std::ifstream in(ProgramChecksumFile(program));
    std::string expected;
    // A missing or empty checksum file ends the check here as passed.
    if (!(in >> expected))
        return {};
    QFile file(QString::fromStdString(program.string()));
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // A program file that cannot be opened counts as a mismatch and gets the report.
    const bool read = file.open(QIODevice::ReadOnly) && hash.addData(&file);
    if (read && QString::fromLatin1(hash.result().toHex())
                        .compare(QString::fromStdString(expected), Qt::CaseInsensitive) == 0)
        return {};
    return "Filen \"" + program.filename().string() + "\" verkar vara korrupt!";
}
