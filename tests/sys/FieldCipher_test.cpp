/*
 * Checks FieldCipher, which enciphers single text values with a key and an IV read from a
 * settings-style key file. The fixture writes that key file into a temporary folder before each
 * test. The tests compare FieldCipher's stored form with a TTwofish set up by hand, and check that
 * blank values pass through untouched and that the text form has the expected lengths. They also
 * check the messages raised for a missing, incomplete or too widely readable key file, and the
 * results with invalid forms or another key or IV. One test places the key file through
 * PENDRIX_CONFIG_DIR and clears the variable at its end.
 */
#include "TestEnv.h"
#include "engine/sys/FieldCipher.h"
#include "engine/sys/MachineSettings.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {
// Key text of 38 lower-case letters and a digit; IV text of 36 lower-case letters.
const std::string kKey = "fjallbackaskargardensmaltrosoringvaxer4";
// These are the same texts the Twofish tests use. Both are longer than a 16-byte key or block, so
// they go through TTwofish's folding of longer keys and IVs.
const std::string kIV = "solnedgangoverhavetvidbryggansandeno";

class FieldCipherTest : public ::testing::Test {
protected:
    // SetUp runs before each TEST_F body, so every test starts with a freshly written key file.
    // dir is declared before keyFile, so it exists when keyFile's initialiser asks for its path.
    void SetUp() override { WriteCipherKeyFile(kKey, kIV, keyFile); }
    testenv::TempDir dir;
    fs::path keyFile = dir.path() / "cipher.key";
};
} // namespace

