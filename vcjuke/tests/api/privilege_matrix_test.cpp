// Which accounts may use the playlist, account and rule routes: every route
// against accounts with no privileges, with PRIV_LOGIN only, with each bit
// a route tests, and with every other bit.
#include <gtest/gtest.h>

#include <functional>

#include "api_route_test.h"

namespace vcjuke::routestest {
namespace {

// One request, made anew for each cell of the matrix. Routes without a body leave the last member
// out, which makes it an empty string.
struct RouteCall {
    std::string method, target, body;
};

// Adds nothing to the base; it gives the test a suite name of its own.
class PrivilegeMatrixTest : public ApiRouteTest {};

TEST_F(PrivilegeMatrixTest, EachRouteNeedsLoginAndItsOwnBit) {
    // Seven routes make a playlist for each of the six accounts, and "create playlist" adds one
    // for the four that may log in: at most 7 x 6 + 4 = 46, which stays below 100.
    botA_->LimitPlaylists = 100;  // every cell makes its own playlists
    const std::string item = AddItem(*botA_, "song");
    const std::string instanceRules =
        "/api/v1/bot/i/" + botA_->InstanceList().front()->Id + "/rules";
    // Shared by reference among the helpers, so a number is not handed out twice and the names
    // cannot collide between cells.
    int serial = 0;
    auto fresh = [&serial](const std::string& prefix) { return prefix + std::to_string(serial++); };
    auto freshPlaylist = [&] { return MakePlaylist(*botA_, fresh("list"), {item}); };
    auto freshAccount = [&] { return AddUser(*botA_, fresh("target"), PRIV_LOGIN).id; };

    // The requests are functions, not fixed values, because some of them use up their target: a
    // playlist deleted for one account would be missing for the next.
    const struct {
        const char* name;
        Privilege needs;  // beyond PRIV_LOGIN; 0 for none
        int status;       // when allowed
        std::function<RouteCall()> call;
    } routes[] = {
        {"list playlists", 0, 200,
         [&] {
             return RouteCall{"GET", "/api/v1/bot/playlists"};
         }},
        {"create playlist", 0, 200,
         [&] {
             return RouteCall{"POST", "/api/v1/bot/playlists",
                              R"({"name": ")" + fresh("new") + R"("})"};
         }},
        {"read playlist", 0, 200,
         [&] {
             return RouteCall{"GET", "/api/v1/bot/playlists/" + freshPlaylist()};
         }},
        {"rename playlist", 0, 200,
         [&] {
             return RouteCall{"PATCH", "/api/v1/bot/playlists/" + freshPlaylist(),
                              R"({"name": "n"})"};
         }},
        {"add to playlist", 0, 200,
         [&] {
             return RouteCall{"POST", "/api/v1/bot/playlists/" + freshPlaylist(),
                              R"({"uuid": ")" + item + R"("})"};
         }},
        {"remove an entry", 0, 200,
         [&] {
             return RouteCall{"DELETE", "/api/v1/bot/playlists/" + freshPlaylist() + "/0"};
         }},
        {"move an entry", 0, 200,
         [&] {
             // Two entries are needed here, as moving 1 before 0 would be out of bounds in the
             // one-entry list of freshPlaylist.
             const std::string id = MakePlaylist(*botA_, fresh("list"), {item, item});
             return RouteCall{"POST", "/api/v1/bot/playlists/" + id + "/move",
                              R"({"index": 1, "target": 0})"};
         }},
        {"bulk removal", 0, 200,
         [&] {
             return RouteCall{"POST", "/api/v1/bot/bulk/playlist/" + freshPlaylist() + "/files",
                              R"({"op": "delete", "files": [0]})"};
         }},
        {"delete playlist", PRIV_DELETE_FILE, 200,
         [&] {
             return RouteCall{"DELETE", "/api/v1/bot/playlists/" + freshPlaylist()};
         }},
        {"list users", PRIV_EDITUSERS, 200,
         [&] {
             return RouteCall{"GET", "/api/v1/bot/users"};
         }},
        {"add user", PRIV_EDITUSERS, 201,
         [&] {
             return RouteCall{"POST", "/api/v1/bot/users",
                              R"({"username": ")" + fresh("made") + R"(", "password": "x"})"};
         }},
        {"change user", PRIV_EDITUSERS, 200,
         [&] {
             return RouteCall{"PATCH", "/api/v1/bot/users/" + freshAccount(),
                              R"({"hwuid": ")" + fresh("uid") + R"("})"};
         }},
        {"delete user", PRIV_EDITUSERS, 200,
         [&] {
             return RouteCall{"DELETE", "/api/v1/bot/users/" + freshAccount()};
         }},
        {"event catalogue", 0, 200,
         [&] {
             return RouteCall{"GET", "/api/v1/bot/rules/events"};
         }},
        {"action catalogue", 0, 200,
         [&] {
             return RouteCall{"GET", "/api/v1/bot/rules/actions"};
         }},
        {"list rules", 0, 200,
         [&] {
             return RouteCall{"GET", instanceRules};
         }},
        {"create rule", 0, 200,
         [&] {
             return RouteCall{"POST", instanceRules,
                              R"({"name": "r", "type": 12, "params": {"interval": 1}})"};
         }},
        {"delete rule", 0, 200,
         [&] {
             // No rule with this id is set up, and the route is still expected to answer 200
             // without reporting a failure.
             return RouteCall{"DELETE", instanceRules + "/nope"};
         }},
    };

    // The bits that some route depends on. A route that starts to test another bit needs it here
    // and an account of its own below.
    const Privilege tested = PRIV_LOGIN | PRIV_DELETE_FILE | PRIV_EDITUSERS;
    // The second account shows that login cannot be replaced by other bits, and the last one that
    // no untested bit stands in for a tested one.
    const struct {
        const char* name;
        int64_t privileges;
    } accounts[] = {
        {"no privileges", 0},
        {"every bit but login", kAllPrivileges & ~PRIV_LOGIN},
        {"login only", PRIV_LOGIN},
        {"login and delete files", PRIV_LOGIN | PRIV_DELETE_FILE},
        {"login and edit users", PRIV_LOGIN | PRIV_EDITUSERS},
        {"login and every untested bit", (kAllPrivileges & ~tested) | PRIV_LOGIN},
    };
    for (const auto& account : accounts) {
        SCOPED_TRACE(account.name);
        const TestUser user = AddUser(*botA_, fresh("acting"), account.privileges);
        for (const auto& route : routes) {
            SCOPED_TRACE(route.name);
            // Login is required throughout, the route's own bit on top. An account with login and
            // PRIV_DELETE_FILE may delete a playlist but not list users.
            const bool allowed = (account.privileges & PRIV_LOGIN) != 0 &&
                                 (route.needs == 0 || (account.privileges & route.needs) != 0);
            // Runs even when a refusal is expected, so the target exists and the 403 comes from
            // the missing right.
            const RouteCall call = route.call();
            auto res = Call(call.method, call.target, *botA_, user, call.body);
            if (!allowed) {
                EXPECT_EQ(res.result_int(), 403);
                EXPECT_EQ(res.body(), "Forbidden\n");
                // Stops before the parsing below, since "Forbidden" is not JSON.
                continue;
            }
            EXPECT_EQ(res.result_int(), route.status) << res.body();
            auto reply = Json(res);
            // A status of 200 can still carry "success": false, so the body counts too. Lists come
            // as arrays, on which value() would throw, hence the test for an object first; an
            // object without the key passes.
            EXPECT_FALSE(reply.is_object() && reply.value("success", true) == false) << res.body();
        }
    }
}

}  // namespace
}  // namespace vcjuke::routestest
