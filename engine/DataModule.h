// The database data module: finds the databases, holds the installation and the company connection,
// the two settings stores, the field cipher, the company list and the queries of the engine.
#pragma once

#include "engine/CompanyList.h"
#include "engine/Defines.h"
#include "engine/PendingUploads.h"
#include "engine/cloud/CloudDataM.h"
#include "engine/db/Firebird.h"
#include "engine/myTCPClient.h"
#include "engine/sys/FieldCipher.h"
#include "support/settings/DefaultsDataSet.h"
#include "support/settings/brDefault.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct TReplyMessage; // incoming/ReplyMessage.h

// One row of table attest as the approval data set holds it until its changes are written back by
// the key it was read with (USERID, INVOICEID, TYP).
struct TAttestRow {
    std::string USERID;
    std::chrono::system_clock::time_point TIDPUNKT;
    int INVOICEID = 0;
    int TYP = 0;
    std::string KEYCODE;
    bool Inserted = false; // not yet in the table
    bool Modified = false; // posted since it was read
    std::string OldUSERID;
    int OldINVOICEID = 0;
    int OldTYP = 0;
};

// The location file of this machine's installation ("pendrix.lsf" in the folder that the machine
// settings name, else beside the program), which keys the installation; empty when there is none.
std::filesystem::path InstallationLocationFile();

class TdmData {
public:
    // Creation works out the data folder. A failure there does not fail the creation: it goes to the
    // program's central exception handler and the module stays usable without a data folder.
    // holdStartLines: the error line of a stored password that cannot be read waits for
    // SendHeldStartLines (an owner whose own log console does not listen yet).
    explicit TdmData(bool holdStartLines = false);
    ~TdmData();
    // Sends the error line that the creation held back, if any.
    void SendHeldStartLines();
    TdmData(const TdmData&) = delete;
    TdmData& operator=(const TdmData&) = delete;

    // The service program reports the installation database's path on the database channel at every
    // connect; the console does not.
    static std::atomic<bool> ReportLicenserConnect;
    // The database user of every connection.
    static constexpr const char* DatabaseUser = "SYSDBA";

    TbrDefault ADefault; // the installation's settings (table defaults of licenser.fdb)
    TbrDefault CDefault; // the selected company's settings
    std::string DatabasPath;
    TTerminatedEvent AvbrytEvent;
    TAzureSettings AzureSettings;
    // The limits of every request to the blob store.
    TBlobTimeouts BlobTimeouts;
    std::map<std::string, TCompanySetting> ACompaniesSettings;
    bool ServiceIsRunning = false;
    TCompanyList cdsCompanies;

    // Data folder and server from the machine settings and the location file; sets the password and
    // the server of both connections. Raises Exception when the folder or the file is missing.
    std::string GetDatabasPath();
    // Why the last GetDatabasPath could not read the stored password (empty when it could). A damaged value
    // counts as no password; it is reported on the error channel.
    std::string PasswordFailure;
    // Tries the installation database with the password; raises Exception when the login fails.
    bool CheckLogin(const std::string& APassword);

    // Selects a company database by company GUID, or (a blank GUID) by mail GUID, reading the company
    // list first when it holds no row. With no match the company connection stays closed and points at
    // no database.
    void OpenCompany(const std::string& CompanyGuid, const std::string& CompanyEpostGuid);
    void OpenCompany(const std::string& CompanyEpostGuid) { OpenCompany("", CompanyEpostGuid); }

    // End the company transaction when it is active. Blobs uploaded for images of the transaction are
    // deleted again when it is rolled back (or the company closed without a commit); a blob that cannot
    // be deleted is reported on the error channel, and its pending record stays for the next run's start.
    // A commit clears the pending records of the transaction's blobs.
    void Commit();
    void Rollback();
    static void Commit(fb::Transaction& tr);
    static void Rollback(fb::Transaction& tr);

    // A fetch run begins: the blob store counts as available again, and the blobs named by pending
    // uploads that a killed process left behind are deleted, unless their row was committed after all.
    // Once a request to the store has timed out, the store counts as unavailable for the rest of the run
    // (said once on the error channel): the intake of a cloud company then fails at once, as a failure
    // that may pass, and blobs to delete are left to the next run's start.
    void PrepareBlobStore();
    bool BlobStoreAvailable() const { return blobStoreDown_.empty(); }

    std::string EncodeString(const std::string& EjKod) { return Cipher.EncodeString(EjKod); }
    std::string DecodeString(const std::string& Kod) { return Cipher.DecodeString(Kod); }
    std::string DecodeString(const std::string& Kod, const std::string& AKstr, const std::string& AKiv) {
        return Cipher.DecodeString(Kod, AKstr, AKiv);
    }

    // Reads the company list and the blob account, completes missing mail GUIDs, marks the companies
    // that use blob storage, and applies the completions to table companies.
    void GetCompanies();
    // Settings of the selected company.
    std::string GetDefault(const std::string& user, const std::string& grupp, const std::string& id,
                           const std::string& DefaultStr);
    std::string GetDefaultText(const std::string& user, const std::string& grupp, const std::string& id,
                               const std::string& DefaultStr);

