// The vocabulary of instance rules: event and action types (one numbering),
// the parameter record of each type, the factories that make and decode
// them, and the catalogues that tell the browser's rule editor which events
// and actions exist and which parameters each takes.
//
// Every table here is built once, on first use, and only read afterwards:
// all functions are safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "jsonex/jsonex.h"

namespace vcjuke {

using EventType = uint32_t;
using ActionType = uint32_t;

inline constexpr uint32_t EVENT_ENTERVIEW = 0;
inline constexpr uint32_t EVENT_EXITVIEW = 1;
inline constexpr uint32_t EVENT_KICKED = 2;
inline constexpr uint32_t EVENT_NEWCHANNEL = 3;  // has no record: no rule can be made for it
inline constexpr uint32_t EVENT_MOVED = 4;
inline constexpr uint32_t EVENT_MESSAGE_PRIVATE = 5;
inline constexpr uint32_t EVENT_MESSAGE_CHANNEL = 6;
inline constexpr uint32_t EVENT_MESSAGE_SERVER = 7;
inline constexpr uint32_t EVENT_IDLE = 8;
inline constexpr uint32_t EVENT_AWAY = 9;
inline constexpr uint32_t EVENT_BACK = 10;
inline constexpr uint32_t EVENT_NICK = 11;
inline constexpr uint32_t EVENT_TIMER = 12;
inline constexpr uint32_t EVENT_END = 13;
inline constexpr uint32_t ACTION_KICK = 14;
inline constexpr uint32_t ACTION_MOVE = 15;
inline constexpr uint32_t ACTION_MESSAGE_PRIVATE = 16;
inline constexpr uint32_t ACTION_MESSAGE_CHANNEL = 17;
inline constexpr uint32_t ACTION_MESSAGE_SERVER = 18;
inline constexpr uint32_t ACTION_URL = 19;
inline constexpr uint32_t ACTION_PLAYBACK_FILE = 20;
inline constexpr uint32_t ACTION_PLAYBACK_EPHEMERAL = 21;
inline constexpr uint32_t ACTION_SAY = 22;
inline constexpr uint32_t ACTION_LOG = 23;
inline constexpr uint32_t ACTION_END = 24;

// "EVENT_MOVED", or "EventType(42)" outside 0 to 13.
std::string EventTypeText(EventType type);
// "ACTION_KICK", or "ActionType(7)" outside 14 to 24.
std::string ActionTypeText(ActionType type);

// One field of a parameter record: how it is written and read, and what the
// rule editor is told about it.
struct RuleParamField {
    jsonex::detail::FieldInfo json;
    std::string key;          // the JSON key, without options
    std::string type;         // "*string", "*uint32", "string", or the field's own type mark
    std::string label;        // empty: never offered to the editor
    bool filterable = false;  // an event field the editor offers as a filter
};

struct RuleParamMarks {
    bool filterable = false;
    const char* label = "";
    const char* type = nullptr;  // replaces the type's own name ("file")
};

// A field of record R. Optional fields are left out of the JSON while unset.
template <class R, class M>
RuleParamField Param(std::string name, M R::*member, std::string key, RuleParamMarks marks = {}) {
    constexpr bool optionalText = std::is_same_v<M, std::optional<std::string>>;
    constexpr bool optionalNumber = std::is_same_v<M, std::optional<uint32_t>>;
    constexpr bool text = std::is_same_v<M, std::string>;
    static_assert(optionalText || optionalNumber || text, "rule parameters are texts or numbers");
    const char* typeName = optionalText ? "*string" : optionalNumber ? "*uint32" : "string";
    const std::string tag = text ? key : key + ",omitempty";
    return RuleParamField{jsonex::Field(std::move(name), member, tag), std::move(key),
                          marks.type ? marks.type : typeName, marks.label, marks.filterable};
}

// The JSON field table of a parameter record.
jsonex::Fields RuleParamJsonFields(const std::vector<RuleParamField>& params);

// --- event records: every field optional ---

struct BotEventParamsEnterView {
    std::optional<std::string> Nick;
    std::optional<std::string> Id;
    std::optional<uint32_t> ChannelId;
    std::optional<std::string> ChannelName;

    static std::vector<RuleParamField> Params();
    static jsonex::Fields JsonFields() { return RuleParamJsonFields(Params()); }
};
using BotEventParamsExitView = BotEventParamsEnterView;

struct BotEventParamsKicked {
    std::optional<std::string> Nick;
    std::optional<std::string> Id;
    std::optional<std::string> Reason;
    std::optional<std::string> KickedById;

    static std::vector<RuleParamField> Params();
    static jsonex::Fields JsonFields() { return RuleParamJsonFields(Params()); }
};

struct BotEventParamsMoved {
    std::optional<std::string> Nick;
    std::optional<std::string> Id;
    std::optional<uint32_t> FromChannelId;
    std::optional<uint32_t> ToChannelId;
    std::optional<std::string> MovedById;

    static std::vector<RuleParamField> Params();
    static jsonex::Fields JsonFields() { return RuleParamJsonFields(Params()); }
};

struct BotEventParamsMessagePrivate {
    std::optional<std::string> Nick;
    std::optional<std::string> Id;
    std::optional<std::string> Message;

    static std::vector<RuleParamField> Params();
    static jsonex::Fields JsonFields() { return RuleParamJsonFields(Params()); }
};
using BotEventParamsMessageChannel = BotEventParamsMessagePrivate;
using BotEventParamsMessageServer = BotEventParamsMessagePrivate;

struct BotEventParamsIdle {
    std::optional<std::string> Nick;
    std::optional<std::string> Id;
    std::optional<uint32_t> IdleTime;

