// What the worker thread needs of one synchronisation cycle: the cycle's modules behind a small interface.
//
// A cycle object is made by a TCycleFactory at the start of every cycle (on the worker thread) and
// destroyed at its end, whether the cycle succeeded or not. Between cycles nothing exists, so no database
// connection and no mail session outlives a cycle.
//
// Failures are exceptions:
//  - the factory throws when the modules cannot be created (modules made before the failure must be
//    released by the factory itself, RAII);
//  - a stage, GetDefault or SaveDefault throws when it fails beyond what it reports itself (for example
//    an unreachable installation database). The worker then ends the cycle and reports the message.
#pragma once

#include "engine/Defines.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

// One stage of a cycle: a name (for diagnostics) and the work. The worker tests the stop request before
// each stage and skips the stage, without a report, when a stop was asked.
struct TCycleStage {
    std::string Name;
    std::function<void()> Run;
};

// One cycle's modules (the mail data module and the data module, wired to each other).
class TWorkerCycle {
public:
    virtual ~TWorkerCycle() = default;

    // The cycle's stages, in the order they run. Called once per cycle, after the start of the cycle
    // has been reported.
    virtual std::vector<TCycleStage> Stages() = 0;

    // Settings of group "epost" of the installation database, blank user. GetDefault gives def when the
    // setting is missing or its stored value is blank.
    virtual std::string GetDefault(const std::string& id, const std::string& def) = 0;
    virtual void SaveDefault(const std::string& id, const std::string& value) = 0;
};

// What the worker hands to each new cycle.
struct TCycleContext {
    // Log the mail protocol traffic (the mail data module's DetaljeradLog).
    bool DetaljeradLog = false;
    // The worker's stop check, for both modules' AvbrytEvent.
    TTerminatedEvent AvbrytEvent;
    // Waits the given number of one-second steps on the worker thread, ending early on a stop request
    // (the pause after each company of a separate-mailbox fetch).
    std::function<void(int seconds)> Pause;
};

using TCycleFactory = std::function<std::unique_ptr<TWorkerCycle>(const TCycleContext&)>;
