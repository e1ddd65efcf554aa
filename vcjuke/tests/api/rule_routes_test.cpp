// The rule routes over real sockets: catalogues, an instance's rules, and
// another bot's instances.
#include "api/rule_routes.h"

#include <gtest/gtest.h>

#include "api_route_test.h"
#include "model/rule.h"

namespace vcjuke::routestest {
namespace {

// Works on the first instance of bot A. The routes are reached over HTTP, while OnlyRuleId and the
// log checks look straight into the instance in the same process.
class RuleRoutesTest : public ApiRouteTest {
protected:
    // The base set-up has to run first, since botA_ is empty until then. Taking front() relies on
    // the bot having at least one instance.
    void SetUp() override {
        ApiRouteTest::SetUp();
        instance_ = botA_->InstanceList().front();
        rules_ = "/api/v1/bot/i/" + instance_->Id + "/rules";
    }

    // The instance's only rule's identifier.
    std::string OnlyRuleId() {
        // The server's threads change the same map, hence the lock. If the map is empty the test
        // fails but goes on with an empty id, as begin() must not be dereferenced then.
        std::lock_guard lock(instance_->RulesLock);
        EXPECT_EQ(instance_->Rules.size(), 1u);
        return instance_->Rules.empty() ? "" : instance_->Rules.begin()->first;
    }

    std::shared_ptr<BotInstance> instance_;
    std::string rules_;
};

TEST_F(RuleRoutesTest, CataloguesAreServedCompact) {
    auto res = CallA("GET", "/api/v1/bot/rules/events");
    EXPECT_EQ(res.result_int(), 200);
    // The body is compared byte for byte, so added white space would fail. The sizes are fixed
    // numbers: a new event or action needs them raised here.
    EXPECT_EQ(res.body(), jsonex::MarshalStandard(EventCatalogue()).text);
    EXPECT_EQ(Json(res).size(), 12u);
    res = CallA("GET", "/api/v1/bot/rules/actions");
    EXPECT_EQ(res.body(), jsonex::MarshalStandard(ActionCatalogue()).text);
    EXPECT_EQ(Json(res).size(), 10u);
}

TEST_F(RuleRoutesTest, RulesAreMadeGivenActionsAndDeleted) {
    auto res = CallA("GET", rules_);
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_EQ(res.body(), "{}\n");

    // Only the last body makes a rule, and OnlyRuleId below depends on that.
    const struct {
        const char* name;
        std::string body;
        bool made;
    } creations[] = {
        {"not JSON", "{", false},
        {"a type that is no number", R"({"name": "r", "type": "5", "params": {}})", false},
        {"an event without a record", R"({"name": "r", "type": 3, "params": {}})", false},
        {"an action type", R"({"name": "r", "type": 14, "params": {}})", false},
        {"no parameters", R"({"name": "r", "type": 5})", false},
        {"a filter of the wrong type",
         R"({"name": "r", "type": 4, "params": {"toChannelId": "7"}})", false},
        {"a message event", R"({"name": "r", "type": 5, "params": {"id": "1", "x": 2}})", true},
    };
    for (const auto& c : creations) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CallA("POST", rules_, c.body).body(),
                  c.made ? R"({"success": true})" : R"({"success": false})");
    }
    // A refused body gets the same reply whatever the reason, so only the instance's log can show
    // which check stopped it.
    EXPECT_TRUE(Logged(*instance_, "Error in ruleInvalid event"));
    EXPECT_TRUE(Logged(*instance_, "Error in ruleunexpected end of JSON input"));

