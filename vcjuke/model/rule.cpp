/*
 * Turns creation requests into rules and their actions. Both functions look the type number up in
 * a factory table and let that factory decode the raw parameter text, so an unknown type is
 * refused before its parameters are parsed.
 */
#include "model/rule.h"

#include "util/crypto_util.h"

namespace vcjuke {

std::optional<std::string> BotRule::UnmarshalActions(const std::vector<BotActionReq>& requests) {
    std::vector<BotAction> actions;
    actions.reserve(requests.size());
    for (const BotActionReq& request : requests) {
        auto factory = ActionFactories().find(request.Type);
        if (factory == ActionFactories().end()) return std::string("Invalid action");
        DecodedRuleParams decoded = factory->second.decode(request.Params.text);
        // JSON null is no error: such an action is stored with null Params.
        if (decoded.error) return decoded.error;
        actions.push_back(BotAction{request.Type, std::move(decoded.params)});
    }
    // Reached once every request has decoded, so a bad third request discards the first two.
    Actions = std::move(actions);
    return std::nullopt;
}

NewRuleResult NewRule(const BotRuleReq& request) {
    auto factory = EventFactories().find(request.Type);
    if (factory == EventFactories().end()) return {std::nullopt, "Invalid event"};
    DecodedRuleParams decoded = factory->second.decode(request.Params.text);
    if (decoded.error) return {std::nullopt, decoded.error};

    // Active, Priority and Actions keep their defaults.
    BotRule rule;
    rule.UUID = NewUuid();
    rule.Name = request.Name;
    rule.Type = request.Type;
    rule.EventFilters = std::move(decoded.params);
    return {std::move(rule), std::nullopt};
}

}  // namespace vcjuke
