// The administrator's routes: whoever holds the admin token (see
// admin_token.h) creates bots with their first account and main instance,
// changes a bot's alias, limits, lock and administrator password, sends a
// chat message through every running instance, restarts the process,
// replaces the stream rewrite rules and issues single-sign-on links.
//
// Every route except reading the rewrite rules answers 401 "Unauthorized"
// before it reads the body when the admin token is missing or wrong. Bodies
// are JSON objects (unknown keys ignored, every key optional) of at most
// kMaxAdminBodyBytes; one that does not decode is answered with status 200
// and the compact failure body {"success":false,"code":406,"error":"..."}.
// Fixed replies are written exactly, e.g. {"success": true}.
//
// Threads: each request runs on its own thread. Creating and changing bots
// is serialised by one lock of this file, so an alias is checked and taken
// in one step; the bot maps carry their own lock (global_state.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "jsonex/jsonex.h"
#include "router/router.h"

namespace vcjuke {

inline constexpr std::uint64_t kMaxAdminBodyBytes = 1 << 20;
// "limitInstances" above this is stored as this.
inline constexpr std::int64_t kMaxLimitInstances = 20;

// Quotas and switches that both the creation and the change body carry.
struct BotLimitsPatch {
    std::optional<std::int64_t> Locked;
    std::optional<std::int64_t> LimitSpace;
    std::optional<std::int64_t> LimitFiles;
    std::optional<std::int64_t> LimitPlaylists;
    std::optional<std::int64_t> LimitInstances;
    std::optional<std::int64_t> LimitUsers;
    std::optional<std::int64_t> LimitDownloadRate;
    std::optional<std::int64_t> LimitDownloadSize;
    std::optional<std::int64_t> DisallowDownload;

    static jsonex::Fields JsonFields();
};

// Body of POST /api/v1/bots.
struct CreateBotRequest : BotLimitsPatch {
    std::optional<std::string> ServerHost;
    std::optional<std::int64_t> ServerPort;
    std::optional<std::string> ServerPassword;
    std::optional<std::string> ServerChannel;
    std::optional<std::string> ServerChannelPassword;
    std::optional<std::string> Nick;
    std::optional<std::string> Alias;
    std::optional<std::string> AdminUsername;
    std::optional<std::string> AdminPassword;

    static jsonex::Fields JsonFields();
};

// Body of PATCH /api/v1/bots/:botId.
struct PatchBotRequest : BotLimitsPatch {
    std::optional<std::string> Alias;
    std::optional<std::int64_t> Deleted;
    std::optional<std::string> AdminPassword;

    static jsonex::Fields JsonFields();
};

struct BroadcastRequest {
    std::optional<std::string> Message;

    static jsonex::Fields JsonFields() {
        return {jsonex::Field("Message", &BroadcastRequest::Message, "message")};
    }
};

struct LoginTokenRequest {
    std::optional<std::string> BotId;
    std::optional<std::string> Username;

    static jsonex::Fields JsonFields() {
        return {jsonex::Field("BotId", &LoginTokenRequest::BotId, "botId"),
                jsonex::Field("Username", &LoginTokenRequest::Username, "username")};
    }
};

// The process restart that POST /api/v1/restart runs after its reply: the
// program installs it at start (it lives above the web interface). It does
// not return. Without one, the route answers and nothing else happens.
using ProcessRestart = void (*)();
// Why the restart cannot start the program again, or nothing when it can;
// asked before the route accepts a restart.
using RestartCheck = std::optional<std::string> (*)();
void SetProcessRestart(ProcessRestart restart, RestartCheck check = nullptr);

// POST /api/v1/bots: a new bot with its folders and database, the account
// "adminUsername" ("admin") with every privilege and the password
// "adminPassword" (else the configured DefaultAdminPassword), and its main
// instance set to connect to "serverHost" ("127.0.0.1") port "serverPort"
// (9987). 201 with "Location: /api/v1/bot/<id>" and {"success": true,
// "uuid": "<id>"}; {"success": false, "error": "Alias exists."} when the
// alias is taken; 500 when the bot's folders or database cannot be made.
void apiAdminCreateBot(router::ResponseWriter& w, router::Request& r, const router::Params&);
// POST /api/v1/broadcast: {"message"} to the channel of every running
// instance, each on a thread of its own; answers without waiting.
void apiAdminBroadcast(router::ResponseWriter& w, router::Request& r, const router::Params&);
// PATCH /api/v1/bots/:botId: 404 for an unknown bot, 404 with {"success":
// false, "error": "Bot has been deleted."} for a deleted one. A deleted bot
// is also locked; the instances of a locked bot are stopped, their clients
// killed and their VNC servers ended before the answer.
void apiAdminPatchBot(router::ResponseWriter& w, router::Request& r, const router::Params& ps);
// POST /api/v1/restart: {"success": true}, delivered, then the restart; 500
// with {"success": false, "error": "Could not restart."} (the reason
// logged) when the program cannot be started again.
void apiAdminRestart(router::ResponseWriter& w, router::Request& r, const router::Params&);
// GET /api/v1/multicastRules (no token): the rules as one JSON object with
// sorted keys, or null, and a line feed.
void apiMulticastRules(router::ResponseWriter& w, router::Request& r, const router::Params&);
// POST /api/v1/multicastRules: a JSON object of texts (or null) replaces the
// rules whole; config.ini is written before the answer. A body that is not
// such an object changes nothing.
void apiAdminSetMulticastRules(router::ResponseWriter& w, router::Request& r,
                               const router::Params&);
// POST /api/v1/loginToken: {"success": true, "token": "<t>"}, an "sso"
// transit token for "username" of "botId" (neither is checked here), usable
// at /sso for 30 seconds.
void apiAdminLoginToken(router::ResponseWriter& w, router::Request& r, const router::Params&);

// Registers the routes above.
void RegisterAdminRoutes(router::Router& r);

}  // namespace vcjuke
