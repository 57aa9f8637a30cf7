/*
 * Unit tests, run without a network, for the cloud store's helpers: container and blob names built
 * from a GUID text and an image number, block ids, Base64, HMAC-SHA256 signing, HTTP dates and URL
 * encoding, and when account settings count as enabled and which endpoint they give. The last test
 * checks that a TdmCloud that has opened no container refuses every blob operation with one fixed
 * message.
 */
#include "engine/cloud/CloudDataM.h"

#include "TestEnv.h"

#include <functional>
#include <gtest/gtest.h>
#include <regex>
#include <set>
#include <stdlib.h>

TEST(CloudNames, ContainerNameIsTheGuidInLowerCaseWithoutBracesAndBlanks) {
    // Braces and surrounding blanks are dropped and letters lower-cased; a text that is no GUID
    // still loses its braces, and an empty text stays empty.
    const std::pair<std::string, std::string> cases[] = {
        {"{3F2504E0-4F89-11D3-9A0C-0305E82C3301}", "3f2504e0-4f89-11d3-9a0c-0305e82c3301"},
        {"  {3F2504E0-4F89-11D3-9A0C-0305E82C3301}\t", "3f2504e0-4f89-11d3-9a0c-0305e82c3301"},
        {"3f2504e0-4f89-11d3-9a0c-0305e82c3301", "3f2504e0-4f89-11d3-9a0c-0305e82c3301"},
        {"Fakturor{}", "fakturor"},
        {"", ""},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(TdmCloud::ConvertContainerName(in), out) << in;
}

TEST(CloudNames, BlobNameFromImageNumberAndExtension) {
    EXPECT_EQ(TdmCloud::BlobNameFromBildNr(5), "fakturor/5.pdf");
    // In these cases dots and blanks are dropped from the extension, so "p.n.g" gives "png"; an
    // extension left empty adds no dot at all.
    const std::pair<std::string, std::string> cases[] = {
        {"png", "fakturor/5.png"}, {".png", "fakturor/5.png"}, {"p.n.g", "fakturor/5.png"},
        {"", "fakturor/5"},        {"..", "fakturor/5"},       {" ", "fakturor/5"},
    };
    for (const auto& [ext, out] : cases)
        EXPECT_EQ(TdmCloud::BlobNameFromBildNr(5, ext), out) << '"' << ext << '"';
    // A negative number keeps its sign rather than being refused.
    EXPECT_EQ(TdmCloud::BlobNameFromBildNr(-1234, "pdf"), "fakturor/-1234.pdf");
}

TEST(CloudNames, BlockIdsAreDistinctBase64OfALowerCaseGuid) {
    const std::regex guid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 500; ++i) {
        const std::string id = NewBlockId();
        // A GUID text of 36 characters is 12 groups of 3 bytes, so its Base64 form has exactly 48
        // characters and no padding.
        ASSERT_EQ(id.size(), 48u) << id;
        EXPECT_TRUE(std::regex_match(blobsign::Base64Decode(id), guid)) << id;
        // No id may repeat across 500 calls.
        EXPECT_TRUE(seen.insert(id).second) << "repeated block id " << id;
    }
}

TEST(CloudSigning, Base64RoundTripAndStrictDecoding) {
    // Lengths 0 to 3 cover every amount of padding; the last case holds a zero byte and bytes
    // above 0x7F.
    for (std::string bytes : {std::string(), std::string("f"), std::string("fo"), std::string("foo"),
                              std::string("\0\xff\x10\x80", 4)}) {
        EXPECT_EQ(blobsign::Base64Decode(blobsign::Base64Encode(bytes)), bytes);
    }
    EXPECT_EQ(blobsign::Base64Encode("fo"), "Zm8=");
    // Decoding is strict: a missing pad, data after padding, three pad characters, a character
    // outside the alphabet and a trailing line feed all throw.
    for (const char* bad : {"Zm8", "Zm==Zm8=", "Z===", "Zm8*", "Zm9v\n"})
        EXPECT_THROW(blobsign::Base64Decode(bad), Exception) << bad;
}

TEST(CloudSigning, HmacSha256KnownAnswerAndRequestDate) {
    // RFC 4231, test case 2.
    EXPECT_EQ(blobsign::Signature("Jefe", "what do ya want for nothing?"),
              "W9zBRr9gdU5qBCQmCJV1x1oAPwidJzmDnexYuWTsOEM=");
    EXPECT_EQ(blobsign::HttpDate(std::chrono::system_clock::from_time_t(784111777)),
              "Sun, 06 Nov 1994 08:49:37 GMT");
    // With true the slash stays as a path separator; space, plus and equals are percent-encoded in
    // upper-case hex.
    EXPECT_EQ(blobsign::UrlEncode("fakturor/5 a+b=.pdf", true), "fakturor/5%20a%2Bb%3D.pdf");
    EXPECT_EQ(blobsign::UrlEncode("a/b", false), "a%2Fb");
}

