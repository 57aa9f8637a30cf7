/*
 * Finds the installation and gives access to its databases. The machine settings and the location
 * file give the data folder, the server and the stored password (GetDatabasPath). The installation
 * database licenser.fdb and one selected company database are then opened on demand through
 * Licenser and CompanyTransaction, and both settings stores read through providers that call those
 * two. GetCompanies loads the company list, completes mail GUIDs and writes them back. Blobs
 * uploaded for rows of the company transaction are tracked until Commit clears their pending
 * records or Rollback and CloseCompany delete them, and PrepareBlobStore removes what a killed run
 * left.
 */
#include "engine/DataModule.h"

#include "engine/CentralHandler.h"
#include "engine/DatabaseLocation.h"
#include "engine/db/FbDefaultsProvider.h"
#include "engine/sys/MachineSettings.h"
#include "support/CodePage.h"
#include "support/brFunc.h"

#include <cstdio>
#include <filesystem>

// Starts false: Licenser connects without announcing the path until an owner sets it.
std::atomic<bool> TdmData::ReportLicenserConnect{false};

namespace {
constexpr const char* kLocationFile = LocationFileName;
constexpr const char* kLicenserFile = "licenser.fdb";

std::string programFolder() {
    const std::filesystem::path self = ProgramPath();
    return AddPathDelimiter(self.parent_path().string());
}

// The folder of the location file: the one the machine settings name, else the program's own folder
// when the file lies there (blank: neither).
std::string LocationFolder(const std::string& configured, const std::string& ownFolder) {
    // Only a blank configured folder falls back. A configured folder is kept even when the file is
    // not there, so GetDatabasPath reports the file missing in that folder rather than trying the
    // program's own.
    if (IsBlank(configured) && std::filesystem::exists(ownFolder + kLocationFile))
        return ownFolder;
    return configured;
}
} // namespace

std::filesystem::path InstallationLocationFile() {
    try {
        // Nothing is sent or raised here. The path is returned only when the file exists, and a
        // std::exception from the settings or the file system gives an empty path.
        const std::string folder = LocationFolder(
            MachineSettings().ReadString(kServerSection, kServerPathValue, ""), programFolder());
        if (!IsBlank(folder) && std::filesystem::exists(folder + kLocationFile))
            return folder + kLocationFile;
    } catch (const std::exception&) {
        // No settings that can be read: no installation to tell.
    }
    return {};
}

TdmData::TdmData(bool holdStartLines) : holdStartLines_(holdStartLines) {
    // isStarting keeps GetDatabasPath from sending its informational lines during creation. Error
    // lines about the password are still sent or held.
    isStarting = true;
    // Both providers call back into this module when they read: the installation store through
    // Licenser, and the company store through CompanyTransaction, so the company transaction
    // exists before its connection is handed out.
    cdsLicDefaults.SetProvider(
        std::make_shared<fb::FbDefaultsProvider>([this]() -> fb::Connection& { return Licenser(); }));
    cdsDefaults.SetProvider(std::make_shared<fb::FbDefaultsProvider>([this]() -> fb::Connection& {
        if (!CompanySelected())
            throw EmyException("Ingen företagsdatabas är vald");
        CompanyTransaction();
        return fdcCompany;
    }));
    ADefault.SetClientDataSet(&cdsLicDefaults);
    CDefault.SetClientDataSet(&cdsDefaults);
    // The port is set before GetDatabasPath runs, since that may already send lines (the folder
    // found beside the program, a password that cannot be read).
    myTCPClient.IpPort = LogChannelPort();
    try {
        DatabasPath = GetDatabasPath();
    } catch (...) {
        DatabasPath.clear();
        HandleCentralException(std::current_exception());
    }
    isStarting = false;
    // Lines are held only during creation: a later GetDatabasPath sends its password error at
    // once.
    holdStartLines_ = false;
}

void TdmData::SendHeldStartLines() {
    if (!heldPasswordLine_.empty())
        myTCPClient.SendMessage(MsgCatError, heldPasswordLine_);
    // Cleared after sending, so a second call sends nothing.
    heldPasswordLine_.clear();
}

