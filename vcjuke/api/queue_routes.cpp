#include "api/queue_routes.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <mutex>

#include "api/instance_route_support.h"
#include "http/reply.h"
#include "http/request_body.h"
#include "instance/bot.h"
#include "instance/bot_instance.h"
#include "model/media_info.h"
#include "util/number_text.h"

namespace vcjuke {

namespace {

// A queue body holds at most 101 identifiers; far larger ones are refused
// before they are held in memory.
constexpr std::uint64_t kMaxQueueBodyBytes = 1024 * 1024;
constexpr std::size_t kMaxQueueEntries = 100;

// The seek target as the route takes it: a decimal number rounded to single
// precision; nothing when it is no number or not finite there.
std::optional<float> SeekPercent(std::string_view text) {
    std::optional<double> parsed = ParseDecimalFloat(text);
    if (!parsed || !std::isfinite(*parsed) || std::fabs(*parsed) > FLT_MAX) return std::nullopt;
    return static_cast<float>(*parsed);
}

// The current track's duration in ms, or nothing while there is none.
std::optional<int64_t> CurrentDuration(Bot& bot, BotInstance& instance) {
    // The library fields change under the bot's Lock, the track under
    // MutexInstance (the order of the status route).
    std::lock_guard library(bot.Lock);
    std::lock_guard lock(instance.MutexInstance);
    if (!instance.CurrentTrack) return std::nullopt;
    return instance.CurrentTrack->Duration;
}

// The library item of the path's ":uuid", or null.
std::shared_ptr<MediaInfo> PathItem(AuthenticatedInstanceRequest& r) {
    const std::string id(r.Vars.ByName("uuid"));
    return id.empty() ? nullptr : r.Bot->FindFile(id);
}

void Enqueue(router::ResponseWriter& w, AuthenticatedInstanceRequest& r, bool front) {
    const char* action = front ? "QUEUE-PREPEND" : "QUEUE-APPEND";
    std::shared_ptr<MediaInfo> item = PathItem(r);
    // A folder never plays: in the queue it would only stand in the way.
    if (!item || item->IsFolder()) return WriteJsonBody(w, kJsonFailure);
    const bool queued =
        front ? r.Instance->PrependToQueue(item->UUID) : r.Instance->AddToQueue(item->UUID);
    r.Instance->Logf(LOG_INFO, "%s [%s] %s", action, r.Session.Username.c_str(),
                     queued ? "OK" : "NOK");
    WriteJsonBody(w, queued ? kJsonSuccess : kJsonFailure);
}

}  // namespace

void apiInstanceSeek(router::ResponseWriter& w, AuthenticatedInstanceRequest& r) {
    if (!TakeAction(w, *r.Instance)) return;
    std::optional<float> value = SeekPercent(r.Vars.ByName("val"));
    if (!value) return WriteJsonBody(w, kJsonFailure);
    const double percent = std::clamp<double>(*value, 0.0, 100.0);
    bool sought = true;  // nothing to seek in counts as done
    if (std::optional<int64_t> duration = CurrentDuration(*r.Bot, *r.Instance)) {
        // A track that has ended, or whose input refused the seek, did not
        // move: no success is claimed for it.
        sought = r.Instance->Seek(
            static_cast<int64_t>(static_cast<double>(*duration) / 100.0 * percent));
    }
    WriteJsonBody(w, sought ? kJsonSuccess : kJsonFailure);
    r.Instance->Logf(LOG_INFO, "SEEK [%s] %f %s", r.Session.Username.c_str(),
                     static_cast<double>(*value), sought ? "OK" : "NOK");
}

void apiInstanceQueue(router::ResponseWriter& w, AuthenticatedInstanceRequest& r) {
    WriteStandardJson(w, r.Instance->QueueSnapshot());
}

void apiInstanceSetQueue(router::ResponseWriter& w, AuthenticatedInstanceRequest& r) {
    if (RefusedWithout(w, r, PRIV_ADMINQUEUE, "User may not patch the queue")) return;
    const std::string& name = r.Session.Username;
    std::error_code ec;
    std::optional<std::string> body = ReadBodyToString(r.Request, kMaxQueueBodyBytes, ec);
    std::optional<std::vector<std::string>> list;
    if (!body || jsonex::Unmarshal(*body, list) || !list) {
        WriteJsonBody(w, kJsonFailure);
        r.Instance->Logf(LOG_INFO, "QUEUE-SET [%s] NOK", name.c_str());
        return;
    }
    if (list->size() > kMaxQueueEntries) {
        WriteJsonBody(w, kJsonFailure);
        r.Instance->Logf(LOG_INFO, "QUEUE-SET [%s] NOK; TOO MANY ENTRIES", name.c_str());
        return;
    }
    r.Instance->SetQueue(*list);
    WriteJsonBody(w, kJsonSuccess);
    r.Instance->Logf(LOG_INFO, "QUEUE-SET [%s] OK", name.c_str());
}

void apiInstanceQueueAppend(router::ResponseWriter& w, AuthenticatedInstanceRequest& r) {
    if (RefusedWithout(w, r, PRIV_ENQUEUE, "User may not enqueue")) return;
    Enqueue(w, r, false);
}

void apiInstanceQueuePrepend(router::ResponseWriter& w, AuthenticatedInstanceRequest& r) {
    if (RefusedWithout(w, r, PRIV_ENQUEUE, "User may not skip the queue")) return;
    Enqueue(w, r, true);
}

}  // namespace vcjuke
