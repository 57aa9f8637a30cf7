#include "engine/outgoing/RequestText.h"

#include "engine/mail/Mime.h"
#include "engine/mail/PasswordMask.h"
#include "support/CodePage.h"
#include "support/SwedishFormat.h"
#include "support/brFunc.h"

#include <algorithm>
#include <cmath>

namespace {
std::u32string toChars(const std::string& utf8) {
    std::u32string out;
    size_t pos = 0;
    while (pos < utf8.size()) {
        const long cp = DecodeUtf8(utf8, pos);
        out.push_back(cp < 0 ? U'?' : static_cast<char32_t>(cp));
    }
    return out;
}

std::string fromChars(const std::u32string& chars) {
    std::string out;
    for (char32_t c : chars)
        AppendUtf8(out, c);
    return out;
}

// Rounded to two decimals, in hundredths.
long long hundredths(double value) {
    return std::llround(value * 100.0);
}

bool rateIsOne(const std::optional<double>& rate) {
    return hundredths(rate.value_or(0.0)) == 100;
}

std::string ruleLine(size_t width, char c) {
    return std::string(width, c);
}

// Every occurrence of `what` (letter case ignored, Swedish letters included) replaced by `with`;
// the inserted text is not searched again.
std::string replaceAllNoCase(const std::string& text, const std::string& what, const std::string& with) {
    const std::string upper = UpperLatin(text);
    const bool folded = upper.size() == text.size(); // valid UTF-8 keeps its length
    const std::string& hay = folded ? upper : text;
    const std::string needle = folded ? UpperLatin(what) : what;
    std::string out;
    size_t from = 0;
    for (size_t hit = hay.find(needle); hit != std::string::npos; hit = hay.find(needle, from)) {
        out.append(text, from, hit - from);
        out += with;
        from = hit + needle.size();
    }
    out.append(text, from, std::string::npos);
    return out;
}

size_t findNoCase(const std::string& text, const std::string& what, size_t from) {
    const std::string upper = UpperLatin(text);
    if (upper.size() != text.size())
        return text.find(what, from);
    return upper.find(UpperLatin(what), from);
}

// Items of a conditional placeholder's inner text: "," and line breaks end an item outside quotes,
// quotes stay part of the item, empty items are not counted.

std::string htmlEscape(const std::string& text) {
    return HtmlEscape(text, true);
}

const char* kHtmlStart = "<body style='font-family:Courier'>";

double dbl(const fb::Statement& st, size_t i) {
    return st.IsNull(i) ? 0.0 : st.GetDouble(i);
}
std::optional<fb::DateTime> ts(const fb::Statement& st, size_t i) {
    if (st.IsNull(i))
        return std::nullopt;
    return st.GetTimestamp(i);
}
} // namespace

// ---------------------------------------------------------------------------------------------------

TLayoutLine::TLayoutLine(size_t width, char32_t fill) : chars_(width, fill), width_(width) {}

TLayoutLine& TLayoutLine::Place(size_t column, const std::string& text) {
    const std::u32string t = toChars(text);
    if (t.empty())
        return *this;
    const size_t start = column > 0 ? column - 1 : 0;
    if (chars_.size() < start + t.size())
        chars_.resize(start + t.size(), U' ');
    chars_.replace(start, t.size(), t);
    return *this;
}

TLayoutLine& TLayoutLine::PlaceRight(size_t endColumn, const std::string& text) {
    const size_t length = toChars(text).size();
    return Place(endColumn + 1 > length ? endColumn + 1 - length : 1, text);
}

TLayoutLine& TLayoutLine::PlaceCentred(const std::string& text) {
    const long length = static_cast<long>(toChars(text).size());
    const long twice = static_cast<long>(width_) - length; // the start column times two
    long start = twice / 2;
    if (twice % 2 != 0 && start % 2 != 0) // a half goes to the even neighbour
        ++start;
    return Place(start > 0 ? static_cast<size_t>(start) : 1, text);
}

std::string TLayoutLine::Text() const {
    return fromChars(chars_);
}

std::string TimestampText(const std::optional<fb::DateTime>& t) {
    if (!t)
        return {};
    // From the stored fields: a time stamp is a local time, which a trip through the clock would move
    // when it falls in the hour that is skipped as summer time begins.
    const std::string date = SwedishFormat::Date(t->Year, t->Month, t->Day);
    const bool midnight = t->Hour == 0 && t->Minute == 0 && t->Second == 0 && t->Microsecond == 0;
    return midnight ? date : date + " " + SwedishFormat::Time(t->Hour, t->Minute, t->Second);
}

