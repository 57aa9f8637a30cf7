/*
 * Enciphers and deciphers stored field values with Twofish under the installation's key text and
 * IV text. The key file is read only by the first encode or decode that needs it, after its access
 * rights are checked, and its texts stay in keyText_ and ivText_ until the destructor wipes them.
 * Every value sets up the TTwofish context afresh through OneValue, which burns the context once
 * the value is done or its setup fails. Blank inputs return at once and never touch the key file.
 */
#include "FieldCipher.h"

#include "MachineSettings.h"
#include "support/CodePage.h"
#include "support/brFunc.h"

#include <cstdio>
#include <string.h>
#include <sys/stat.h>

namespace {
constexpr const char* kKeyFile = "cipher.key";
constexpr const char* kSection = "Cipher";
constexpr const char* kKeyValue = "Key";
constexpr const char* kIVValue = "IV";

// explicit_bzero overwrites the bytes so the secret does not stay in the buffer; clear alone only
// sets the size to zero.
void Wipe(std::string& s) {
    explicit_bzero(s.data(), s.size());
    s.clear();
}

// Sets key and IV for one value and wipes the context afterwards, also on a failure.
class OneValue {
public:
    OneValue(TTwofish& t, const std::string& keyText, const std::string& ivText) : t_(t) {
        t_.SetCipherMode(TCipherMode::CBC);
        t_.SetKeySize(TKeySize::Small128);
        t_.SetStringMode(TStringMode::smEncode);
        // The cipher takes the Windows-1252 bytes of the texts; these copies are wiped on both the
        // failing and the normal path.
        std::string key = Utf8ToAnsi(keyText), iv = Utf8ToAnsi(ivText);
        try {
            t_.InitialiseString(key);
            t_.LoadIVString(iv);
        } catch (...) {
            Wipe(key);
            Wipe(iv);
            t_.Burn();
            throw;
        }
        Wipe(key);
        Wipe(iv);
    }
    // Because the object lives to the end of the caller's scope, the context is burned only after
    // EncString or DecString has run.
    ~OneValue() { t_.Burn(); }
    OneValue(const OneValue&) = delete;
    OneValue& operator=(const OneValue&) = delete;

private:
    TTwofish& t_;
};
} // namespace

std::filesystem::path CipherKeyFileName() {
    return MachineSettingsDir() / kKeyFile;
}

void WriteCipherKeyFile(const std::string& keyText, const std::string& ivText,
                        const std::filesystem::path& file) {
    MachineSettings(file).WriteValues(kSection, {{kKeyValue, keyText}, {kIVValue, ivText}});
}

void RequireEncodable(const std::string& text, const std::string& what) {
    std::string ansi, bad;
    if (!TryUtf8ToAnsi(text, ansi, &bad))
        throw EmyException(what + " kan inte sparas: " + AnsiRefusal(text, bad));
}

FieldCipher::FieldCipher() : keyFile_(CipherKeyFileName()) {}

FieldCipher::FieldCipher(std::filesystem::path keyFile) : keyFile_(std::move(keyFile)) {}

FieldCipher::~FieldCipher() {
    Wipe(keyText_);
    Wipe(ivText_);
}

void FieldCipher::LoadKeyFile() {
    if (loaded_)
        return;
    std::error_code ec;
    if (!std::filesystem::exists(keyFile_, ec))
        throw EmyException("Krypteringsnyckeln saknas: filen " + keyFile_.string() + " finns inte.");
    // A key that others can read protects nothing: it is not used until its rights are mended.
    struct stat st {};
    // The mask 077 keeps the group and other bits: mode 0600 passes, while 0640 gives 040 and is
    // refused with "0640" in the message.
    if (::stat(keyFile_.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        throw EmyException("Krypteringsnyckeln i filen " + keyFile_.string() +
                           " är åtkomlig för andra än ägaren (rättigheter " + mode +
                           "). Den används inte förrän bara ägaren kan läsa den (chmod 600).");
    }
    const MachineSettings file(keyFile_);
    std::string key, iv;
    // Both values must be present and not empty; loaded_ is set only after both are read, so a
    // failed load is tried again at the next call.
    for (auto [name, text] : {std::pair{kKeyValue, &key}, std::pair{kIVValue, &iv}})
        if (!file.ReadValue(kSection, name, *text) || text->empty())
            throw EmyException("Värdet \"" + std::string(name) + "\" i avsnittet [" + kSection +
                               "] saknas i filen " + keyFile_.string() + ".");
    keyText_ = std::move(key);
    ivText_ = std::move(iv);
    loaded_ = true;
}

std::string FieldCipher::EncodeString(const std::string& EjKod) {
    if (IsBlank(EjKod))
        return EjKod;
    LoadKeyFile();
    OneValue value(twofish_, keyText_, ivText_);
    std::string out;
    twofish_.EncString(EjKod, out);
    return out;
}

std::string FieldCipher::DecodeString(const std::string& Kod) {
    if (IsBlank(Kod))
        return Kod;
    LoadKeyFile();
    // The loaded texts go to the three-argument overload, which builds the context for this one
    // value.
    return DecodeString(Kod, keyText_, ivText_);
}

std::string FieldCipher::DecodeString(const std::string& Kod, const std::string& AKstr,
                                      const std::string& AKiv) {
    if (IsBlank(Kod))
        return Kod;
    OneValue value(twofish_, AKstr, AKiv);
    std::string out;
    twofish_.DecString(Kod, out);
    return out;
}