TdmData::~TdmData() {
    // The stores let go of their data sets while both still exist.
    ADefault.SetClientDataSet(nullptr);
    CDefault.SetClientDataSet(nullptr);
    // Uncommitted blobs are deleted and the company connection closed before the installation
    // connection closes.
    CloseCompany();
    fdcLicenser.Close();
}

std::string TdmData::GetDatabasPath() {
    const MachineSettings settings;
    // The settings file and section, named in the lines on the database channel and in the error
    // when no folder is found.
    const std::string keyPath = settings.FileName().string() + " [" + kServerSection + "]";
    if (!isStarting)
        myTCPClient.SendMessage(MsgCatDatabase, "RegNyckel: " + keyPath);

    std::string folder = settings.ReadString(kServerSection, kServerPathValue, "");
    const std::string passwordText = settings.ReadString(kServerSection, kServerPasswordValue, "");
    PasswordFailure.clear();
    try {
        // A blank value is taken as it is, without decoding. DecodeString raises EInputError on a
        // damaged value.
        Password = IsBlank(passwordText) ? passwordText : DecodeString(passwordText);
    } catch (const EInputError&) {
        // A damaged value counts as no password: the data folder is still found, so that a login can
        // store a new one.
        Password.clear();
        PasswordFailure = FormatText(
            "Värdet \"%s\" i avsnittet [%s] i filen %s kunde inte läsas: det kan inte dekrypteras, %s",
            {kServerPasswordValue, kServerSection, settings.FileName().string(), UndecipherableWhy});
        if (holdStartLines_)
            heldPasswordLine_ = PasswordFailure;
        else
            myTCPClient.SendMessage(MsgCatError, PasswordFailure);
    }
    // The connections use licenserPassword_, which this resets to the stored password; CheckLogin
    // can replace it later.
    licenserPassword_ = Password;
    if (!isStarting)
        myTCPClient.SendMessage(MsgCatDatabase,
                                IsBlank(Password) ? "Lösenord saknas i registryt!" : "Lösenord hittat");

    const std::string ownFolder = programFolder();
    // The result differs from the configured folder only when that folder is blank and the file
    // lies beside the program. That switch is announced even during creation.
    if (const std::string found = LocationFolder(folder, ownFolder); found != folder) {
        folder = found;
        myTCPClient.SendMessage(MsgCatDatabase, FormatText("Sökväg LSF: %s", {folder}));
    }
    if (!isStarting)
        myTCPClient.SendMessage(MsgCatDatabase, FormatText("Sökväg program: %s", {folder}));
    if (IsBlank(folder))
        throw Exception(FormatText(
            "Sökvägen till PENDRIX.LSF saknas i %s och filen finns inte heller i samma katalog som "
            "programmet (%s)",
            {keyPath, ownFolder}));
    if (!std::filesystem::exists(folder + kLocationFile))
        throw Exception(FormatText("PENDRIX.LSF finns INTE i %s.", {folder}));

    const std::string line = ReadLocationLine(folder + kLocationFile);
    if (IsBlank(line))
        throw Exception(FormatText("PENDRIX.LSF i %s saknar databasplats.", {folder}));
    // Unlike the password, a location line that cannot be decoded is not caught here and goes to
    // the caller.
    const std::string locationText = DecodeString(line);
    const TDatabaseLocation loc = ParseLocationText(locationText);
    server_ = loc.Server;
    // Open connections are closed because the server and the password may have changed. They
    // reopen with the new values at their next use, with the folder that the constructor stores in
    // DatabasPath.
    CloseCompany();
    fdcLicenser.Close();
    if (!isStarting) {
        myTCPClient.SendMessage(MsgCatDatabase, FormatText("LSF: %s", {locationText}));
        myTCPClient.SendMessage(MsgCatDatabase, FormatText("Server Namn: %s ", {server_}));
        myTCPClient.SendMessage(MsgCatDatabase, FormatText("Databas: %s", {loc.Folder}));
        myTCPClient.SendDivider(MsgCatDatabase);
    }
    return loc.Folder;
}

