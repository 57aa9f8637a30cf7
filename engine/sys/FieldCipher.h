// The field cipher: enciphers the secrets the system stores (mail and database passwords, the database
// location, approval seals) into a text form and back. Twofish, CBC, 128-bit key, text form; key and IV
// are loaded afresh for every value, so equal texts give equal forms.
//
// The installation's key text and IV text live in the key file "cipher.key" in the machine settings
// folder (section "Cipher", values "Key" and "IV", mode 0600), never in the program. A key file that its
// group or others may access is refused.
#pragma once

#include "support/twofish/Twofish.h"

#include <filesystem>
#include <string>

// The installation's key file: "cipher.key" in the machine settings folder.
std::filesystem::path CipherKeyFileName();

// Writes (or replaces) a key file with the given key text and IV text (UTF-8; the cipher uses their
// Windows-1252 bytes). Raises EmyException when the file cannot be written.
void WriteCipherKeyFile(const std::string& keyText, const std::string& ivText,
                        const std::filesystem::path& file = CipherKeyFileName());

// Why an enciphered value that the cipher refuses (EInputError, whose own text is English) cannot be read.
inline constexpr const char* UndecipherableWhy =
    "värdet är skadat eller krypterades med en annan nyckel än installationens";

// Raises EmyException "<what> kan inte sparas: <why>" when the text holds a character that the cipher's code
// page (Windows-1252) lacks: enciphered, the text would come back with "?" in its place.
void RequireEncodable(const std::string& text, const std::string& what);

class FieldCipher {
public:
    // Uses the key file of the machine settings folder; it is read at the first call that needs it.
    FieldCipher();
    explicit FieldCipher(std::filesystem::path keyFile);
    ~FieldCipher();
    FieldCipher(const FieldCipher&) = delete;
    FieldCipher& operator=(const FieldCipher&) = delete;

    // The enciphered text form of EjKod; a blank text comes back unchanged.
    std::string EncodeString(const std::string& EjKod);
    // The text that Kod enciphers; a blank Kod comes back unchanged. Failures of the cipher
    // (EInputError, EKeyError) pass to the caller.
    std::string DecodeString(const std::string& Kod);
    // The same under the given key text and IV text.
    std::string DecodeString(const std::string& Kod, const std::string& AKstr, const std::string& AKiv);

    TTwofish& Twofish() { return twofish_; }

private:
    void LoadKeyFile();

    std::filesystem::path keyFile_;
    bool loaded_ = false;
    std::string keyText_, ivText_;
    TTwofish twofish_;
};
