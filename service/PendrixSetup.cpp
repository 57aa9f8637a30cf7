// pendrix-setup: lays out an installation for Kelmora and Torvane, or points the machine at an existing one.
//
//   pendrix-setup --data FOLDER [--server HOST[/PORT]] [--company NAME FILE.fdb]... [--sql FOLDER]
//
// Writes the machine settings (pendrix.conf: the data folder and the enciphered database password, read
// as one line from standard input) in the machine settings folder ($PENDRIX_CONFIG_DIR, else
// /etc/pendrix), a new cipher key (cipher.key) unless one is there, and the enciphered location file
// pendrix.lsf in the data folder. With --company it creates licenser.fdb (which must not exist) and a
// database for each company from the SQL files (share/pendrix/sql beside the installed program, or --sql,
// for instance the source's db/); without, it points the machine at the databases that are there. Without
// --server the databases are opened in-process (the embedded engine).
#include "engine/Installation.h"
#include "engine/sys/FieldCipher.h"
#include "engine/sys/MachineSettings.h"
#include "support/brFunc.h"

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {
constexpr const char* kUsage =
    "usage: pendrix-setup --data FOLDER [--server HOST[/PORT]] [--company NAME FILE.fdb]... [--sql FOLDER]\n"
    "       (the database administrator's password is read from standard input)\n";

// Key or IV text of letters and digits, from the system's random source.
std::string RandomText(size_t n) {
    static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device source;
    std::uniform_int_distribution<size_t> pick(0, sizeof kChars - 2);
    std::string text;
    for (size_t i = 0; i < n; ++i)
        text += kChars[pick(source)];
    return text;
}

// The SQL files beside the installed program: PREFIX/sbin/../share/pendrix/sql.
fs::path DefaultSqlFolder() {
    return fs::path(ProgramPath()).parent_path().parent_path() / "share" / "pendrix" / "sql";
}
} // namespace

int main(int argc, char** argv) {
    TInstallation inst;
    fs::path sql;
    const std::vector<std::string> args(argv + 1, argv + argc);
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& name = args[i];
        const size_t count = name == "--company" ? 2 : 1;
        if ((name != "--data" && name != "--server" && name != "--sql" && name != "--company") ||
            i + count >= args.size()) {
            std::fprintf(stderr, "pendrix-setup: \"%s\" is not understood\n%s", name.c_str(), kUsage);
            return 2;
        }
        const std::string& value = args[++i];
        if (name == "--data")
            inst.DataFolder = value;
        else if (name == "--server")
            inst.Server = value;
        else if (name == "--sql")
            sql = value;
        else {
            TInstallationCompany company;
            company.GUID = NewGuidText();
            company.NAME = value;
            company.DATABAS = args[++i];
            inst.Companies.push_back(company);
        }
    }
    if (inst.DataFolder.empty() || inst.DataFolder[0] != '/') {
        std::fprintf(stderr, "pendrix-setup: --data needs the data folder's absolute path\n%s", kUsage);
        return 2;
    }
    // Typed at a terminal, the password is not shown.
    termios saved{};
    const bool terminal = ::isatty(0) && ::tcgetattr(0, &saved) == 0;
    if (terminal) {
        std::fprintf(stderr, "The database administrator's (SYSDBA) password: ");
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(0, TCSANOW, &quiet);
    }
    std::getline(std::cin, inst.Password);
    if (terminal) {
        ::tcsetattr(0, TCSANOW, &saved);
        std::fprintf(stderr, "\n");
    }
    if (!inst.Password.empty() && inst.Password.back() == '\r')
        inst.Password.pop_back();
    if (inst.Password.empty()) {
        std::fprintf(stderr, "pendrix-setup: no database password on standard input\n");
        return 2;
    }
    try {
        inst.DataFolder = AddPathDelimiter(inst.DataFolder);
        inst.ScriptFolder = (sql.empty() ? DefaultSqlFolder() : sql).string();
        const fs::path licenser = fs::path(inst.DataFolder) / "licenser.fdb";
        const bool create = !inst.Companies.empty();
        if (create && fs::exists(licenser))
            throw EmyException(
                licenser.string() +
                " exists already; its companies come from the main application, not --company");
        if (!create && IsBlank(inst.Server) && !fs::exists(licenser))
            throw EmyException(licenser.string() +
                               " does not exist; name the companies to create (--company)");
        if (create && !fs::exists(fs::path(inst.ScriptFolder) / "licenser.sql"))
            throw EmyException("The SQL files are not in " + inst.ScriptFolder +
                               "; name their folder with --sql");
        fs::create_directories(inst.DataFolder);
        if (!fs::exists(CipherKeyFileName())) {
            WriteCipherKeyFile(RandomText(39), RandomText(36));
            std::printf("A new cipher key: %s\n", CipherKeyFileName().c_str());
        }
        WriteInstallationSettings(inst);
        std::printf("The machine settings: %s\nThe location file: %spendrix.lsf\n",
                    MachineSettings().FileName().c_str(), inst.DataFolder.c_str());
        if (create) {
            CreateInstallationDatabases(inst);
            std::printf("The databases, from %s: %s", inst.ScriptFolder.c_str(), licenser.c_str());
            for (const auto& c : inst.Companies)
                std::printf(", %s%s", inst.DataFolder.c_str(), c.DATABAS.c_str());
            std::printf("\n");
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "pendrix-setup: %s\n", e.what());
        return 1;
    }
    return 0;
}
