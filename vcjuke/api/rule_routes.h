// Rule routes: the rule editor's two catalogues, and the rules kept on an
// instance (listed, created, given actions, deleted). Behind `auth` (any
// user who may log in) and, for the instance's rules, `instance`, so only
// the session's bot's instances are reached. Every access to an instance's
// rules holds its RulesLock; logging and writing the reply happen after it
// is released.
//
// Refusals are {"success": false} with status 200; a rule that cannot be
// made or whose actions do not decode leaves a DEBUG line on the instance.
#pragma once

#include <cstddef>

#include "api/auth.h"
#include "router/router.h"

namespace vcjuke {

// Rules kept per instance at most; they live in memory only.
inline constexpr size_t kMaxRulesPerInstance = 100;

// GET /api/v1/bot/rules/events and /actions: the catalogues, compact.
void apiRuleEvents(router::ResponseWriter& w, AuthenticatedRequest& r);
void apiRuleActions(router::ResponseWriter& w, AuthenticatedRequest& r);
// GET /api/v1/bot/i/:instanceId/rules: one object of the rules by
// identifier (sorted), then a line feed; {} when there are none.
void apiInstanceRules(router::ResponseWriter& w, AuthenticatedInstanceRequest& r);
// POST /api/v1/bot/i/:instanceId/rules: a new rule from a BotRuleReq; the
// identifier is not answered.
void apiInstanceCreateRule(router::ResponseWriter& w, AuthenticatedInstanceRequest& r);
// PUT /api/v1/bot/i/:instanceId/rules/:uuid: replaces the rule's actions
// with a JSON array of BotActionReq; all or nothing.
void apiInstanceUpdateRule(router::ResponseWriter& w, AuthenticatedInstanceRequest& r);
// DELETE /api/v1/bot/i/:instanceId/rules/:uuid: {"success": true}, also
// for an unknown identifier.
void apiInstanceDeleteRule(router::ResponseWriter& w, AuthenticatedInstanceRequest& r);

void RegisterRuleRoutes(router::Router& r);

}  // namespace vcjuke