std::string TdmData::LicenserLocation() const {
    return ConnectionString(server_, DatabasPath + kLicenserFile);
}

// Connects only when not connected, so a changed password or server takes effect only after the
// connection has been closed.
fb::Connection& TdmData::Licenser() {
    if (!fdcLicenser.Connected()) {
        const std::string location = LicenserLocation();
        if (ReportLicenserConnect)
            myTCPClient.SendMessage(MsgCatDatabase, DatabasPath + kLicenserFile);
        fdcLicenser.Open(location, DatabaseUser, licenserPassword_);
    }
    return fdcLicenser;
}

bool TdmData::CheckLogin(const std::string& APassword) {
    // The password is kept even when the login fails, and the connection is closed either way, so
    // the next Licenser call opens with this password. The result is true or an exception, never
    // false.
    licenserPassword_ = APassword;
    try {
        fdcLicenser.Close();
        fdcLicenser.Open(LicenserLocation(), DatabaseUser, licenserPassword_);
        fdcLicenser.Close();
        return true;
    } catch (const std::exception& e) {
        fdcLicenser.Close();
        throw Exception(FormatText("Inloggningen misslyckades!\r\n\r\n%s)", {e.what()}));
    }
}

void TdmData::CloseCompany() {
    // What was not committed goes with the transaction, its blobs too.
    DiscardUploadedBlobs();
    // Dropping the company connection drops the company settings read from it.
    cdsDefaults.Close();
    // companyDatabase_ is kept, so the next CompanyTransaction reopens the same company;
    // OpenCompany is what changes it.
    fdtCompany.reset();
    fdcCompany.Close();
}

fb::Transaction& TdmData::CompanyTransaction() {
    if (!CompanySelected())
        throw EmyException("Ingen företagsdatabas är vald");
    // A fresh connection uses the current server, data folder and company database. The
    // transaction object is created once and reused until CloseCompany resets it.
    if (!fdcCompany.Connected())
        fdcCompany.Open(ConnectionString(server_, DatabasPath + companyDatabase_), DatabaseUser,
                        licenserPassword_);
    if (!fdtCompany)
        fdtCompany = std::make_unique<fb::Transaction>(fdcCompany);
    return *fdtCompany;
}

void TdmData::OpenCompany(const std::string& CompanyGuid, const std::string& CompanyEpostGuid) {
    // The list is read only when it is empty; a list read earlier is not refreshed.
    if (cdsCompanies.RecordCount() == 0)
        GetCompanies();
    // The previous company is closed and deselected before the search, so a failed search leaves
    // no company selected.
    CloseCompany();
    companyDatabase_.clear();
    auto& rows = cdsCompanies.Rows();
    for (size_t i = 0; i < rows.size(); ++i) {
        const bool match = IsBlank(CompanyGuid) ? SameTextLatin(rows[i].EPOSTGUID, CompanyEpostGuid)
                                                : SameTextLatin(rows[i].GUID, CompanyGuid);
        // With both GUIDs blank, a row with a blank mail GUID would match. This condition rejects
        // it, so such a call selects nothing.
        if (match && !(IsBlank(CompanyGuid) && IsBlank(CompanyEpostGuid))) {
            cdsCompanies.SetRecNo(i);
            companyDatabase_ = rows[i].DATABAS;
            return;
        }
    }
}

void TdmData::Commit(fb::Transaction& tr) {
    // Both helpers do nothing on a transaction that is not active.
    if (tr.Active())
        tr.Commit();
}

void TdmData::Rollback(fb::Transaction& tr) {
    if (tr.Active())
        tr.Rollback();
}

void TdmData::Commit() {
    // The rows are committed first. When the commit raises, uploadedBlobs_ is untouched, and a
    // later Rollback or CloseCompany deletes those blobs.
    if (fdtCompany)
        Commit(*fdtCompany);
    // The rows are in: their blobs are no longer pending.
    std::vector<TPendingUpload> committed;
    committed.swap(uploadedBlobs_);
    TPendingUploads::Remove(committed, [this](const std::string& line) { WarnPending(line); });
}

