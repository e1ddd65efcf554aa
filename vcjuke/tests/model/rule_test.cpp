// Rule vocabulary: the two catalogues the rule editor reads, the type
// texts, and the decoding of rules and actions from request JSON.
#include "model/rule.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vcjuke {
namespace {

// Returns parsed JSON so that comparisons ignore the order of object keys. Array order still
// counts. Tests that care about key order compare the marshalled text directly.
nlohmann::json Standard(const auto& value) {
    auto out = jsonex::MarshalStandard(value);
    EXPECT_TRUE(out.ok()) << out.error->message;
    return nlohmann::json::parse(out.text);
}

// The parameters stay raw JSON text in the request. They are decoded only in NewRule, once the
// type has decided which record they belong to, which is why broken text can be passed in here.
BotRuleReq RuleRequest(uint32_t type, std::string params) {
    BotRuleReq request;
    request.Name = "r";
    request.Type = type;
    request.Params.text = std::move(params);
    return request;
}

BotActionReq ActionRequest(uint32_t type, std::string params) {
    return BotActionReq{type, RawJson{std::move(params)}};
}

// The catalogue skips ids 3 and 13: both have a type text, but neither can be made into a rule.
// Field types carry a leading "*", unlike those of the actions, and a filter left out of a request
// stays out of the rule.
TEST(RuleCatalogueTest, EventsOfferTheirFilterableLabelledFields) {
    // The raw string needs its own delimiter, because labels such as "Client-ID (Kickee)" contain
    // a closing parenthesis followed by a quote, which would end a plain raw string.
    const auto expected = nlohmann::json::parse(R"json([
      {"id":0,"name":"EVENT_ENTERVIEW","params":[{"field":"id","type":"*string","label":"Client-ID"}]},
      {"id":1,"name":"EVENT_EXITVIEW","params":[{"field":"id","type":"*string","label":"Client-ID"}]},
      {"id":2,"name":"EVENT_KICKED","params":[
        {"field":"id","type":"*string","label":"Client-ID (Kickee)"},
        {"field":"kickedById","type":"*string","label":"Client-ID (Kicker)"}]},
      {"id":4,"name":"EVENT_MOVED","params":[
        {"field":"id","type":"*string","label":"Client-ID (Movee)"},
        {"field":"fromChannelId","type":"*uint32","label":"Channel-ID (from)"},
        {"field":"toChannelId","type":"*uint32","label":"Channel-ID (to)"},
        {"field":"movedById","type":"*string","label":"Client-ID (Mover)"}]},
      {"id":5,"name":"EVENT_MESSAGE_PRIVATE","params":[
        {"field":"id","type":"*string","label":"Client-ID"},
        {"field":"message","type":"*string","label":"Message"}]},
      {"id":6,"name":"EVENT_MESSAGE_CHANNEL","params":[
        {"field":"id","type":"*string","label":"Client-ID"},
        {"field":"message","type":"*string","label":"Message"}]},
      {"id":7,"name":"EVENT_MESSAGE_SERVER","params":[
        {"field":"id","type":"*string","label":"Client-ID"},
        {"field":"message","type":"*string","label":"Message"}]},
      {"id":8,"name":"EVENT_IDLE","params":[
        {"field":"id","type":"*string","label":"Client-ID"},
        {"field":"idleTime","type":"*uint32","label":"Time (in seconds)"}]},
      {"id":9,"name":"EVENT_AWAY","params":[
        {"field":"id","type":"*string","label":"Client-ID"},
        {"field":"message","type":"*string","label":"Away-Message"}]},
      {"id":10,"name":"EVENT_BACK","params":[{"field":"id","type":"*string","label":"Client-ID"}]},
      {"id":11,"name":"EVENT_NICK","params":[
        {"field":"nick","type":"*string","label":"New nick"},
        {"field":"id","type":"*string","label":"Client-ID"}]},
      {"id":12,"name":"EVENT_TIMER","params":[
        {"field":"interval","type":"*uint32","label":"Interval (in seconds)"}]}
    ])json");
    EXPECT_EQ(Standard(EventCatalogue()), expected);
}

