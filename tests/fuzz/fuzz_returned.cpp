// Any bytes as a fetched message that goes back to a person, as the fetch run returns it: classified,
// looked at for the marks of automatic mail, its receiving company looked for, each attachment named in the notice as one that could not be filed,
// the message rewritten and serialised. What goes out must parse again.
#include "engine/DataModule.h"
#include "engine/EPostData.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string raw(reinterpret_cast<const char*>(data), size);
    const GMimePtr<GMimeMessage> message = ParseMimeMessage(raw);
    if (!message)
        return 0;
    const TdmEPost::TIncomingMail mail = TdmEPost::ClassifyMessage(message.get());
    TCompanyRow company;
    company.EPOSTADRESS = "faktura@norrsken.test";
    TCompanyList companies;
    companies.Load({company, company});
    const bool companyFound = TdmEPost::SelectReceivingCompany(message.get(), companies, false, "");
    // Whether it is automatic, and the failed recipients of what looks like a delivery report.
    TdmEPost::AutomaticBecause(message.get(), {"pendrix@norrsken.test"});
    TdmEPost::FailedDeliveries(message.get());
    std::vector<std::string> failures;
    for (const auto& [number, candidate] : mail.Candidates)
        failures.push_back(TdmData::BaseFileName(candidate.FileName) + ": Bilden är skadad <&>");
    const std::string returned =
        TdmEPost::ReturnedMessage(message.get(), mail.HasAttachment(), companyFound, failures,
                                  "pendrix@norrsken.test", {"ekonomi@norrsken.test", "attest@norrsken.test"});
    if (!ParseMimeMessage(returned))
        std::abort();
    return 0;
}
