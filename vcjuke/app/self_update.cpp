#include "app/self_update.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "core/global_state.h"
#include "core/log.h"
#include "util/crypto_util.h"
#include "util/encodings.h"

namespace vcjuke::update {

namespace {
std::mutex g_update_mutex;
}

std::string SelfHash() {
    auto digest = Sha256File("/proc/self/exe");
    return digest ? Base64Encode(*digest) : std::string();
}

UpdateOutcome Update() {
    // No release service is configured for this build, so no release can be
    // fetched or verified.
    UpdateOutcome outcome;
    outcome.error = "no release service available";
    LogLine("UPDATER", *outcome.error);
    return outcome;
}

UpdateOutcome UpdateExclusively() {
    std::lock_guard lock(g_update_mutex);
    return Update();
}

void UpdateTicker() {
    for (;;) {
        std::this_thread::sleep_for(std::chrono::minutes(30));
        if (UpdateExclusively().installed) Global().NeedsRestart = true;
    }
}

}  // namespace vcjuke::update