std::string AmountText(double value) {
    return SwedishFormat::Number(value, 2, true);
}

std::string AmountOrBlank(double value) {
    return hundredths(value) == 0 ? std::string() : AmountText(value);
}

std::string LeftChars(const std::string& utf8, size_t count) {
    const std::u32string chars = toChars(utf8);
    return chars.size() <= count ? utf8 : fromChars(chars.substr(0, count));
}

// ---------------------------------------------------------------------------------------------------

void AddInvoiceText(std::vector<std::string>& lines, const TInvoiceText& data) {
    const TInvoiceRow& f = data.Invoice;
    const bool one = rateIsOne(f.VALUTAKURS);

    lines.push_back(
        TLayoutLine()
            .PlaceCentred(SameTextAscii(f.KREDIT, "J") ? "K R E D I T F A K T U R A" : "F A K T U R A")
            .Text());
    lines.push_back(TLayoutLine()
                        .Place(1, "Leverantör: " + f.LEVNR + " " + f.NAMN)
                        .Place(60, "Fakturadatum:  " + TimestampText(f.DATUM))
                        .Text());
    lines.push_back(TLayoutLine().Place(60, "Förfallodatum: " + TimestampText(f.DUEDATUM)).Text());
    lines.push_back(TLayoutLine()
                        .Place(1, "Fakturanr: " + f.LEVFAKTNR)
                        .Place(60, "Löp Nr: " + std::to_string(f.SYSTEMNR))
                        .Text());
    lines.emplace_back();

    TLayoutLine amounts;
    const std::string amountsText = "Belopp" + (one ? std::string() : " (" + f.VALUTA + ")") + ": " +
                                    AmountText(f.BELOPP) + "     Moms: " + AmountText(f.MOMS);
    amounts.Place(1, amountsText);
    if (SameTextAscii(data.RefNrVisible, "J"))
        amounts.Place(60, data.RefNrCaption + ": " + f.REFNR);
    lines.push_back(amounts.Text());

    if (!data.Rows.empty()) {
        const std::string caption = one ? "Belopp" : "Belopp (" + f.VALUTA + ")";
        lines.push_back(TLayoutLine()
                            .Place(1, "Konto")
                            .Place(7, "Info")
                            .PlaceRight(83, caption)
                            .PlaceRight(94, "Objekt 1")
                            .PlaceRight(111, "Objekt 2")
                            .Text());
        lines.push_back(ruleLine(120, '-'));
        for (const TAccountingRow& r : data.Rows)
            lines.push_back(TLayoutLine()
                                .Place(1, r.KONTO)
                                .Place(7, r.INFO)
                                .PlaceRight(83, AmountOrBlank(r.BELOPP))
                                .PlaceRight(94, r.OBJEKT1)
                                .PlaceRight(111, r.OBJEKT2)
                                .Text());
    }

    if (!data.Notes.empty() || !IsBlank(f.NOTIS)) {
        lines.emplace_back(" ");
        lines.push_back(TLayoutLine(120, U'-').PlaceCentred("Noteringar").Text());
        if (!IsBlank(f.NOTIS)) {
            lines.emplace_back(" *** N O T E R A ***");
            lines.push_back(ruleLine(60, '-'));
            lines.push_back(f.NOTIS);
            lines.push_back(ruleLine(60, '-'));
        }
        for (const TNoteRow& n : data.Notes) {
            const std::string date =
                n.TIDPUNKT ? SwedishFormat::Date(n.TIDPUNKT->Year, n.TIDPUNKT->Month, n.TIDPUNKT->Day)
                           : std::string();
            lines.push_back("  " + n.USERID + " - " + date + " ");
            lines.push_back(ruleLine(60, '-'));
            lines.push_back(n.SUBJECT);
            lines.push_back(n.BODY);
            lines.push_back(ruleLine(60, '-'));
        }
    }

    if (SameTextAscii(f.STATUS, "psGodkand")) {
        lines.emplace_back();
        lines.emplace_back();
        lines.emplace_back("Godkänd av:");
        for (const TApproverRow& a : data.Approvers)
            lines.push_back(TrimBlanks(a.USERID) + "-" + TrimBlanks(a.NAMN));
    }
}

