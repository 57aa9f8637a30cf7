#include "engine/worker/CycleFactory.h"

#include "engine/DataModule.h"
#include "engine/EPostData.h"
#include "support/brFunc.h"

namespace {
// One cycle's modules: the mail data module, then the data module (freed in the opposite order).
class TModulesCycle : public TWorkerCycle {
public:
    explicit TModulesCycle(const TCycleContext& context) : context_(context) {
        dmEpost.DetaljeradLog = context.DetaljeradLog;
        dmEpost.dmData = &dmData;
        dmEpost.AvbrytEvent = context.AvbrytEvent;
        dmData.AvbrytEvent = context.AvbrytEvent;
    }

    std::vector<TCycleStage> Stages() override {
        return {
            {"GetCompanies", [this] { dmData.GetCompanies(); }},
            {"GetEMails", [this] { FetchMail(); }},
            {"SendEmails", [this] { dmEpost.SendEmails(); }},
            {"SendReminders", [this] { dmEpost.SendReminders(); }},
        };
    }

    std::string GetDefault(const std::string& id, const std::string& def) override {
        return dmData.ADefault.GetDefault("", "epost", id, def);
    }
    void SaveDefault(const std::string& id, const std::string& value) override {
        dmData.ADefault.SaveDefault("", "epost", id, value);
    }

private:
    // The shared mailbox once, or with separate mailboxes each served company's own, in list order,
    // with a ten-second pause after each. The walk keeps its own position: a fetch moves the list's
    // current row while it looks companies up.
    void FetchMail() {
        if (!SameTextAscii(GetDefault("separatakonto", "N"), "J")) {
            dmEpost.GetEMails("");
            return;
        }
        std::vector<std::string> mailboxes;
        for (const auto& company : dmData.cdsCompanies.Rows())
            if (SameTextAscii(company.EPOSTDEDOVIVOZI, "J") && !IsBlank(company.EPOSTADRESS))
                mailboxes.push_back(company.EPOSTADRESS);
        for (const auto& mailbox : mailboxes) {
            if (stopRequested())
                return;
            dmEpost.GetEMails(mailbox);
            if (context_.Pause)
                context_.Pause(10);
        }
    }

    bool stopRequested() {
        bool stop = false;
        if (context_.AvbrytEvent)
            context_.AvbrytEvent(this, stop);
        return stop;
    }

    TCycleContext context_;
    TdmEPost dmEpost;
    TdmData dmData;
};
} // namespace

TCycleFactory MakeCycleFactory() {
    return [](const TCycleContext& context) -> std::unique_ptr<TWorkerCycle> {
        return std::make_unique<TModulesCycle>(context);
    };
}
