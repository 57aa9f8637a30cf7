/*
 * Defines the default texts of the mail templates and a table of the 36 stored settings of group
 * "epost". Each entry gives a setting's storage form, kind, default, width and the record field it
 * fills, reached through a pointer to member held in a variant. LoadEMailSettings walks the table,
 * converts each loaded setting by its kind, and collects a failure per key instead of stopping.
 * SaveEMailSettings first checks that every password to be saved can be encoded, then writes each
 * key not in skip in table order. Numbers are read with SettingToInt, and ReadSettingInt refuses
 * stored text that does not start like a number.
 */
#include "EMailSettingsData.h"

#include "engine/mail/MailSettings.h"
#include "engine/sys/FieldCipher.h"
#include "support/brFunc.h"
#include "support/settings/brDefault.h"

#include <climits>

// The Default of the table's "ärende" and "body" keys. The brace placeholders are kept as plain
// text here.
const char* const kDefaultSubject = "Faktura {löpnr} från {leverantörsnamn} väntar på att bli  {attesttyp}";
const char* const kDefaultBody =
    "Hej!\r\n"
    "\r\n"
    "Vore tacksam om Du kan attestera faktura {fakturanr} från {leverantörsnamn} så snart som möjligt. "
    "Förfallodatum på fakturan är {förfallodatum}\r\n"
    "\r\n"
    "OBS Genom att välja \"Svara\" på detta mail så godkänner/attesterar du fakturan. Vill du inte godkänna "
    "väljer du istället \"Vidarbefordra\" och skickar mailet till ansvarig på ekonomiavdelningen samt anger "
    "anledningen till att fakturan inte godkänns!";
// The Default of the "remärende" and "rembody" keys.
const char* const kDefaultRemSubject = "Påminnelse fakturor att attestera";
const char* const kDefaultRemBody =
    "Efter en genomgång av vilka fakturor som inte kommit tillbaka till ekonomiavdelningen efter godkännande "
    "och attest ser vi fram emot att snarast få tillbaka följande fakturor från dig:";

namespace {
using R = TEMailSettingsRecord;
using K = TEMailSettingKey;
constexpr const char* kGroup = "epost";
} // namespace

const std::vector<TEMailSettingKey>& EMailSettingKeys() {
    // Built once on first use. The order of the entries is the saving order. Width is 0 for
    // settings that are not text.
    static const std::vector<TEMailSettingKey> keys = {
        {"protokoll", K::Value, K::Text, "POP3", true, 16, &R::popprotokoll},
        {"smtp_server", K::Value, K::Text, "", true, 50, &R::smtpserver},
        {"smtp_username", K::Value, K::Text, "", true, 50, &R::smtpusername},
        {"smtp_password", K::LongText, K::Enciphered, "", true, 50, &R::smtppassword},
        {"smtp_port", K::Value, K::Port, "25", true, 0, &R::smtpport},
        {"remsmtp_server", K::Value, K::Text, "", true, 50, &R::remsmtpserver},
        {"remsmtp_username", K::Value, K::Text, "", true, 50, &R::remsmtpusername},
        {"remsmtp_password", K::LongText, K::Enciphered, "", true, 50, &R::remsmtppassword},
        {"remsmtp_port", K::Value, K::Port, "25", true, 0, &R::remsmtpport},
        {"pop_server", K::Value, K::Text, "", true, 50, &R::popserver},
        {"pop_username", K::Value, K::Text, "", true, 50, &R::popusername},
        {"pop_password", K::LongText, K::Enciphered, "", true, 50, &R::poppassword},
        {"pop_port", K::Value, K::Port, "110", true, 0, &R::popport},
        {"namn", K::Value, K::Text, "", true, 50, &R::epostnamn},
        {"adress", K::Value, K::Text, "", true, 50, &R::epostadress},
        {"remnamn", K::Value, K::Text, "", true, 50, &R::remepostnamn},
        {"remadress", K::Value, K::Text, "", true, 50, &R::remepostadress},
        {"remavvikandeserver", K::Value, K::Boolean, "N", true, 0, &R::remserveravvikande},
        {"fakt_server", K::Value, K::Text, "", true, 50, &R::faktserver},
        {"fakt_username", K::Value, K::Text, "", true, 50, &R::faktusername},
        {"fakt_password", K::LongText, K::Enciphered, "", true, 50, &R::faktpassword},
        {"ärende", K::LongText, K::Text, kDefaultSubject, true, 200, &R::subject},
        {"body", K::LongText, K::Text, kDefaultBody, true, 1024, &R::body},
        {"remärende", K::LongText, K::Text, kDefaultRemSubject, true, 200, &R::remsubject},
        {"rembody", K::LongText, K::Text, kDefaultRemBody, true, 1024, &R::rembody},
        {"pop_ssl", K::Value, K::Boolean, "N", true, 0, &R::popSSL},
        {"smtp_ssl", K::Value, K::Boolean, "N", true, 0, &R::smtpSSL},
        {"remsmtp_ssl", K::Value, K::Boolean, "N", true, 0, &R::remsmtpssl},
        {"pop_tls", K::Value, K::Integer, "0", true, 0, &R::popTLS},
        {"smtp_tls", K::Value, K::Integer, "0", true, 0, &R::smtpTLS},
        {"remsmtp_tls", K::Value, K::Integer, "0", true, 0, &R::remsmtpTLS},
        {"send", K::Value, K::Boolean, "", false, 0, &R::send},
        {"receive", K::Value, K::Boolean, "", false, 0, &R::receive},
        {"intervall", K::Value, K::Integer, "10", true, 0, &R::intervall},
        // The record's field is wider, but the value column holds 50 characters; the editor takes no more.
        {"returnaddress", K::Value, K::Text, "", true, 50, &R::returnaddress},
        {"separatakonto", K::Value, K::Text, "N", true, 1, &R::separata},
    };
    return keys;
}