TInvoiceText
ReadInvoiceText(fb::Transaction& tr, int systemnr,
                const std::function<std::string(const std::string&, const std::string&)>& setting) {
    TInvoiceText data;
    {
        fb::Statement st(
            tr, "SELECT f.SYSTEMNR, f.BELOPP, f.MOMS, f.VALUTA, f.VALUTAKURS, f.DATUM, f.DUEDATUM, "
                "f.LEVFAKTNR, l.LEVNR, l.NAMN, f.STATUS, f.KREDIT, f.REFNR, f.NOTIS "
                "FROM levfakturor f LEFT JOIN leverantorer l ON l.LEVNR = f.ID WHERE f.SYSTEMNR = ?");
        st.SetInt(0, systemnr);
        st.Execute();
        if (!st.Fetch())
            throw EmyException("Fakturan " + std::to_string(systemnr) + " finns inte");
        TInvoiceRow& f = data.Invoice;
        f.SYSTEMNR = st.GetInt(0);
        f.BELOPP = dbl(st, 1);
        f.MOMS = dbl(st, 2);
        f.VALUTA = st.GetText(3);
        if (!st.IsNull(4))
            f.VALUTAKURS = st.GetDouble(4);
        f.DATUM = ts(st, 5);
        f.DUEDATUM = ts(st, 6);
        f.LEVFAKTNR = st.GetText(7);
        f.LEVNR = st.GetText(8);
        f.NAMN = st.GetText(9);
        f.STATUS = st.GetText(10);
        f.KREDIT = st.GetText(11);
        f.REFNR = st.GetText(12);
        f.NOTIS = st.GetText(13);
        st.Close();
    }
    {
        fb::Statement st(
            tr, "SELECT KONTO, INFO, BELOPP, OBJEKT1, OBJEKT2 FROM levtransar WHERE FAKTURASYSTEM = ?");
        st.SetInt(0, systemnr);
        st.Execute();
        while (st.Fetch())
            data.Rows.push_back({st.GetText(0), st.GetText(1), dbl(st, 2), st.GetText(3), st.GetText(4)});
    }
    {
        fb::Statement st(tr, "SELECT USERID, TIDPUNKT, SUBJECT, BODY FROM noteringar WHERE FAKTURASYS = ?");
        st.SetInt(0, systemnr);
        st.Execute();
        while (st.Fetch())
            data.Notes.push_back({st.GetText(0), ts(st, 1), st.GetText(2), st.GetText(3)});
    }
    {
        fb::Statement st(tr, "SELECT a.USERID, u.NAMN FROM attest a LEFT JOIN users u ON u.USERID = a.USERID "
                             "WHERE a.INVOICEID = ? AND a.TYP = 1");
        st.SetInt(0, systemnr);
        st.Execute();
        while (st.Fetch())
            data.Approvers.push_back({st.GetText(0), st.GetText(1)});
    }
    data.RefNrVisible = setting("refnr;visible", "J");
    data.RefNrCaption = setting("refnr;caption", "Ref Nr");
    return data;
}

// ---------------------------------------------------------------------------------------------------

std::string FillTemplate(const std::string& text, const TInvoiceRow& invoice,
                         const std::string& companyName) {
    const bool received = SameTextAscii(invoice.STATUS, "psReceived");
    const std::pair<const char*, std::string> values[] = {
        {"{företag}", TrimBlanks(companyName)},
        {"{leverantörsnamn}", TrimBlanks(invoice.NAMN)},
        {"{löpnr}", std::to_string(invoice.SYSTEMNR)},
        {"{fakturadatum}", TrimBlanks(TimestampText(invoice.DATUM))},
        {"{förfallodatum}", TrimBlanks(TimestampText(invoice.DUEDATUM))},
        {"{fakturanr}", TrimBlanks(invoice.LEVFAKTNR)},
        {"{referensnr}", TrimBlanks(invoice.REFNR)},
        {"{attesttyp}", received ? "Godkänd" : "Attest"},
    };
    std::string out = text;
    for (const auto& [placeholder, value] : values)
        out = replaceAllNoCase(out, placeholder, value);

    // Conditional placeholders; each replacement shortens the text, and the search starts over so that
    // an item holding a placeholder of its own is resolved in turn.
    const std::string marker = "{@attest";
    size_t at = findNoCase(out, marker, 0);
    while (at != std::string::npos) {
        const size_t close = out.find('}', at);
        if (close == std::string::npos)
            break;
        const std::vector<std::string> items = SplitQuotedItems(out.substr(at + 2, close - at - 2), ',');
        if (items.size() == 3) {
            out.replace(at, close - at + 1, received ? items[2] : items[1]);
            at = findNoCase(out, marker, 0);
        } else {
            at = findNoCase(out, marker, at + 1);
        }
    }
    return out;
}