void TdmData::Rollback() {
    // The blobs go first, while the list still names them, and then the rows roll back.
    DiscardUploadedBlobs();
    if (fdtCompany)
        Rollback(*fdtCompany);
}

void TdmData::DiscardUploadedBlobs() {
    std::vector<TPendingUpload> blobs;
    // The member is emptied before any deletion, so the list is handed to deletion only once.
    blobs.swap(uploadedBlobs_);
    if (!blobs.empty())
        DeleteBlobs(blobs);
}

void TdmData::WarnPending(const std::string& line) {
    myTCPClient.SendMessage(MsgCatError, line);
}

std::unique_ptr<TdmCloud> TdmData::OpenContainer(const std::string& container) {
    auto cloud = std::make_unique<TdmCloud>();
    cloud->Timeouts = BlobTimeouts;
    // A copy of the installation's account with this container; AzureSettings itself is unchanged.
    // A failed Open raises with the store's status message.
    TAzureSettings account = AzureSettings;
    account.ContainerName = container;
    cloud->SetCredentials(account);
    std::string name = container;
    if (!cloud->Open(name))
        throw EmyException(cloud->azResponse().StatusMessage);
    return cloud;
}

bool TdmData::BlobStoreTimedOut(const std::exception& e) {
    const auto* blob = dynamic_cast<const EBlobError*>(&e);
    // Only an EBlobError that timed out counts. Any other failure leaves the store available.
    if (!blob || !blob->TimedOut)
        return false;
    // The first timeout stores its text, which makes BlobStoreAvailable false, and is reported
    // once. Later timeouts return true without a message.
    if (blobStoreDown_.empty()) {
        blobStoreDown_ = e.what();
        myTCPClient.SendMessage(
            MsgCatError, FormatText("Lagringstjänsten svarar inte och används inte mer i denna körning: "
                                    "meddelanden med bilder ligger kvar i brevlådan till nästa körning "
                                    "(%s)",
                                    {blobStoreDown_}));
    }
    return true;
}

void TdmData::DeleteBlob(const TPendingUpload& blob) {
    const auto cloud = OpenContainer(blob.Container);
    // A 404 status counts as deleted, since the blob is already gone.
    if (!cloud->DeleteBlob(blob.Blob) && cloud->azResponse().StatusCode != 404)
        throw EmyException(cloud->azResponse().StatusMessage);
    // The pending record is dropped only after the delete succeeded. On a raise it stays for the
    // next run's start.
    TPendingUploads::Remove({blob}, [this](const std::string& line) { WarnPending(line); });
}

void TdmData::BlobNotDeleted(const TPendingUpload& blob, const std::exception& e) {
    // Every failure is reported. A timeout also marks the store unavailable, which ends the
    // remaining deletions in the callers' loops.
    BlobStoreTimedOut(e);
    myTCPClient.SendMessage(MsgCatError, FormatText("Bilden %s kunde inte tas bort ur lagringstjänsten: %s",
                                                    {blob.Blob, e.what()}));
}

void TdmData::DeleteBlobs(const std::vector<TPendingUpload>& blobs) {
    for (const auto& blob : blobs) {
        // An unavailable store is not asked again: the record stays for the next run's start.
        if (!BlobStoreAvailable())
            continue;
        try {
            DeleteBlob(blob);
        } catch (const std::exception& e) {
            BlobNotDeleted(blob, e);
        }
    }
}

