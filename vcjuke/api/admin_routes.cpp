/*
 * Answers the administrator's HTTP requests. Apart from reading the rewrite rules, each handler
 * tests the admin token, then decodes the JSON body if it takes one, and only then changes bots or
 * configuration. The helpers for these two steps write the error reply themselves, so a handler
 * just returns when they report false. Creating and changing bots holds the BotAdministration
 * mutex from after decoding until the reply is written. The restart hooks are the other shared
 * state: SetProcessRestart stores them and the restart route reads them.
 */
#include "api/admin_routes.h"

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "api/auth.h"
#include "api/session_token.h"
#include "core/config.h"
#include "core/global_state.h"
#include "core/log.h"
#include "http/reply.h"
#include "http/request_body.h"
#include "instance/bot.h"
#include "instance/bot_instance.h"
#include "instance/instance_shutdown.h"
#include "util/crypto_util.h"
#include "util/guarded_thread.h"

namespace vcjuke {

// A further limit needs an entry here and a line in ApplyLimits; the create and change bodies take
// this list in through EmbedBase instead of repeating it.
jsonex::Fields BotLimitsPatch::JsonFields() {
    using P = BotLimitsPatch;
    return {jsonex::Field("Locked", &P::Locked, "locked"),
            jsonex::Field("LimitSpace", &P::LimitSpace, "limitSpace"),
            jsonex::Field("LimitFiles", &P::LimitFiles, "limitFiles"),
            jsonex::Field("LimitPlaylists", &P::LimitPlaylists, "limitPlaylists"),
            jsonex::Field("LimitInstances", &P::LimitInstances, "limitInstances"),
            jsonex::Field("LimitUsers", &P::LimitUsers, "limitUsers"),
            jsonex::Field("LimitDownloadRate", &P::LimitDownloadRate, "limitDownloadRate"),
            jsonex::Field("LimitDownloadSize", &P::LimitDownloadSize, "limitDownloadSize"),
            jsonex::Field("DisallowDownload", &P::DisallowDownload, "disallowDownload")};
}

jsonex::Fields CreateBotRequest::JsonFields() {
    using C = CreateBotRequest;
    return {
        jsonex::EmbedBase<C, BotLimitsPatch>("BotLimitsPatch"),
        jsonex::Field("ServerHost", &C::ServerHost, "serverHost"),
        jsonex::Field("ServerPort", &C::ServerPort, "serverPort"),
        jsonex::Field("ServerPassword", &C::ServerPassword, "serverPassword"),
        jsonex::Field("ServerChannel", &C::ServerChannel, "serverChannel"),
        jsonex::Field("ServerChannelPassword", &C::ServerChannelPassword, "serverChannelPassword"),
        jsonex::Field("Nick", &C::Nick, "nick"),
        jsonex::Field("Alias", &C::Alias, "alias"),
        jsonex::Field("AdminUsername", &C::AdminUsername, "adminUsername"),
        jsonex::Field("AdminPassword", &C::AdminPassword, "adminPassword")};
}

jsonex::Fields PatchBotRequest::JsonFields() {
    using P = PatchBotRequest;
    return {jsonex::EmbedBase<P, BotLimitsPatch>("BotLimitsPatch"),
            jsonex::Field("Alias", &P::Alias, "alias"),
            jsonex::Field("Deleted", &P::Deleted, "deleted"),
            jsonex::Field("AdminPassword", &P::AdminPassword, "adminPassword")};
}

namespace {

constexpr const char* kDefaultServerHost = "127.0.0.1";
constexpr std::int64_t kDefaultServerPort = 9987;

// Requests run on threads of their own and read these, hence the atomics. Null means nothing was
// installed: no check is made, or no restart is run.
std::atomic<ProcessRestart> g_processRestart{nullptr};
std::atomic<RestartCheck> g_restartCheck{nullptr};

// Creating and changing bots: an alias is checked and taken in one step.
std::mutex& BotAdministration() {
    // A local static is built on first use, and C++ guarantees that this happens once even when
    // two requests arrive together.
    static std::mutex mutex;
    return mutex;
}

// Handlers pass no error text when a required key is absent; DecodeBody passes the message of the
// read or decode that failed.
void WriteNotAcceptable(router::ResponseWriter& w, std::optional<std::string_view> error) {
    WriteJsonBody(w, toJSON(false, 406, error));
}

// Reads and decodes the JSON body into `into`; on failure answers the 406
// failure body and returns false.
template <class T>
bool DecodeBody(router::ResponseWriter& w, router::Request& r, T& into) {
    std::error_code ec;
    std::optional<std::string> body = ReadBodyToString(r, kMaxAdminBodyBytes, ec);
    if (!body) {
        WriteNotAcceptable(w, ec.message());
        return false;
    }
    if (auto error = jsonex::Unmarshal(*body, into)) {
        WriteNotAcceptable(w, error->message);
        return false;
    }
    return true;
}

// The admin token test of every route that changes something; answers 401.
bool AdminTokenAccepted(router::ResponseWriter& w, const router::Request& r) {
    if (RequestCarriesAdminToken(r)) return true;
    WriteStatusReply(w, 401);
    return false;
}

// The unknown bot is answered with status 404 too, so a client can tell the two cases apart only
// by the body written here.
void WriteBotDeleted(router::ResponseWriter& w) {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(404);
    w.Write(FixedErrorJson("Bot has been deleted.") + "\n");
}

// An absent key leaves the bot's value as it is, so a change body needs to name only what it
// changes. Zero is a given value and is stored.
void ApplyLimits(const BotLimitsPatch& patch, Bot& bot) {
    if (patch.Locked) bot.Locked = *patch.Locked;
    if (patch.LimitSpace) bot.LimitSpace = *patch.LimitSpace;
    if (patch.LimitFiles) bot.LimitFiles = *patch.LimitFiles;
    if (patch.LimitPlaylists) bot.LimitPlaylists = *patch.LimitPlaylists;
    // Only this limit has a ceiling: a request for 50 stores 20, one for 5 stores 5.
    if (patch.LimitInstances)
        bot.LimitInstances = std::min(*patch.LimitInstances, kMaxLimitInstances);
    if (patch.LimitUsers) bot.LimitUsers = *patch.LimitUsers;
    if (patch.LimitDownloadRate) bot.LimitDownloadRate = *patch.LimitDownloadRate;
    if (patch.LimitDownloadSize) bot.LimitDownloadSize = *patch.LimitDownloadSize;
    if (patch.DisallowDownload) bot.DisallowDownload = *patch.DisallowDownload;
}

// Host, ServerHost and ServerPort are set in every case, the other settings only when the request
// has them. Host gets the loopback address even if "serverHost" names another machine. The
// instance lock is taken here and released on return, before the caller stores the configuration.
void ApplyConnectionSettings(const CreateBotRequest& request, BotInstance& instance) {
    std::lock_guard lock(instance.MutexInstance);
    instance.Host = kDefaultServerHost;
    instance.ServerHost = request.ServerHost.value_or(kDefaultServerHost);
    instance.ServerPort = request.ServerPort.value_or(kDefaultServerPort);
    if (request.ServerPassword) instance.ServerPassword = *request.ServerPassword;
    if (request.ServerChannel) instance.ServerChannel = *request.ServerChannel;
    if (request.ServerChannelPassword) {
        instance.ServerChannelPassword = *request.ServerChannelPassword;
    }
    if (request.Nick) instance.Nick = *request.Nick;
}

// Every instance of a locked bot at once: a plug-in that does not answer
// delays only its own instance.
void StopInstancesOfLockedBot(Bot& bot) {
    std::vector<std::thread> stops;
    for (const auto& instance : bot.InstanceList()) {
        bot.Log(LOG_INFO, "Shutting down instances...");
        stops.push_back(
            GuardedThread("Instance stop", [instance] { StopInstanceForLock(*instance); }));
    }
    // Each thread has to be joined before the vector goes, since destroying a joinable std::thread
    // terminates the program. As the stops run side by side, the wait is about that of the slowest
    // one, not the sum.
    for (auto& stop : stops) stop.join();
}

// Gives the same new password to each account whose IsAdmin is above zero and leaves the others
// alone.
void ChangeAdministratorPasswords(Bot& bot, const std::string& password) {
    UserPatch patch;
    patch.Password = password;
    for (const User& user : bot.UserList()) {
        if (user.IsAdmin > 0) bot.UpdateUser(user.Id, patch, &user);
    }
}

}  // namespace

// The two pointers are stored one after the other, not as a unit, so this belongs before the first
// request is served. Without a check, the restart route goes ahead untested.
void SetProcessRestart(ProcessRestart restart, RestartCheck check) {
    g_restartCheck.store(check);
    g_processRestart.store(restart);
}

void apiAdminCreateBot(router::ResponseWriter& w, router::Request& r, const router::Params&) {
    if (!AdminTokenAccepted(w, r)) return;
    CreateBotRequest request;
    if (!DecodeBody(w, r, request)) return;

    std::lock_guard administration(BotAdministration());
    // The alias is tested before anything is made, so a taken one leaves no half-built bot behind.
    // The mutex is still held when AddBot enters the alias, which keeps two requests from both
    // finding it free.
    if (request.Alias && Global().AliasTaken(*request.Alias)) {
        return WriteJsonBody(w, FixedErrorJson("Alias exists."));
    }

    auto bot = std::make_shared<Bot>();
    bot->Id = NewUuid();
    // Init comes before AddBot, so a bot that fails here is not entered in the global maps.
    BotInitResult init = bot->Init(false);
    if (!init.ok()) {
        LogLine("Could not create bot:", *init.error);
        return WriteStatusReply(w, 500);
    }
    if (request.Alias) bot->Alias = *request.Alias;
    Global().AddBot(bot->Id, bot, request.Alias ? &*request.Alias : nullptr);

    ApplyLimits(request, *bot);
    bot->StoreConfig();

    User administrator;
    administrator.Name = request.AdminUsername.value_or("admin");
    administrator.Password = request.AdminPassword.value_or(ConfigSnapshot().DefaultAdminPassword);
    administrator.Privileges = kAllPrivileges;
    // This mark is what ChangeAdministratorPasswords looks for when the password is changed later.
    administrator.IsAdmin = 1;
    bot->AddUser(std::move(administrator), User{});

    // Without a main instance the connection keys of the request are not used, and the reply is
    // still 201.
    if (init.main_instance) {
        ApplyConnectionSettings(request, *init.main_instance);
        init.main_instance->StoreConfig();
    }

    w.Header().Set("Location", "/api/v1/bot/" + bot->Id);
    w.WriteHeader(201);
    w.Write(FixedSuccessJson("uuid", bot->Id));
}

void apiAdminPatchBot(router::ResponseWriter& w, router::Request& r, const router::Params& ps) {
    if (!AdminTokenAccepted(w, r)) return;
    const std::string botId(ps.ByName("botId"));
    std::shared_ptr<Bot> bot = botId.empty() ? nullptr : Global().FindBot(botId);
    if (!bot) return WriteStatusReply(w, 404);
    // Answered before the body is read; the same test is repeated once the lock is held.
    if (bot->Deleted != 0) return WriteBotDeleted(w);
    PatchBotRequest request;
    if (!DecodeBody(w, r, request)) return;

    std::lock_guard administration(BotAdministration());
    // A change that came in meanwhile may have deleted it: no undeleting.
    if (bot->Deleted != 0) return WriteBotDeleted(w);
    // The alias goes first because it is the one change that can be refused: on "Alias exists."
    // nothing else of the request has been applied. Sending the bot's present alias again skips
    // the step, so it is not reported as taken. A bot without an alias differs from any alias
    // given.
    if (request.Alias && bot->Alias != request.Alias) {
        if (!Global().ChangeAlias(bot, bot->Alias.value_or(""), *request.Alias)) {
            return WriteJsonBody(w, FixedErrorJson("Alias exists."));
        }
        bot->Alias = *request.Alias;
    }
    if (request.Locked) bot->Locked = *request.Locked;
    if (request.Deleted) bot->Deleted = *request.Deleted;
    if (bot->Locked == 0 && bot->Deleted != 0) bot->Locked = 1;
    ApplyLimits(request, *bot);

    // This runs on each change to a bot that is locked, not just on the one that locks it. The
    // administration mutex stays held while the instances stop, so other requests that create or
    // change bots wait as well. The configuration is stored once, after all changes are in.
    if (bot->Locked > 0) StopInstancesOfLockedBot(*bot);
    if (request.AdminPassword) ChangeAdministratorPasswords(*bot, *request.AdminPassword);
    bot->StoreConfig();
    WriteJsonBody(w, kJsonSuccess);
}

void apiAdminBroadcast(router::ResponseWriter& w, router::Request& r, const router::Params&) {
    if (!AdminTokenAccepted(w, r)) return;
    BroadcastRequest request;
    if (!DecodeBody(w, r, request)) return;
    if (!request.Message) return WriteNotAcceptable(w, std::nullopt);

    for (const auto& bot : Global().AllBots()) {
        for (const auto& instance : bot->InstanceList()) {
            if (!instance->Running) continue;
            // The detached thread may outlive this request, so it holds its own copies of the
            // instance pointer and the message.
            GuardedThread("Channel message", [instance, message = *request.Message] {
                instance->ChatChannel(message);
            }).detach();
        }
    }
    WriteJsonBody(w, kJsonSuccess);
}

void apiAdminRestart(router::ResponseWriter& w, router::Request& r, const router::Params&) {
    if (!AdminTokenAccepted(w, r)) return;
    // A restart that cannot start the program again would only end it.
    if (RestartCheck check = g_restartCheck.load()) {
        if (std::optional<std::string> blocker = check()) {
            LogLine("Could not restart:", *blocker);
            w.WriteHeader(500);
            return WriteJsonBody(w, FixedErrorJson("Could not restart."));
        }
    }
    // The restart ends the process: the reply goes out whole first.
    w.Header().Set("Content-Length", std::to_string(kJsonSuccess.size()));
    // The body has to be exactly kJsonSuccess, since its length was just announced. Knowing the
    // length, a client can tell that it has the whole reply even if the connection dies with the
    // process.
    WriteJsonBody(w, kJsonSuccess);
    w.Flush();
    if (ProcessRestart restart = g_processRestart.load()) {
        restart();
    } else {
        LogLine("Restart requested, but this program cannot restart itself.");
    }
}

void apiMulticastRules(router::ResponseWriter& w, router::Request&, const router::Params&) {
    // Rules that are not set come out as null, which is not the same as an empty map. The std::map
    // is what keeps the keys sorted.
    const std::optional<std::map<std::string, std::string>> rules = ConfigSnapshot().StreamRewrites;
    std::string body = rules ? jsonex::MarshalStandard(*rules).text : "null";
    body += '\n';
    w.Write(body);
}

void apiAdminSetMulticastRules(router::ResponseWriter& w, router::Request& r,
                               const router::Params&) {
    if (!AdminTokenAccepted(w, r)) return;
    std::optional<std::map<std::string, std::string>> rules;
    // The body is decoded into a local first, so a bad one returns before the configuration is
    // touched. The lambda below moves the rules out; they must not be used after it.
    if (!DecodeBody(w, r, rules)) return;
    // Saved before the answer, so that a caller that saw success finds the
    // rules in config.ini.
    UpdateConfig([&](GlobalConfig& config) { config.StreamRewrites = std::move(rules); });
    WriteJsonBody(w, kJsonSuccess);
}

void apiAdminLoginToken(router::ResponseWriter& w, router::Request& r, const router::Params&) {
    if (!AdminTokenAccepted(w, r)) return;
    LoginTokenRequest request;
    if (!DecodeBody(w, r, request)) return;
    if (!request.BotId || !request.Username) return WriteNotAcceptable(w, std::nullopt);

    UserSession session;
    // No account is looked up here, so there is no real id to give. apiLogin takes only the name
    // and bot from a transit token and finds the user by them. It also verifies the signature for
    // the same SingleSignOn purpose, so the two must stay alike.
    session.Id = "INVALID";
    session.BotId = *request.BotId;
    session.Username = *request.Username;
    session.Timestamp = UnixNow();
    SignTransit(session, ConfiguredSigningKey(), TransitPurpose::SingleSignOn);
    WriteJsonBody(w, FixedSuccessJson("token", EncodeToken(session)));
}

void RegisterAdminRoutes(router::Router& r) {
    r.POST("/api/v1/bots", apiAdminCreateBot);
    r.POST("/api/v1/broadcast", apiAdminBroadcast);
    // The name after the colon must match the one apiAdminPatchBot passes to ByName.
    r.PATCH("/api/v1/bots/:botId", apiAdminPatchBot);
    r.POST("/api/v1/restart", apiAdminRestart);
    r.GET("/api/v1/multicastRules", apiMulticastRules);
    r.POST("/api/v1/multicastRules", apiAdminSetMulticastRules);
    r.POST("/api/v1/loginToken", apiAdminLoginToken);
}

}  // namespace vcjuke
