/*
 * Supplies the worker with its per-cycle object: each call of the returned factory builds a
 * TModulesCycle whose mail data module is linked to its own data module. The cycle runs one stage,
 * which reads the company list, and keeps its values among the installation's settings.
 */
#include "CycleFactory.h"

#include "engine/DataModule.h"
#include "engine/EPostData.h"
#include "support/brFunc.h"

namespace {
// One cycle's modules: the mail data module, then the data module (freed in the opposite order).
class TModulesCycle : public TWorkerCycle {
public:
    explicit TModulesCycle(const TCycleContext& context) : context_(context) {
        dmEpost.DetaljeradLog = context.DetaljeradLog;
        // dmData is declared after dmEpost, but it is already constructed when this body runs, so
        // the pointer is valid here.
        dmEpost.dmData = &dmData;
        dmEpost.AvbrytEvent = context.AvbrytEvent;
        dmData.AvbrytEvent = context.AvbrytEvent;
    }

    std::vector<TCycleStage> Stages() override {
        return {
            {"GetCompanies", [this] { dmData.GetCompanies(); }},
        };
    }

    std::string GetDefault(const std::string& id, const std::string& def) override {
        // The values live in the installation's store (ADefault), with a blank user and group
        // "epost", not in the selected company's settings.
        return dmData.ADefault.GetDefault("", "epost", id, def);
    }
    void SaveDefault(const std::string& id, const std::string& value) override {
        dmData.ADefault.SaveDefault("", "epost", id, value);
    }

private:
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
