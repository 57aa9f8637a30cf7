// The fetch run: every message of the mailbox is booked as a reply to a request mail, filed as invoice
// images of the company it is addressed to, or returned to a person. A message leaves the mailbox only
// once what it carried is committed or returned.

#include "engine/EPostData.h"

#include "engine/DataModule.h"
#include "engine/incoming/HandlingState.h"
#include "engine/incoming/ReplyMessage.h"
#include "support/CodePage.h"
#include "support/Text.h"
#include "support/brFunc.h"

#include <algorithm>
#include <cctype>
#include <deque>
#include <set>
#include <vector>

bool TdmEPost::FileAttPdf = false;
void (*TdmEPost::BeforeHandling)(const std::string& raw) = nullptr;

namespace {

std::string PartText(GMimeObject* part) {
    return MimePartText(GMIME_TEXT_PART(part));
}

// The file name of an attachment: its Content-Disposition's, else its Content-Type's name.
std::string PartFileName(GMimeObject* part) {
    if (GMIME_IS_PART(part))
        return Str(g_mime_part_get_filename(GMIME_PART(part)));
    std::string name = Str(g_mime_object_get_content_disposition_parameter(part, "filename"));
    return name.empty() ? Str(g_mime_object_get_content_type_parameter(part, "name")) : name;
}

// The extension of a file name, dot included; empty when the name has no dot.
std::string Extension(const std::string& fileName) {
    const size_t dot = fileName.rfind('.');
    return dot == std::string::npos ? std::string() : fileName.substr(dot);
}

bool IsImageOrPdf(const std::string& fileName) {
    const std::string ext = UpperAscii(Extension(fileName));
    return (!ext.empty() && Contains(".BMP.GIF.JPG.JPEG.PNG.TIFF.TIF", ext)) || ext == ".PDF";
}

TReplyMessage ReplyMessageOf(GMimeMessage* message) {
    TReplyMessage reply;
    reply.Subject = Str(g_mime_message_get_subject(message));
    GMimeHeaderList* headers = g_mime_object_get_header_list(GMIME_OBJECT(message));
    for (int i = 0; headers && i < g_mime_header_list_get_count(headers); ++i) {
        GMimeHeader* h = g_mime_header_list_get_header_at(headers, i);
        reply.Headers.push_back(Str(g_mime_header_get_name(h)) + ": " + Str(g_mime_header_get_value(h)));
    }
    return reply;
}

} // namespace

std::string TdmEPost::PartContent(GMimeObject* part) {
    if (GMIME_IS_MESSAGE_PART(part)) {
        GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(part));
        return inner ? SerializeMimeMessage(GMIME_OBJECT(inner)) : std::string();
    }
    GMimeDataWrapper* wrapper = GMIME_IS_PART(part) ? g_mime_part_get_content(GMIME_PART(part)) : nullptr;
    if (!wrapper)
        return {};
    GMimePtr<GMimeStream> mem(g_mime_stream_mem_new());
    if (g_mime_data_wrapper_write_to_stream(wrapper, mem.get()) < 0)
        throw EmyException("Bilagan kunde inte avkodas");
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem.get()));
    return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
}

// ---- what a message carries ----

