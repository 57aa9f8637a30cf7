#include "CycleFactory.h"

#include "support/brFunc.h"

namespace {
// Stand-in until the data modules are wired in: a cycle without stages whose settings store fails the
// way an unreachable installation database does.
class TUnconnectedCycle : public TWorkerCycle {
public:
    std::vector<TCycleStage> Stages() override { return {}; }
    std::string GetDefault(const std::string&, const std::string&) override { fail(); }
    void SaveDefault(const std::string&, const std::string&) override { fail(); }

private:
    [[noreturn]] static void fail() { throw EmyException("Ingen anslutning till installationsdatabasen"); }
};
} // namespace

TCycleFactory MakeCycleFactory() {
    return [](const TCycleContext&) -> std::unique_ptr<TWorkerCycle> {
        return std::make_unique<TUnconnectedCycle>();
    };
}
