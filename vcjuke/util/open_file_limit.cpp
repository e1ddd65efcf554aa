/*
 * Raises the soft descriptor limit to the hard one and keeps the limits found at first, so that
 * they can be handed to child processes.
 */
#include "util/open_file_limit.h"

#include <atomic>

namespace vcjuke {

namespace {

// The soft and hard limits at the first raise; published once by `raised`.
rlimit g_found{};
std::atomic<bool> g_raised{false};

}  // namespace

std::optional<OpenFileLimitChange> RaiseOpenFileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
    const rlimit found = limit;
    if (limit.rlim_cur != limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
    }
    // A second call finds the limit already raised; storing that would lose the original. The
    // release store makes g_found visible to readers that see the flag set.
    if (!g_raised.load(std::memory_order_acquire)) {
        g_found = found;
        g_raised.store(true, std::memory_order_release);
    }
    return OpenFileLimitChange{found.rlim_cur, limit.rlim_cur};
}

std::optional<rlimit> OpenFileLimitForChildren() {
    if (!g_raised.load(std::memory_order_acquire)) return std::nullopt;
    return g_found;
}

}  // namespace vcjuke
