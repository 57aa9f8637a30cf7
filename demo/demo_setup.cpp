// Lays out the demo: an installation on the embedded database engine with one company, the mail
// settings for the local demo mailbox, and two mails in that mailbox (an invoice with a PDF, and a
// mail that no company can take).
//
// Environment: PENDRIX_CONFIG_DIR (machine settings), DEMO_DATA (folder of the databases), and the
// PENDRIX_MAIL_* variables of the local mail servers (scripts/servers.sh env dovecot smtp).
#include "engine/DataModule.h"
#include "engine/Installation.h"
#include "engine/mail/Mime.h"
#include "engine/sys/FieldCipher.h"
#include "engine/sys/MachineSettings.h"
#include "support/brFunc.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <iostream>
#include <pwd.h>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>
#include <random>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {
// Unset and empty values are both rejected. The exception ends the set-up through main's catch.
std::string env(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v)
        throw std::runtime_error(std::string("missing environment variable ") + name);
    return v;
}

// n lower-case letters, each drawn uniformly from a to z.
std::string randomLetters(size_t n) {
    std::random_device rd;
    std::uniform_int_distribution<int> d(0, 25);
    std::string s;
    for (size_t i = 0; i < n; ++i)
        s += static_cast<char>('a' + d(rd));
    return s;
}

// A one-page invoice as PDF.
std::string invoicePdf() {
    // Starts from an empty document and adds one page of 612 by 792 points, with Helvetica as its
    // font F1. The written file is returned as raw bytes.
    QPDF pdf;
    pdf.emptyPDF();
    // Each BT…ET block sets a font size with Tf, moves to a position in points from the lower-left
    // corner with Td and shows a string with Tj. The last line fills a 468 by 2 bar in 80 % grey.
    const std::string content = "BT /F1 24 Tf 72 720 Td (Faktura 1001) Tj ET\n"
                                "BT /F1 12 Tf 72 680 Td (Leverantor: Brovi Demo AB) Tj ET\n"
                                "BT /F1 12 Tf 72 660 Td (Att betala: 12 500,00 SEK) Tj ET\n"
                                "0.8 g 72 600 468 2 re f\n";
    auto page = pdf.makeIndirectObject(QPDFObjectHandle::parse(
        "<< /Type /Page /MediaBox [0 0 612 792] /Resources << /Font << /F1 << /Type /Font /Subtype /Type1 "
        "/BaseFont /Helvetica >> >> >> >>"));
    page.replaceKey("/Contents", QPDFObjectHandle::newStream(&pdf, content));
    // false adds the page after any existing pages, which makes it the first page of this empty
    // document.
    QPDFPageDocumentHelper(pdf).addPage(QPDFPageObjectHelper(page), false);
    QPDFWriter w(pdf);
    w.setOutputMemory();
    w.write();
    auto buf = w.getBufferSharedPointer();
    return std::string(reinterpret_cast<const char*>(buf->getBuffer()), buf->getSize());
}

std::string mail(const std::string& from, const std::string& to, const std::string& subject,
                 const std::string& text, const std::string& pdfName = {}, const std::string& pdf = {}) {
    // InitMime is called before any GMime call in this function.
    InitMime();
    GMimePtr<GMimeMessage> msg(g_mime_message_new(TRUE));
    g_mime_message_add_mailbox(msg.get(), GMIME_ADDRESS_TYPE_FROM, nullptr, from.c_str());
    // Sender is set to the same address as From.
    g_mime_message_add_mailbox(msg.get(), GMIME_ADDRESS_TYPE_SENDER, nullptr, from.c_str());
    g_mime_message_add_mailbox(msg.get(), GMIME_ADDRESS_TYPE_TO, nullptr, to.c_str());
    // The subject is given the utf-8 charset because subjects such as "Fråga om leverans" are not
    // ASCII.
    g_mime_message_set_subject(msg.get(), subject.c_str(), "utf-8");
    GDateTime* date = g_date_time_new_now_local();
    g_mime_message_set_date(msg.get(), date);
    g_date_time_unref(date);

    GMimePtr<GMimeTextPart> body(g_mime_text_part_new_with_subtype("plain"));
    g_mime_text_part_set_text(body.get(), text.c_str());
    // Quoted-printable keeps the UTF-8 letters of the body within 7-bit lines.
    g_mime_part_set_content_encoding(GMIME_PART(body.get()), GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE);
    // Without a PDF the text part is the whole message. With one, the message becomes
    // multipart/mixed, with the text first and the attachment second.
    if (pdf.empty()) {
        g_mime_message_set_mime_part(msg.get(), GMIME_OBJECT(body.get()));
    } else {
        GMimePtr<GMimeMultipart> mixed(g_mime_multipart_new_with_subtype("mixed"));
        g_mime_multipart_add(mixed.get(), GMIME_OBJECT(body.get()));
        GMimePtr<GMimePart> att(g_mime_part_new_with_type("application", "pdf"));
        g_mime_part_set_filename(att.get(), pdfName.c_str());
        GMimePtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(pdf.data(), pdf.size()));
        GMimePtr<GMimeDataWrapper> content(
            g_mime_data_wrapper_new_with_stream(stream.get(), GMIME_CONTENT_ENCODING_DEFAULT));
        g_mime_part_set_content(att.get(), content.get());
        // The PDF bytes are binary, so the attachment is encoded in base64.
        g_mime_part_set_content_encoding(att.get(), GMIME_CONTENT_ENCODING_BASE64);
        g_mime_multipart_add(mixed.get(), GMIME_OBJECT(att.get()));
        g_mime_message_set_mime_part(msg.get(), GMIME_OBJECT(mixed.get()));
    }
    return SerializeMimeMessage(GMIME_OBJECT(msg.get()));
}

