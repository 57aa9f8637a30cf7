/*
 * Integration tests of TdmCloud against a live blob store whose endpoint, account and key come
 * from the environment. Each test takes a fresh GUID as its company name and connects a TdmCloud
 * through SetCredentials, which opens the converted container, creating it when missing; TearDown
 * deletes that container through a TBlobService of its own. The tests cover block-upload round
 * trips at several block sizes, the error texts given at login, what a missing blob leaves behind,
 * the per-module download cache and temporary files, and timeouts against peers that stop
 * answering.
 */
#include "SilentPeer.h"
#include "StallingProxy.h"
#include "TestEnv.h"
#include "engine/cloud/CloudDataM.h"

#include <arpa/inet.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <random>
#include <regex>
#include <sys/socket.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {
// Only the start of the login error is fixed; the cause follows the opening parenthesis and the
// whole text ends with ")".
constexpr const char* kNoService = "Går ej att kommunicera med lagringstjänsten!\r\n"
                                   "Inloggningen till programmet avbryts!\r\n\r\n(";

TAzureSettings Account() {
    TAzureSettings s;
    s.Endpoint = testenv::Require("PENDRIX_AZURE_ENDPOINT");
    s.AccountName = testenv::Require("PENDRIX_AZURE_ACCOUNT");
    s.AccountKey = testenv::Require("PENDRIX_AZURE_KEY");
    return s;
}

// The same seed always gives the same bytes, so a failing case can be repeated; each generator
// output keeps only its low byte.
std::string Bytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s)
        c = static_cast<char>(gen());
    return s;
}

// A loopback port that nothing listens on.
int ClosedPort() {
    // The port is left 0 so bind lets the system pick a free one; getsockname reads it back and
    // close releases it, so a connection to it is refused unless something else takes it
    // meanwhile.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// The order of directory_iterator is unspecified, so the lists this gives are compared only when
// they hold one name.
std::vector<std::string> FilesIn(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    return names;
}

// Each test works in a container of its own, named like a company's, and removes it afterwards.
class CloudStore : public ::testing::Test {
protected:
    // settings keep the raw GUID text, as a caller would pass it, while container holds the
    // converted name used for direct service calls.
    void SetUp() override {
        settings = Account();
        companyGuid = NewGuidText();
        settings.ContainerName = companyGuid;
        container = TdmCloud::ConvertContainerName(companyGuid);
    }
    // Runs after a failed test too; a test that changes container or settings.Endpoint must leave
    // them naming what is to be removed.
    void TearDown() override {
        TBlobService svc(settings.Endpoint, settings.AccountName, settings.AccountKey);
        svc.DeleteContainer(container);
    }
    // SetCredentials opens the container at once, so the module returned is already active.
    std::unique_ptr<TdmCloud> Connect() {
        auto c = std::make_unique<TdmCloud>();
        c->SetCredentials(settings);
        return c;
    }

    TAzureSettings settings;
    std::string companyGuid, container;
    testenv::TempDir dir{"pendrix-cloud-test"};
};
} // namespace

TEST_F(CloudStore, MissingContainerIsCreatedAndFoundAgainByAnySpelling) {
    TBlobService svc(settings.Endpoint, settings.AccountName, settings.AccountKey);
    // The container must not exist yet, so the Connect below is the one that creates it.
    ASSERT_TRUE(svc.ListContainers(container).Names.empty());

    auto cloud = Connect();
    EXPECT_TRUE(cloud->Active());
    EXPECT_EQ(cloud->ContainerName(), container);
    // 36 characters: the GUID without its braces.
    EXPECT_EQ(container.size(), 36u);
    EXPECT_EQ(svc.ListContainers(container).Names, std::vector<std::string>{container});

    auto other = Connect(); // finds the container the first one made
    // Open takes the name by reference and rewrites it to the converted form, as the next check
    // shows.
    std::string name = "  " + companyGuid + " ";
    EXPECT_TRUE(other->Open(name));
    EXPECT_EQ(name, container);
    EXPECT_EQ(other->ContainerName(), container);
    // Opening an existing container makes no second one.
    EXPECT_EQ(svc.ListContainers(container).Names.size(), 1u);
}

