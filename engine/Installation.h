// Laying out an installation: the machine settings (data folder and enciphered database password),
// the enciphered location file, and the databases created from the project's SQL scripts. Used by
// the demo and the tests; a production installation's databases come from the main application.
#pragma once

#include <string>
#include <vector>

struct TInstallationCompany {
    std::string GUID, DATABAS, NAME, EPOSTGUID, EPOSTADRESS, EPOSTDEDOVIVOZI = "J", EPOSTREMINDER;
    // Company settings rows (group, id, value) written to the company's table defaults.
    struct Setting {
        std::string Grupp, Id, Data;
    };
    std::vector<Setting> Settings;
};

struct TInstallation {
    std::string DataFolder;   // where the database files lie, as the database engine sees them
    std::string Server;       // blank: embedded; else "host" or "host/port"
    std::string Password;     // the database administrator's password
    std::string ScriptFolder; // the folder of licenser.sql and company.sql
    std::vector<TInstallationCompany> Companies;
};

// Writes pendrix.conf (section Server: folder and enciphered password) in the machine settings folder
// and pendrix.lsf in the data folder. The cipher key file must exist.
void WriteInstallationSettings(const TInstallation& inst);
// Creates licenser.fdb and the company databases (they must not exist) and fills the company list.
void CreateInstallationDatabases(const TInstallation& inst);
