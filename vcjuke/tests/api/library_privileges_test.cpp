// Who may use the library, file and instance routes: every route against
// accounts with no privileges, LOGIN only, and LOGIN with each bit that
// opens one of them.
#include <gtest/gtest.h>

#include "library_route_fixture.h"

namespace vcjuke::routestest {
namespace {

struct Route {
    const char* method;
    const char* target;
    const char* body;
    Privilege needs;  // 0: a valid session is enough
    int allowed;      // the status once the privilege test passed
};

// Bodies that change nothing, so that every account meets the same library.
const Route kRoutes[] = {
    {"GET", "/api/v1/bot/uploadInfo", "", 0, 200},
    {"POST", "/api/v1/bot/url", "{}", PRIV_UPLOAD_FILE, 200},
    {"POST", "/api/v1/bot/upload", "not audio", PRIV_UPLOAD_FILE, 200},
    {"GET", "/api/v1/bot/files", "", 0, 200},
    {"POST", "/api/v1/bot/folders", "{}", PRIV_UPLOAD_FILE, 200},
    {"PATCH", "/api/v1/bot/files/nothing", "{}", PRIV_UPLOAD_FILE, 404},
    {"DELETE", "/api/v1/bot/files/nothing", "", PRIV_DELETE_FILE, 404},
    {"POST", "/api/v1/bot/bulk/files", R"({"op":"move","files":[],"parent":""})", PRIV_UPLOAD_FILE,
     200},
    {"POST", "/api/v1/bot/bulk/files", R"({"op":"delete","files":["nothing"]})", PRIV_DELETE_FILE,
     200},
    {"GET", "/api/v1/bot/log", "", 0, 200},
    {"GET", "/api/v1/bot/info", "", 0, 200},
    {"GET", "/api/v1/bot/instances", "", 0, 200},
    {"POST", "/api/v1/bot/instances", "{}", PRIV_EDITINSTANCE, 200},
    {"DELETE", "/api/v1/bot/instances/nothing", "", PRIV_EDITINSTANCE, 404},
};

class LibraryPrivilegesTest : public LibraryRouteTest {};

TEST_F(LibraryPrivilegesTest, EachRouteOpensOnlyToItsPrivilege) {
    const std::pair<const char*, std::int64_t> accounts[] = {
        {"nothing", 0},
        {"login", PRIV_LOGIN},
        {"lister", PRIV_LOGIN | PRIV_LIST_FILE},
        {"uploader", PRIV_LOGIN | PRIV_UPLOAD_FILE},
        {"deleter", PRIV_LOGIN | PRIV_DELETE_FILE},
        {"instances", PRIV_LOGIN | PRIV_EDITINSTANCE},
        {"nologin", kAllPrivileges & ~PRIV_LOGIN},
        {"everything", kAllPrivileges},
    };
    for (const auto& [name, mask] : accounts) {
        const TestUser user = AddUser(*botA_, name, mask);
        const std::string headers = As(*botA_, user);
        for (const Route& route : kRoutes) {
            const bool mayLogin = (mask & PRIV_LOGIN) != 0;
            const bool holds = route.needs == 0 || (mask & route.needs) != 0;
            const int expected = mayLogin && holds ? route.allowed : 403;
            auto res = Send(route.method, route.target, headers, route.body);
            EXPECT_EQ(res.result_int(), expected)
                << name << ": " << route.method << " " << route.target << " " << route.body;
            if (expected == 403) {
                EXPECT_EQ(res.body(), "Forbidden\n");
            }
        }
    }
    // Without a session nothing is served at all.
    for (const Route& route : kRoutes) {
        auto res = Send(route.method, route.target, "", route.body);
        EXPECT_EQ(res.result_int(), 401) << route.method << " " << route.target;
    }
    // Nobody's request changed the library or the instances.
    EXPECT_TRUE(botA_->FilesSnapshot().empty());
    EXPECT_EQ(botA_->InstanceCount(), 1u);
}

}  // namespace
}  // namespace vcjuke::routestest