// Delivers a message into a maildir the way a mail server does: written to tmp/, renamed into new/.
void deliver(const fs::path& maildir, const std::string& name, const std::string& bytes) {
    // tmp, new and cur are the three folders of a maildir. They are created every time so that a
    // fresh root works.
    for (const char* sub : {"tmp", "new", "cur"})
        fs::create_directories(maildir / sub);
    const fs::path tmp = maildir / "tmp" / name;
    // The temporary stream closes at the end of the statement, so the file is complete before
    // chown and rename.
    std::ofstream(tmp, std::ios::binary) << bytes;
    // When the system has a "mail" user, the folders and the file are handed to it. A failed chown
    // stops the set-up. Without that user the files keep their current owner.
    if (const passwd* pw = getpwnam("mail")) {
        for (const fs::path& p : {maildir, maildir / "tmp", maildir / "new", maildir / "cur", tmp})
            if (chown(p.c_str(), pw->pw_uid, pw->pw_gid) != 0)
                throw std::runtime_error("chown " + p.string());
    }
    // The message appears in new/ only by a rename, so it is never seen half-written. A rerun
    // replaces a message of the same name that is still there.
    fs::rename(tmp, maildir / "new" / name);
}
} // namespace

int main() {
    try {
        const fs::path data = env("DEMO_DATA");
        // An existing key file is kept. A new key is made from random letters only on the first
        // run.
        if (!fs::exists(CipherKeyFileName()))
            WriteCipherKeyFile(randomLetters(38) + "7", randomLetters(36));
        // The CA file from the environment is stored in the machine settings under Mail, CaFile.
        MachineSettings().WriteString("Mail", "CaFile", env("PENDRIX_MAIL_CA_FILE"));

        TInstallation inst;
        // The folder is written with a trailing slash.
        inst.DataFolder = (data / "db").string() + "/";
        inst.Password = "demo"; // the embedded engine checks only the user name
        inst.ScriptFolder = (fs::path(PENDRIX_SOURCE_DIR) / "db").string();
        // Made once and placed in the company's settings list under epost, companyguid.
        const std::string mailGuid = NewGuidText();
        inst.Companies = {{NewGuidText(),
                           "demobygg.fdb",
                           "Demo Bygg AB",
                           "",
                           "user01@demo.test",
                           "J",
                           "",
                           {{"epost", "companyguid", mailGuid}}}};
        // Removing the data folder makes every run start from an empty installation. The settings
        // and databases are then created anew.
        fs::remove_all(inst.DataFolder);
        fs::create_directories(inst.DataFolder);
        WriteInstallationSettings(inst);
        CreateInstallationDatabases(inst);

        // The mail settings, as the console's settings dialog stores them.
        TdmData dm;
        const std::string password = env("PENDRIX_MAIL_PASSWORD");
        // Host and ports come from the environment. The same host and user serve both POP3 and
        // SMTP.
        const std::pair<const char*, std::string> values[] = {
            {"protokoll", "POP3"},
            {"pop_server", env("PENDRIX_MAIL_HOST")},
            {"pop_username", "user01"},
            {"pop_port", env("PENDRIX_MAIL_POP3_PORT")},
            {"pop_ssl", "J"},
            {"pop_tls", "2"},
            {"smtp_server", env("PENDRIX_MAIL_HOST")},
            {"smtp_username", "user01"},
            {"smtp_port", env("PENDRIX_MAIL_SMTP_PORT")},
            {"smtp_ssl", "J"},
            {"smtp_tls", "2"},
            {"namn", "Pendrix Demo"},
            {"adress", "user01@demo.test"},
            {"returnaddress", "user02@demo.test"},
            {"separatakonto", "N"},
            {"intervall", "10"},
        };
        // Each pair is saved as a plain value in the "epost" section, the same as for any other
        // setting.
        for (const auto& [key, value] : values)
            dm.ADefault.SaveDefault("", "epost", key, value);
        // The passwords are stored separately, encoded with EncodeString and saved as text.
        dm.ADefault.SaveDefaultText("", "epost", "pop_password", dm.EncodeString(password));
        dm.ADefault.SaveDefaultText("", "epost", "smtp_password", dm.EncodeString(password));

        // The demo mailbox: an invoice with a PDF, and a mail no company can take.
        const fs::path maildir = fs::path(env("PENDRIX_MAIL_MAILDIR_ROOT")) / "user01";
        // The first message carries the generated PDF as "Faktura 1001.pdf". The second has no
        // attachment.
        deliver(maildir, "demo-1.eml",
                mail("leverantor@brovi.test", "user01@demo.test", "Faktura 1001",
                     "Hej!\n\nHär kommer fakturan för november.\n\nMvh Brovi Demo AB\n", "Faktura 1001.pdf",
                     invoicePdf()));
        deliver(maildir, "demo-2.eml",
                mail("okand@example.test", "user01@demo.test", "Fråga om leverans",
                     "Hej, när kommer nästa leverans?\n"));

        // Prints where the installation and the mailbox are.
        std::cout << "Installation: " << inst.DataFolder << " (embedded), company \"Demo Bygg AB\"\n"
                  << "Mailbox user01 on " << env("PENDRIX_MAIL_HOST") << ":" << env("PENDRIX_MAIL_POP3_PORT")
                  << ": 2 mails (an invoice with a PDF, and a question without attachment)\n";
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "demo set-up failed: " << e.what() << "\n";
        return 1;
    }
}