namespace {
// Which of the names occur in the text right after "cid:" (exact bytes). One pass over the text through
// an automaton of all the names (Aho-Corasick), so the cost is the text's length plus the names'.
std::vector<bool> FollowCid(const std::string& text, const std::vector<std::string>& names) {
    struct Node {
        std::map<unsigned char, int> next;
        int fail = 0;
        int output = -1; // the nearest node on the fail chain where a name ends
        bool ends = false, seen = false;
    };
    std::vector<Node> nodes(1);
    std::vector<int> endOf;
    for (const std::string& name : names) {
        int n = 0;
        for (const unsigned char c : "cid:" + name) {
            const auto it = nodes[static_cast<size_t>(n)].next.find(c);
            if (it != nodes[static_cast<size_t>(n)].next.end()) {
                n = it->second;
            } else {
                nodes.emplace_back();
                const int child = static_cast<int>(nodes.size() - 1);
                nodes[static_cast<size_t>(n)].next[c] = child;
                n = child;
            }
        }
        nodes[static_cast<size_t>(n)].ends = true;
        endOf.push_back(n);
    }
    const auto step = [&](int n, unsigned char c) {
        for (;;) {
            const auto& next = nodes[static_cast<size_t>(n)].next;
            if (const auto it = next.find(c); it != next.end())
                return it->second;
            if (n == 0)
                return 0;
            n = nodes[static_cast<size_t>(n)].fail;
        }
    };
    std::deque<int> queue;
    for (const auto& [c, child] : nodes[0].next)
        queue.push_back(child);
    while (!queue.empty()) {
        const int n = queue.front();
        queue.pop_front();
        for (const auto& [c, child] : nodes[static_cast<size_t>(n)].next) {
            const int fail = n == 0 ? 0 : step(nodes[static_cast<size_t>(n)].fail, c);
            Node& node = nodes[static_cast<size_t>(child)];
            node.fail = fail == child ? 0 : fail;
            const Node& f = nodes[static_cast<size_t>(node.fail)];
            node.output = f.ends ? node.fail : f.output;
            queue.push_back(child);
        }
    }
    int n = 0;
    for (const unsigned char c : text) {
        n = step(n, c);
        // Each node's chain is walked once: where a node was seen, the rest of its chain was too.
        for (int hit = nodes[static_cast<size_t>(n)].ends ? n : nodes[static_cast<size_t>(n)].output;
             hit > 0 && !nodes[static_cast<size_t>(hit)].seen; hit = nodes[static_cast<size_t>(hit)].output)
            nodes[static_cast<size_t>(hit)].seen = true;
    }
    std::vector<bool> found;
    for (const int end : endOf)
        found.push_back(nodes[static_cast<size_t>(end)].seen);
    return found;
}
} // namespace

namespace {
// The references of "cid:" URLs in an HTML text (the scheme in any case), as written and percent-decoded.
std::set<std::string> CidReferences(const std::string& html) {
    std::set<std::string> refs;
    const std::string lower = LowerAscii(html);
    for (size_t at = 0; (at = lower.find("cid:", at)) != std::string::npos;) {
        at += 4;
        const size_t end = html.find_first_of("\"'<>() \t\r\n", at);
        const std::string ref = html.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (ref.empty())
            continue;
        refs.insert(ref);
        std::string decoded;
        for (size_t i = 0; i < ref.size(); ++i) {
            if (ref[i] == '%' && i + 2 < ref.size() &&
                std::isxdigit(static_cast<unsigned char>(ref[i + 1])) &&
                std::isxdigit(static_cast<unsigned char>(ref[i + 2]))) {
                decoded += static_cast<char>(std::stoi(ref.substr(i + 1, 2), nullptr, 16));
                i += 2;
            } else {
                decoded += ref[i];
            }
        }
        refs.insert(decoded);
    }
    return refs;
}
} // namespace

std::vector<std::string> TdmEPost::TIncomingMail::TCandidate::Names() const {
    std::vector<std::string> names;
    if (!Name.empty())
        names.push_back(Name);
    if (!FileName.empty() && FileName != Name)
        names.push_back(FileName);
    return names;
}

void TdmEPost::TIncomingMail::MarkInline() {
    std::vector<std::string> names;
    std::vector<size_t> owner; // the candidate of each name, counted in the map's order
    size_t index = 0;
    for (const auto& [number, candidate] : Candidates) {
        for (const std::string& name : candidate.Names()) {
            names.push_back(name);
            owner.push_back(index);
        }
        ++index;
    }
    const std::vector<bool> shown = FollowCid(HtmlText, names);
    std::vector<bool> inlineAt(Candidates.size(), false);
    for (size_t i = 0; i < names.size(); ++i)
        if (shown[i])
            inlineAt[owner[i]] = true;
    const std::set<std::string> references = CidReferences(HtmlText);
    index = 0;
    for (auto& [number, candidate] : Candidates) {
        candidate.Inline =
            inlineAt[index++] || (!candidate.ContentId.empty() && references.count(candidate.ContentId) > 0);
    }
}

