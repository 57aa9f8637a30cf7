// What the fetch run reads of a message (its texts, its image and PDF attachments) and how it recognises
// a reply to a request mail. No servers needed.
#include "engine/EPostData.h"
#include "support/Text.h"

#include <gtest/gtest.h>

namespace {
// Row A and row B of Companies() carry these two mail GUIDs, so a reply naming one of them selects
// row 0 or 1; the two request GUIDs match no row and are only ever returned as the mail GUID.
const std::string kCompanyA = "{A1B2C3D4-0000-4000-8000-00000000000A}";
const std::string kCompanyB = "{A1B2C3D4-0000-4000-8000-00000000000B}";
const std::string kRequest = "{5E0E0E0E-1111-4111-8111-111111111111}";
const std::string kRequest2 = "{5E0E0E0E-2222-4222-8222-222222222222}";

// Three rows with the cursor left on the last one (row 2): a case whose expected row is still 2
// shows that ParseReplyGuids found no company and left the current row alone, while 0 or 1 shows
// it moved to the matching row.
TCompanyList Companies() {
    TCompanyList list;
    TCompanyRow a, b, c;
    a.GUID = "{GUID-A}";
    a.EPOSTGUID = kCompanyA;
    b.GUID = "{GUID-B}";
    b.EPOSTGUID = kCompanyB;
    c.GUID = "{GUID-C}";
    c.EPOSTGUID = "{A1B2C3D4-0000-4000-8000-00000000000C}";
    list.Load({a, b, c});
    list.SetRecNo(2);
    return list;
}

// A message of the given parts (each its headers, an empty line and its content).
std::string Multipart(const std::string& type, const std::vector<std::string>& parts) {
    // Each part passed in already holds its own headers, the empty line and its content; the parts
    // are only joined with the boundary lines "--XX" and closed by "--XX--".
    std::string m = "From: a@pendrix.test\r\nTo: b@pendrix.test\r\nSubject: s\r\nMIME-Version: 1.0\r\n"
                    "Content-Type: " +
                    type + "; boundary=\"XX\"\r\n\r\n";
    for (const auto& p : parts)
        m += "--XX\r\n" + p + "\r\n";
    return m + "--XX--\r\n";
}

// An empty contentTypeName leaves the name parameter out of Content-Type, and an empty disposition
// leaves out the Content-Disposition header, so a case can name the file through either header
// alone; the short base64 body keeps the part from being empty.
std::string Attachment(const std::string& disposition, const std::string& contentTypeName) {
    std::string h = "Content-Type: application/octet-stream";
    if (!contentTypeName.empty())
        h += "; name=\"" + contentTypeName + "\"";
    h += "\r\nContent-Transfer-Encoding: base64\r\n";
    if (!disposition.empty())
        h += "Content-Disposition: " + disposition + "\r\n";
    return h + "\r\nAAEC\r\n";
}

const std::string kPlain = "Content-Type: text/plain; charset=utf-8\r\n\r\nplain text";
const std::string kHtml = "Content-Type: text/html; charset=utf-8\r\n\r\n<p>html</p>";

// The parsed message stays in the caller's holder because ClassifyMessage is given only its raw
// pointer; the returned mail is read after this function has returned.
TdmEPost::TIncomingMail Classify(const std::string& raw, GMimePtr<GMimeMessage>& holder) {
    holder = ParseMimeMessage(raw);
    EXPECT_TRUE(holder);
    return TdmEPost::ClassifyMessage(holder.get());
}
} // namespace