TEST_F(CloudStore, UploadAndReadBackAreIdentical) {
    auto cloud = Connect();
    // PageSize is the block size of an upload: at 4 MiB, 4 MiB + 1 bytes needs two blocks, the
    // last of one byte; at 4 bytes, 8 bytes is exactly two blocks and 9 bytes three. Zero and one
    // byte test the smallest uploads.
    const struct {
        int pageSize;
        size_t size;
    } cases[] = {
        {4 * 1024 * 1024, 0}, {4 * 1024 * 1024, 1}, {4 * 1024 * 1024, 4 * 1024 * 1024 + 1}, {4, 8}, {4, 9},
    };
    int nr = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE("page " + std::to_string(c.pageSize) + ", size " + std::to_string(c.size));
        const std::string blob = TdmCloud::BlobNameFromBildNr(nr, "png");
        // nr gives each case its own blob and seed, so reading back another case's blob would not
        // match.
        const std::string data = Bytes(c.size, static_cast<unsigned>(nr++));
        cloud->PageSize = c.pageSize;
        cloud->PutStreamToBlockBlob(data, blob);
        EXPECT_TRUE(cloud->CheckBlob(blob));

        // Starts non-empty so that a read which keeps or appends to old content fails the size
        // check.
        std::string back = "stale";
        EXPECT_TRUE(cloud->GetBlobToStream(blob, back)) << "an empty blob is still a blob";
        EXPECT_EQ(back.size(), data.size());
        EXPECT_TRUE(back == data);

        const fs::path file = dir.path() / ("copy" + std::to_string(nr));
        EXPECT_TRUE(cloud->GetBlobToFile(blob, file.string()));
        EXPECT_TRUE(testenv::ReadFile(file) == data);
    }
}

TEST_F(CloudStore, UnreachableOrRefusingServiceGivesTheLoginText) {
    // Three ways the login probe fails: a signature made with a random key, a port with no
    // listener, and a key that is not Base64.
    const std::pair<const char*, std::function<void(TAzureSettings&)>> cases[] = {
        {"wrong key", [](TAzureSettings& s) { s.AccountKey = blobsign::Base64Encode(Bytes(64, 7)); }},
        {"closed port",
         [](TAzureSettings& s) {
             s.Endpoint = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/" + s.AccountName;
         }},
        {"malformed key", [](TAzureSettings& s) { s.AccountKey = "not base64!"; }},
    };
    for (const auto& [what, change] : cases) {
        TAzureSettings s = settings;
        change(s);
        TdmCloud cloud;
        // A three-second connect limit keeps the closed-port case short.
        cloud.Timeouts.Connect = std::chrono::milliseconds(3000);
        try {
            cloud.SetCredentials(s);
            ADD_FAILURE() << what << ": no exception";
        } catch (const EmyException& e) {
            const std::string msg = e.what();
            // The text must start with the fixed prefix, carry a cause, end with ")" and show
            // neither key nor the SharedKey authorisation scheme, so no credential reaches what a
            // user sees.
            EXPECT_EQ(msg.rfind(kNoService, 0), 0u) << what << ": " << msg;
            EXPECT_GT(msg.size(), std::string(kNoService).size() + 1) << what << ": the cause is missing";
            EXPECT_EQ(msg.back(), ')') << what;
            EXPECT_EQ(msg.find(s.AccountKey), std::string::npos) << what << ": the key is in the text";
            EXPECT_EQ(msg.find(settings.AccountKey), std::string::npos) << what;
            EXPECT_EQ(msg.find("SharedKey"), std::string::npos) << what;
        }
        EXPECT_FALSE(cloud.Active()) << what;
    }
}

TEST_F(CloudStore, ContainerThatCannotBeMadeGivesTheCredentialsText) {
    settings.ContainerName = "x"; // too short for a container name: the service refuses to create it
    // TearDown then targets the same name.
    container = "x";
    TdmCloud cloud;
    try {
        cloud.SetCredentials(settings);
        FAIL() << "no exception";
    } catch (const EmyException& e) {
        // Here the store answers but refuses the container, and the text is the credentials one
        // rather than kNoService.
        EXPECT_STREQ(
            e.what(),
            "Felaktiga inloggningsuppfiter till lagringstjänsten\r\nInloggningen till programmet avbryts!");
    }
    EXPECT_FALSE(cloud.Active());
}