bool TdmEPost::IsAttStandIn(const TIncomingMail::TCandidate& candidate) {
    const std::vector<std::string> names = candidate.Names();
    return std::any_of(names.begin(), names.end(), [](const std::string& name) {
        const std::string upper = UpperAscii(name);
        return upper.starts_with("ATT") && !(FileAttPdf && upper.ends_with("PDF"));
    });
}

bool TdmEPost::TIncomingMail::HasAttachment() const {
    return std::any_of(Candidates.begin(), Candidates.end(),
                       [this](const auto& c) { return !IsInline(c.second); });
}

std::string TdmEPost::TIncomingMail::ReplyText() const {
    if (!IsBlank(BodyText))
        return BodyText;
    return IsBlank(PlainText) ? HtmlText : PlainText;
}

std::string TdmEPost::TIncomingMail::StoredBody() const {
    if (!IsBlank(HtmlText))
        return HtmlText;
    std::string body = ReplaceAll(ReplyText(), "<br>", "\r\n", false);
    body = ReplaceAll(body, "&nbsp;", " ", false);
    return ReplaceAll(body, "<wbr>", "", true);
}

TdmEPost::TIncomingMail TdmEPost::ClassifyMessage(GMimeMessage* message) {
    TIncomingMail mail;
    GMimeObject* top = message ? g_mime_message_get_mime_part(message) : nullptr;
    if (!top)
        return mail;
    if (!Contains(MimeTypeOf(top), "multipart")) {
        if (GMIME_IS_TEXT_PART(top))
            mail.BodyText = JoinCrLf(SplitLines(PartText(top)));
        return mail;
    }
    // An attached message counts as one attachment: what it carries belongs to whoever sent it first.
    const std::vector<GMimeObject*> parts = LeafParts(message);
    for (size_t number = 0; number < parts.size(); ++number) {
        GMimeObject* part = parts[number];
        const std::string type = MimeTypeOf(part);
        if (IsTextPart(part)) {
            if (Contains(type, "text/html"))
                mail.HtmlText = PartText(part);
            else if (Contains(type, "text/plain"))
                mail.PlainText = PartText(part);
            continue;
        }
        if (!GMIME_IS_PART(part) && !GMIME_IS_MESSAGE_PART(part))
            continue;
        const std::string fileName = PartFileName(part);
        if (IsImageOrPdf(fileName))
            mail.Candidates[static_cast<int>(number)] = {
                Str(g_mime_object_get_content_type_parameter(part, "name")), fileName, part, false,
                TrimBlanks(Str(g_mime_object_get_content_id(part)))};
    }
    mail.MarkInline();
    return mail;
}

bool TdmEPost::ParseReplyGuids(const std::string& AText, TCompanyList& companies, std::string& ACompanyGuid,
                               std::string& AMailGuid) {
    ACompanyGuid.clear();
    AMailGuid.clear();
    const std::vector<std::string> lines = SplitLines(AText);
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        std::string line = TrimBlanks(*it);
        if (const size_t quote = line.find('>'); quote != std::string::npos)
            line.erase(quote, 1);
        line = TrimBlanks(line);
        const size_t open = line.find('{'), close = line.find('}');
        if (open == std::string::npos || close == std::string::npos)
            continue;
        const std::string candidate = close < open ? std::string() : line.substr(open, close - open + 1);
        const auto& rows = companies.Rows();
        const auto company = std::find_if(rows.begin(), rows.end(), [&](const TCompanyRow& r) {
            return !candidate.empty() && SameTextLatin(r.EPOSTGUID, candidate);
        });
        // Until both are found, a higher line replaces what a lower one of the same kind gave: a brace
        // text below the quoted request (a footer, a signature) does not hide the request's GUID.
        if (company != rows.end()) {
            ACompanyGuid = candidate;
            companies.SetRecNo(static_cast<size_t>(company - rows.begin()));
        } else {
            AMailGuid = candidate;
        }
        if (!IsBlank(ACompanyGuid) && !IsBlank(AMailGuid))
            return true;
    }
    return false;
}

