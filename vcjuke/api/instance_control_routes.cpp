/*
 * Handlers that change or read one instance's volume, play switches, recent list and log. Volume
 * and switch writes happen under MutexInstance, and the recent list is read under QueueLock. Those
 * locks are held just for the state itself: replies are written after they are released, so a slow
 * client holds up no other thread. The volume steps share StepVolume, the two switches share
 * SetSwitch.
 */
#include "api/instance_control_routes.h"

#include <algorithm>
#include <string>

#include "api/instance_route_support.h"
#include "http/reply.h"
#include "instance/bot_instance.h"
#include "util/number_text.h"

namespace vcjuke {

namespace {

constexpr int64_t kVolumeStep = 5;

// Sets the volume the mixer reads every tick. MutexInstance serialises the
// writers (chat commands change it too); the mixer reads it without a lock.
int64_t ChangeVolume(BotInstance& instance, int64_t step) {
    int64_t volume;
    {
        std::lock_guard lock(instance.MutexInstance);
        // Read and write share one lock, so two steps up at once from 50 give 60 and neither is
        // lost. The clamp keeps 0 to 100: 98 + 5 is stored as 100, 3 - 5 as 0.
        volume = std::clamp<int64_t>(instance.VolumeNow() + step, 0, 100);
        instance.SetVolume(volume);
    }
    instance.UpdateVolume();
    return volume;
}

void StepVolume(router::ResponseWriter& w, AuthenticatedInstanceRequest& r, int64_t step,
                const char* format) {
    // Privilege comes before quota, so a refused user spends none of the instance's actions. Each
    // check has already written its reply when it stops the handler.
    if (RefusedWithout(w, r, PRIV_PLAYBACK, "User may not playback")) return;
    if (!TakeAction(w, *r.Instance)) return;
    // Reply and log use the value this step stored, not a fresh read that another writer may have
    // changed since.
    const int64_t volume = ChangeVolume(*r.Instance, step);
    WriteJsonBody(w, R"({"success": true, "volume": )" + std::to_string(volume) + "}");
    r.Instance->Logf(LOG_INFO, format, r.Session.Username.c_str(), static_cast<long long>(volume));
}

void SetSwitch(router::ResponseWriter& w, AuthenticatedInstanceRequest& r, bool BotInstance::*field,
               const char* format) {
    // The match is exact: "true" or "01" switches off just as "0" does.
    const bool on = r.Vars.ByName("val") == "1";
    {
        std::lock_guard lock(r.Instance->MutexInstance);
        (*r.Instance).*field = on;
    }
    WriteJsonBody(w, kJsonSuccess);
    r.Instance->Logf(LOG_INFO, format, r.Session.Username.c_str(), on ? "true" : "false");
}

}  // namespace

void apiInstanceVolumeSet(router::ResponseWriter& w, AuthenticatedInstanceRequest& r) {
    if (RefusedWithout(w, r, PRIV_PLAYBACK, "User may not playback")) return;
    std::optional<int64_t> requested = ParseDecimalInt(r.Vars.ByName("volume"));
    // Text that doesn't parse leaves the volume alone. A number outside the range is accepted and
    // clamped: 250 is stored as 100.
    if (!requested) return WriteStatusReply(w, 404);
    {
        std::lock_guard lock(r.Instance->MutexInstance);
        r.Instance->SetVolume(std::clamp<int64_t>(*requested, 0, 100));
    }
    r.Instance->UpdateVolume();
    WriteJsonBody(w, kJsonSuccess);
    r.Instance->Logf(LOG_INFO, "VOLUME-SET [%s] %lld OK", r.Session.Username.c_str(),
                     static_cast<long long>(*requested));
}

void apiInstanceVolumeUp(router::ResponseWriter& w, AuthenticatedInstanceRequest& r) {
    StepVolume(w, r, kVolumeStep, "VOLUME-UP [%s] %lld OK");
}

void apiInstanceVolumeDown(router::ResponseWriter& w, AuthenticatedInstanceRequest& r) {
    StepVolume(w, r, -kVolumeStep, "VOLUME-DN [%s] %lld OK");
}

void apiInstanceShuffle(router::ResponseWriter& w, AuthenticatedInstanceRequest& r) {
    SetSwitch(w, r, &BotInstance::Shuffle, "SHUFFLE [%s] %s OK");
}

void apiInstanceRepeat(router::ResponseWriter& w, AuthenticatedInstanceRequest& r) {
    SetSwitch(w, r, &BotInstance::Repeat, "REPEAT [%s] %s OK");
}

void apiInstanceRecent(router::ResponseWriter& w, AuthenticatedInstanceRequest& r) {
    std::vector<std::string> recent;
    {
        // Playback appends to the list under QueueLock.
        std::lock_guard lock(r.Instance->QueueLock);
        // Recent may be null, and the reply is then an empty list. The copy lets the JSON be
        // written without QueueLock.
        if (r.Instance->Recent) recent = *r.Instance->Recent;
    }
    WriteStandardJson(w, recent);
}

void apiInstanceLog(router::ResponseWriter& w, AuthenticatedInstanceRequest& r) {
    if (!TakeAction(w, *r.Instance)) return;
    WriteStandardJson(w, r.Instance->GetRLog());
}

}  // namespace vcjuke