void TdmData::PrepareBlobStore() {
    // A new run tries the store again, even after a timeout in an earlier run.
    blobStoreDown_.clear();
    const auto warn = [this](const std::string& line) { WarnPending(line); };
    // For each pending record, one of three things happens. An unknown company drops the record
    // and keeps the blob, and a committed row drops the record. Otherwise the blob is deleted,
    // which drops the record too. A failure is reported and leaves the record.
    for (const TPendingUpload& upload : TPendingUploads::Read(warn)) {
        if (!BlobStoreAvailable())
            break;
        try {
            // Selects by company GUID. This closes any open company first and may read the company
            // list.
            OpenCompany(upload.Company, "");
            if (!CompanySelected()) {
                // Nothing can tell whether a row holds it: the blob is left as it is.
                myTCPClient.SendMessage(
                    MsgCatError, FormatText("Bilden %s i %s tillhör inget företag i installationen och "
                                            "lämnas kvar i lagringstjänsten",
                                            {upload.Blob, upload.Container}));
                TPendingUploads::Remove({upload}, warn);
                continue;
            }
            bool committed = false;
            {
                // The statement has its own scope, so it is released before Rollback ends the
                // transaction it read in.
                fb::Statement st(CompanyTransaction(), "SELECT 1 FROM bilder WHERE SYSTEMNR = ?");
                st.SetInt(0, upload.Number);
                st.Execute();
                committed = st.Fetch();
            }
            Rollback();
            if (committed) {
                TPendingUploads::Remove({upload}, warn);
                continue;
            }
            DeleteBlob(upload);
            myTCPClient.SendMessage(
                MsgCatProgress,
                FormatText("Bilden %s, som aldrig sparades, togs bort ur lagringstjänsten", {upload.Blob}));
        } catch (const std::exception& e) {
            BlobNotDeleted(upload, e);
        }
    }
}

std::string TdmData::GetDefault(const std::string& user, const std::string& grupp, const std::string& id,
                                const std::string& DefaultStr) {
    return CDefault.GetDefault(user, grupp, id, DefaultStr);
}

std::string TdmData::GetDefaultText(const std::string& user, const std::string& grupp, const std::string& id,
                                    const std::string& DefaultStr) {
    return CDefault.GetDefaultText(user, grupp, id, DefaultStr);
}

std::vector<TCompanyRow> TdmData::ReadCompanyRows() {
    // Uses a transaction of its own on the installation connection, committed after every row is
    // read. The rows come ordered by DATABAS.
    fb::Transaction tr(Licenser());
    fb::Statement st(tr, "SELECT GUID, DATABAS, NAME, EPOSTGUID, EPOSTADRESS, EPOSTDEDOVIVOZI, EPOSTREMINDER "
                         "FROM companies ORDER BY DATABAS");
    st.Execute();
    std::vector<TCompanyRow> rows;
    while (st.Fetch()) {
        TCompanyRow r;
        r.GUID = st.GetText(0);
        r.DATABAS = st.GetText(1);
        r.NAME = st.GetText(2);
        r.EPOSTGUID = st.GetText(3);
        r.EPOSTADRESS = st.GetText(4);
        r.EPOSTDEDOVIVOZI = st.GetText(5);
        r.EPOSTREMINDER = st.GetText(6);
        rows.push_back(std::move(r));
    }
    tr.Commit();
    return rows;
}

// The list's calculated field, for every row it loads: CloudEnabled as the dictionary holds it (a
// company without an entry is not cloud-enabled).
std::vector<TCompanyRow> TdmData::WithCloudFlags(std::vector<TCompanyRow> rows) const {
    for (auto& r : rows) {
        const auto it = ACompaniesSettings.find(r.GUID);
        // Only a true entry enables the flag; a missing GUID or a false entry leaves it false.
        r.CloudEnabled = it != ACompaniesSettings.end() && it->second.CloudEnabled;
    }
    return rows;
}