bool TdmEPost::SelectReceivingCompany(GMimeMessage* message, TCompanyList& companies, bool separateMailboxes,
                                      const std::string& AUserName) {
    if (separateMailboxes)
        return SelectCompanyByAddress(companies, AUserName);
    if (companies.RecordCount() == 1) {
        companies.SetRecNo(0);
        return true;
    }
    bool companyFound = false;
    for (auto type : {GMIME_ADDRESS_TYPE_TO, GMIME_ADDRESS_TYPE_CC})
        for (const std::string& address : MessageAddresses(message, type))
            if (!companyFound && SelectCompanyByAddress(companies, address))
                companyFound = true;
    return companyFound;
}

// ---- the run ----

namespace {
// A message the mail library cannot parse goes back as it came: its bytes, whole, as an attachment of
// a message of its own.
GMimePtr<GMimeMessage> UnparsedMessage(const std::string& raw) {
    InitMime();
    GMimePtr<GMimeMessage> message(g_mime_message_new(TRUE));
    GMimePtr<GMimeMultipart> mixed(g_mime_multipart_new_with_subtype("mixed"));
    GMimePtr<GMimePart> original(g_mime_part_new_with_type("application", "octet-stream"));
    g_mime_part_set_filename(original.get(), "meddelande.eml");
    g_mime_object_set_disposition(GMIME_OBJECT(original.get()), "attachment");
    GMimePtr<GMimeStream> bytes(g_mime_stream_mem_new_with_buffer(raw.data(), raw.size()));
    GMimePtr<GMimeDataWrapper> content(
        g_mime_data_wrapper_new_with_stream(bytes.get(), GMIME_CONTENT_ENCODING_DEFAULT));
    g_mime_part_set_content(original.get(), content.get());
    g_mime_part_set_content_encoding(original.get(), GMIME_CONTENT_ENCODING_BASE64);
    g_mime_multipart_add(mixed.get(), GMIME_OBJECT(original.get()));
    g_mime_message_set_mime_part(message.get(), GMIME_OBJECT(mixed.get()));
    return message;
}

// Who sent a message: its From address, else its Sender's.
std::string SenderOf(GMimeMessage* message, const std::vector<std::string>& senderHeader) {
    InternetAddressList* from = g_mime_message_get_from(message);
    for (int i = 0; from && i < internet_address_list_length(from); ++i) {
        InternetAddress* a = internet_address_list_get_address(from, i);
        if (INTERNET_ADDRESS_IS_MAILBOX(a))
            return Str(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a)));
    }
    return senderHeader.empty() ? std::string() : senderHeader.front();
}
} // namespace