int SettingToInt(const std::string& text) {
    size_t i = 0;
    // Only spaces are skipped, not tabs.
    while (i < text.size() && text[i] == ' ')
        ++i;
    bool negative = false;
    // At most one sign is taken. "--5" leaves "-5" for LeadingWholeNumber.
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
        negative = text[i] == '-';
        ++i;
    }
    // The digits are parsed as a 64-bit value and then saturated to int. "-2147483648" gives n =
    // 2147483648, which is not above the limit, so it yields INT_MIN exactly. "-99999999999"
    // saturates to INT_MIN.
    const int64_t n = LeadingWholeNumber(text.substr(i));
    if (negative)
        return n > -static_cast<int64_t>(INT_MIN) ? INT_MIN : static_cast<int>(-n);
    return n > INT_MAX ? INT_MAX : static_cast<int>(n);
}

namespace {
// A stored number is read when it begins (after blanks) with a sign or a digit followed by digits; any
// other text ("tio", "port110") cannot be read and is not made into 0 or a default.
int ReadSettingInt(const std::string& text) {
    // Empty or all-blank text gives npos and is refused. So is a sign not followed at once by a
    // digit, as in "-" or "- 5".
    size_t i = text.find_first_not_of(' ');
    if (i != std::string::npos && (text[i] == '-' || text[i] == '+'))
        ++i;
    if (i == std::string::npos || i >= text.size() || text[i] < '0' || text[i] > '9')
        throw EmyException("Värdet \"" + text + "\" är inget heltal");
    return SettingToInt(text);
}

void LoadEMailSetting(TbrDefault& store, const TEMailSettingsCipher& cipher, const K& k, R& r) {
    // The storage form picks the getter, the same pair that saving uses. The user is blank, and
    // the table's Default applies.
    const std::string text = k.Storage == K::Value ? store.GetDefault("", kGroup, k.Key, k.Default)
                                                   : store.GetDefaultText("", kGroup, k.Key, k.Default);
    switch (k.Kind) {
    case K::Text:
        r.*std::get<std::string R::*>(k.Field) = text;
        break;
    case K::Enciphered:
        try {
            // A blank stored password is kept blank without decoding. A cipher's EInputError
            // becomes an EmyException, which LoadEMailSettings records as that key's failure.
            r.*std::get<std::string R::*>(k.Field) = IsBlank(text) ? text : cipher.DecodeString(text);
        } catch (const EInputError&) {
            throw EmyException(std::string("Värdet kan inte dekrypteras: ") + UndecipherableWhy);
        }
        break;
    case K::Boolean:
        // Only "J" gives true. Anything else, including an empty value, gives false.
        r.*std::get<bool R::*>(k.Field) = SameTextAscii(text, "J");
        break;
    case K::Integer:
        r.*std::get<int R::*>(k.Field) = ReadSettingInt(text);
        break;
    case K::Port: {
        const int port = ReadSettingInt(text);
        // A stored 0 falls back to the table default: 0 for smtp_port gives 25, and for pop_port
        // gives 110. A negative port is kept.
        r.*std::get<int R::*>(k.Field) = port == 0 ? SettingToInt(k.Default) : port;
        break;
    }
    }
}
} // namespace

