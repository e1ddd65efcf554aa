// The instance routes served in process over real loopback sockets: the
// route fixture's two bots with their default instances (A's is
// instanceA_, B's instanceB_), users with chosen privileges, library items
// made by ffmpeg, and on request an instance of bot A whose client is the
// stand-in, on a free plug-in port.
#pragma once

#include <nlohmann/json.hpp>

#include "api/auth.h"
#include "clientlink/standin_support.h"
#include "instance/bot_instance.h"
#include "model/media_info.h"
#include "route_fixture.h"

namespace vcjuke::routestest {

using Json = nlohmann::json;
using Response = webtest::http::response<webtest::http::string_body>;

class InstanceRouteFixture : public RouteFixture {
protected:
    void SetUp() override;
    void TearDown() override;

    // "/api/v1/bot/i/<instance>" + suffix.
    static std::string PathOf(const BotInstance& instance, const std::string& suffix);
    // One request with the session token of `user` of bot A.
    Response Call(const std::string& method, const std::string& target, const TestUser& user,
                  const std::string& body = {}, const std::string& headers = {});
    // GET status of instance A, parsed.
    Json Status();
    // Whether an entry of the instance's ring log contains `text`.
    static bool LogHas(const BotInstance& instance, const std::string& text);
    // The instance's ring-log messages, oldest first.
    static std::vector<std::string> LogMessages(const BotInstance& instance);

    // A tone of `seconds` imported into bot A's library.
    std::shared_ptr<MediaInfo> ImportTone(const std::string& title, double seconds);

    // An instance of bot A whose client (not started) is the stand-in.
    // Without `clientFiles` its client has never run: Init starts the first
    // run, which stops by itself shortly.
    std::shared_ptr<BotInstance> AddStandinInstance(bool clientFiles = true);

    std::shared_ptr<BotInstance> instanceA_, instanceB_;

private:
    std::vector<std::shared_ptr<BotInstance>> standinInstances_;
};

}  // namespace vcjuke::routestest