bool TdmEPost::FileAttachments(const TIncomingMail& mail, std::string& why) {
    auto progress = [this](const std::string& line) { myTCPClient.SendMessage(MsgCatProgress, line); };
    const TCompanyRow company = dmData->cdsCompanies.Current();
    dmData->OpenCompany(company.GUID, "");
    std::string imageStream, pdfStream;
    // Each attachment not filed with its reason, in order; one passed over (an "ATT" name, an empty file)
    // is no reason to return the message while something else of it is filed.
    struct TNotFiled {
        std::string Reason;
        bool PassedOver;
    };
    std::vector<TNotFiled> notFiled;
    bool anySaved = false;
    for (const auto& [number, candidate] : mail.Candidates) {
        if (mail.IsInline(candidate))
            continue;
        const std::string shownName = TdmData::BaseFileName(candidate.FileName);
        if (IsAttStandIn(candidate)) {
            notFiled.push_back({shownName + ": Filer vars namn börjar med ATT sparas inte", true});
            continue;
        }
        imageStream.clear();
        pdfStream.clear();
        std::string& stream = UpperAscii(Extension(candidate.FileName)) == ".PDF" ? pdfStream : imageStream;
        try {
            stream = PartContent(candidate.Part);
        } catch (const std::exception& e) {
            progress(e.what());
            notFiled.push_back({shownName + ": " + e.what(), false});
            continue;
        }
        // An empty file carries nothing to file.
        if (stream.empty()) {
            notFiled.push_back({shownName + ": Filen är tom", true});
            continue;
        }
        TdmData::TIntakeFailure failure;
        if (dmData->SaveImage(imageStream, pdfStream, candidate.FileName, false, &failure)) {
            progress("Sparar bild till " + company.NAME);
            anySaved = true;
            continue;
        }
        if (!failure.Permanent) {
            why = failure.Text;
            WaitsForBlobStore = failure.StoreUnavailable;
            dmData->Rollback();
            return false;
        }
        notFiled.push_back({shownName + ": " + failure.Text, false});
    }
    // A message of which nothing was filed is not done with: each attachment passed over is a reason.
    std::vector<std::string> failures;
    for (const TNotFiled& n : notFiled)
        if (!n.PassedOver || !anySaved)
            failures.push_back(n.Reason);
    // The message's images are committed together. What could not be filed goes back to a person
    // first: should that fail, nothing is kept and the message waits for the next run.
    if (!failures.empty()) {
        const std::vector<std::string> to = MessageAddresses(IdMessage.get(), GMIME_ADDRESS_TYPE_TO);
        if (!ReturnUnknownMail(to.empty() ? std::string() : to.front(), true, true, failures)) {
            why = "Meddelandet kunde inte returneras";
            dmData->Rollback();
            return false;
        }
    }
    dmData->Commit();
    return true;
}

bool TdmEPost::HandleMessage(const std::string& AUserName, std::string& why) {
    auto progress = [this](const std::string& line) { myTCPClient.SendMessage(MsgCatProgress, line); };
    TCompanyList& companies = dmData->cdsCompanies;
    GMimeMessage* message = IdMessage.get();
    const TIncomingMail mail = ClassifyMessage(message);
    const bool hasAttachment = mail.HasAttachment();
    const std::string replyText = mail.ReplyText();
    const std::string storedBody = mail.StoredBody();
    const std::vector<std::string> to = MessageAddresses(message, GMIME_ADDRESS_TYPE_TO);
    const std::string firstTo = to.empty() ? std::string() : to.front();

    std::string companyGuid, mailGuid;
    if (ParseReplyGuids(replyText, companies, companyGuid, mailGuid)) {
        std::string rejection;
        if (dmData->UpdateInvoice(companyGuid, mailGuid, storedBody, ReplyMessageOf(message), &rejection))
            return true;
        if (rejection.empty()) {
            why = "Svaret kunde inte bokas";
            return false;
        }
        // A reply to a request that is not on record goes back to a person.
        if (ReturnUnknownMail(firstTo, true, true, {rejection}))
            return true;
        why = "Meddelandet kunde inte returneras";
        return false;
    }

    const bool companyFound = SelectReceivingCompany(
        message, companies,
        SameTextAscii(dmData->ADefault.GetDefault("", "epost", "separatakonto", "N"), "J"), AUserName);

    if (hasAttachment && companyFound)
        return FileAttachments(mail, why);

    progress("Mottagare:");
    for (const std::string& address : to)
        progress(address);
    if (to.empty())
        progress("Hittar ingen mottagare:");
    if (ReturnUnknownMail(firstTo, hasAttachment, companyFound))
        return true;
    why = "Meddelandet kunde inte returneras";
    return false;
}

namespace {
// The mailbox as the handling marks name it: protocol, user and server.
std::string AccountOf(const TIncomingMailSession& session) {
    return std::string(MailProtocolName(session.Protocol())) + " " + session.Server().UserName + "@" +
           session.Server().Host + ":" + std::to_string(session.Server().Port);
}

// A message as the lines about its record name it: by the server's unique id, else by its checksum.
std::string NamedBy(const TMessageIdentity& id) {
    if (id.MessageId.empty())
        return "med kontrollsumman " + id.Sha256;
    return (id.Account.starts_with("POP3 ") ? "med UIDL " : "med UID ") + id.MessageId;
}
} // namespace

