// What an error report tells about the program at a failure: its threads, the symbolised stack where the
// failure was thrown, and the modules loaded.
#pragma once

#include <exception>
#include <string>

// The stack of the point where the failure was thrown (recorded for every throw of the program), each
// frame with its function, source file and line where the debug information tells them; empty when the
// throw was not recorded.
std::string ThrowStack(const std::exception_ptr& failure);
// The process's threads: id and name, one per line.
std::string ThreadList();
// The modules loaded: address range and file, one per line.
std::string ModuleList();