// Names keep their form in a single-byte locale, where the bytes of UTF-8 letters are letters too.
TEST(CloudSigning, UtfEightNamesAreTheSameInASingleByteLocale) {
    testenv::SingleByteLocale latin1;
    if (!latin1.Active())
        GTEST_SKIP() << "no single-byte locale can be made here";
    // Each byte of a two-byte UTF-8 letter is percent-encoded on its own.
    EXPECT_EQ(blobsign::UrlEncode("fakturor/r\xC3\xA4kning.pdf", true), "fakturor/r%C3%A4kning.pdf");
    EXPECT_EQ(blobsign::UrlEncode("f\xC3\xAAte", false), "f%C3%AAte");
    ::unsetenv("PENDRIX_AZURE_ENDPOINT");
    TAzureSettings s;
    s.AccountName = "f\xC3\xAAte";
    EXPECT_THROW(s.BlobEndpoint(), Exception);
}

TEST(CloudSettings, EnabledAndEndpoint) {
    const struct {
        const char* name;
        const char* key;
        bool enabled;
    } cases[] = {{"acct", "a2V5", true}, {" ", "a2V5", false}, {"acct", "\t", false}, {"", "", false}};
    for (const auto& c : cases) {
        TAzureSettings s;
        s.AccountName = c.name;
        s.AccountKey = c.key;
        EXPECT_EQ(s.Enabled(), c.enabled) << '"' << c.name << "\" \"" << c.key << '"';
    }

    ::unsetenv("PENDRIX_AZURE_ENDPOINT");
    TAzureSettings s;
    s.AccountName = "Pendrixprod ";
    EXPECT_EQ(s.BlobEndpoint(), "https://pendrixprod.blob.core.windows.net");
    // A name holding a dot or slash would change the host or path, so it raises.
    s.AccountName = "evil.example/x";
    EXPECT_THROW(s.BlobEndpoint(), Exception);
    // An explicit Endpoint is returned as given, even though the account name is still one that
    // raises.
    s.Endpoint = "http://127.0.0.1:10000/acct";
    EXPECT_EQ(s.BlobEndpoint(), "http://127.0.0.1:10000/acct");
    s.Endpoint.clear();
    ::setenv("PENDRIX_AZURE_ENDPOINT", "http://127.0.0.1:10001/other", 1);
    EXPECT_EQ(s.BlobEndpoint(), "http://127.0.0.1:10001/other");
    ::unsetenv("PENDRIX_AZURE_ENDPOINT");
}

TEST(CloudStore, EveryBlobOperationNeedsAnOpenContainer) {
    TdmCloud cloud;
    EXPECT_FALSE(cloud.Active());
    // The stream starts non-empty to show that a refused read still empties the caller's buffer.
    std::string stream = "left over", file;
    const std::pair<const char*, std::function<void()>> ops[] = {
        {"GetBlobToFile", [&] { cloud.GetBlobToFile("fakturor/1.pdf", "/nonexistent/x.pdf"); }},
        {"GetBlobToFile temp", [&] { cloud.GetBlobToFile("fakturor/1.pdf", file, true); }},
        {"GetBlobToStream", [&] { cloud.GetBlobToStream("fakturor/1.pdf", stream); }},
        {"PutStreamToBlockBlob", [&] { cloud.PutStreamToBlockBlob("abc", "fakturor/1.pdf"); }},
        {"CheckBlob", [&] { cloud.CheckBlob("fakturor/1.pdf"); }},
        {"DeleteBlob", [&] { cloud.DeleteBlob("fakturor/1.pdf"); }},
        {"Open",
         [&] {
             // Open without credentials also counts as use of an unopened store.
             std::string name = "{ABC}";
             cloud.Open(name);
         }},
    };
    for (const auto& [what, op] : ops) {
        try {
            op();
            ADD_FAILURE() << what << " did not raise";
        } catch (const EmyException& e) {
            EXPECT_STREQ(e.what(), "Azure API ej öppnat!") << what;
        }
    }
    EXPECT_TRUE(stream.empty());
    EXPECT_TRUE(file.empty()) << "no temporary file is made without a container";
}