// Action ids go on from the events' numbers and start at 14. An action without fields has null
// parameters, not an empty list. Fields without a label are left out: a kick action also stores an
// "id", and a private message a "string", yet neither is listed here.
TEST(RuleCatalogueTest, ActionsOfferTheirLabelledFields) {
    const auto expected = nlohmann::json::parse(R"json([
      {"id":14,"name":"ACTION_KICK","params":[{"field":"reason","type":"string","label":"Reason"}]},
      {"id":15,"name":"ACTION_MOVE","params":[
        {"field":"reason","type":"string","label":"Reason"},
        {"field":"cid","type":"string","label":"Target-Channel"}]},
      {"id":16,"name":"ACTION_MESSAGE_PRIVATE","params":[{"field":"message","type":"string","label":"Message"}]},
      {"id":17,"name":"ACTION_MESSAGE_CHANNEL","params":[{"field":"message","type":"string","label":"Message"}]},
      {"id":18,"name":"ACTION_MESSAGE_SERVER","params":[{"field":"message","type":"string","label":"Message"}]},
      {"id":19,"name":"ACTION_URL","params":[
        {"field":"url","type":"string","label":"URL"},
        {"field":"method","type":"string","label":"Method"}]},
      {"id":20,"name":"ACTION_PLAYBACK_FILE","params":[{"field":"fileUUID","type":"file","label":"File"}]},
      {"id":21,"name":"ACTION_PLAYBACK_EPHEMERAL","params":[{"field":"fileUUID","type":"file","label":"File"}]},
      {"id":22,"name":"ACTION_SAY","params":[{"field":"text","type":"string","label":"Text"}]},
      {"id":23,"name":"ACTION_LOG","params":null}
    ])json");
    EXPECT_EQ(Standard(ActionCatalogue()), expected);
}

