// Any bytes as a fetched message, through what the fetch run reads of it before any database is asked:
// the message parsed, its texts and image or PDF attachments found (each attachment decoded), the reply
// text searched for a company's and a request's GUID, and for a message that is no reply, its receiving
// company looked for.
#include "engine/EPostData.h"
#include "support/brFunc.h"

#include <cstdint>

namespace {
TCompanyList Companies() {
    TCompanyRow a, b;
    a.GUID = "{GUID-A}";
    a.EPOSTGUID = "{A1B2C3D4-0000-4000-8000-00000000000A}";
    a.EPOSTADRESS = "faktura@norrsken.test";
    b.GUID = "{GUID-B}";
    b.EPOSTGUID = "{A1B2C3D4-0000-4000-8000-00000000000B}";
    b.EPOSTADRESS = "leverantörsreskontra@ångbåt.test";
    TCompanyList list;
    list.Load({a, b});
    return list;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string raw(reinterpret_cast<const char*>(data), size);
    const GMimePtr<GMimeMessage> message = ParseMimeMessage(raw);
    if (!message)
        return 0; // such a message goes back as it came
    const TdmEPost::TIncomingMail mail = TdmEPost::ClassifyMessage(message.get());
    (void)mail.HasAttachment();
    (void)mail.StoredBody();
    for (const auto& [number, candidate] : mail.Candidates) {
        try {
            (void)TdmEPost::PartContent(candidate.Part);
        } catch (const EmyException&) {
            // an attachment that cannot be decoded goes back with its reason
        }
    }
    TCompanyList companies = Companies();
    std::string companyGuid, mailGuid;
    if (!TdmEPost::ParseReplyGuids(mail.ReplyText(), companies, companyGuid, mailGuid))
        for (const bool separateMailboxes : {false, true})
            (void)TdmEPost::SelectReceivingCompany(message.get(), companies, separateMailboxes,
                                                   "faktura@norrsken.test");
    return 0;
}