std::unique_ptr<THandlingState> TdmEPost::OpenHandlingState(TIncomingMailSession& session,
                                                            const std::vector<std::string>& ids) {
    if (THandlingState::WorkerFile.empty())
        return nullptr;
    auto state =
        std::make_unique<THandlingState>(THandlingState::WorkerFile, [this](const std::string& line) {
            myTCPClient.SendMessage(MsgCatError, line);
        });
    for (const auto& [crashed, fault] : state->Crashed()) {
        const std::string named = crashed.Identity.MessageId.empty()
                                      ? "med kontrollsumman " + crashed.Identity.Sha256
                                      : crashed.Identity.MessageId;
        myTCPClient.SendMessage(
            MsgCatError,
            fault ? FormatText("Tjänsten kraschade medan meddelandet %s i %s behandlades (%s av %s "
                               "krascher innan det returneras obehandlat)",
                               {named, crashed.Identity.Account, std::to_string(crashed.Faults),
                                std::to_string(THandlingState::SetAsideAtFaults)})
                  : FormatText("Tjänsten avbröts medan meddelandet %s i %s behandlades (%s av %s avbrott "
                               "innan det returneras obehandlat)",
                               {named, crashed.Identity.Account, std::to_string(crashed.Interruptions),
                                std::to_string(THandlingState::SetAsideAtInterruptions)}));
    }
    // A message that left the mailbox (a server without unique ids tells nothing) has no record to keep.
    std::vector<std::string> listed;
    for (const std::string& id : ids)
        listed.push_back(session.UniqueId(id));
    if (std::none_of(listed.begin(), listed.end(), [](const std::string& u) { return u.empty(); }))
        state->KeepListed(AccountOf(session), listed);
    return state;
}

void TdmEPost::SetAside(THandlingState& state, const TMessageIdentity& identity, const std::string& note,
                        const std::string& id) {
    // Without a unique id the message is known again before it is fetched by its head, where the server
    // gives it.
    std::string headKey;
    if (identity.MessageId.empty() && incoming_) {
        try {
            headKey = incoming_->HeadKey(id);
        } catch (const std::exception&) {
            // Then it is known only once it is fetched.
        }
    }
    state.SetAside(identity, note, headKey);
    THandlingState::FirstNaming(identity);
    myTCPClient.SendMessage(
        MsgCatError,
        FormatText(
            identity.MessageId.empty() && headKey.empty()
                ? "Meddelandet %s i %s läggs åt sidan: det ligger kvar i brevlådan och behandlas inte "
                  "igen. Servern kan inte ange vilket meddelande det är utan att det hämtas, så det hämtas "
                  "vid varje körning. %s"
                : "Meddelandet %s i %s läggs åt sidan: det ligger kvar i brevlådan och hämtas inte igen. "
                  "%s",
            {NamedBy(identity), identity.Account, note}));
}

void TdmEPost::PassSetAside(const TMessageIdentity& identity, const std::string& note, bool fetched) {
    if (THandlingState::FirstNaming(identity))
        myTCPClient.SendMessage(
            MsgCatError,
            FormatText(fetched
                           ? "Meddelandet %s i %s är lagt åt sidan: det ligger kvar i brevlådan och "
                             "behandlas inte. Servern kan inte ange vilket meddelande det är utan att det "
                             "hämtas, så det hämtas vid varje körning. %s"
                           : "Meddelandet %s i %s är lagt åt sidan: det ligger kvar i brevlådan och hämtas "
                             "inte. %s",
                       {NamedBy(identity), identity.Account, note}));
}

std::string TdmEPost::ReturnFailureNote(const std::string& what) const {
    return what + " och kunde inte returneras: " + LastReturnFailure.Text +
           (LastReturnFailure.NoticeSent ? " Ett kort meddelande om det skickades till returadressen." : "");
}

