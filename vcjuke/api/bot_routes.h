// Bot, instance and administrator listing routes: a bot's log and
// information, its instances (list, create, delete), and the
// administrator's view of every bot.
//
//   GET    /api/v1/bot/log                     the bot's ring log
//   GET    /api/v1/bot/info                    {"bot","usageMemory","system"}
//   POST   /api/v1/bot/instances               PRIV_EDITINSTANCE; {"nick"}
//   DELETE /api/v1/bot/instances/:instanceId   PRIV_EDITINSTANCE
//   GET    /api/v1/bot/instances               the instance list
//   GET    /api/v1/bots                        admin token; every bot
//   GET    /api/v1/bots/:botId                 admin token; one bot
//
// The bot routes run behind `auth` and see the session's bot only: another
// bot's instance is 404 like a missing one. Creating and deleting
// instances are serialised process-wide, so the instance quota holds under
// concurrent requests; a database failure is reported and leaves the
// instances in memory as they were.
#pragma once

#include <optional>
#include <string>

#include "api/auth.h"
#include "jsonex/jsonex.h"
#include "router/router.h"

namespace vcjuke {

// One entry of the instance list.
struct InstanceInfo {
    std::string Id;
    std::string Nick;
    bool Running = false;
    bool MainInstance = false;

    static jsonex::Fields JsonFields() {
        return {jsonex::Field("Id", &InstanceInfo::Id, "uuid"),
                jsonex::Field("Nick", &InstanceInfo::Nick, "nick"),
                jsonex::Field("Running", &InstanceInfo::Running, "running"),
                jsonex::Field("MainInstance", &InstanceInfo::MainInstance, "mainInstance")};
    }
};

struct CreateInstanceRequest {
    std::optional<std::string> Nick;

    static jsonex::Fields JsonFields() {
        return {jsonex::Field("Nick", &CreateInstanceRequest::Nick, "nick")};
    }
};

// 100 entries, oldest first: {"m": message or null, "t": seconds, "s": severity}.
void apiBotLog(router::ResponseWriter& w, AuthenticatedRequest& r);
// The bot's view, the process's resident memory in MiB and FFmpeg's codec
// and output format names.
void apiBotInfo(router::ResponseWriter& w, AuthenticatedRequest& r);
// 201 with "Location" and {"success": true, "uuid": "<id>"}; {"success":
// false} for a body without "nick"; {"success":false,"error":"..."} at the
// quota ("Limit exceeded") or when the instance cannot be stored or
// started. The new instance's client is not started.
void apiCreateInstance(router::ResponseWriter& w, AuthenticatedRequest& r);
// {"success": true}; 404 for no instance of the bot; an error object for
// the main instance or when its row cannot be deleted.
void apiDeleteInstance(router::ResponseWriter& w, AuthenticatedRequest& r);
void apiInstances(router::ResponseWriter& w, AuthenticatedRequest& r);
// 401 without the admin token.
void apiAdminBots(router::ResponseWriter& w, router::Request& r, const router::Params&);
// 401 without the admin token; 404 unless a bot has this identifier
// (aliases do not count).
void apiAdminBot(router::ResponseWriter& w, router::Request& r, const router::Params& params);

void RegisterBotRoutes(router::Router& router);

}  // namespace vcjuke
