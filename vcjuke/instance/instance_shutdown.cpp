#include "instance/instance_shutdown.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "instance/bot_instance.h"
#include "model/media_info.h"
#include "util/child_process.h"

namespace vcjuke {

namespace {

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The library item the instance plays, if any; transient sources (URLs
// without an identifier) cannot be resumed.
std::optional<std::string> playingItem(BotInstance& instance) {
    if (!instance.Playing) return std::nullopt;
    std::lock_guard lock(instance.MutexInstance);
    if (!instance.CurrentTrack || instance.CurrentTrack->UUID.empty()) return std::nullopt;
    return instance.CurrentTrack->UUID;
}

// Kills the client without a new start and waits for its exit steps; a
// client still being prepared has no process yet and is killed once it has
// one, so that it cannot start after the caller has gone on.
void endClient(BotInstance& instance) {
    bool killed = instance.Kill(false);
    if (!killed) {
        waitFor([&] { return instance.CurrentClientProcess() || !instance.Running; },
                std::chrono::seconds(2));
        instance.Respawn = false;
        if (auto client = instance.CurrentClientProcess()) killed = client->Kill();
    }
    // The client's exit steps clear HasRun on its own thread (a killed
    // process ends at once).
    if (killed) waitFor([&] { return !instance.Running; }, std::chrono::seconds(2));
}

}  // namespace

void StopInstanceForShutdown(BotInstance& instance) {
    if (instance.Running) {
        // Stop() forgets the playing item; the next start resumes it.
        const std::optional<std::string> resume = playingItem(instance);
        instance.Stop();
        {
            std::lock_guard queue(instance.QueueLock);  // the stored document is read under it
            instance.HasRunTrack = resume;
        }
        {
            // The client's exit steps may run after the wait below has given
            // up: they must not clear the flag this store records.
            std::lock_guard spawn(instance.SpawnLock);
            instance.KeepHasRun = true;
            instance.HasRun = true;
        }
        endClient(instance);
    }
    instance.DeinitMode();
}

void StopInstanceForLock(BotInstance& instance) {
    instance.Stop();
    endClient(instance);
    instance.DeinitMode();
}

}  // namespace vcjuke