void TdmData::GetCompanies() {
    cdsCompanies.Close();

    // The blob account: a failure here (no data folder, no installation database) goes to the caller.
    {
        // This block is outside the try below, so a failure reading the account reaches the
        // caller, while later failures are only reported. With no instans row, both account fields
        // are emptied.
        fb::Transaction tr(Licenser());
        fb::Statement st(tr, "SELECT FIRST 1 ACCOUNTNAME, ACCOUNTKEY FROM instans");
        st.Execute();
        const bool found = st.Fetch();
        AzureSettings.AccountName = found ? st.GetText(0) : std::string();
        AzureSettings.AccountKey = found ? st.GetText(1) : std::string();
        st.Close();
        tr.Commit();
    }

    // Closes the installation connection on every way out of what follows, including a stop
    // through AvbrytEvent and a caught failure.
    struct CloseInstallation {
        TdmData& dm;
        ~CloseInstallation() { dm.fdcLicenser.Close(); }
    } closeAtEnd{*this};

    try {
        CloseCompany();
        // The flags computed here use the dictionary before the loop adds to it; the reload below
        // computes them again.
        cdsCompanies.Load(WithCloudFlags(ReadCompanyRows()));

        const bool cloudAccount = AzureSettings.Enabled();
        for (cdsCompanies.First(); !cdsCompanies.Eof(); cdsCompanies.Next()) {
            TCompanyRow& company = cdsCompanies.Current();
            try {
                CloseCompany();
                // The company is selected by setting its database directly, so GetDefault reads
                // this company's settings through the company store's provider.
                companyDatabase_ = company.DATABAS;
                // Example: a row with a blank mail GUID and EPOSTDEDOVIVOZI "J" takes the
                // company's epost/companyguid setting as its mail GUID. When that setting is
                // blank, EPOSTDEDOVIVOZI becomes "N" instead. Either way the row is marked for
                // writing back.
                if (IsBlank(company.EPOSTGUID) && SameTextAscii(company.EPOSTDEDOVIVOZI, "J")) {
                    const std::string guid = GetDefault("", "epost", "companyguid", "");
                    // Closing drops the settings just read, so the next company's settings come
                    // from its own database.
                    CloseCompany();
                    if (IsBlank(guid))
                        company.EPOSTDEDOVIVOZI.assign(1,
                                                       'N'); // (assign: GCC 12 warns wrongly on = "N" here)
                    else
                        company.EPOSTGUID = guid;
                    company.Modified = true;
                }
                // An entry is added only when the installation has a blob account and the
                // company's cloud/isEnabled setting is "true". This loop only adds entries.
                if (cloudAccount && SameTextAscii(GetDefault("", "cloud", "isEnabled", "false"), "true"))
                    ACompaniesSettings[company.GUID] = TCompanySetting{true};
            } catch (const std::exception& e) {
                // One broken company database does not rob the others of their completion.
                CloseCompany();
                myTCPClient.SendMessage(MsgCatProgress, company.NAME + ": " + e.what());
            }
            // Asked after each company. A stop returns at once, so no completion is written and
            // the list is not read again.
            if (AvbrytEvent) {
                bool stop = false;
                AvbrytEvent(this, stop);
                if (stop)
                    return;
            }
        }

        // All modified rows are written in one transaction. An update that touches other than
        // exactly one row raises before the commit, and the catch below only reports it.
        if (cdsCompanies.HasChanges()) {
            fb::Transaction tr(Licenser());
            for (const auto& r : cdsCompanies.Rows()) {
                if (!r.Modified)
                    continue;
                fb::Statement st(tr,
                                 "UPDATE companies SET EPOSTGUID = ?, EPOSTDEDOVIVOZI = ? WHERE GUID = ?");
                st.SetText(0, r.EPOSTGUID);
                st.SetText(1, r.EPOSTDEDOVIVOZI);
                st.SetText(2, r.GUID);
                st.Execute();
                if (st.RowsAffected() != 1)
                    throw EmyException("Företaget " + r.NAME + " kunde inte uppdateras i företagslistan");
            }
            tr.Commit();
        }
        // Read the list again; the calculated field follows the dictionary.
        const std::string keepDatabase = companyDatabase_;
        // The rows read again get CloudEnabled from the dictionary as the loop left it. The
        // database that the loop selected last stays selected across the reload.
        cdsCompanies.Load(WithCloudFlags(ReadCompanyRows()));
        companyDatabase_ = keepDatabase;
    } catch (const std::exception& e) {
        // Failures after the account read go to the progress channel and are not raised, so the
        // call returns normally with a list that may be only partly completed.
        myTCPClient.SendMessage(MsgCatProgress, e.what());
    }
}
