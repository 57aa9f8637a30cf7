// What the end-to-end suites share: mails shaped like real ones, the installation's mail settings, the
// SMTP server's spool and Kelmora started as the service would be.
#pragma once

#include "../datamodule/Fixture.h"
#include "Mailbox.h"
#include "engine/DataModule.h"
#include "engine/intake/ImageConvert.h"

#include <Magick++.h>
#include <csignal>
#include <glib.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace e2e {
namespace fs = std::filesystem;

// A one-page invoice PDF.
inline std::string InvoicePdf() {
    Magick::InitializeMagick(nullptr);
    Magick::Image page(Magick::Geometry(300, 400), Magick::Color("white"));
    page.magick("PNG");
    Magick::Blob blob;
    page.write(&blob);
    return ImageConvert::FramesToPdf(std::string(static_cast<const char*>(blob.data()), blob.length()));
}

inline std::string Base64Lines(const std::string& bytes) {
    gchar* b = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
    std::string s(b);
    g_free(b);
    std::string wrapped;
    for (size_t i = 0; i < s.size(); i += 76)
        wrapped += s.substr(i, 76) + "\r\n";
    return wrapped;
}

// A supplier's mail with one PDF attachment.
inline std::string InvoiceMail(const std::string& subject, const std::string& fileName,
                               const std::string& pdf) {
    return "From: leverantor@example.test\r\nSender: leverantor@example.test\r\nTo: faktura@e2e.test\r\n"
           "Subject: " +
           subject +
           "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; "
           "boundary=\"b1\"\r\n\r\n"
           "--b1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nFaktura bifogad.\r\n"
           "--b1\r\nContent-Type: application/pdf; name=\"" +
           fileName + "\"\r\nContent-Disposition: attachment; filename=\"" + fileName +
           "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + Base64Lines(pdf) + "--b1--\r\n";
}

// A mail without an attachment, which goes back to a person; its text names its subject.
inline std::string UnknownMail(const std::string& subject) {
    return "From: nagon@example.test\r\nSender: nagon@example.test\r\nTo: faktura@e2e.test\r\nSubject: " +
           subject + "\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nHej! " +
           subject + "\r\n";
}

// The messages the SMTP server received for an address.
inline std::vector<std::string> Spool(const std::string& address) {
    std::vector<std::string> out;
    const fs::path dir = fs::path(testenv::Require("PENDRIX_MAIL_SMTP_SPOOL")) / address;
    if (fs::exists(dir))
        for (const auto& e : fs::directory_iterator(dir))
            if (e.path().extension() == ".eml")
                out.push_back(testenv::ReadFile(e.path()));
    return out;
}

inline void ClearSpool(const std::string& address) {
    std::error_code ec;
    fs::remove_all(fs::path(testenv::Require("PENDRIX_MAIL_SMTP_SPOOL")) / address, ec);
}

// The installation's mail settings: the mailbox `box` over POP3 or IMAP4, mail sent as `box`, returned
// mail to `returnAddress`.
inline void WriteMailSettings(bool pop3, const std::string& box, const std::string& returnAddress) {
    TdmData dm;
    const std::string password = testenv::Require("PENDRIX_MAIL_PASSWORD");
    const std::pair<const char*, std::string> values[] = {
        {"protokoll", pop3 ? "POP3" : "IMAP4"},
        {"pop_server", testenv::Require("PENDRIX_MAIL_HOST")},
        {"pop_username", box},
        {"pop_port", testenv::Require(pop3 ? "PENDRIX_MAIL_POP3_PORT" : "PENDRIX_MAIL_IMAP_PORT")},
        {"pop_ssl", "J"},
        {"pop_tls", "2"},
        {"smtp_server", testenv::Require("PENDRIX_MAIL_HOST")},
        {"smtp_username", box},
        {"smtp_port", testenv::Require("PENDRIX_MAIL_SMTP_PORT")},
        {"smtp_ssl", "J"},
        {"smtp_tls", "2"},
        {"adress", box + "@e2e.test"},
        {"returnaddress", returnAddress},
        {"intervall", "10"},
    };
    for (const auto& [key, value] : values)
        dm.ADefault.SaveDefault("", "epost", key, value);
    dm.ADefault.SaveDefaultText("", "epost", "pop_password", dm.EncodeString(password));
    dm.ADefault.SaveDefaultText("", "epost", "smtp_password", dm.EncodeString(password));
}

// The file names of the company's invoice images, one per row.
// The lines that hold the text.
inline size_t Count(const std::vector<std::string>& lines, const std::string& text) {
    return static_cast<size_t>(std::count_if(
        lines.begin(), lines.end(), [&](const auto& l) { return l.find(text) != std::string::npos; }));
}

inline std::vector<std::string> FiledNames(const std::string& companyGuid) {
    TdmData dm;
    dm.GetCompanies();
    dm.OpenCompany(companyGuid, "");
    std::vector<std::string> names;
    fb::Statement st(dm.CompanyTransaction(), "SELECT FILNAMN FROM bilder");
    st.Execute();
    while (st.Fetch())
        names.push_back(st.GetText(0));
    dm.Commit();
    return names;
}

// Kelmora, started without switches as systemd starts it.
inline pid_t StartKelmora() {
    const char* argv[] = {KELMORA_PATH, nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, KELMORA_PATH, nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
        throw std::runtime_error("Kelmora did not start");
    return pid;
}

// Sends the signal and waits for the program; its wait status.
inline int StopKelmora(pid_t pid, int signal) {
    kill(pid, signal);
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}
} // namespace e2e
