// The library, file and instance routes served in process: the route
// fixture's two bots, an administrator on each, data/tmp, and helpers that
// send requests as one of the users.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "model/media_info.h"
#include "route_fixture.h"

namespace vcjuke::routestest {

using Reply = webtest::http::response<webtest::http::string_body>;

class LibraryRouteTest : public RouteFixture {
protected:
    void SetUp() override;

    // "Authorization: Bearer ..." of a fresh session of `user` on `bot`.
    std::string As(const Bot& bot, const TestUser& user);
    // One request on a new connection.
    Reply Send(const std::string& method, const std::string& target, const std::string& headers,
               const std::string& body = {});
    static nlohmann::json Json(const Reply& reply);

    // Library helpers acting on a bot directly.
    std::string AddFolder(Bot& bot, const std::string& name, const std::string& parent = "");
    std::shared_ptr<MediaInfo> Item(Bot& bot, const std::string& id) { return bot.FindFile(id); }
    std::string ParentOf(Bot& bot, const std::string& id);
    std::vector<std::string> FileNamesIn(const std::string& dir) const;
    std::string TmpDir() const { return dir_.path() + "/data/tmp"; }

    TestUser adminB_;
};

}  // namespace vcjuke::routestest