// Lines are read from the last one upward and quote marks and blanks are stripped. A line holding
// both GUIDs gives only the company, as "both on one line" and "one line and a second" show. Once
// both are found, higher lines are not read.
TEST(ParseReplyGuids, FindsTheCompanyAndTheRequestFromTheBottomUp) {
    struct Case {
        const char* name;
        std::string text;
        bool result;
        std::string company, mail;
        size_t row; // the current row afterwards
    } cases[] = {
        {"plain lines", "Ok\r\n" + kCompanyA + "\r\n" + kRequest, true, kCompanyA, kRequest, 0},
        {"quoted once", "Ja\r\n\r\n> text\r\n> " + kCompanyB + "\r\n> " + kRequest + "\r\n", true, kCompanyB,
         kRequest, 1},
        {"quoted twice", ">> " + kRequest + "\n>> " + kCompanyB, true, kCompanyB, kRequest, 1},
        {"lower case company", "> " + LowerAscii(kCompanyA) + "\r> " + kRequest, true, LowerAscii(kCompanyA),
         kRequest, 0},
        {"blanks and tabs around", " \t> " + kCompanyA + " \t\r\n\t" + kRequest + "  ", true, kCompanyA,
         kRequest, 0},
        {"both on one line", kCompanyA + " " + kRequest, false, kCompanyA, "", 0},
        {"one line and a second", kRequest + "\r\n" + kCompanyA + " " + kRequest2, true, kCompanyA, kRequest,
         0},
        {"a higher request replaces a lower one", kCompanyA + "\r\n" + kRequest2 + "\r\n" + kRequest, true,
         kCompanyA, kRequest2, 0},
        {"a footer below the quoted request",
         "Ok\r\n> " + kCompanyA + "\r\n> " + kRequest + "\r\n\r\n{ExternalSender}\r\n", true, kCompanyA,
         kRequest, 0},
        {"a higher company replaces a lower one", kRequest + "\r\n" + kCompanyB + "\r\n" + kCompanyA, true,
         kCompanyB, kRequest, 1},
        {"no company", kRequest + "\r\n" + kRequest2, false, "", kRequest, 2},
        {"no request", kCompanyA + "\r\n" + kCompanyB, false, kCompanyA, "", 0},
        {"found both, higher lines are not read",
         kRequest2 + "\r\n" + kCompanyB + "\r\n" + kCompanyA + "\r\n" + kRequest, true, kCompanyA, kRequest,
         0},
        {"closing brace first", "}" + kRequest.substr(1, 8) + "{\r\n" + kCompanyA, false, kCompanyA, "", 0},
        {"no braces", "Tack!\r\nHej", false, "", "", 2},
        {"empty", "", false, "", "", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TCompanyList list = Companies();
        // Both outputs start as "old", so a case expecting "" proves that the call clears an
        // output it finds nothing for.
        std::string company = "old", mail = "old";
        EXPECT_EQ(TdmEPost::ParseReplyGuids(c.text, list, company, mail), c.result);
        EXPECT_EQ(company, c.company);
        EXPECT_EQ(mail, c.mail);
        // In "no request" the company is still found, so the row moves to 0 although the call
        // returns false.
        EXPECT_EQ(list.RecNo(), c.row);
    }
}

// Extensions are compared without regard to case, and only the last one counts: "m.pdf.zip" is
// refused, while "noext", ".jfif" and ".heic" are never candidates.
TEST(ClassifyMessage, TakesImageAndPdfAttachmentsByTheirExtension) {
    struct Case {
        std::string fileName;
        bool candidate;
    } cases[] = {{"a.jpg", true},  {"b.JPEG", true},    {"c.jpe", true},   {"d.Pdf", true},
                 {"e.tif", true},  {"f.TIFF", true},    {"g.bmp", true},   {"h.gif", true},
                 {"i.png", true},  {"j.jfif", false},   {"k.heic", false}, {"l.txt", false},
                 {"noext", false}, {"m.pdf.zip", false}};
    std::vector<std::string> parts{kPlain};
    for (const auto& c : cases)
        parts.push_back(Attachment("attachment; filename=\"" + c.fileName + "\"", c.fileName));
    GMimePtr<GMimeMessage> m;
    const auto mail = Classify(Multipart("multipart/mixed", parts), m);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].fileName);
        const auto it = mail.Candidates.find(static_cast<int>(i + 1)); // part 0 is the text
        // ASSERT rather than EXPECT, so that it->second is never read when the lookup returned
        // end().
        ASSERT_EQ(it != mail.Candidates.end(), cases[i].candidate);
        if (cases[i].candidate) {
            EXPECT_EQ(it->second.FileName, cases[i].fileName);
            EXPECT_EQ(it->second.Name, cases[i].fileName);
        }
    }
    // The text part sits beside the attachments: it becomes PlainText and is never a candidate.
    EXPECT_TRUE(mail.HasAttachment());
    EXPECT_EQ(mail.PlainText, "plain text");
}