    static std::vector<RuleParamField> Params();
    static jsonex::Fields JsonFields() { return RuleParamJsonFields(Params()); }
};

struct BotEventParamsAway {
    std::optional<std::string> Nick;
    std::optional<std::string> Id;
    std::optional<std::string> Message;

    static std::vector<RuleParamField> Params();
    static jsonex::Fields JsonFields() { return RuleParamJsonFields(Params()); }
};

struct BotEventParamsBack {
    std::optional<std::string> Nick;
    std::optional<std::string> Id;

    static std::vector<RuleParamField> Params();
    static jsonex::Fields JsonFields() { return RuleParamJsonFields(Params()); }
};

struct BotEventParamsNick {
    std::optional<std::string> Nick;
    std::optional<std::string> Id;

    static std::vector<RuleParamField> Params();
    static jsonex::Fields JsonFields() { return RuleParamJsonFields(Params()); }
};

struct BotEventParamsTimer {
    std::optional<uint32_t> Interval;

    static std::vector<RuleParamField> Params();
    static jsonex::Fields JsonFields() { return RuleParamJsonFields(Params()); }
};

// --- action records: plain texts, always written ---

struct BotActionParamsKick {
    std::string Id;
    std::string Reason;

    static std::vector<RuleParamField> Params();
    static jsonex::Fields JsonFields() { return RuleParamJsonFields(Params()); }
};

struct BotActionParamsMove {
    std::string Id;
    std::string Reason;
    std::string TargetChannel;

    static std::vector<RuleParamField> Params();
    static jsonex::Fields JsonFields() { return RuleParamJsonFields(Params()); }
};

struct BotActionParamsMessagePrivate {
    std::string Id;  // under the key "string"
    std::string Message;

    static std::vector<RuleParamField> Params();
    static jsonex::Fields JsonFields() { return RuleParamJsonFields(Params()); }
};

struct BotActionParamsMessageChannel {
    std::string Message;

    static std::vector<RuleParamField> Params();
    static jsonex::Fields JsonFields() { return RuleParamJsonFields(Params()); }
};
using BotActionParamsMessageServer = BotActionParamsMessageChannel;

struct BotActionParamsUrl {
    std::string Url;
    std::string Method;

    static std::vector<RuleParamField> Params();
    static jsonex::Fields JsonFields() { return RuleParamJsonFields(Params()); }
};

struct BotActionParamsPlaybackFile {
    std::string FileUUID;

    static std::vector<RuleParamField> Params();
    static jsonex::Fields JsonFields() { return RuleParamJsonFields(Params()); }
};
using BotActionParamsPlaybackEphemeral = BotActionParamsPlaybackFile;

struct BotActionParamsSay {
    std::string Text;

    static std::vector<RuleParamField> Params();
    static jsonex::Fields JsonFields() { return RuleParamJsonFields(Params()); }
};

struct BotActionParamsLog {
    static std::vector<RuleParamField> Params() { return {}; }
    static jsonex::Fields JsonFields() { return {}; }
};

// --- records of any type ---

// A filled parameter record, written in the standard encoding.
class RuleParams {
public:
    virtual ~RuleParams() = default;
    virtual jsonex::MarshalResult MarshalJSON() const = 0;
};

// A record decoded from JSON text: the record, none for JSON null, or the
// decoder's error.
struct DecodedRuleParams {
    std::shared_ptr<const RuleParams> params;
    std::optional<std::string> error;
};

// Makes fresh records of one type.
struct RuleParamsFactory {
    // Decodes JSON text into a fresh record with the standard decoding;
    // empty text is an error.
    std::function<DecodedRuleParams(std::string_view json)> decode;
    // The record's fields in declared order.
    std::function<std::vector<RuleParamField>()> fields;
};

// The 12 event types that have a record (not EVENT_NEWCHANNEL, not the end
// mark), and the 10 action types 14 to 23.
const std::map<EventType, RuleParamsFactory>& EventFactories();
const std::map<ActionType, RuleParamsFactory>& ActionFactories();

// --- catalogues ---

struct ParamInfo {
    std::string FieldName;
    std::string Type;
    std::string Label;

    static jsonex::Fields JsonFields() {
        return {jsonex::Field("FieldName", &ParamInfo::FieldName, "field"),
                jsonex::Field("Type", &ParamInfo::Type, "type"),
                jsonex::Field("Label", &ParamInfo::Label, "label")};
    }
};

// One event or action the rule editor may offer.
struct RuleTypeInfo {
    int64_t Id = 0;
    std::string Name;
    std::optional<std::vector<ParamInfo>> Params;  // null when there are none

    static jsonex::Fields JsonFields() {
        return {jsonex::Field("Id", &RuleTypeInfo::Id, "id"),
                jsonex::Field("Name", &RuleTypeInfo::Name, "name"),
                jsonex::Field("Params", &RuleTypeInfo::Params, "params")};
    }
};
using EventInfo = RuleTypeInfo;
using ActionInfo = RuleTypeInfo;

// Events with their filterable, labelled fields, by ascending number.
const std::vector<EventInfo>& EventCatalogue();
// Actions with their labelled fields, by ascending number.
const std::vector<ActionInfo>& ActionCatalogue();

}  // namespace vcjuke