// ---------------------------------------------------------------------------------------------------

std::vector<std::string> DigestLines(const std::string& intro, const std::vector<TReminderRow>& rows,
                                     bool showCurrency) {
    constexpr size_t width = 125;
    std::vector<std::string> lines{intro, ""};
    lines.push_back(TLayoutLine(width).Place(75, "Faktura-").Place(88, "Förfallo-").Text());
    TLayoutLine header(width);
    header.Place(1, "Löp Nr")
        .Place(10, "Leverantör")
        .Place(50, "Fakturanummer")
        .Place(75, "datum")
        .Place(88, "datum");
    if (showCurrency)
        header.Place(103, "Valuta");
    lines.push_back(header.Place(121, "Total").Text());
    lines.push_back(ruleLine(width, '-'));
    for (const TReminderRow& r : rows) {
        const std::string number = std::to_string(r.LEVFAKTNR);
        TLayoutLine line(width);
        line.Place(1, number).Place(10, r.NAMN);
        line.Place(50, number.size() > 23 ? number.substr(0, 20) + "..." : number);
        line.Place(75, TimestampText(r.DATUM)).Place(88, TimestampText(r.DUEDATUM));
        if (showCurrency)
            line.Place(103, r.VALUTA);
        lines.push_back(line.PlaceRight(width, AmountOrBlank(r.BELOPP)).Text());
    }
    return lines;
}

// ---------------------------------------------------------------------------------------------------

std::string JoinLines(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines)
        out += l + "\r\n";
    return out;
}

std::string RequestHtml(const std::vector<std::string>& lines) {
    std::string html = std::string(kHtmlStart) + "\r\n";
    for (const auto& l : lines)
        html += htmlEscape(l) + "<BR>\r\n";
    return html;
}

std::string DigestHtml(const std::vector<std::string>& lines) {
    std::string html = std::string(kHtmlStart) + "<BR>";
    for (const auto& l : lines) {
        size_t from = 0;
        for (size_t br = l.find("\r\n"); br != std::string::npos; br = l.find("\r\n", from)) {
            html += htmlEscape(l.substr(from, br - from)) + "<BR>";
            from = br + 2;
        }
        html += htmlEscape(l.substr(from)) + "<BR><BR>";
    }
    return html;
}

// ---------------------------------------------------------------------------------------------------

namespace {
// A text part holding the UTF-8 bytes as they are (setting the text through GMime would pick a
// narrower character set of its own).
GMimePtr<GMimeTextPart> textPart(const char* subtype, const std::string& text) {
    GMimePtr<GMimeTextPart> part(g_mime_text_part_new_with_subtype(subtype));
    GMimePtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(text.data(), text.size()));
    GMimePtr<GMimeDataWrapper> content(
        g_mime_data_wrapper_new_with_stream(stream.get(), GMIME_CONTENT_ENCODING_DEFAULT));
    g_mime_part_set_content(GMIME_PART(part.get()), content.get());
    g_mime_object_set_content_type_parameter(GMIME_OBJECT(part.get()), "charset", "UTF-8");
    g_mime_part_set_content_encoding(GMIME_PART(part.get()), GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE);
    return part;
}

GMimePtr<GMimePart> attachmentPart(const TMailAttachment& a) {
    const size_t slash = a.ContentType.find('/');
    const std::string type = a.ContentType.substr(0, slash);
    const std::string subtype = slash == std::string::npos ? "octet-stream" : a.ContentType.substr(slash + 1);
    GMimePtr<GMimePart> part(g_mime_part_new_with_type(type.c_str(), subtype.c_str()));
    GMimePtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(a.Data.data(), a.Data.size()));
    GMimePtr<GMimeDataWrapper> content(
        g_mime_data_wrapper_new_with_stream(stream.get(), GMIME_CONTENT_ENCODING_DEFAULT));
    g_mime_part_set_content(part.get(), content.get());
    g_mime_object_set_disposition(GMIME_OBJECT(part.get()), GMIME_DISPOSITION_ATTACHMENT);
    g_mime_part_set_filename(part.get(), a.FileName.c_str());
    g_mime_part_set_content_encoding(part.get(), GMIME_CONTENT_ENCODING_BASE64);
    return part;
}