    const std::string id = OnlyRuleId();
    auto rules = Json(CallA("GET", rules_));
    // A new rule starts inactive, with priority 0 and null actions rather than an empty list. The
    // parameter "x" sent with it is missing from the filters, while "id" was kept.
    EXPECT_EQ(rules, nlohmann::json::parse(R"({")" + id + R"(": {"uuid": ")" + id + R"(",
        "active": false, "priority": 0, "name": "r", "type": 5, "filters": {"id": "1"},
        "actions": null}})"));

    // These run in order against one rule, so each starts from what the last accepted one stored.
    // They are sent as userA_, who holds only the login and playback privileges.
    const std::string rule = rules_ + "/" + id;
    const struct {
        const char* name;
        std::string target, body;
        bool accepted;
    } updates[] = {
        {"no actions", rule, "[]", true},
        {"not an array", rule, R"({"type": 16})", false},
        {"an unknown rule", rules_ + "/nope", "[]", false},
        {"an event type as action", rule, R"([{"type": 5, "params": {}}])", false},
        {"a parameter of the wrong type", rule, R"([{"type": 19, "params": {"url": 5}}])", false},
        {"two actions", rule,
         R"([{"type": 16, "params": {"string": "u1", "message": "m"}}, {"type": 23, "params": {}}])",
         true},
        {"one bad among good ones", rule,
         R"([{"type": 22, "params": {"text": "t"}}, {"type": 24, "params": {}}])", false},
    };
    for (const auto& c : updates) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Call("PUT", c.target, *botA_, userA_, c.body).body(),
                  c.accepted ? R"({"success": true})" : R"({"success": false})");
    }
    EXPECT_TRUE(Logged(*instance_, "Invalid action"));
    // The last update paired a good action, 22, with a refused one, 24. Finding 16 and 23 from the
    // update before shows that an array is stored whole or not at all.
    EXPECT_EQ(Json(CallA("GET", rules_))[id]["actions"], nlohmann::json::parse(R"([
        {"type": 16, "params": {"string": "u1", "message": "m"}},
        {"type": 23, "params": {}}])"));

    // Deleting an unknown rule counts as success, unlike updating one, which was refused above.
    EXPECT_EQ(CallA("DELETE", rules_ + "/nope").body(), R"({"success": true})");
    EXPECT_EQ(CallA("DELETE", rule).body(), R"({"success": true})");
    EXPECT_EQ(CallA("GET", rules_).body(), "{}\n");
}

TEST_F(RuleRoutesTest, AnInstanceKeepsAtMostItsRuleCap) {
    const std::string body = R"({"name": "t", "type": 12, "params": {"interval": 5}})";
    // Identical bodies count as separate rules. The ASSERT stops at the first refusal and prints
    // how many were made before it.
    for (size_t i = 0; i < kMaxRulesPerInstance; ++i)
        ASSERT_EQ(CallA("POST", rules_, body).body(), R"({"success": true})") << i;
    EXPECT_EQ(CallA("POST", rules_, body).body(), R"({"success": false})");
    EXPECT_EQ(Json(CallA("GET", rules_)).size(), kMaxRulesPerInstance);
}

// A user of bot B reaches no rule of bot A's instances.
TEST_F(RuleRoutesTest, AnotherBotsInstancesAreNotFound) {
    ASSERT_EQ(CallA("POST", rules_, R"({"name": "mine", "type": 10, "params": {}})").body(),
              R"({"success": true})");
    const std::string id = OnlyRuleId();
    // This user has every privilege on bot B, so the 404 answers come from the instance belonging
    // to another bot and not from a missing right.
    const TestUser bAdmin = AddUser(*botB_, "badmin", kAllPrivileges);
    const struct {
        std::string method, target, body;
    } cases[] = {
        {"GET", rules_, ""},
        {"POST", rules_, R"({"name": "x", "type": 10, "params": {}})"},
        {"PUT", rules_ + "/" + id, "[]"},
        {"DELETE", rules_ + "/" + id, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        auto res = Call(c.method, c.target, *botB_, bAdmin, c.body);
        EXPECT_EQ(res.result_int(), 404);
        EXPECT_EQ(res.body(), "Not Found\n");
    }
    // Still one rule with the same id means that neither the POST nor the DELETE took effect; null
    // actions show the same for the PUT.
    EXPECT_EQ(OnlyRuleId(), id);
    EXPECT_EQ(Json(CallA("GET", rules_))[id]["actions"], nullptr);
}

}  // namespace
}  // namespace vcjuke::routestest