TEST(RuleCatalogueTest, TypeTexts) {
    // Events and actions share one number range, but each function names only its own part. So 14
    // is "ACTION_KICK" as an action and "EventType(14)" as an event. The two end marks, 13 and 24,
    // still have names, and larger numbers are printed unsigned.
    const struct {
        std::string text, expected;
    } cases[] = {
        {EventTypeText(0), "EVENT_ENTERVIEW"},
        {EventTypeText(3), "EVENT_NEWCHANNEL"},
        {EventTypeText(13), "EVENT_END"},
        {EventTypeText(14), "EventType(14)"},
        {EventTypeText(42), "EventType(42)"},
        {ActionTypeText(14), "ACTION_KICK"},
        {ActionTypeText(24), "ACTION_END"},
        {ActionTypeText(7), "ActionType(7)"},
        {ActionTypeText(25), "ActionType(25)"},
        {ActionTypeText(4294967295u), "ActionType(4294967295)"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.text, c.expected);
}

TEST(NewRuleTest, TypesWithoutARecordAreInvalidEvents) {
    // The parameters are valid JSON in each round, so the type alone causes the refusal. Having a
    // name is not enough: EVENT_NEWCHANNEL has a type text but no record to decode into.
    for (uint32_t type : {EVENT_NEWCHANNEL, EVENT_END, ACTION_KICK, 99u, 4294967295u}) {
        SCOPED_TRACE(type);
        NewRuleResult result = NewRule(RuleRequest(type, R"({"id":"1"})"));
        EXPECT_FALSE(result.rule);
        EXPECT_EQ(result.error, "Invalid event");
    }
}

TEST(NewRuleTest, FiltersKeepTheRecordsKeysOnly) {
    NewRuleResult result =
        NewRule(RuleRequest(EVENT_MESSAGE_PRIVATE, R"({"id": "42", "message": "hi", "x": 1})"));
    ASSERT_TRUE(result.rule) << *result.error;
    const BotRule& rule = *result.rule;
    // A UUID in its usual text form has 32 hex digits and 4 hyphens.
    EXPECT_EQ(rule.UUID.size(), 36u);
    const nlohmann::json json = Standard(rule);
    // The UUID is new for each rule, so it is taken from the result and put into the expected
    // text. The unknown key "x" is gone, a new rule starts inactive with priority 0, and its
    // actions are null until UnmarshalActions has run.
    EXPECT_EQ(json, nlohmann::json::parse(R"({"uuid":")" + rule.UUID + R"(","active":false,
        "priority":0,"name":"r","type":5,"filters":{"id":"42","message":"hi"},"actions":null})"));
    // Keys keep the record's order whatever the request's order was.
    EXPECT_EQ(jsonex::MarshalStandard(rule.EventFilters).text, R"({"id":"42","message":"hi"})");
    EXPECT_NE(NewRule(RuleRequest(EVENT_TIMER, "{}")).rule->UUID, rule.UUID);
}

TEST(NewRuleTest, DecodingOutcomes) {
    // Numbers must be real JSON numbers that fit 32 unsigned bits: the text "7", -1 and
    // 4294967296, one above the maximum, all fail. Keys match in any letter case and are written
    // back in the record's spelling, so "NICK" becomes "nick". Fields that were not sent are not
    // written, which is why an empty object stays empty, while JSON null stays null.
    const struct {
        const char* name;
        uint32_t type;
        std::string params;
        std::optional<std::string> filters;  // standard JSON of the filters; none: an error
    } cases[] = {
        {"numbers as numbers", EVENT_MOVED, R"({"fromChannelId": 7, "toChannelId": 8})",
         R"({"fromChannelId":7,"toChannelId":8})"},
        {"key case ignored", EVENT_NICK, R"({"NICK": "n"})", R"({"nick":"n"})"},
        {"empty object", EVENT_TIMER, "{}", "{}"},
        {"JSON null gives no filters", EVENT_ENTERVIEW, "null", "null"},
        {"number as text", EVENT_MOVED, R"({"fromChannelId": "7"})", std::nullopt},
        {"negative number", EVENT_IDLE, R"({"idleTime": -1})", std::nullopt},
        {"above 32 bits", EVENT_TIMER, R"({"interval": 4294967296})", std::nullopt},
        {"not an object", EVENT_BACK, "[1]", std::nullopt},
        {"parameters missing", EVENT_BACK, "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NewRuleResult result = NewRule(RuleRequest(c.type, c.params));
        // A case without expected filters must fail, with no rule and a message that is not empty.
        // The wording is left open here, since it belongs to the decoder.
        if (c.filters) {
            ASSERT_TRUE(result.rule) << *result.error;
            EXPECT_EQ(jsonex::MarshalStandard(result.rule->EventFilters).text, *c.filters);
        } else {
            EXPECT_FALSE(result.rule);
            ASSERT_TRUE(result.error);
            EXPECT_FALSE(result.error->empty());
        }
    }
    // Missing parameters are decoded as empty text, so the caller sees the JSON decoder's own
    // message.
    EXPECT_EQ(NewRule(RuleRequest(EVENT_BACK, "")).error, "unexpected end of JSON input");
}

TEST(RuleActionsTest, ActionsAreReplacedOnlyWhenAllDecode) {
    BotRule rule = *NewRule(RuleRequest(EVENT_TIMER, "{}")).rule;

    // The return value is an optional error, so a false one means success. An empty request list
    // turns the null of a new rule into an empty array.
    ASSERT_FALSE(rule.UnmarshalActions({}));
    EXPECT_EQ(Standard(rule)["actions"], nlohmann::json::array());

    ASSERT_FALSE(rule.UnmarshalActions({
        ActionRequest(ACTION_MESSAGE_PRIVATE, R"({"string": "u1", "message": "m"})"),
        ActionRequest(ACTION_KICK, R"({"reason": "r"})"),
        ActionRequest(ACTION_LOG, "{}"),
        ActionRequest(ACTION_SAY, "null"),
    }));
    // Unlike filters, action fields that were not sent are written with their empty value: the
    // kick action gains "id":"". The order of the requests is kept, and null parameters stay null
    // without being an error.
    const auto expected = nlohmann::json::parse(R"([
        {"type":16,"params":{"string":"u1","message":"m"}},
        {"type":14,"params":{"id":"","reason":"r"}},
        {"type":23,"params":{}},
        {"type":22,"params":null}])");
    EXPECT_EQ(Standard(rule)["actions"], expected);

    // The case with a good action before type 99 matters most: its first entry decodes, and still
    // must not reach the rule. The end mark is refused although it has a name, and an event type
    // is no action even with valid parameters.
    const struct {
        const char* name;
        std::vector<BotActionReq> requests;
        std::string error;  // empty: the decoder's own text
    } failures[] = {
        {"an event type", {ActionRequest(EVENT_MESSAGE_PRIVATE, "{}")}, "Invalid action"},
        {"the end mark", {ActionRequest(ACTION_END, "{}")}, "Invalid action"},
        {"a later bad one",
         {ActionRequest(ACTION_SAY, R"({"text":"t"})"), ActionRequest(99, "{}")},
         "Invalid action"},
        {"a text given a number", {ActionRequest(ACTION_URL, R"({"url": 5})")}, ""},
        {"parameters missing", {ActionRequest(ACTION_SAY, "")}, "unexpected end of JSON input"},
    };
    for (const auto& c : failures) {
        SCOPED_TRACE(c.name);
        auto error = rule.UnmarshalActions(c.requests);
        ASSERT_TRUE(error);
        if (!c.error.empty()) {
            EXPECT_EQ(*error, c.error);
        }
        // After each failure the rule must still hold the four actions stored above. Decoding
        // straight into the rule's own list would break this.
        EXPECT_EQ(Standard(rule)["actions"], expected);
    }
}

// Parameters are kept as compact JSON text, so the space in the second object's input is gone
// afterwards. A request without parameters is accepted at this stage and leaves the text empty;
// whether that is an error is decided later, when the action is decoded.
TEST(RuleRequestTest, RequestsKeepTheirParametersAsText) {
    std::vector<BotActionReq> requests;
    ASSERT_FALSE(
        jsonex::Unmarshal(R"([{"type": 22, "params": {"text": "a"}}, {"type": 23}])", requests));
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].Type, ACTION_SAY);
    EXPECT_EQ(requests[0].Params.text, R"({"text":"a"})");
    EXPECT_EQ(requests[1].Params.text, "");

    BotRuleReq rule;
    // A true result is an error here. The type is unsigned, so -1 is refused, and so is the next
    // text, which lacks its closing brace.
    EXPECT_TRUE(jsonex::Unmarshal(R"({"name": "r", "type": -1})", rule));
    EXPECT_TRUE(jsonex::Unmarshal(R"({"name": "r", "type": 5)", rule));
}

}  // namespace
}  // namespace vcjuke