void addAddress(GMimeMessage* msg, GMimeAddressType type, const std::string& text) {
    GMimePtr<InternetAddressList> parsed(internet_address_list_parse(nullptr, text.c_str()));
    if (parsed && internet_address_list_length(parsed.get()) > 0)
        internet_address_list_append(g_mime_message_get_addresses(msg, type), parsed.get());
    else
        g_mime_message_add_mailbox(msg, type, "", text.c_str());
}
} // namespace

std::string ComposeMail(const TComposedMail& mail) {
    InitMime();
    GMimePtr<GMimeMessage> msg(g_mime_message_new(TRUE));
    g_mime_message_add_mailbox(msg.get(), GMIME_ADDRESS_TYPE_FROM, mail.FromName.c_str(),
                               mail.FromAddress.c_str());
    for (const auto& to : mail.To)
        addAddress(msg.get(), GMIME_ADDRESS_TYPE_TO, to);
    if (!IsBlank(mail.ReplyTo))
        addAddress(msg.get(), GMIME_ADDRESS_TYPE_REPLY_TO, TrimBlanks(mail.ReplyTo));
    g_mime_message_set_subject(msg.get(), mail.Subject.c_str(), "UTF-8");
    GDateTime* now = g_date_time_new_now_local();
    g_mime_message_set_date(msg.get(), now);
    g_date_time_unref(now);
    char* id = g_mime_utils_generate_message_id("pendrix.invalid");
    g_mime_message_set_message_id(msg.get(), id);
    g_free(id);

    GMimePtr<GMimeMultipart> alternative(g_mime_multipart_new_with_subtype("alternative"));
    auto plain = textPart("plain", mail.Plain);
    auto html = textPart("html", mail.Html);
    g_mime_multipart_add(alternative.get(), GMIME_OBJECT(plain.get()));
    g_mime_multipart_add(alternative.get(), GMIME_OBJECT(html.get()));

    if (mail.Attachments.empty()) {
        g_mime_message_set_mime_part(msg.get(), GMIME_OBJECT(alternative.get()));
    } else {
        GMimePtr<GMimeMultipart> mixed(g_mime_multipart_new_with_subtype("mixed"));
        g_mime_multipart_add(mixed.get(), GMIME_OBJECT(alternative.get()));
        for (const auto& a : mail.Attachments) {
            auto part = attachmentPart(a);
            g_mime_multipart_add(mixed.get(), GMIME_OBJECT(part.get()));
        }
        g_mime_message_set_mime_part(msg.get(), GMIME_OBJECT(mixed.get()));
    }
    return SerializeMimeMessage(GMIME_OBJECT(msg.get()));
}

std::vector<std::string> SplitAddresses(const std::string& text) {
    std::vector<std::string> out;
    size_t from = 0;
    for (;;) {
        const size_t comma = text.find(',', from);
        const std::string item =
            TrimBlanks(text.substr(from, comma == std::string::npos ? comma : comma - from));
        if (!item.empty())
            out.push_back(item);
        if (comma == std::string::npos)
            break;
        from = comma + 1;
    }
    return out;
}

std::string BareAddress(const std::string& address) {
    const size_t open = address.rfind('<');
    const size_t close = address.rfind('>');
    if (open != std::string::npos && close != std::string::npos && close > open)
        return TrimBlanks(address.substr(open + 1, close - open - 1));
    return TrimBlanks(address);
}

std::string AddressFault(const std::string& address) {
    const std::string bare = BareAddress(address);
    const size_t at = bare.rfind('@');
    const bool bad = at == std::string::npos || at == 0 || at + 1 == bare.size() ||
                     std::any_of(bare.begin(), bare.end(), [](char c) {
                         const auto u = static_cast<unsigned char>(c);
                         return u <= 32 || u == 127 || c == '<' || c == '>' || c == ',';
                     });
    return bad ? "Felaktig e-postadress \"" + MarkLineBreaks(address) + "\"." : "";
}

std::string RecipientsFault(const std::string& list) {
    const std::vector<std::string> addresses = SplitAddresses(list);
    if (addresses.empty())
        return "Meddelandet har ingen mottagare.";
    for (const std::string& a : addresses)
        if (std::string fault = AddressFault(a); !fault.empty())
            return fault;
    return "";
}
