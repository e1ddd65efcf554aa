/*
 * Keeps one process-wide handler in an atomic pointer; FatalError calls it if set, and aborts
 * itself should that call return.
 */
#include "util/fatal_error.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace vcjuke {

namespace {
std::atomic<FatalErrorHandler> g_handler{nullptr};
}  // namespace

void SetFatalErrorHandler(FatalErrorHandler handler) {
    g_handler.store(handler);
}

void FatalError(const char* text) {
    if (FatalErrorHandler handler = g_handler.load()) handler(text);
    std::fprintf(stderr, "%s\n", text);
    std::abort();
}

}  // namespace vcjuke
