// The working copy of the installation's mail settings (group "epost") that the e-mail settings
// dialog edits, and how each field is loaded from and saved to a settings store.
#pragma once

#include <exception>
#include <functional>
#include <set>
#include <string>
#include <variant>
#include <vector>

class TbrDefault;

// One record: every setting of the dialog, by its field name.
struct TEMailSettingsRecord {
    std::string popprotokoll;
    std::string smtpserver, smtpusername, smtppassword;
    int smtpport = 0;
    std::string remsmtpserver, remsmtpusername, remsmtppassword;
    int remsmtpport = 0;
    std::string popserver, popusername, poppassword;
    int popport = 0;
    std::string epostnamn, epostadress, remepostnamn, remepostadress;
    bool remserveravvikande = false;
    std::string faktserver, faktusername, faktpassword;
    std::string subject, body, remsubject, rembody;
    bool popSSL = false, smtpSSL = false, remsmtpssl = false;
    int popTLS = 0, smtpTLS = 0, remsmtpTLS = 0;
    bool send = false, receive = false;
    int intervall = 0;
    std::string returnaddress;
    std::string separata;
    // Not stored: derived from the user and the password when loading.
    bool smtpauth = false, remsmtpauth = false;

    bool operator==(const TEMailSettingsRecord&) const = default;
};

// One stored setting of group "epost" and the record field it fills.
struct TEMailSettingKey {
    enum TStorage { Value, LongText };
    enum TKind { Text, Enciphered, Boolean, Integer, Port };
    const char* Key;
    TStorage Storage;
    TKind Kind;
    const char* Default; // when loading
    bool Loaded;         // "send" and "receive" are saved but never loaded
    size_t Width;        // characters of a text field (0: not a text)
    std::variant<std::string TEMailSettingsRecord::*, bool TEMailSettingsRecord::*,
                 int TEMailSettingsRecord::*>
        Field;
};

// The 36 stored settings in the order in which they are saved.
const std::vector<TEMailSettingKey>& EMailSettingKeys();

// The dialog's defaults of the templates.
extern const char* const kDefaultSubject;
extern const char* const kDefaultBody;
extern const char* const kDefaultRemSubject;
extern const char* const kDefaultRemBody;

// How passwords pass the store: EncodeString before saving, DecodeString after loading.
struct TEMailSettingsCipher {
    std::function<std::string(const std::string&)> EncodeString;
    std::function<std::string(const std::string&)> DecodeString;
};

// A setting that could not be read (a database error, a stored password that the cipher rejects).
struct TEMailSettingFailure {
    std::string Key;
    std::exception_ptr Failure;
};

// Fills a record from the settings of group "epost" for the blank user, with the dialog's defaults. A
// setting that cannot be read (a database error, a password the cipher rejects, a number that is no
// number) leaves its field empty (false, 0) and is listed in failures; every other setting is still read.
TEMailSettingsRecord LoadEMailSettings(TbrDefault& store, const TEMailSettingsCipher& cipher,
                                       std::vector<TEMailSettingFailure>& failures);
// How a message names the field of a setting ("Fältet \"Lösenord\" (Inkommande server)").
std::string EMailSettingFieldName(const std::string& key);
// Saves the settings of the record in order for the blank user, each applied at once; the keys in skip
// (settings that were not read and not typed anew) are left as they are stored. A password that the
// cipher's code page cannot hold is refused (EmyException naming its field) before anything is saved.
void SaveEMailSettings(TbrDefault& store, const TEMailSettingsCipher& cipher, const TEMailSettingsRecord& r,
                       const std::set<std::string>& skip = {});

// The key whose value the record field holds (nullptr for a field that is not stored).
template <typename T> const char* EMailSettingKeyOf(T TEMailSettingsRecord::*field) {
    for (const auto& k : EMailSettingKeys())
        if (const auto* f = std::get_if<T TEMailSettingsRecord::*>(&k.Field); f && *f == field)
            return k.Key;
    return nullptr;
}

// The number that a stored text gives: an optional sign and the leading digits (leading blanks
// skipped); 0 when there are none. Out-of-range values saturate.
int SettingToInt(const std::string& text);
