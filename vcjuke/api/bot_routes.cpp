/*
 * Answers the routes for a bot's log, its information and its instances, and the administrator's
 * listings. A bot's view is encoded to text under that bot's Lock and then placed unchanged into
 * the reply, so the Lock is not held while the reply is written. Creating and deleting an instance
 * each touch both the bot's instances in memory and a stored row, and one process-wide mutex keeps
 * such changes apart. User routes get their bot from `auth`; the administrator routes test the
 * token themselves.
 */
#include "api/bot_routes.h"

#include <unistd.h>

#include <fstream>
#include <mutex>
#include <vector>

#include "api/privilege_check.h"
#include "core/global_state.h"
#include "decoder/ffmpeg_setup.h"
#include "http/reply.h"
#include "http/request_body.h"
#include "instance/bot.h"
#include "instance/bot_instance.h"

namespace vcjuke {

namespace {

// Port of the voice-chat server a new instance starts with.
constexpr std::int64_t kDefaultServerPort = 9987;

// A JSON text encoded elsewhere, written as it is.
struct EncodedJson {
    // Has to be a complete JSON value when the reply is encoded, because nothing here checks or
    // quotes it.
    std::string text;
    jsonex::MarshalResult MarshalJSON() const { return jsonex::MarshalResult::Ok(text); }
};

struct SystemInfo {
    std::vector<std::string> Codecs;
    std::vector<std::string> Formats;
    // The downloader passed its start-up test: without it every download
    // job fails, which the page says before a download is started.
    bool Downloads = false;

    static jsonex::Fields JsonFields() {
        return {jsonex::Field("Codecs", &SystemInfo::Codecs, "codecs"),
                jsonex::Field("Formats", &SystemInfo::Formats, "formats"),
                jsonex::Field("Downloads", &SystemInfo::Downloads, "downloads")};
    }
};

struct BotInfoReply {
    EncodedJson Bot;
    float UsageMemory = 0;
    SystemInfo System;

