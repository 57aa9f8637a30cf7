/*
 * Fills TMailSettings from the settings source's callbacks. SetInloggning configures each client
 * that is not connected. POP3 and IMAP4 go through Incoming, and both read the shared "pop_" keys.
 * SMTP is read inline from the "smtp_" keys. Passwords pass through Deciphered, ports through
 * PortFrom and TLS through TlsFrom, and the last two parse with LeadingWholeNumber. Progress lines
 * go to the optional Progress callback as each client is read. A connected client's fields are
 * left as they are, so the final completeness check can see values from an earlier call.
 */
#include "MailSettings.h"

#include "support/brFunc.h"

namespace {
constexpr const char* kIncomplete = "E-post uppgifterna är inte kompletta!\r\n"
                                    "Komplettera under \"Inställningar E-post\"!";

void Progress(const TMailSettingsSource& source, const std::string& line) {
    if (source.Progress)
        source.Progress(line);
}

std::string Deciphered(const TMailSettingsSource& source, const std::string& key) {
    std::string stored = source.GetDefaultText(key, "");
    // A blank stored password, or a source without DecodeString, is returned exactly as stored.
    if (IsBlank(stored) || !source.DecodeString)
        return stored;
    return source.DecodeString(stored);
}

uint16_t PortFrom(const std::string& stored, int defaultPort, const char* client) {
    int64_t port = LeadingWholeNumber(stored);
    // Zero means no leading digits or "0": "" and "abc" give the default, while "995x" gives 995
    // because only the leading digits count.
    if (port == 0)
        return static_cast<uint16_t>(defaultPort);
    if (port > 65535)
        throw EmyException(std::string("Felaktigt portnummer \"") + stored + "\" för " + client +
                           "-servern. Ange ett nummer mellan 1 och 65535.");
    return static_cast<uint16_t>(port);
}

// The TLS handler and mode of "<prefix>_ssl" and "<prefix>_tls"; the mode counts only with the handler.
void TlsFrom(TMailServerSettings& server, const std::string& ssl, const std::string& tls,
             const char* client) {
    server.UseTlsHandler = SameTextAscii(ssl, "J");
    // The mode is reset before the early return, so a mode from an earlier call does not survive
    // once the handler is off.
    server.TlsMode = tmNone;
    if (!server.UseTlsHandler)
        return;
    int64_t mode = LeadingWholeNumber(tls);
    // The parsed number is never negative, so only the upper bound needs checking: "4" raises, and
    // "abc" gives 0, which is tmNone.
    if (mode > tmExplicit)
        throw EmyException(std::string("Felaktigt TLS-läge \"") + tls + "\" för " + client +
                           "-servern. Ange 0, 1, 2 eller 3.");
    server.TlsMode = static_cast<TMailTlsMode>(mode);
}

// POP3 and IMAP4 read the same keys; they differ in the default port and the order of the progress lines.
void Incoming(TMailServerSettings& server, const TMailSettingsSource& source, const std::string& userName,
              bool pop3) {
    const char* client = pop3 ? "POP3" : "IMAP4";
    const int defaultPort = pop3 ? 110 : 143;
    server.Host = source.GetDefault("pop_server", "");
    if (!pop3)
        Progress(source, std::string("Loggar in med ") + client + " - " + server.Host);
    server.UserName = IsBlank(userName) ? source.GetDefault("pop_username", "") : userName;
    if (!pop3)
        Progress(source,
                 std::string("Loggar in med ") + client + " som " + server.UserName + " på " + server.Host);
    server.Password = Deciphered(source, "pop_password");
    if (pop3)
        Progress(source,
                 std::string("Loggar in med ") + client + " som " + server.UserName + " på " + server.Host);
    // A stored blank or "0" port still ends up as defaultPort, through PortFrom.
    const std::string port = source.GetDefault("pop_port", std::to_string(defaultPort));
    const std::string tls = source.GetDefault("pop_tls", "0");
    const std::string ssl = source.GetDefault("pop_ssl", "N");
    // TLS is read before the port, so a bad mode raises before a bad port is looked at.
    TlsFrom(server, ssl, tls, client);
    server.Port = PortFrom(port, defaultPort, client);
}
} // namespace

int64_t LeadingWholeNumber(const std::string& text) {
    int64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            break;
        n = n * 10 + (c - '0');
        // Stopping here keeps n at most about ten times this bound, far from int64_t overflow, and
        // still above 65535 and tmExplicit so callers reject it.
        if (n > 1000000000)
            return n; // far beyond any port or mode: enough to report it
    }
    return n;
}

void SetInloggning(TMailSettings& settings, const TMailSettingsSource& source, const std::string& userName,
                   const TMailClientsConnected& connected) {
    // The comparison ignores case; any value other than POP3 selects IMAP4 as the incoming client.
    settings.isPOP3 = SameTextAscii(source.GetDefault("protokoll", "POP3"), "POP3");
    if (!connected.Pop3)
        Incoming(settings.Pop3, source, userName, true);
    if (!connected.Imap4)
        Incoming(settings.Imap4, source, userName, false);
    if (!connected.Smtp) {
        TMailServerSettings& smtp = settings.Smtp;
        const std::string port = source.GetDefault("smtp_port", "25");
        const std::string tls = source.GetDefault("smtp_tls", "0");
        smtp.Host = source.GetDefault("smtp_server", "");
        smtp.UserName = source.GetDefault("smtp_username", "");
        smtp.Password = Deciphered(source, "smtp_password");
        Progress(source, "Loggar in med SMTP - " + smtp.Host);
        TlsFrom(smtp, source.GetDefault("smtp_ssl", "N"), tls, "SMTP");
        smtp.Port = PortFrom(port, 25, "SMTP");
    }
    // Only the selected incoming client is checked, so the other one may stay incomplete; SMTP
    // needs only a host.
    const TMailServerSettings& in = settings.Incoming();
    if (IsBlank(in.Host) || IsBlank(in.UserName) || IsBlank(in.Password) || IsBlank(settings.Smtp.Host))
        throw EmyException(kIncomplete);
}