    // Makes the installation's settings be read afresh at their next use.
    void ReloadInstallationSettings() { ADefault.SetClientDataSet(&cdsLicDefaults); }

    // The installation connection, opened on demand.
    fb::Connection& Licenser();
    // The company transaction (it stays open until Commit or Rollback); the connection opens on demand.
    fb::Transaction& CompanyTransaction();
    bool CompanySelected() const { return !companyDatabase_.empty(); }
    const std::string& CompanyDatabase() const { return companyDatabase_; }

    // Why an attachment was not saved. Permanent: its data cannot be decoded or converted, so trying
    // again cannot help; otherwise the database or the blob store failed and a later try may succeed.
    struct TIntakeFailure {
        std::string Text;
        bool Permanent = false;
        bool StoreUnavailable = false; // the blob store did not answer in time, in this run
    };
    // Turns one attachment into a new invoice image of the open company (see intake/ImageIntake.cpp).
    // With commit false the row waits in the company transaction for the caller's Commit or Rollback.
    // On failure (result false) AFailure, when given, says why.
    bool SaveImage(std::string& AJpegStream, std::string& APdfStream, const std::string& AFileName,
                   bool commit = true, TIntakeFailure* AFailure = nullptr);
    static int ConvertImage(std::string& JPEGStream, std::string& PDFStream);
    // The file name as stored in table bilder: at most 50 characters, the extension kept.
    static std::string ShortenFileName(const std::string& fileName);
    // The name without its folder parts ("/" or "\\").
    static std::string BaseFileName(const std::string& fileName);
    // An attachment's file name as its invoice image row keeps it: without folder parts and control
    // characters, a character that the database's code page cannot hold as "_", shortened.
    static std::string StoredFileName(const std::string& fileName);

    // Books a reply to an approval request (incoming/ReplyProcessing.cpp) in the database of the company
    // whose mail GUID is given: the request row of table epost gets the reply, the replying user's
    // approval or attestation is recorded in table attest, and the invoice gets its new status, all in
    // one transaction. True when the reply was booked and committed. An unknown company or an unreachable
    // company database raises; every later failure is rolled back and reported on the error channel. A
    // reply that can never be booked also gets the reason in ARejection, when given: its request, or the
    // request's invoice, is not on record; its GUID names requests of different users or invoices; the
    // invoice cannot be updated; an approval row cannot be sealed; the database refuses a row for good
    // (a trigger's exception, a broken constraint). A failure that may pass leaves ARejection as it was.
    bool UpdateInvoice(const std::string& CompanyGuid, const std::string& EMailGuid, const std::string& Body,
                       const TReplyMessage& IdMessage, std::string* ARejection = nullptr);
    // Seals an attest row before it is posted: KEYCODE := EncodeString of
    // "INVOICEID;TYP;USERID;yyyy-mm-dd hh:mm:ss" (TIDPUNKT).
    void qAttestBeforePost(TAttestRow& DataSet);

    FieldCipher Cipher;
    TmyTCPClient myTCPClient;

private:
    // The invoice status that the attest rows of an invoice give.
    static TPictureStatus AttestStatus(const std::vector<TAttestRow>& qAttest);

    void CloseCompany();
    // Deletes the blobs uploaded for rows that were not committed.
    void DiscardUploadedBlobs();
    // Deletes the blob (one already gone counts as deleted) and drops its record; raises on failure.
    void DeleteBlob(const TPendingUpload& blob);
    // Deletes the blobs, each failure reported on the error channel (the record stays).
    void DeleteBlobs(const std::vector<TPendingUpload>& blobs);
    void BlobNotDeleted(const TPendingUpload& blob, const std::exception& e);
    // The company's container, opened with the installation's blob account.
    std::unique_ptr<TdmCloud> OpenContainer(const std::string& container);
    // True when the failure is a request to the blob store that timed out; the store is then unavailable
    // for the rest of the run, which the error channel is told once.
    bool BlobStoreTimedOut(const std::exception& e);
    void WarnPending(const std::string& line);
    std::vector<TCompanyRow> ReadCompanyRows();
    std::vector<TCompanyRow> WithCloudFlags(std::vector<TCompanyRow> rows) const;
    std::string LicenserLocation() const;
    int NyGenerator(const std::string& genIdName);

    std::string Password;
    std::string server_;
    std::string licenserPassword_;
    std::string companyDatabase_;
    bool isStarting = false;
    // The creation holds its error lines back (holdStartLines).
    bool holdStartLines_ = false;
    std::string heldPasswordLine_;
    fb::Connection fdcLicenser;
    fb::Connection fdcCompany;
    std::unique_ptr<fb::Transaction> fdtCompany;
    std::vector<TPendingUpload> uploadedBlobs_; // uploaded for rows of the open transaction
    std::string blobStoreDown_;                 // why the store is unavailable in this run; blank: it is not
    TDefaultsDataSet cdsLicDefaults;
    TDefaultsDataSet cdsDefaults;
};
