/*
 * Turns HTTP requests about rules into reads and changes of an instance's Rules map and answers in
 * JSON. A handler that takes a body decodes it first, then holds RulesLock for the map work and
 * carries the outcome out of the locked block in a local (text, flag or optional error) for the
 * steps that follow. The two catalogue handlers touch no instance and so take no lock.
 * RegisterRuleRoutes ties the handlers to their paths.
 */
#include "api/rule_routes.h"

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "http/reply.h"
#include "http/request_body.h"
#include "instance/bot_instance.h"
#include "model/rule.h"

namespace vcjuke {

void apiRuleEvents(router::ResponseWriter& w, AuthenticatedRequest&) {
    WriteStandardJson(w, EventCatalogue());
}

void apiRuleActions(router::ResponseWriter& w, AuthenticatedRequest&) {
    WriteStandardJson(w, ActionCatalogue());
}

void apiInstanceRules(router::ResponseWriter& w, AuthenticatedInstanceRequest& r) {
    BotInstance& instance = *r.Instance;
    jsonex::Marshaled rules;
    {
        std::lock_guard lock(instance.RulesLock);
        // The map becomes text while the lock is held, so the write below needs no lock and a slow
        // client cannot hold up others that want the rules.
        rules = jsonex::MarshalStandard(instance.Rules);
    }
    w.Write(rules.text + "\n");
}

void apiInstanceCreateRule(router::ResponseWriter& w, AuthenticatedInstanceRequest& r) {
    BotInstance& instance = *r.Instance;
    BotRuleReq request;
    if (ReadJsonBody(r.Request, request)) return WriteJsonBody(w, kJsonFailure);
    NewRuleResult made = NewRule(request);
    if (made.error) {
        instance.Log(LOG_DEBUG, "Error in rule", *made.error);
        return WriteJsonBody(w, kJsonFailure);
    }
    auto rule = std::make_shared<BotRule>(std::move(*made.rule));
    bool entered = false;
    {
        std::lock_guard lock(instance.RulesLock);
        // Size test and insertion share one hold of the lock: with 99 rules stored, two
        // simultaneous requests cannot both pass, as the second sees 100 and is refused.
        if (instance.Rules.size() < kMaxRulesPerInstance) {
            instance.Rules[rule->UUID] = rule;
            entered = true;
        }
    }
    if (!entered) {
        instance.Log(LOG_DEBUG, "Error in rule", "too many rules");
        return WriteJsonBody(w, kJsonFailure);
    }
    WriteJsonBody(w, kJsonSuccess);
}

void apiInstanceUpdateRule(router::ResponseWriter& w, AuthenticatedInstanceRequest& r) {
    BotInstance& instance = *r.Instance;
    std::vector<BotActionReq> requests;
    if (ReadJsonBody(r.Request, requests)) return WriteJsonBody(w, kJsonFailure);
    const std::string id(r.Vars.ByName("uuid"));
    std::optional<std::string> error;
    {
        std::lock_guard lock(instance.RulesLock);
        auto rule = instance.Rules.find(id);
        if (rule == instance.Rules.end()) return WriteJsonBody(w, kJsonFailure);
        // The rule is changed in place, so the lock must last through the call; it keeps a
        // concurrent delete or listing from touching the rule halfway.
        error = rule->second->UnmarshalActions(requests);
    }
    if (error) {
        instance.Log(LOG_DEBUG, *error);
        return WriteJsonBody(w, kJsonFailure);
    }
    WriteJsonBody(w, kJsonSuccess);
}

void apiInstanceDeleteRule(router::ResponseWriter& w, AuthenticatedInstanceRequest& r) {
    BotInstance& instance = *r.Instance;
    {
        std::lock_guard lock(instance.RulesLock);
        instance.Rules.erase(std::string(r.Vars.ByName("uuid")));
    }
    WriteJsonBody(w, kJsonSuccess);
}

void RegisterRuleRoutes(router::Router& r) {
    r.GET("/api/v1/bot/rules/events", auth(apiRuleEvents));
    r.GET("/api/v1/bot/rules/actions", auth(apiRuleActions));
    // The instance wrapper sits inside auth, so the session is settled before an instance is
    // looked up for it.
    r.GET("/api/v1/bot/i/:instanceId/rules", auth(instance(apiInstanceRules)));
    r.POST("/api/v1/bot/i/:instanceId/rules", auth(instance(apiInstanceCreateRule)));
    r.PUT("/api/v1/bot/i/:instanceId/rules/:uuid", auth(instance(apiInstanceUpdateRule)));
    r.DELETE("/api/v1/bot/i/:instanceId/rules/:uuid", auth(instance(apiInstanceDeleteRule)));
}

}  // namespace vcjuke