// A part counts as no attachment only when the HTML shows it through "cid:" by its Content-Type
// name, its Content-Disposition name or its whole Content-ID. A different case, or a Content-ID
// that is only the start of the shown one, leaves it an attachment.
TEST(ClassifyMessage, InlineImagesAreNoAttachment) {
    const std::string html = "Content-Type: text/html\r\n\r\n<img src=\"cid:logo.png@01D\">";
    struct Case {
        const char* name;
        std::vector<std::string> parts;
        bool hasAttachment;
    } cases[] = {
        {"shown through cid", {html, Attachment("inline; filename=\"logo.png\"", "logo.png")}, false},
        {"another image beside it",
         {html, Attachment("inline; filename=\"logo.png\"", "logo.png"),
          Attachment("attachment; filename=\"faktura.pdf\"", "faktura.pdf")},
         true},
        {"name differs in case", {html, Attachment("inline; filename=\"LOGO.png\"", "LOGO.png")}, true},
        // A signature picture shown by cid: and an invoice named by its Content-Disposition alone.
        {"no name in the type, cid: for another part",
         {html, Attachment("inline; filename=\"logo.png\"", "logo.png"),
          Attachment("attachment; filename=\"faktura.pdf\"", "")},
         true},
        {"no name in the type, no cid", {kHtml, Attachment("attachment; filename=\"scan.jpg\"", "")}, true},
        {"shown by its Content-Disposition name",
         {html, Attachment("inline; filename=\"logo.png\"", "")},
         false},
        {"shown by its Content-Type name, another file name",
         {html, Attachment("inline; filename=\"bild.png\"", "logo.png")},
         false},
        // A logo whose Content-ID is a UUID, shown by it; a PDF with a Content-ID nobody shows.
        {"shown by its Content-ID",
         {"Content-Type: text/html\r\n\r\n<img src=\"cid:5d1c2b9e-7a3f-4b8e-9c1d-2e3f4a5b6c7d\">",
          "Content-ID: <5d1c2b9e-7a3f-4b8e-9c1d-2e3f4a5b6c7d>\r\n" +
              Attachment("inline; filename=\"image001.png\"", "image001.png")},
         false},
        {"Content-ID in a style, percent-encoded",
         {"Content-Type: text/html\r\n\r\n<div style=\"background:url(CID:logo%40firma.se)\">",
          "Content-ID: <logo@firma.se>\r\n" + Attachment("inline; filename=\"bg.gif\"", "bg.gif")},
         false},
        {"Content-ID that only begins a shown one",
         {"Content-Type: text/html\r\n\r\n<img src=\"cid:part1.06090408\">",
          "Content-ID: <part1>\r\n" + Attachment("attachment; filename=\"faktura.pdf\"", "faktura.pdf")},
         true},
        {"Content-ID not shown",
         {kHtml, "Content-ID: <faktura@x>\r\n" + Attachment("attachment; filename=\"faktura.pdf\"", "")},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GMimePtr<GMimeMessage> m;
        const auto mail = Classify(Multipart("multipart/related", c.parts), m);
        // Every case has a candidate, so HasAttachment turns on whether a candidate is inline, not
        // on whether any candidate exists.
        EXPECT_FALSE(mail.Candidates.empty());
        EXPECT_EQ(mail.HasAttachment(), c.hasAttachment);
    }
}

// The stored body turns a lower-case <br> into CR LF and &nbsp; into a blank, and drops <wbr> in
// either case, but keeps <BR>. Bare CR or LF line ends become CR LF, and the trailing line end is
// cut from both texts.
TEST(ClassifyMessage, ReplyTextAndStoredBody) {
    struct Case {
        const char* name;
        std::string raw;
        std::string replyText, storedBody;
    } cases[] = {
        {"html and plain", Multipart("multipart/alternative", {kPlain, kHtml}), "plain text", "<p>html</p>"},
        {"html only", Multipart("multipart/alternative", {kHtml}), "<p>html</p>", "<p>html</p>"},
        {"single part with markup",
         "Subject: s\r\nContent-Type: text/plain\r\n\r\nJa<br>tack&nbsp;du<WBR>!<wbr>\r\n<BR>slut\r\n",
         "Ja<br>tack&nbsp;du<WBR>!<wbr>\r\n<BR>slut", "Ja\r\ntack du!\r\n<BR>slut"},
        {"single part, bare line ends", "Subject: s\r\n\r\nrad 1\nrad 2\rrad 3\n", "rad 1\r\nrad 2\r\nrad 3",
         "rad 1\r\nrad 2\r\nrad 3"},
        {"a text file is an attachment",
         Multipart("multipart/mixed", {kPlain, "Content-Type: text/plain\r\nContent-Disposition: attachment; "
                                               "filename=\"notes.txt\"\r\n\r\nfile text"}),
         "plain text", "plain text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GMimePtr<GMimeMessage> m;
        const auto mail = Classify(c.raw, m);
        EXPECT_EQ(mail.ReplyText(), c.replyText);
        EXPECT_EQ(mail.StoredBody(), c.storedBody);
        // No case has an image or PDF part; a .txt attachment is neither a candidate nor part of
        // the body.
        EXPECT_TRUE(mail.Candidates.empty());
    }
}

TEST(ClassifyMessage, AnAttachedMessageIsOneAttachment) {
    const std::string inner =
        Multipart("multipart/mixed", {kPlain, Attachment("attachment; filename=\"in.pdf\"", "in.pdf")});
    GMimePtr<GMimeMessage> m;
    const auto mail =
        Classify(Multipart("multipart/mixed",
                           {kPlain, "Content-Type: message/rfc822\r\nContent-Disposition: attachment; "
                                    "filename=\"fwd.eml\"\r\n\r\n" +
                                        inner}),
                 m);
    // The PDF inside the attached message/rfc822 part is not offered as a candidate of the outer
    // message.
    EXPECT_TRUE(mail.Candidates.empty());
    EXPECT_EQ(mail.PlainText, "plain text");
}

// The inline lookup takes every name that follows "cid:" anywhere in the HTML, exactly, also where
// names overlap, share a beginning or end, or hold "cid:" themselves.
TEST(ClassifyMessage, InlineLookupFindsEachNameAfterCid) {
    struct Case {
        const char* name;
        std::string html;
        std::vector<std::string> names;
        std::vector<bool> shown;
    } cases[] = {
        {"the end of another name", "<img src=\"cid:ba.png\">", {"a.png", "ba.png"}, {false, true}},
        {"a name that begins another",
         "cid:logo.png@1",
         {"logo.png", "logo.png@1", "logo.png@2"},
         {true, true, false}},
        {"cid: inside the name", "cid:cid:x.png", {"x.png", "cid:x.png", "cid:y.png"}, {true, true, false}},
        {"after a false start", "cicid:y.png ccid:z.png", {"y.png", "z.png"}, {true, true}},
        {"case matters", "CID:a.png cid:B.png", {"a.png", "b.png"}, {false, false}},
        {"an empty name never matches", "x cid: y", {""}, {false}},
        {"no name, no cid", "<p>cid</p>", {""}, {false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TdmEPost::TIncomingMail mail;
        mail.HtmlText = c.html;
        for (size_t i = 0; i < c.names.size(); ++i)
            mail.Candidates[static_cast<int>(i)] = {c.names[i], c.names[i], nullptr};
        mail.MarkInline();
        for (size_t i = 0; i < c.names.size(); ++i)
            EXPECT_EQ(mail.IsInline(mail.Candidates[static_cast<int>(i)]), c.shown[i]) << c.names[i];
    }

    // Many candidates and a large HTML text: the ones shown, and only they.
    TdmEPost::TIncomingMail mail;
    std::string shown;
    // Every seventh of 10000 names is shown, e.g. i = 14 is and i = 15 is not.
    for (int i = 0; i < 10000; ++i) {
        const std::string name = "bild" + std::to_string(i) + ".png";
        mail.Candidates[i] = {name, name, nullptr};
        if (i % 7 == 0)
            shown += "<img src=\"cid:" + name + "\">";
    }
    // The 2 MiB of filler repeats "cid:bild", which begins every name but is none of them, so a
    // lookup that accepted prefixes would mark every candidate.
    while (mail.HtmlText.size() < 2 * 1024 * 1024)
        mail.HtmlText += "<p>Se bifogad fil, cid:bild</p>";
    // The shown references come after the filler, so each one is found only after the whole filler
    // has been scanned.
    mail.HtmlText += shown;
    mail.MarkInline();
    for (const auto& [i, candidate] : mail.Candidates)
        ASSERT_EQ(candidate.Inline, i % 7 == 0) << candidate.Name;
}

// Stand-ins for inline parts that mail programs name "ATT...", by either of the part's names; the service
// program files such a name ending in "PDF" all the same.
TEST(ClassifyMessage, AttStandInsByEitherName) {
    struct Case {
        const char* name;
        std::string typeName, fileName;
        bool fileAttPdf, standIn;
    } cases[] = {
        {"Content-Type name", "ATT00001.jpg", "ATT00001.jpg", false, true},
        {"Content-Disposition name only", "", "att00002.png", false, true},
        {"Content-Type name only beside another file name", "ATT00003.jpg", "bild.jpg", false, true},
        {"an invoice", "faktura.pdf", "faktura.pdf", false, false},
        {"a name without ATT at its start", "", "KATT.jpg", false, false},
        {"PDF, console", "", "ATT00004.pdf", false, true},
        {"PDF, service", "", "ATT00004.pdf", true, false},
        {"JPEG, service", "", "ATT00005.jpg", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // FileAttPdf is a static flag shared by every mail module; each case sets it and puts back
        // the value it found.
        const bool before = TdmEPost::FileAttPdf;
        TdmEPost::FileAttPdf = c.fileAttPdf;
        TdmEPost::TIncomingMail::TCandidate candidate{c.typeName, c.fileName, nullptr};
        EXPECT_EQ(TdmEPost::IsAttStandIn(candidate), c.standIn);
        TdmEPost::FileAttPdf = before;
    }
}

TEST(ParseMime, AMessageParsedInPlaceHoldsItsBytesItself) {
    // The message takes the bytes over and reads its parts from them long after the caller's string has gone
    // (and its memory is used again); bytes that are no message stay with the caller, unchanged.
    std::string pdf(300000, '\0');
    // A varying byte pattern, so a part read from wrong or reused memory would not compare equal
    // to pdf.
    for (size_t i = 0; i < pdf.size(); ++i)
        pdf[i] = static_cast<char>(i * 7 + i / 251);
    gchar* b64 = g_base64_encode(reinterpret_cast<const guchar*>(pdf.data()), pdf.size());
    std::string raw =
        Multipart("multipart/mixed", {kPlain, "Content-Type: application/pdf; name=\"f.pdf\"\r\n"
                                              "Content-Transfer-Encoding: base64\r\n\r\n" +
                                                  std::string(b64)});
    g_free(b64);
    const std::string copy = raw;
    GMimePtr<GMimeMessage> message;
    {
        std::string taken = std::move(raw);
        // Parsing in place takes the bytes over and leaves the string empty, which the next check
        // confirms; the string itself is then destroyed at the closing brace.
        message = ParseMimeMessageInPlace(taken);
        ASSERT_TRUE(message);
        EXPECT_TRUE(taken.empty());
    }
    // Same-sized buffers are allocated after the string is gone, so a message still reading the
    // freed memory would find 'x' bytes in its parts.
    const std::vector<std::string> reuse(8, std::string(copy.size(), 'x'));
    GMimeObject* top = g_mime_message_get_mime_part(message.get());
    ASSERT_TRUE(GMIME_IS_MULTIPART(top));
    EXPECT_EQ(TdmEPost::PartContent(g_mime_multipart_get_part(GMIME_MULTIPART(top), 1)), pdf);
    // The in-place message must serialize exactly like a message parsed from an untouched copy of
    // the same bytes.
    EXPECT_EQ(SerializeMimeMessage(GMIME_OBJECT(message.get())),
              SerializeMimeMessage(GMIME_OBJECT(ParseMimeMessage(copy).get())));

    std::string notAMessage = "x";
    // For input that is no message, the call returns null and the caller's string keeps its bytes.
    EXPECT_FALSE(ParseMimeMessageInPlace(notAMessage));
    EXPECT_EQ(notAMessage, "x");
}