TEST_F(CloudStore, MissingBlobLeavesNoFileAndNoCacheEntry) {
    auto cloud = Connect();
    const std::string blob = TdmCloud::BlobNameFromBildNr(404);
    const fs::path fresh = dir.path() / "fresh.pdf";
    const fs::path existing = dir.path() / "existing.pdf";
    testenv::WriteFile(existing, "the caller's own bytes");

    EXPECT_FALSE(cloud->GetBlobToFile(blob, fresh.string()));
    // A missing blob creates no file at a new path and, next, leaves an existing file as it was.
    EXPECT_FALSE(fs::exists(fresh));
    EXPECT_FALSE(cloud->GetBlobToFile(blob, existing.string()));
    EXPECT_EQ(testenv::ReadFile(existing), "the caller's own bytes") << "an error answer became the file";
    // Only the caller's file is in the folder, so no partial download remains under another name.
    EXPECT_EQ(FilesIn(dir.path()), std::vector<std::string>{"existing.pdf"}) << "a partial file was left";
    // azResponse keeps the status of the last request.
    EXPECT_EQ(cloud->azResponse().StatusCode, 404);

    std::string stream = "stale";
    // The false return, not the content, tells a missing blob from an empty one, since the buffer
    // is emptied either way.
    EXPECT_FALSE(cloud->GetBlobToStream(blob, stream)) << "a failed read-back must be told apart";
    EXPECT_TRUE(stream.empty());
    EXPECT_FALSE(cloud->CheckBlob(blob));

    // Nothing was remembered for the name: once the blob exists, it is fetched.
    cloud->PutStreamToBlockBlob("%PDF-1.4 now", blob);
    // The earlier 404 was not remembered, so the new upload is fetched.
    EXPECT_TRUE(cloud->GetBlobToFile(blob, fresh.string()));
    EXPECT_EQ(testenv::ReadFile(fresh), "%PDF-1.4 now");
}

TEST_F(CloudStore, CacheServesRepeatedDownloadsUntilTheContainerIsOpenedAgain) {
    auto cloud = Connect();
    const std::string blob = TdmCloud::BlobNameFromBildNr(7, "png");
    cloud->PutStreamToBlockBlob("png bytes", blob);
    const fs::path first = dir.path() / "first.png", second = dir.path() / "second.png";
    // The name is trimmed and case-folded to the blob name used for the upload.
    ASSERT_TRUE(cloud->GetBlobToFile(" FAKTUROR/7.PNG ", first.string()));

    // Another module deletes the blob: the first still has its copy and asks nothing.
    auto other = Connect();
    ASSERT_TRUE(other->DeleteBlob(blob));
    // Served from the module's cache: the store no longer holds the blob.
    EXPECT_TRUE(cloud->GetBlobToFile(blob, second.string()));
    EXPECT_EQ(testenv::ReadFile(second), "png bytes");
    std::string stream;
    EXPECT_TRUE(cloud->GetBlobToStream(blob, stream));
    EXPECT_EQ(stream, "png bytes");

    std::string name = companyGuid;
    // Opening the container again empties the cache, so the deleted blob is now missing.
    ASSERT_TRUE(cloud->Open(name));
    EXPECT_FALSE(cloud->GetBlobToFile(blob, (dir.path() / "third.png").string()));
    EXPECT_EQ(testenv::ReadFile(first), "png bytes") << "files named by the caller stay";
}

TEST_F(CloudStore, CacheNeverServesOutdatedBytes) {
    auto cloud = Connect();
    const std::string a = TdmCloud::BlobNameFromBildNr(1), b = TdmCloud::BlobNameFromBildNr(2);
    cloud->PutStreamToBlockBlob("blob one", a);
    cloud->PutStreamToBlockBlob("blob two", b);
    const std::string shared = (dir.path() / "shared.pdf").string();
    const std::string copy = (dir.path() / "copy.pdf").string();

    // The file that held blob one now holds blob two: it no longer stands for blob one.
    ASSERT_TRUE(cloud->GetBlobToFile(a, shared));
    // shared now holds blob two, so the cache must stop treating that file as the copy of blob
    // one.
    ASSERT_TRUE(cloud->GetBlobToFile(b, shared));
    ASSERT_TRUE(cloud->GetBlobToFile(a, copy));
    EXPECT_EQ(testenv::ReadFile(copy), "blob one");

    // A new upload replaces what was cached for the name.
    cloud->PutStreamToBlockBlob("blob one, second edition", a);
    std::string stream;
    // After the new upload the read must give the new bytes, not the cached first download.
    ASSERT_TRUE(cloud->GetBlobToStream(a, stream));
    EXPECT_EQ(stream, "blob one, second edition");

    // A deleted blob is not served from the cache.
    ASSERT_TRUE(cloud->DeleteBlob(a));
    EXPECT_FALSE(cloud->GetBlobToStream(a, stream));
    EXPECT_FALSE(cloud->CheckBlob(a));
    EXPECT_FALSE(cloud->DeleteBlob(a)) << "deleting twice is not a success";
}