    static jsonex::Fields JsonFields() {
        return {jsonex::Computed<BotInfoReply>(
                    "Bot", [](const BotInfoReply& r) { return r.Bot; }, "bot"),
                jsonex::Field("UsageMemory", &BotInfoReply::UsageMemory, "usageMemory"),
                jsonex::Field("System", &BotInfoReply::System, "system")};
    }
};

// The bot's view form, read under its Lock (which guards SpaceUsed).
std::string BotView(Bot& bot) {
    std::lock_guard lock(bot.Lock);
    return jsonex::Marshal(bot).text;
}

// Resident memory of the process in MiB; 0 when it cannot be read.
float ResidentMiB() {
    std::ifstream statm("/proc/self/statm");
    long long totalPages = 0, residentPages = 0;
    if (!(statm >> totalPages >> residentPages)) return 0;
    // The second number of statm counts pages: 2560 resident pages of 4096 bytes are 10485760
    // bytes, which gives 10 MiB.
    const double bytes =
        static_cast<double>(residentPages) * static_cast<double>(::sysconf(_SC_PAGESIZE));
    return static_cast<float>(bytes / 1048576.0);
}

// Creating and deleting instances, one at a time: the instance quota is
// tested and used in one step.
std::mutex& InstanceChanges() {
    // Built on first use, which C++ makes thread-safe. It is shared by all bots, so a slow
    // creation for one bot holds up changes for the others.
    static std::mutex changes;
    return changes;
}

void WriteErrorObject(router::ResponseWriter& w, const std::string& error) {
    WriteStandardJson(w, DefaultResponse{false, error});
}

InstanceInfo InfoOf(BotInstance& instance) {
    // Held for one instance at a time, so each entry is consistent in itself, while the list as a
    // whole may span a change.
    std::lock_guard lock(instance.MutexInstance);
    return InstanceInfo{instance.Id, instance.Nick, instance.Running.load(), instance.MainInstance};
}

}  // namespace

void apiBotLog(router::ResponseWriter& w, AuthenticatedRequest& r) {
    WriteStandardJson(w, r.Bot->GetRLog());
}

void apiBotInfo(router::ResponseWriter& w, AuthenticatedRequest& r) {
    BotInfoReply reply;
    reply.Bot.text = BotView(*r.Bot);
    reply.UsageMemory = ResidentMiB();
    reply.System.Codecs = decoder::Codecs();
    reply.System.Formats = decoder::Formats();
    reply.System.Downloads = Global().YoutubeDLAvailable;
    WriteViewJson(w, reply);
}

void apiCreateInstance(router::ResponseWriter& w, AuthenticatedRequest& r) {
    if (!RequirePrivilege(w, r, PRIV_EDITINSTANCE, "User may not add instances")) return;
    CreateInstanceRequest request;
    // An absent nick fails like an unreadable body, but an empty string counts as present and
    // passes.
    if (ReadJsonBody(r.Request, request) || !request.Nick) return WriteJsonBody(w, kJsonFailure);

    Bot& bot = *r.Bot;
    const char* user = r.Session.Username.c_str();
    const char* nick = request.Nick->c_str();
    auto instance = std::make_shared<BotInstance>();
    instance->ServerPort = kDefaultServerPort;
    instance->Nick = *request.Nick;
    {
        // Covers the quota test, Init and the removal of the row, so no deletion can run between
        // these steps.
        std::lock_guard changes(InstanceChanges());
        std::optional<std::string> error = bot.CreateInstance(instance);
        if (!error) {
            error = instance->Init();
            // Not running: the stored row must not bring it back either.
            if (error) bot.DeleteInstanceRow(instance->Id);
        }
        if (error) {
            bot.Logf(LOG_INFO, "INSTANCE-CREATE [%s] (%s) NOK %s", user, nick, error->c_str());
            return WriteErrorObject(w, *error);
        }
    }
    bot.Logf(LOG_INFO, "INSTANCE-CREATE [%s] (%s) OK", user, nick);
    w.Header().Set("Location", "/api/v1/bot/" + bot.Id + "/instances/" + instance->Id);
    std::string body = R"({"success": true, "uuid": )";
    // AppendString adds the quotes and escapes, so the literal above stops before the value:
    // identifier abc gives {"success": true, "uuid": "abc"}.
    jsonex::AppendString(body, instance->Id);
    body += '}';
    w.WriteHeader(201);
    w.Write(body);
}

void apiDeleteInstance(router::ResponseWriter& w, AuthenticatedRequest& r) {
    if (!RequirePrivilege(w, r, PRIV_EDITINSTANCE, "User may not delete instances")) return;
    Bot& bot = *r.Bot;
    const std::string id(r.Vars.ByName("instanceId"));
    {
        std::lock_guard changes(InstanceChanges());
        // Looked up under the mutex: of two simultaneous deletions of one instance, the second
        // waits and then finds nothing, so it answers 404.
        std::shared_ptr<BotInstance> instance = bot.FindInstance(id);
        if (!instance) return WriteStatusReply(w, 404);
        if (instance->MainInstance) {
            static const std::string kMainStays = "Main instance cannot be deleted, yet.";
            bot.Log(LOG_WARN, kMainStays);
            return WriteErrorObject(w, kMainStays);
        }
        // The row goes first: an instance whose row stays would come back
        // at the next start.
        if (auto error = bot.DeleteInstanceRow(id)) {
            bot.Logf(LOG_WARN, "INSTANCE-DELETE [%s] (%s) NOK %s", r.Session.Username.c_str(),
                     id.c_str(), error->c_str());
            return WriteErrorObject(w, *error);
        }
        // Reached only once the row is gone. The local shared reference keeps the object alive
        // until this block ends.
        bot.DeleteInstance(instance);
    }
    // Written after the mutex is released, so a slow client cannot delay other creations and
    // deletions.
    WriteJsonBody(w, kJsonSuccess);
    bot.Logf(LOG_INFO, "INSTANCE-DELETE [%s] (%s) OK", r.Session.Username.c_str(), id.c_str());
}

void apiInstances(router::ResponseWriter& w, AuthenticatedRequest& r) {
    if (!RequirePrivilege(w, r, PRIV_LOGIN, "User may not list instances")) return;
    std::vector<InstanceInfo> list;
    for (const auto& instance : r.Bot->InstanceList()) list.push_back(InfoOf(*instance));
    WriteViewJson(w, list);
}

void apiAdminBots(router::ResponseWriter& w, router::Request& r, const router::Params&) {
    if (!RequestCarriesAdminToken(r)) return WriteStatusReply(w, 401);
    std::vector<EncodedJson> views;
    // Each bot is locked in turn and not together with another, so the views may stem from
    // slightly different moments.
    for (const auto& bot : Global().AllBots()) views.push_back({BotView(*bot)});
    WriteViewJson(w, views);
}

void apiAdminBot(router::ResponseWriter& w, router::Request& r, const router::Params& params) {
    if (!RequestCarriesAdminToken(r)) return WriteStatusReply(w, 401);
    const std::string id(params.ByName("botId"));
    std::shared_ptr<Bot> bot = id.empty() ? nullptr : Global().FindBot(id);
    if (!bot) return WriteStatusReply(w, 404);
    w.Write(BotView(*bot));
}

// The parameter names in the paths must match those the handlers pass to ByName. The deletion
// route does without the `instance` wrapper, since its lookup has to happen under the
// InstanceChanges mutex.
void RegisterBotRoutes(router::Router& router) {
    router.GET("/api/v1/bot/log", auth(apiBotLog));
    router.GET("/api/v1/bot/info", auth(apiBotInfo));
    router.POST("/api/v1/bot/instances", auth(apiCreateInstance));
    router.DELETE("/api/v1/bot/instances/:instanceId", auth(apiDeleteInstance));
    router.GET("/api/v1/bot/instances", auth(apiInstances));
    router.GET("/api/v1/bots", apiAdminBots);
    router.GET("/api/v1/bots/:botId", apiAdminBot);
}

}  // namespace vcjuke
