// The program's central exception handler: failures that must not fail the operation that met them
// (for example a missing database location while a data module is created) are handed here.
// Each program installs its own handler at start-up, before it starts any worker.
#pragma once

#include <exception>
#include <functional>
#include <string>

using TCentralExceptionHandler = std::function<void(std::exception_ptr failure)>;

// Installs the handler (an empty one restores the default, which writes the message to stderr).
void SetCentralExceptionHandler(TCentralExceptionHandler handler);

// Hands a failure to the installed handler. Callable from any thread; never raises.
void HandleCentralException(std::exception_ptr failure) noexcept;

// The message of a failure: what() of a standard exception, a fixed text otherwise.
std::string ExceptionMessage(std::exception_ptr failure);