bool TdmEPost::ReturnCrashed(const std::string& id, const std::string& raw, const TMessageIdentity& identity,
                             bool fault, THandlingState& state) {
    auto progress = [this](const std::string& line) { myTCPClient.SendMessage(MsgCatProgress, line); };
    // It crashed the worker, perhaps while it was parsed: it goes back as it came, unread.
    const std::string named = identity.MessageId.empty()
                                  ? "nummer " + id
                                  : (isPOP3() ? "med UIDL " : "med UID ") + identity.MessageId;
    const std::string times = std::to_string(THandlingState::SetAsideAtInterruptions);
    progress(fault ? "Meddelandet " + named + " fick tjänsten att krascha och returneras obehandlat"
                   : "Tjänsten avbröts " + times + " gånger medan meddelandet " + named +
                         " behandlades, så det returneras obehandlat");
    IdMessage = UnparsedMessage(raw);
    if (ReturnUnknownMail("", true, true,
                          {fault ? "Meddelandet fick tjänsten att krascha och har inte behandlats"
                                 : "Tjänsten avbröts " + times +
                                       " gånger medan meddelandet behandlades, så det har inte behandlats"},
                          true))
        return true;
    if (LastReturnFailure.Permanent) {
        SetAside(state, identity,
                 ReturnFailureNote(fault ? "Det fick tjänsten att krascha"
                                         : "Tjänsten avbröts " + times + " gånger medan det behandlades"),
                 id);
        return false;
    }
    myTCPClient.SendMessage(
        MsgCatError,
        fault ? "Meddelandet " + named +
                    " fick tjänsten att krascha och har inte behandlats. Det kunde inte returneras och "
                    "ligger kvar i brevlådan."
              : "Tjänsten avbröts " + times + " gånger medan meddelandet " + named +
                    " behandlades, och det har inte behandlats. Det kunde inte returneras och "
                    "ligger kvar i brevlådan.");
    return false;
}

