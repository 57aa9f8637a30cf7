// The invoice image intake of the data module: one attachment becomes a numbered invoice image.
#include "engine/DataModule.h"

#include "engine/intake/ConverterRun.h"
#include "support/CodePage.h"
#include "support/Text.h"
#include "support/brFunc.h"

#include <optional>
#include <utility>
#include <vector>

namespace {
std::vector<std::string> codePoints(const std::string& utf8) {
    std::vector<std::string> out;
    for (size_t pos = 0; pos < utf8.size();) {
        const size_t start = pos;
        if (DecodeUtf8(utf8, pos) < 0)
            pos = start + 1;
        out.push_back(utf8.substr(start, pos - start));
    }
    return out;
}

std::string join(const std::vector<std::string>& cps, size_t from, size_t to) {
    std::string s;
    for (size_t i = from; i < to && i < cps.size(); ++i)
        s += cps[i];
    return s;
}

// Characters that the database's code page cannot hold become "_", so an odd name never costs the
// invoice.
std::string ansiSafe(const std::string& name) {
    std::string out;
    for (const auto& cp : codePoints(name)) {
        std::string ansi;
        out += TryUtf8ToAnsi(cp, ansi) ? cp : "_";
    }
    return out;
}
} // namespace

std::string TdmData::BaseFileName(const std::string& fileName) {
    const size_t slash = fileName.find_last_of("/\\");
    return slash == std::string::npos ? fileName : fileName.substr(slash + 1);
}

std::string TdmData::ShortenFileName(const std::string& fileName) {
    constexpr size_t kMax = 50;
    const auto cps = codePoints(fileName);
    if (cps.size() <= kMax)
        return fileName;
    size_t nameStart = 0;
    for (size_t i = 0; i < cps.size(); ++i)
        if (cps[i] == "/" || cps[i] == "\\" || cps[i] == ":")
            nameStart = i + 1;
    size_t extStart = cps.size();
    for (size_t i = cps.size(); i > nameStart; --i)
        if (cps[i - 1] == ".") {
            extStart = i - 1;
            break;
        }
    const size_t extLen = cps.size() - extStart;
    if (extLen >= kMax)
        return join(cps, nameStart, nameStart + kMax);
    return join(cps, nameStart, std::min(extStart, nameStart + (kMax - extLen))) +
           join(cps, extStart, cps.size());
}

std::string TdmData::StoredFileName(const std::string& fileName) {
    return ShortenFileName(ansiSafe(WithoutControls(BaseFileName(fileName))));
}

int TdmData::NyGenerator(const std::string& genIdName) {
    fb::Statement st(CompanyTransaction(), "EXECUTE PROCEDURE NYGENERATOR ?");
    st.SetText(0, genIdName);
    st.Execute();
    return st.GetInt(0);
}

bool TdmData::SaveImage(std::string& AJpegStream, std::string& APdfStream, const std::string& AFileName,
                        bool commit, TIntakeFailure* AFailure) {
    if (AJpegStream.empty() && APdfStream.empty())
        return false;
    std::optional<TPendingUpload> uploaded;
    bool permanent = false;
    const bool cloudEnabled = !cdsCompanies.Eof() && cdsCompanies.Current().CloudEnabled;
    try {
        // The store timed out earlier in this run: not asked again until the next.
        if (cloudEnabled && !BlobStoreAvailable())
            throw EmyException("Lagringstjänsten svarar inte i denna körning; bilden sparas nästa gång");
        // Converted before a number is drawn: data that cannot become an image costs no number.
        int pages = 0;
        try {
            pages = ConvertImage(AJpegStream, APdfStream);
            if (AJpegStream.empty())
                throw EmyException("Bilden blev tom och sparades inte");
        } catch (const EConversionNotDone&) {
            throw; // no verdict on the attachment (no converter, a stop): it is tried again
        } catch (const std::exception&) {
            permanent = true;
            throw;
        }
        const int nummer = NyGenerator("G_BILDSYSNR");

        if (cloudEnabled) {
            const std::string company = cdsCompanies.Current().GUID;
            AzureSettings.ContainerName = company;
            const auto cloud = OpenContainer(company);
            std::string& stream = APdfStream.empty() ? AJpegStream : APdfStream;
            const std::string blobName =
                TdmCloud::BlobNameFromBildNr(nummer, APdfStream.empty() ? "png" : "pdf");
            // Recorded before it is sent: should the process die before the commit, the next run's start
            // deletes it.
            uploaded = TPendingUpload{company, cloud->ContainerName(), blobName, nummer};
            TPendingUploads::Add(*uploaded, [this](const std::string& line) { WarnPending(line); });
            cloud->PutStreamToBlockBlob(stream, blobName);
            // The row holds what the store gives back; should the read-back fail, the bytes just uploaded.
            std::string readBack;
            if (cloud->GetBlobToStream(blobName, readBack))
                stream = std::move(readBack);
        }

        fb::Statement st(
            CompanyTransaction(),
            "INSERT INTO bilder (SYSTEMNR, ID, SIDA, TIDPUNKT, BATCHGUID, JPEG, STATUS, SIDOR, PDF, FILNAMN) "
            "VALUES (?, ' ', 1, CAST('NOW' AS TIMESTAMP), ?, ?, ?, ?, ?, ?)");
        fb::Transaction& tr = CompanyTransaction();
        st.SetInt(0, nummer);
        st.SetText(1, NewGuidText());
        st.SetBlobId(2, fb::Blob::Store(tr, AJpegStream));
        st.SetText(3, PictureStatusName(TPictureStatus::psNew));
        if (!APdfStream.empty()) {
            st.SetInt(4, pages);
            st.SetBlobId(5, fb::Blob::Store(tr, APdfStream));
        } else {
            st.SetInt(4, 0);
            st.SetNull(5);
        }
        st.SetText(6, StoredFileName(AFileName));
        st.Execute();
        // From here the blob belongs to the row: it goes when the row is rolled back.
        if (uploaded)
            uploadedBlobs_.push_back(*std::exchange(uploaded, std::nullopt));
        if (commit)
            Commit();
        return true;
    } catch (const std::exception& e) {
        const bool timedOut = BlobStoreTimedOut(e);
        myTCPClient.SendMessage(MsgCatProgress, e.what());
        if (AFailure)
            *AFailure = {e.what(), permanent, timedOut || (cloudEnabled && !BlobStoreAvailable())};
        // A blob whose row was not written is not kept. (One whose row was written waits for the
        // transaction: its roll-back deletes it.)
        if (uploaded)
            DeleteBlobs({*uploaded});
        return false;
    }
}