TEST(FieldCipherSetup, KeyFileInTheMachineSettingsFolder) {
    testenv::TempDir dir;
    ::setenv("PENDRIX_CONFIG_DIR", dir.str().c_str(), 1);
    // The key file is cipher.key inside the folder named by PENDRIX_CONFIG_DIR, which is why the
    // variable is set first.
    EXPECT_EQ(CipherKeyFileName(), dir.path() / "cipher.key");
    ASSERT_EQ(kKey.size(), 39u);
    ASSERT_EQ(kIV.size(), 36u);
    // Without a path, the key file goes to CipherKeyFileName(), and it must be created readable
    // and writable by its owner alone.
    WriteCipherKeyFile(kKey, kIV);
    struct stat st {};
    ASSERT_EQ(::stat((dir.path() / "cipher.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The key file is read as an ordinary settings file. Section Cipher holds the values Key and
    // IV, and section names match in any case.
    const MachineSettings file(dir.path() / "cipher.key");
    EXPECT_EQ(file.ReadString("cipher", "key"), kKey);
    EXPECT_EQ(file.ReadString("CIPHER", "iv"), kIV);
    FieldCipher cipher; // the default key file
    EXPECT_EQ(cipher.DecodeString(cipher.EncodeString("hemligt")), "hemligt");
    ::unsetenv("PENDRIX_CONFIG_DIR");
}

// The stored form is CBC, 128-bit key, text form, from the key and IV as loaded for each value.
TEST_F(FieldCipherTest, StoredForm) {
    FieldCipher cipher(keyFile);
    // The reference keeps TTwofish's defaults of a 128-bit key and the text string mode, and sets
    // only CBC, the key and the IV.
    TTwofish t;
    t.SetCipherMode(TCipherMode::CBC);
    t.InitialiseString(kKey);
    t.LoadIVString(kIV);
    std::string expected;
    t.EncString("Lösenord1", expected);
    EXPECT_EQ(cipher.EncodeString("Lösenord1"), expected);
    EXPECT_EQ(cipher.EncodeString("Lösenord1"), expected); // the same text gives the same form every time
    // This overload takes the key and IV texts directly, so it works without reading the key file.
    EXPECT_EQ(cipher.DecodeString(expected, kKey, kIV), "Lösenord1");
    EXPECT_EQ(cipher.DecodeString(expected), "Lösenord1");
}

TEST_F(FieldCipherTest, BlankPassesThroughWithoutAKeyFile) {
    // No key file exists here. Blank values never need it and come back unchanged in both
    // directions, even with empty key and IV texts.
    FieldCipher cipher(dir.path() / "no-such.key");
    for (const std::string blank : {"", "   ", " \t "}) {
        EXPECT_EQ(cipher.EncodeString(blank), blank);
        EXPECT_EQ(cipher.DecodeString(blank), blank);
        EXPECT_EQ(cipher.DecodeString(blank, "", ""), blank);
    }
}

TEST_F(FieldCipherTest, RoundTripsAndLengths) {
    FieldCipher cipher(keyFile);
    const std::string sample = "åäöÅÄÖ€éabcdefghijklmnopqrstuvwxyz 0123456789";
    for (size_t chars : {1, 15, 16, 100}) {
        std::string text; // `chars` characters of Windows-1252, several of them non-ASCII
        // Walks the sample one UTF-8 character at a time. len grows over continuation bytes
        // (10xxxxxx), so each step copies a whole character, and pos wraps to the start when the
        // sample runs out.
        for (size_t i = 0, pos = 0; i < chars; ++i) {
            size_t len = 1;
            while (pos + len < sample.size() &&
                   (static_cast<unsigned char>(sample[pos + len]) & 0xC0) == 0x80)
                ++len;
            text += sample.substr(pos, len);
            pos = (pos + len) % sample.size();
        }
        const std::string form = cipher.EncodeString(text);
        EXPECT_EQ(cipher.DecodeString(form), text) << chars;
        // Each character is one Windows-1252 byte, and padding rounds up to whole 16-byte blocks.
        // The text form then takes 4 characters per 3 bytes, rounded up. So 15 characters become
        // 16 bytes and 22 characters, 16 become 32 and 43, and 100 become 112 and 150.
        EXPECT_EQ(form.size(), chars < 16 ? 22u : chars < 32 ? 43u : 150u) << chars;
    }
    // Every length from 1 to 15 pads to a single block, so all give 22 characters.
    for (size_t chars = 1; chars <= 15; ++chars)
        EXPECT_EQ(cipher.EncodeString(std::string(chars, 'x')).size(), 22u) << chars;
    // A character that Windows-1252 lacks does not come back.
    EXPECT_EQ(cipher.DecodeString(cipher.EncodeString("Ωmega")), "?mega");
}

TEST_F(FieldCipherTest, KeyFileProblemsNameTheFile) {
    struct Case {
        std::string content; // empty: no file at all
        std::string mentions;
    } cases[] = {
        {"", "finns inte"},
        {"[Cipher]\nKey=" + kKey + "\n", "\"IV\""},
        {"[Cipher]\nIV=" + kIV + "\n", "\"Key\""},
        {"[Other]\nKey=" + kKey + "\nIV=" + kIV + "\n", "\"Key\""},
        {"[Cipher]\nKey=\nIV=" + kIV + "\n", "\"Key\""},
    };
    for (const auto& c : cases) {
        const fs::path file = dir.path() / "problem.key";
        // Every case reuses one file name, so the previous file is removed first. This way the
        // case with empty content really has no file.
        fs::remove(file);
        if (!c.content.empty()) {
            testenv::WriteFile(file, c.content);
            // Mode 0600 passes the permission check, so the message reports the content and not
            // the mode.
            fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
        }
        FieldCipher cipher(file);
        // Both directions read the key file, so each must fail with the same kind of message.
        for (int call = 0; call < 2; ++call) {
            try {
                call == 0 ? cipher.EncodeString("x") : cipher.DecodeString("MK7X");
                ADD_FAILURE() << "no failure for " << c.content;
            } catch (const EmyException& e) {
                const std::string message = e.what();
                EXPECT_NE(message.find(file.string()), std::string::npos) << message;
                EXPECT_NE(message.find(c.mentions), std::string::npos) << message;
                // The message names the file and the problem, but must never contain the key text
                // itself.
                EXPECT_EQ(message.find(kKey), std::string::npos) << "the key text shows in: " << message;
            }
        }
    }
}

TEST_F(FieldCipherTest, AKeyFileOthersCanAccessIsRefused) {
    struct Case {
        unsigned mode;
        bool used;
    } cases[] = {{0600, true}, {0400, true}, {0644, false}, {0640, false}, {0604, false}, {0620, false}};
    for (const auto& c : cases) {
        ASSERT_EQ(::chmod(keyFile.c_str(), c.mode), 0);
        FieldCipher cipher(keyFile);
        char mode[8];
        // %04o gives the mode as four octal digits, e.g. 0640, which the message must contain
        // after "rättigheter ".
        std::snprintf(mode, sizeof mode, "%04o", c.mode);
        try {
            EXPECT_EQ(cipher.DecodeString(cipher.EncodeString("hemligt")), "hemligt");
            // Reached only when no exception was raised, so the mode must be one of the accepted
            // ones.
            EXPECT_TRUE(c.used) << mode;
        } catch (const EmyException& e) {
            EXPECT_FALSE(c.used) << mode;
            const std::string message = e.what();
            EXPECT_NE(message.find(keyFile.string()), std::string::npos) << message;
            EXPECT_NE(message.find(std::string("rättigheter ") + mode), std::string::npos) << message;
            EXPECT_EQ(message.find(kKey), std::string::npos) << message;
        }
    }
}

TEST_F(FieldCipherTest, InvalidFormsAndWrongKeys) {
    FieldCipher cipher(keyFile);
    // 21 characters of text form cannot hold one block, since 16 bytes need 22, so the input is
    // refused.
    EXPECT_THROW(cipher.DecodeString(std::string(21, 'A')), EInputError);
    const std::string form = cipher.EncodeString("hemligt lösenord");
    // The next value is unaffected by the failure before it.
    EXPECT_EQ(cipher.DecodeString(form), "hemligt lösenord");
    // Another key or IV never gives the text back (it fails or yields other text).
    for (const auto& [key, iv] :
         {std::pair{kKey, std::string("x")}, std::pair{std::string("x") + kKey, kIV}}) {
        try {
            EXPECT_NE(cipher.DecodeString(form, key, iv), "hemligt lösenord");
        } catch (const EInputError&) {
        }
    }
    // An empty key text is refused by the cipher.
    EXPECT_THROW(cipher.DecodeString(form, "", kIV), EKeyError);
}
