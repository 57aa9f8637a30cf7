/*
 * Keeps one process-wide exception handler behind a mutex and passes failures to it. When none is
 * installed, it writes the failure's message to stderr instead. ExceptionMessage turns any
 * exception_ptr into text, and gives empty text for a null pointer.
 */
#include "engine/CentralHandler.h"

#include <cstdio>
#include <mutex>

namespace {
std::mutex handlerMutex;
TCentralExceptionHandler& installedHandler() {
    static TCentralExceptionHandler handler;
    return handler;
}
} // namespace

void SetCentralExceptionHandler(TCentralExceptionHandler handler) {
    std::lock_guard lock(handlerMutex);
    installedHandler() = std::move(handler);
}

void HandleCentralException(std::exception_ptr failure) noexcept {
    try {
        TCentralExceptionHandler handler;
        {
            std::lock_guard lock(handlerMutex);
            // The handler is copied under the lock and called after the lock is released, so a
            // handler that installs another handler does not deadlock on the mutex.
            handler = installedHandler();
        }
        if (handler)
            handler(failure);
        else
            std::fprintf(stderr, "%s\n", ExceptionMessage(failure).c_str());
    } catch (...) {
        // The handler is the last resort; a failure inside it has nowhere left to go.
    }
}

std::string ExceptionMessage(std::exception_ptr failure) {
    if (!failure)
        return {};
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "Okänt fel";
    }
}
