#include "instance_route_fixture.h"

#include <filesystem>

#include "core/config.h"
#include "core/global_state.h"
#include "instance/bot.h"
#include "support/ffmpeg.h"
#include "support/reserved_port.h"
#include "support/wait_until.h"
#include "util/crypto_util.h"

namespace vcjuke::routestest {

using namespace std::chrono_literals;

void InstanceRouteFixture::SetUp() {
    RouteFixture::SetUp();
    // Tests that count actions hold the refills and set their own limit.
    MutableConfig().InstanceActionLimit = 1000;
    instanceA_ = botA_->InstanceList().front();
    instanceB_ = botB_->InstanceList().front();
    Serve();
}

void InstanceRouteFixture::TearDown() {
    for (auto& instance : standinInstances_) {
        // A client that a respawn is starting again is killed once it runs.
        EXPECT_TRUE(testing::WaitUntil(
            [&] {
                instance->Kill(false);
                return !instance->Running;
            },
            10s));
        botA_->DeleteInstance(instance);
    }
    standinInstances_.clear();
    instanceA_.reset();
    instanceB_.reset();
    RouteFixture::TearDown();
}

std::string InstanceRouteFixture::PathOf(const BotInstance& instance, const std::string& suffix) {
    return "/api/v1/bot/i/" + instance.Id + suffix;
}

Response InstanceRouteFixture::Call(const std::string& method, const std::string& target,
                                    const TestUser& user, const std::string& body,
                                    const std::string& headers) {
    return webtest::Fetch(Port(), method, target,
                          Bearer(SessionToken(*botA_, user, UnixNow())) + headers, body);
}

Json InstanceRouteFixture::Status() {
    auto res = Call("GET", PathOf(*instanceA_, "/status"), adminA_);
    EXPECT_EQ(res.result_int(), 200) << res.body();
    return Json::parse(res.body(), nullptr, false);
}

std::vector<std::string> InstanceRouteFixture::LogMessages(const BotInstance& instance) {
    std::vector<std::string> out;
    for (const LogEntry& entry : instance.GetRLog()) {
        if (entry.Message) out.push_back(*entry.Message);
    }
    return out;
}

bool InstanceRouteFixture::LogHas(const BotInstance& instance, const std::string& text) {
    for (const std::string& message : LogMessages(instance)) {
        if (message.find(text) != std::string::npos) return true;
    }
    return false;
}

std::shared_ptr<MediaInfo> InstanceRouteFixture::ImportTone(const std::string& title,
                                                            double seconds) {
    std::filesystem::create_directories(dir_.path() + "/data/tmp");
    const std::string path = dir_.path() + "/data/tmp/" + NewUuid() + ".wav";
    EXPECT_TRUE(testing::MakeToneWav(path, seconds));
    MediaInfo templ;
    templ.Title = title;
    User uploader;
    uploader.Id = adminA_.id;
    uploader.Name = adminA_.name;
    auto item = botA_->ImportFile(path, title + ".wav", uploader, &templ);
    EXPECT_TRUE(item) << title;
    return item;
}

std::shared_ptr<BotInstance> InstanceRouteFixture::AddStandinInstance(bool clientFiles) {
    // The default instances try their first client run at once; it must be
    // over before the stand-in becomes the configured client.
    for (const auto& instance : {instanceA_, instanceB_}) {
        EXPECT_TRUE(testing::WaitUntil([&] { return LogHas(*instance, "HWClient quit."); }, 10s));
    }
    MutableConfig().HW3Path = clientlink_test::StandinClientPath();

    auto instance = clientlink_test::NewStandinInstance(botA_);
    EXPECT_FALSE(botA_->CreateInstance(instance));
    // Its client has run before: no first run at Init.
    if (clientFiles) {
        EXPECT_TRUE(clientlink_test::MakeClientSettingsDb(instance->ClientDir()));
    }
    Global().Port = testing::ReservedLoopbackPort();
    EXPECT_FALSE(instance->Init());
    standinInstances_.push_back(instance);
    return instance;
}

}  // namespace vcjuke::routestest
