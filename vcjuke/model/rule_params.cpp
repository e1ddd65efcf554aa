/*
 * Describes each parameter record once, in its Params() table, and derives everything else from
 * that table. RuleParamJsonFields takes the JSON mapping from it, while InfoOf takes the keys,
 * types and labels for the editor. FactoryOf hides the record's type behind two functions, and the
 * factory maps bind type numbers to them. The catalogues are built by walking those maps, so a
 * type without an entry can be neither decoded nor offered.
 */
#include "model/rule_params.h"

#include <array>

namespace vcjuke {

namespace {

// Indexed directly by type number, so the order must follow the constants: entry 15 is
// "ACTION_MOVE". Both end marks have a slot too. A constant inserted in the middle needs its name
// at the same position, or later types get the wrong text.
constexpr std::array<const char*, 25> kTypeNames = {
    "EVENT_ENTERVIEW",
    "EVENT_EXITVIEW",
    "EVENT_KICKED",
    "EVENT_NEWCHANNEL",
    "EVENT_MOVED",
    "EVENT_MESSAGE_PRIVATE",
    "EVENT_MESSAGE_CHANNEL",
    "EVENT_MESSAGE_SERVER",
    "EVENT_IDLE",
    "EVENT_AWAY",
    "EVENT_BACK",
    "EVENT_NICK",
    "EVENT_TIMER",
    "EVENT_END",
    "ACTION_KICK",
    "ACTION_MOVE",
    "ACTION_MESSAGE_PRIVATE",
    "ACTION_MESSAGE_CHANNEL",
    "ACTION_MESSAGE_SERVER",
    "ACTION_URL",
    "ACTION_PLAYBACK_FILE",
    "ACTION_PLAYBACK_EPHEMERAL",
    "ACTION_SAY",
    "ACTION_LOG",
    "ACTION_END",
};

// Wraps a concrete record behind RuleParams, so rules and actions can hold any record through one
// pointer type. R must supply JsonFields() for the encoding and, for FactoryOf, a static Params().
template <class R>
class RuleParamsOf final : public RuleParams {
public:
    explicit RuleParamsOf(R record) : record_(std::move(record)) {}
    jsonex::MarshalResult MarshalJSON() const override {
        jsonex::Marshaled out = jsonex::MarshalStandard(record_);
        if (!out.ok()) return jsonex::MarshalResult::Fail(out.error->message);
        return jsonex::MarshalResult::Ok(std::move(out.text));
    }

private:
    R record_;
};

template <class R>
RuleParamsFactory FactoryOf() {
    // The lambda captures nothing; R alone decides what it decodes, so aliased records give
    // factories that behave alike.
    RuleParamsFactory factory;
    factory.decode = [](std::string_view json) {
        // JSON null leaves the record absent; anything else fills a fresh one.
        std::optional<R> record;
        // Malformed or empty text ends here with the decoder's message and no record.
        if (auto error = jsonex::Unmarshal(json, record)) {
            return DecodedRuleParams{nullptr, error->message};
        }
        // Neither params nor error is set, so callers must test error, not params, to detect
        // failure.
        if (!record) return DecodedRuleParams{};
        // The record moves into shared, const ownership: copies of a rule point to the same
        // record, and none can alter it through that pointer.
        return DecodedRuleParams{std::make_shared<RuleParamsOf<R>>(std::move(*record)),
                                 std::nullopt};
    };
    // Params is static, so the fields can be listed without making a record.
    factory.fields = &R::Params;
    return factory;
}

// The catalogue entry of a type: its counted fields in declared order.
RuleTypeInfo InfoOf(uint32_t type, const RuleParamsFactory& factory, bool eventsOnlyFilterable) {
    RuleTypeInfo info;
    info.Id = type;
    // There is no range check: type must be below 25, which holds for the factory map keys, 0 to
    // 23.
    info.Name = kTypeNames[type];
    std::vector<ParamInfo> params;
    for (const RuleParamField& field : factory.fields()) {
        // For EVENT_MOVED this drops Nick and keeps the other four fields.
        if (eventsOnlyFilterable && !field.filterable) continue;
        // Applies to actions as well: ACTION_KICK loses its unlabelled Id and offers just Reason.
        if (field.label.empty()) continue;
        params.push_back(ParamInfo{field.key, field.type, field.label});
    }
    // ACTION_LOG has no fields, so its Params stays unset and not an empty list.
    if (!params.empty()) info.Params = std::move(params);
    return info;
}

}  // namespace

// The end mark counts as named: 13 gives "EVENT_END". 14 gives "EventType(14)", although the
// shared table holds an action name there.
std::string EventTypeText(EventType type) {
    if (type <= EVENT_END) return kTypeNames[type];
    return "EventType(" + std::to_string(type) + ")";
}

// The lower bound keeps event names out: 5 gives "ActionType(5)".
std::string ActionTypeText(ActionType type) {
    if (type >= ACTION_KICK && type <= ACTION_END) return kTypeNames[type];
    return "ActionType(" + std::to_string(type) + ")";
}

// Copies just the JSON part of each field, keeping the order; labels and filter marks play no role
// in encoding.
jsonex::Fields RuleParamJsonFields(const std::vector<RuleParamField>& params) {
    jsonex::Fields fields;
    for (const RuleParamField& p : params) fields.push_back(p.json);
    return fields;
}

// --- records ---

std::vector<RuleParamField> BotEventParamsEnterView::Params() {
    using R = BotEventParamsEnterView;
    // EVENT_EXITVIEW uses this table too through its alias. Fields without marks are still decoded
    // and kept in a rule, but the editor is not told of them.
    return {Param("Nick", &R::Nick, "nick"),
            Param("Id", &R::Id, "id", {.filterable = true, .label = "Client-ID"}),
            Param("ChannelId", &R::ChannelId, "channelId"),
            Param("ChannelName", &R::ChannelName, "channelName")};
}

std::vector<RuleParamField> BotEventParamsKicked::Params() {
    using R = BotEventParamsKicked;
    return {Param("Nick", &R::Nick, "nick"),
            Param("Id", &R::Id, "id", {.filterable = true, .label = "Client-ID (Kickee)"}),
            Param("Reason", &R::Reason, "reason"),
            Param("KickedById", &R::KickedById, "kickedById",
                  {.filterable = true, .label = "Client-ID (Kicker)"})};
}

std::vector<RuleParamField> BotEventParamsMoved::Params() {
    using R = BotEventParamsMoved;
    // The two channel fields are optional numbers, so the editor sees them as "*uint32", the
    // identifiers as "*string".
    return {Param("Nick", &R::Nick, "nick"),
            Param("Id", &R::Id, "id", {.filterable = true, .label = "Client-ID (Movee)"}),
            Param("FromChannelId", &R::FromChannelId, "fromChannelId",
                  {.filterable = true, .label = "Channel-ID (from)"}),
            Param("ToChannelId", &R::ToChannelId, "toChannelId",
                  {.filterable = true, .label = "Channel-ID (to)"}),
            Param("MovedById", &R::MovedById, "movedById",
                  {.filterable = true, .label = "Client-ID (Mover)"})};
}

std::vector<RuleParamField> BotEventParamsMessagePrivate::Params() {
    using R = BotEventParamsMessagePrivate;
    // Serves the private, channel and server message events alike; a changed label or key shows in
    // all three.
    return {Param("Nick", &R::Nick, "nick"),
            Param("Id", &R::Id, "id", {.filterable = true, .label = "Client-ID"}),
            Param("Message", &R::Message, "message", {.filterable = true, .label = "Message"})};
}

std::vector<RuleParamField> BotEventParamsIdle::Params() {
    using R = BotEventParamsIdle;
    return {Param("Nick", &R::Nick, "nick"),
            Param("Id", &R::Id, "id", {.filterable = true, .label = "Client-ID"}),
            Param("IdleTime", &R::IdleTime, "idleTime",
                  {.filterable = true, .label = "Time (in seconds)"})};
}

std::vector<RuleParamField> BotEventParamsAway::Params() {
    using R = BotEventParamsAway;
    return {
        Param("Nick", &R::Nick, "nick"),
        Param("Id", &R::Id, "id", {.filterable = true, .label = "Client-ID"}),
        Param("Message", &R::Message, "message", {.filterable = true, .label = "Away-Message"})};
}

std::vector<RuleParamField> BotEventParamsBack::Params() {
    using R = BotEventParamsBack;
    return {Param("Nick", &R::Nick, "nick"),
            Param("Id", &R::Id, "id", {.filterable = true, .label = "Client-ID"})};
}

std::vector<RuleParamField> BotEventParamsNick::Params() {
    using R = BotEventParamsNick;
    // Here Nick is a filter, unlike in the other event records.
    return {Param("Nick", &R::Nick, "nick", {.filterable = true, .label = "New nick"}),
            Param("Id", &R::Id, "id", {.filterable = true, .label = "Client-ID"})};
}

std::vector<RuleParamField> BotEventParamsTimer::Params() {
    using R = BotEventParamsTimer;
    return {Param("Interval", &R::Interval, "interval",
                  {.filterable = true, .label = "Interval (in seconds)"})};
}

std::vector<RuleParamField> BotActionParamsKick::Params() {
    using R = BotActionParamsKick;
    // Action fields carry no filterable mark, since ActionCatalogue does not ask for it; a label
    // is enough to offer them.
    return {Param("Id", &R::Id, "id"), Param("Reason", &R::Reason, "reason", {.label = "Reason"})};
}

std::vector<RuleParamField> BotActionParamsMove::Params() {
    using R = BotActionParamsMove;
    // TargetChannel is text under the key "cid", whereas EVENT_MOVED holds its channels as
    // numbers.
    return {Param("Id", &R::Id, "id"), Param("Reason", &R::Reason, "reason", {.label = "Reason"}),
            Param("TargetChannel", &R::TargetChannel, "cid", {.label = "Target-Channel"})};
}

std::vector<RuleParamField> BotActionParamsMessagePrivate::Params() {
    using R = BotActionParamsMessagePrivate;
    return {Param("Id", &R::Id, "string"),
            Param("Message", &R::Message, "message", {.label = "Message"})};
}

std::vector<RuleParamField> BotActionParamsMessageChannel::Params() {
    using R = BotActionParamsMessageChannel;
    return {Param("Message", &R::Message, "message", {.label = "Message"})};
}

std::vector<RuleParamField> BotActionParamsUrl::Params() {
    using R = BotActionParamsUrl;
    return {Param("Url", &R::Url, "url", {.label = "URL"}),
            Param("Method", &R::Method, "method", {.label = "Method"})};
}

std::vector<RuleParamField> BotActionParamsPlaybackFile::Params() {
    using R = BotActionParamsPlaybackFile;
    // The "file" mark changes only the type reported to the editor; in JSON the value remains a
    // plain string. Ephemeral playback shares this table.
    return {Param("FileUUID", &R::FileUUID, "fileUUID", {.label = "File", .type = "file"})};
}

std::vector<RuleParamField> BotActionParamsSay::Params() {
    using R = BotActionParamsSay;
    return {Param("Text", &R::Text, "text", {.label = "Text"})};
}

// --- factories and catalogues ---

const std::map<EventType, RuleParamsFactory>& EventFactories() {
    // A new event type needs its constant, its name in kTypeNames and an entry here. The map's key
    // order also sets the order of the catalogue.
    static const std::map<EventType, RuleParamsFactory> factories = {
        {EVENT_ENTERVIEW, FactoryOf<BotEventParamsEnterView>()},
        {EVENT_EXITVIEW, FactoryOf<BotEventParamsExitView>()},
        {EVENT_KICKED, FactoryOf<BotEventParamsKicked>()},
        {EVENT_MOVED, FactoryOf<BotEventParamsMoved>()},
        {EVENT_MESSAGE_PRIVATE, FactoryOf<BotEventParamsMessagePrivate>()},
        {EVENT_MESSAGE_CHANNEL, FactoryOf<BotEventParamsMessageChannel>()},
        {EVENT_MESSAGE_SERVER, FactoryOf<BotEventParamsMessageServer>()},
        {EVENT_IDLE, FactoryOf<BotEventParamsIdle>()},
        {EVENT_AWAY, FactoryOf<BotEventParamsAway>()},
        {EVENT_BACK, FactoryOf<BotEventParamsBack>()},
        {EVENT_NICK, FactoryOf<BotEventParamsNick>()},
        {EVENT_TIMER, FactoryOf<BotEventParamsTimer>()},
    };
    return factories;
}

const std::map<ActionType, RuleParamsFactory>& ActionFactories() {
    // These keys do not overlap the event keys, so an action request with type 5 finds nothing and
    // is refused.
    static const std::map<ActionType, RuleParamsFactory> factories = {
        {ACTION_KICK, FactoryOf<BotActionParamsKick>()},
        {ACTION_MOVE, FactoryOf<BotActionParamsMove>()},
        {ACTION_MESSAGE_PRIVATE, FactoryOf<BotActionParamsMessagePrivate>()},
        {ACTION_MESSAGE_CHANNEL, FactoryOf<BotActionParamsMessageChannel>()},
        {ACTION_MESSAGE_SERVER, FactoryOf<BotActionParamsMessageServer>()},
        {ACTION_URL, FactoryOf<BotActionParamsUrl>()},
        {ACTION_PLAYBACK_FILE, FactoryOf<BotActionParamsPlaybackFile>()},
        {ACTION_PLAYBACK_EPHEMERAL, FactoryOf<BotActionParamsPlaybackEphemeral>()},
        {ACTION_SAY, FactoryOf<BotActionParamsSay>()},
        {ACTION_LOG, FactoryOf<BotActionParamsLog>()},
    };
    return factories;
}

const std::vector<EventInfo>& EventCatalogue() {
    // The lambda runs once, on the first call, and builds the factory map first if nothing has
    // used it yet.
    static const std::vector<EventInfo> catalogue = [] {
        std::vector<EventInfo> out;
        for (const auto& [type, factory] : EventFactories())
            out.push_back(InfoOf(type, factory, true));
        return out;
    }();
    return catalogue;
}

const std::vector<ActionInfo>& ActionCatalogue() {
    static const std::vector<ActionInfo> catalogue = [] {
        std::vector<ActionInfo> out;
        // Passing false matters: with the filter test on, every action would lose all its
        // parameters.
        for (const auto& [type, factory] : ActionFactories())
            out.push_back(InfoOf(type, factory, false));
        return out;
    }();
    return catalogue;
}

}  // namespace vcjuke