void TdmEPost::GetEMails(const std::string& AUserName) {
    auto progress = [this](const std::string& line) { myTCPClient.SendMessage(MsgCatProgress, line); };
    std::string failure;
    try {
        if (!dmData)
            throw EmyException("E-postmodulen saknar datamodul");
        dmData->PrepareBlobStore();

        SetInloggning(AUserName);
        TIncomingMailSession& session = ConnectIncoming();
        const std::vector<std::string> ids = session.ListMessages();
        progress("Hämtar " + std::to_string(ids.size()) + " meddelande");

        const std::unique_ptr<THandlingState> state = OpenHandlingState(session, ids);
        const std::string account = AccountOf(session);
        // Without unique ids the records are kept by the bytes of the messages a whole run fetched.
        std::set<std::string> fetchedWithoutId;
        bool wholeRun = true;

        for (const std::string& id : ids) {
            IdMessage.reset();
            LastReturnFailure = {};
            WaitsForBlobStore = false;
            const std::string uniqueId = session.UniqueId(id);
            // A message set aside stays where it is, unread.
            if (const THandlingState::TRecord* aside =
                    state ? state->SetAsideUnder(account, uniqueId) : nullptr) {
                PassSetAside(aside->Identity, aside->Note, false);
                continue;
            }
            // Without a unique id, by its size and header lines where the server gives them alone.
            if (state && uniqueId.empty() && state->SetAsideWithoutId(account)) {
                if (const THandlingState::TRecord* aside =
                        state->SetAsideByHead(account, session.HeadKey(id))) {
                    fetchedWithoutId.insert(aside->Identity.Sha256);
                    PassSetAside(aside->Identity, aside->Note, false);
                    continue;
                }
            }
            std::string raw;
            try {
                raw = session.FetchMessage(id);
            } catch (const EMessageVanished& e) {
                // Another mail program took it since the listing: nothing is left to handle.
                progress(e.what());
                if (AskAvbryt()) {
                    wholeRun = false;
                    break;
                }
                continue;
            }
            const TMessageIdentity identity = MessageIdentity(account, uniqueId, raw);
            if (uniqueId.empty())
                fetchedWithoutId.insert(identity.Sha256);
            const THandlingState::TRecord* record = state ? state->Find(identity) : nullptr;
            if (record && record->SetAside) {
                PassSetAside(record->Identity, record->Note, true);
                continue;
            }
            if (record && record->Due()) {
                if (ReturnCrashed(id, raw, identity, record->Faults >= THandlingState::SetAsideAtFaults,
                                  *state)) {
                    session.MarkDeleted(id);
                    // The record goes once the message has left the mailbox (a listing without it).
                    if (identity.MessageId.empty())
                        state->Forget(identity);
                }
                if (AskAvbryt()) {
                    wholeRun = false;
                    break;
                }
                continue;
            }

            // Marked from the parsing on: a message that crashes the parser is set aside too.
            const THandlingGuard handling(state.get(), identity);
            if (BeforeHandling)
                BeforeHandling(raw);
            // The message takes the bytes over (a large mail is held once); raw keeps them when it is none.
            IdMessage = ParseMimeMessageInPlace(raw);
            bool done = false;
            std::string why, from, subject;
            std::vector<std::string> sender;
            if (IdMessage) {
                sender = MessageAddresses(IdMessage.get(), GMIME_ADDRESS_TYPE_SENDER);
                subject = Str(g_mime_message_get_subject(IdMessage.get()));
                from = SenderOf(IdMessage.get(), sender);
            }
            if (!IdMessage) {
                // What cannot be parsed goes back as it came; it never blocks the messages after it.
                progress("Meddelande " + id + " kunde inte tolkas");
                IdMessage = UnparsedMessage(raw);
                done = ReturnUnknownMail("", true, true, {"Meddelandet kunde inte tolkas"}, true);
                if (!done)
                    why = "Meddelandet kunde inte returneras";
            } else {
                progress("Hämtar: " + (sender.empty() ? std::string() : sender.front()) + ": " + subject);
                try {
                    done = HandleMessage(AUserName, why);
                } catch (const std::exception& e) {
                    why = e.what();
                    progress(why);
                }
            }
            if (done) {
                session.MarkDeleted(id);
            } else {
                // Nothing of it is kept: it is handled whole the next time.
                try {
                    dmData->Rollback();
                } catch (const std::exception&) {
                    // The connection is gone; the server drops the transaction with it.
                }
                if (state && LastReturnFailure.Permanent)
                    // It can never be returned: it stays, and later runs pass it by.
                    SetAside(*state, identity,
                             ReturnFailureNote(
                                 IdMessage ? FormatText("Det kom från %s med ämnet \"%s\"", {from, subject})
                                           : std::string("Det kunde inte tolkas")),
                             id);
                else
                    // Kept for an unavailable blob store or SMTP server (its line on the error channel said
                    // so) or for a stop, which may have ended its handling: nothing went wrong.
                    myTCPClient.SendMessage(
                        WaitsForBlobStore || LastReturnFailure.SmtpUnavailable || AskAvbryt() ? MsgCatProgress
                                                                                              : MsgCatError,
                        FormatText("Meddelandet från %s med ämnet \"%s\" ligger kvar i brevlådan och hämtas "
                                   "igen nästa gång: %s",
                                   {from, subject, why}));
            }

            if (AskAvbryt()) {
                wholeRun = false;
                break;
            }
        }
        if (state && wholeRun)
            state->KeepFetched(account, fetchedWithoutId);
    } catch (const std::exception& e) {
        failure = e.what();
    }

    // The end, also after a failure or a stop: the messages handled so far leave the mailbox.
    IdMessage.reset();
    try {
        DisconnectIncoming(true);
    } catch (const std::exception& e) {
        if (failure.empty())
            failure = e.what();
        else
            progress(e.what());
    }
    try {
        DisconnectSmtp();
    } catch (const std::exception&) {
    }
    SetLogActive(false);
    if (!failure.empty())
        progress(failure);
}
