// The production cycle factory: the modules that the worker creates for each cycle.
#pragma once

#include "engine/worker/WorkerCycle.h"

TCycleFactory MakeCycleFactory();
