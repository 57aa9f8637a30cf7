// The mail servers' settings as the engine reads them from group "epost" of the installation's settings.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

// TLS modes of a mail client.
enum TMailTlsMode : int {
    tmNone = 0,     // plain connection
    tmImplicit = 1, // TLS from the first byte (pop3s, imaps, smtps)
    tmRequired = 2, // the start-TLS command after the greeting; fails when the server does not offer it
    tmExplicit = 3  // the start-TLS command when the server offers it, else plain
};

// One client's server: where it connects, as whom, and how.
struct TMailServerSettings {
    std::string Host;
    uint16_t Port = 0;
    std::string UserName; // blank for SMTP: no authentication
    std::string Password;
    bool UseTlsHandler = false; // "..._ssl" is "J"
    TMailTlsMode TlsMode = tmNone;
};

struct TMailSettings {
    bool isPOP3 = true;
    TMailServerSettings Pop3;
    TMailServerSettings Imap4;
    TMailServerSettings Smtp;
    // The incoming client that "protokoll" selects.
    const TMailServerSettings& Incoming() const { return isPOP3 ? Pop3 : Imap4; }
};

// How the settings are read, so that this unit needs no data module: GetDefault reads a value (column
// DATA) and GetDefaultText a long text (column TEXTER) of group "epost", each with its default;
// DecodeString deciphers a stored password. Progress, when set, receives the progress lines.
struct TMailSettingsSource {
    std::function<std::string(const std::string& key, const std::string& defaultValue)> GetDefault;
    std::function<std::string(const std::string& key, const std::string& defaultValue)> GetDefaultText;
    std::function<std::string(const std::string& enciphered)> DecodeString;
    std::function<void(const std::string& line)> Progress;
};

// Which clients are connected now: a connected client keeps the settings it has.
struct TMailClientsConnected {
    bool Pop3 = false;
    bool Imap4 = false;
    bool Smtp = false;
};

// Configures the clients that are not connected from the settings. userName, when not blank, replaces
// "pop_username" for POP3 and IMAP4. Then checks that the selected incoming client has a host, a user and
// a password and that SMTP has a host, and raises EmyException "E-post uppgifterna är inte kompletta!"
// otherwise. A port above 65535 or a TLS mode above 3 (when it counts) raises EmyException too.
void SetInloggning(TMailSettings& settings, const TMailSettingsSource& source,
                   const std::string& userName = {}, const TMailClientsConnected& connected = {});

// The whole number that the text's leading digits form; 0 when it starts with none. Saturates instead of
// overflowing.
int64_t LeadingWholeNumber(const std::string& text);