TEST_F(CloudStore, TemporaryFilesGoWhenAContainerIsOpenedAndWithTheModule) {
    auto cloud = Connect();
    const std::string blob = TdmCloud::BlobNameFromBildNr(9);
    cloud->PutStreamToBlockBlob("pdf", blob);

    std::string temp1, temp2, missing, stream;
    // With the third argument true the module makes the file and writes its path into temp1.
    ASSERT_TRUE(cloud->GetBlobToFile(blob, temp1, true));
    ASSERT_TRUE(fs::is_regular_file(temp1));
    EXPECT_EQ(fs::path(temp1).filename().string().rfind("tmp", 0), 0u);
    // The folder of temporary files is open to its owner only, mode 0700.
    EXPECT_EQ(fs::status(fs::path(temp1).parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_FALSE(cloud->GetBlobToFile("fakturor/missing.pdf", missing, true));
    // A failed temporary download still leaves its empty file, removed later with the others.
    EXPECT_TRUE(fs::is_regular_file(missing)) << "the temporary file exists, empty, until it is deleted";

    std::string name = companyGuid;
    // Opening a container removes every temporary file made so far.
    ASSERT_TRUE(cloud->Open(name));
    EXPECT_FALSE(fs::exists(temp1));
    EXPECT_FALSE(fs::exists(missing));

    ASSERT_TRUE(cloud->GetBlobToFile(blob, temp2, true));
    ASSERT_TRUE(cloud->GetBlobToStream(blob, stream));
    EXPECT_EQ(stream, "pdf");
    const fs::path folder = fs::path(temp2).parent_path();
    // Destroying the module removes its temporary files and their folder.
    cloud.reset();
    EXPECT_FALSE(fs::exists(temp2));
    EXPECT_FALSE(fs::exists(folder)) << "the private folder is removed with the module";
}

TEST_F(CloudStore, RefusedUploadRaisesTheServiceMessage) {
    auto cloud = Connect();
    TBlobService svc(settings.Endpoint, settings.AccountName, settings.AccountKey);
    // The container is deleted behind the open module's back, so uploads reach a store that lacks
    // it.
    ASSERT_TRUE(svc.DeleteContainer(container));
    // An empty and a non-empty body must each raise the service's message with status 404.
    for (size_t size : {size_t(0), size_t(10)}) {
        try {
            cloud->PutStreamToBlockBlob(std::string(size, 'x'), TdmCloud::BlobNameFromBildNr(1));
            ADD_FAILURE() << "no exception for " << size << " bytes";
        } catch (const EmyException& e) {
            EXPECT_NE(std::string(e.what()).find("container"), std::string::npos) << e.what();
            EXPECT_EQ(cloud->azResponse().StatusCode, 404);
        }
    }
}

// A store that takes the request and then sends nothing is given up after the stall limit, well inside
// the bound of a whole request, and the failure says it timed out: at the probe of a store that never
// answers, and at a block upload that the store takes and never acknowledges.
TEST_F(CloudStore, AStoreThatStopsAnsweringTimesOut) {
    // Splits out the real store's host and port so the proxy can forward to it.
    const std::regex url("^http://([^:/]+):([0-9]+)/.*");
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(settings.Endpoint, parts, url)) << settings.Endpoint;
    testenv::SilentPeer silent;
    // The proxy passes requests on but stalls those whose query has comp=block as a whole
    // parameter, ended by "&" or a space.
    testenv::StallingProxy stalling(parts[1], std::stoi(parts[2]), std::regex("[?&]comp=block[& ]"));
    const struct {
        const char* what;
        int port;
        std::function<void(TdmCloud&)> call;
    } cases[] = {
        {"probe", silent.port(), [this](TdmCloud& c) { c.SetCredentials(settings); }},
        {"block upload", stalling.port(),
         [this](TdmCloud& c) {
             c.SetCredentials(settings);
             c.PutStreamToBlockBlob("%PDF-1.4 stalled", TdmCloud::BlobNameFromBildNr(1));
         }},
    };
    const std::string account = settings.Endpoint;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Aims the module at the test peer, keeping the account name as the path as in the store's
        // own endpoint.
        settings.Endpoint = "http://127.0.0.1:" + std::to_string(c.port) + "/" + settings.AccountName;
        TdmCloud cloud;
        // A one-second stall limit keeps each case short.
        cloud.Timeouts.Stall = std::chrono::seconds(1);
        try {
            c.call(cloud);
            ADD_FAILURE() << "no exception";
        } catch (const EBlobError& e) {
            // The failure must be reported as a timeout, not as another error.
            EXPECT_TRUE(e.TimedOut) << e.what();
        }
    }
    // Confirms the stall happened at a block upload, not at an earlier request.
    EXPECT_TRUE(stalling.stalled());
    // settings.Endpoint still names the last test peer from the loop.
    settings.Endpoint = account; // for the container's removal
}
