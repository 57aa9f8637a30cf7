// The production cycle factory: the modules that the worker creates for each cycle.
#pragma once

#include "engine/WorkerCycle.h"

TCycleFactory MakeCycleFactory();
