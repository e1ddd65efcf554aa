#include "util/memory_release.h"

#include <malloc.h>

#include <atomic>
#include <system_error>

#include "util/guarded_thread.h"

namespace vcjuke {
namespace {

std::atomic<bool> trimPending{false};

}  // namespace

void ReleaseFreedMemorySoon() noexcept {
    if (trimPending.exchange(true)) return;  // the coming trim takes this too
    try {
        GuardedThread("Memory release", [] {
            // Cleared first: what is freed from here on asks for a trim of its own.
            trimPending = false;
            malloc_trim(0);
        }).detach();
    } catch (const std::system_error&) {
        trimPending = false;  // no thread to be had: kept until the next end
    }
}

}  // namespace vcjuke
