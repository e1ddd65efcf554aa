// Instance rules: when a voice-chat event matching the rule's filters
// happens, its actions are to be done. Rules are only kept (in memory, per
// instance, under the instance's RulesLock) and shown: nothing evaluates
// them and no action is ever carried out.
//
// NewRule touches nothing shared; BotRule::UnmarshalActions changes its rule
// and must run under the lock that guards it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "jsonex/jsonex.h"
#include "model/rule_params.h"

namespace vcjuke {

// A JSON value of a request kept as its text, decoded later into the record
// its type names. A member that is missing stays empty text.
struct RawJson {
    std::string text;

    std::optional<std::string> UnmarshalJSON(const nlohmann::json& j) {
        text = j.dump();
        return std::nullopt;
    }
    jsonex::MarshalResult MarshalJSON() const {
        return jsonex::MarshalResult::Ok(text.empty() ? "null" : text);
    }
};

// Creation request of a rule: the filters are an object in the keys of the
// event's record.
struct BotRuleReq {
    std::string Name;
    uint32_t Type = 0;
    RawJson Params;

    static jsonex::Fields JsonFields() {
        return {jsonex::Field("Name", &BotRuleReq::Name, "name"),
                jsonex::Field("Type", &BotRuleReq::Type, "type"),
                jsonex::Field("Params", &BotRuleReq::Params, "params")};
    }
};

// One element of an action request.
struct BotActionReq {
    ActionType Type = 0;
    RawJson Params;

    static jsonex::Fields JsonFields() {
        return {jsonex::Field("Type", &BotActionReq::Type, "type"),
                jsonex::Field("Params", &BotActionReq::Params, "params")};
    }
};

struct BotAction {
    ActionType Type = 0;
    std::shared_ptr<const RuleParams> Params;

    static jsonex::Fields JsonFields() {
        return {jsonex::Field("Type", &BotAction::Type, "type"),
                jsonex::Computed<BotAction>(
                    "Params", [](const BotAction& a) { return a.Params; }, "params")};
    }
};

struct BotRule {
    std::string UUID;
    bool Active = false;    // nothing changes it
    uint32_t Priority = 0;  // nothing changes it
    std::string Name;
    EventType Type = 0;
    std::shared_ptr<const RuleParams> EventFilters;  // null when given as JSON null
    std::optional<std::vector<BotAction>> Actions;   // null until first set

    static jsonex::Fields JsonFields() {
        return {jsonex::Field("UUID", &BotRule::UUID, "uuid"),
                jsonex::Field("Active", &BotRule::Active, "active"),
                jsonex::Field("Priority", &BotRule::Priority, "priority"),
                jsonex::Field("Name", &BotRule::Name, "name"),
                jsonex::Field("Type", &BotRule::Type, "type"),
                jsonex::Computed<BotRule>(
                    "EventFilters", [](const BotRule& r) { return r.EventFilters; }, "filters"),
                jsonex::Field("Actions", &BotRule::Actions, "actions")};
    }

    // Replaces Actions with the decoded requests (an empty list for none).
    // Errors: "Invalid action" for a type outside 14 to 23, or the
    // decoder's text; Actions is then left as it was.
    std::optional<std::string> UnmarshalActions(const std::vector<BotActionReq>& requests);
};

struct NewRuleResult {
    std::optional<BotRule> rule;
    std::optional<std::string> error;
};

// A new inactive rule with a random identifier and the request's filters.
// Errors: "Invalid event" for a type without a record (3, 13 and above), or
// the decoder's text (missing params are an error, JSON null gives no
// filters).
NewRuleResult NewRule(const BotRuleReq& request);

}  // namespace vcjuke