TEMailSettingsRecord LoadEMailSettings(TbrDefault& store, const TEMailSettingsCipher& cipher,
                                       std::vector<TEMailSettingFailure>& failures) {
    TEMailSettingsRecord r;
    for (const auto& k : EMailSettingKeys()) {
        // "send" and "receive" are skipped, so they keep false.
        if (!k.Loaded)
            continue;
        try {
            LoadEMailSetting(store, cipher, k, r);
        } catch (...) {
            // The failed field keeps the value it was initialised with, and the remaining keys are
            // still read.
            failures.push_back({k.Key, std::current_exception()});
        }
    }
    // Derived after the loop: authentication is on when either the user or the password is
    // non-blank. A field that failed to load counts as blank.
    r.smtpauth = !(IsBlank(r.smtpusername) && IsBlank(r.smtppassword));
    r.remsmtpauth = !(IsBlank(r.remsmtpusername) && IsBlank(r.remsmtppassword));
    return r;
}

std::string EMailSettingFieldName(const std::string& key) {
    // Only these two passwords get a field name. Any other key, such as "remsmtp_password", gives
    // Inställningen "remsmtp_password".
    if (key == "smtp_password")
        return "Fältet \"Lösenord\" (Utgående server (SMTP))";
    if (key == "pop_password")
        return "Fältet \"Lösenord\" (Inkommande server)";
    return "Inställningen \"" + key + "\"";
}

void SaveEMailSettings(TbrDefault& store, const TEMailSettingsCipher& cipher, const TEMailSettingsRecord& r,
                       const std::set<std::string>& skip) {
    // A password the cipher's code page cannot hold is refused before anything is saved.
    for (const auto& k : EMailSettingKeys())
        if (k.Kind == K::Enciphered && !skip.count(k.Key))
            RequireEncodable(r.*std::get<std::string R::*>(k.Field), EMailSettingFieldName(k.Key));
    // Each key is saved as soon as it is reached. A store failure partway through leaves the keys
    // before it already saved.
    for (const auto& k : EMailSettingKeys()) {
        if (skip.count(k.Key))
            continue;
        std::string text;
        switch (k.Kind) {
        case K::Text:
            text = r.*std::get<std::string R::*>(k.Field);
            break;
        case K::Enciphered:
            text = cipher.EncodeString(r.*std::get<std::string R::*>(k.Field));
            break;
        case K::Boolean:
            // Written as "J" or "N", matching how loading reads it.
            text.assign(1, r.*std::get<bool R::*>(k.Field) ? 'J' : 'N');
            break;
        case K::Integer:
        case K::Port:
            // Integer and Port kinds are saved as decimal text. A port of 0 is saved as "0", which
            // loading turns back into the default.
            text = std::to_string(r.*std::get<int R::*>(k.Field));
            break;
        }
        // The same storage form that loading used decides between the value and the long-text
        // setter.
        if (k.Storage == K::Value)
            store.SaveDefault("", kGroup, k.Key, text);
        else
            store.SaveDefaultText("", kGroup, k.Key, text);
    }
}
