/*
 * Lays out an installation. WriteInstallationSettings stores the data folder and the enciphered
 * password in the machine settings, and writes the enciphered database location to a file in the
 * data folder. CreateInstallationDatabases creates licenser.fdb and each company database from the
 * SQL scripts and fills them. Folders get a trailing delimiter first, so file names can be
 * appended directly.
 */
#include "engine/Installation.h"

#include "engine/DatabaseLocation.h"
#include "engine/db/SqlScript.h"
#include "engine/sys/FieldCipher.h"
#include "engine/sys/MachineSettings.h"
#include "support/brFunc.h"

#include <filesystem>
#include <fstream>

namespace {
constexpr const char* kUser = "SYSDBA";
}

void WriteInstallationSettings(const TInstallation& inst) {
    FieldCipher cipher;
    const std::string folder = AddPathDelimiter(inst.DataFolder);
    MachineSettings settings;
    settings.WriteValues(kServerSection, {{kServerPathValue, folder},
                                          {kServerPasswordValue, cipher.EncodeString(inst.Password)}});
    // No server gives the bare folder; otherwise server and folder are joined with a colon, e.g.
    // "db1" and "/data/" give "db1:/data/".
    const std::string location = IsBlank(inst.Server) ? folder : inst.Server + ":" + folder;
    std::ofstream lsf(folder + "pendrix.lsf", std::ios::binary | std::ios::trunc);
    lsf << cipher.EncodeString(location) << "\r\n";
    // The stream is tested after writing, so a failure to open and a failure to write both end
    // here.
    if (!lsf)
        throw EmyException("PENDRIX.LSF kunde inte skrivas i " + folder);
}

void CreateInstallationDatabases(const TInstallation& inst) {
    const std::string folder = AddPathDelimiter(inst.DataFolder);
    const std::string scripts = AddPathDelimiter(inst.ScriptFolder);
    const std::string licenser = ConnectionString(inst.Server, folder + "licenser.fdb");
    fb::CreateDatabaseFromScript(licenser, kUser, inst.Password, scripts + "licenser.sql");

    // A single transaction on licenser.fdb takes all company rows, and it is committed only after
    // every company database has been created and filled.
    fb::Connection lic(licenser, kUser, inst.Password);
    fb::Transaction tr(lic);
    for (const auto& c : inst.Companies) {
        fb::Statement st(
            tr, "INSERT INTO companies (GUID, DATABAS, NAME, EPOSTGUID, EPOSTADRESS, EPOSTDEDOVIVOZI, "
                "EPOSTREMINDER) VALUES (?, ?, ?, ?, ?, ?, ?)");
        st.SetText(0, c.GUID);
        st.SetText(1, c.DATABAS);
        st.SetText(2, c.NAME);
        st.SetText(3, c.EPOSTGUID);
        st.SetText(4, c.EPOSTADRESS);
        st.SetText(5, c.EPOSTDEDOVIVOZI);
        st.SetText(6, c.EPOSTREMINDER);
        st.Execute();

        const std::string companyDb = ConnectionString(inst.Server, folder + c.DATABAS);
        fb::CreateDatabaseFromScript(companyDb, kUser, inst.Password, scripts + "company.sql");
        fb::Connection conn(companyDb, kUser, inst.Password);
        fb::Transaction ctr(conn);
        for (const auto& s : c.Settings) {
            // The parameters are bound as Grupp, Data, Id, which is not the struct's field order.
            fb::Statement ins(ctr, "INSERT INTO defaults (GRUPP, USERID, DATA, ID) VALUES (?, '  ', ?, ?)");
            ins.SetText(0, s.Grupp);
            ins.SetText(1, s.Data);
            ins.SetText(2, s.Id);
            ins.Execute();
        }
        if (ctr.Active())
            ctr.Commit();
    }
    if (tr.Active())
        tr.Commit();
}
