// What one user who may play can make the real program keep with very long
// URLs: a URL past the bound is refused before it is fetched, and neither
// the instance log, which every logged-in user reads, nor the process log
// nor the program's memory grows with what such requests carry. A long URL
// within the bound still plays.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>

#include "model/user.h"
#include "support/bot_process.h"
#include "support/ffmpeg.h"
#include "support/loopback_http.h"
#include "support/proc_facts.h"
#include "support/reserved_port.h"
#include "util/url_check.h"
#include "web_session.h"

namespace vcjuke {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMiB = 1024 * 1024;

bool Holds(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The program with a fake client, allowed to fetch from 127.0.0.1, and a
// quota that lets every play of the test reach the opening of its source.
class LongTextTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::LinkBotBinary(dir_.path());
        const std::uint16_t port = testing::ReservedLoopbackPort();
        testing::WriteFile(dir_.path() + "/config.ini",
                           testing::InstallationConfig(dir_.path()) +
                               "ListenPort = " + std::to_string(port) +
                               "\n"
                               "FetchAllowedNetworks = [\"127.0.0.1/32\"]\n"
                               "InstanceActionLimit = 1000\n");
        bot_ = std::make_unique<testing::ChildProcess>(
            std::vector<std::string>{dir_.path() + "/vcjuke", "-RunningAsRootIsEvilAndIKnowThat"},
            dir_.path());
        web_ = std::make_unique<e2e::WebSession>(dir_.path(), port);
        web_->LogIn(20s);
    }
    void TearDown() override {
        bot_->Signal(SIGTERM);
        bot_->Wait(20s);
    }

    // Adds an account with `privileges` and logs it in; its session's
    // "Authorization" header.
    std::string AddUser(const std::string& name, std::int64_t privileges) {
        const std::string password = "pw-of-" + name;
        auto added = web_->Fetch(
            "POST", "/api/v1/bot/users",
            e2e::Json{{"username", name}, {"password", password}, {"privileges", privileges}}
                .dump());
        EXPECT_TRUE(added && added->result_int() == 201) << (added ? added->body() : "");
        auto login = web_->Fetch(
            "POST", "/api/v1/bot/login",
            e2e::Json{{"username", name}, {"password", password}, {"botId", web_->botId()}}.dump());
        EXPECT_TRUE(login && login->result_int() == 200) << (login ? login->body() : "");
        const auto token = e2e::Json::parse(login ? login->body() : "{}", nullptr, false)["token"];
        return "Authorization: Bearer " + (token.is_string() ? token.get<std::string>() : "") +
               "\r\n";
    }

    std::optional<e2e::Response> PlayUrl(const std::string& session, const std::string& url) {
        return web_->Fetch("POST", web_->Instance("/playUrl?url=" + url), {}, session);
    }

    std::int64_t RssKib() { return testing::ProcStatusKib(bot_->pid(), "VmRSS"); }

    // Waits until the process log holds `text`; its size then.
    std::size_t ProcessLogSizeOnceItHolds(const std::string& text) {
        EXPECT_TRUE(bot_->WaitForOutput(
            [&](const std::string&, const std::string& err) {
                return err.find(text) != std::string::npos;
            },
            20s))
            << text;
        return bot_->err().size();
    }

    testing::TempDir dir_;
    std::unique_ptr<testing::ChildProcess> bot_;
    std::unique_ptr<e2e::WebSession> web_;
};

TEST_F(LongTextTest, UrlsPastTheBoundAreRefusedAndKeepNothingLarge) {
    const std::string wav = dir_.path() + "/tone.wav";
    ASSERT_TRUE(testing::MakeToneWav(wav, 20));
    const std::string tone = testing::ReadFile(wav);
    testing::LoopbackHttp site([&](const std::string& target) {
        if (target.rfind("/tone.wav?", 0) == 0) return testing::HttpAnswer{200, "audio/wav", tone};
        return testing::HttpAnswer{404, "text/plain", "gone"};
    });
    const std::string player = AddUser("player", PRIV_LOGIN | PRIV_PLAYBACK);
    const std::string listener = AddUser("listener", PRIV_LOGIN);

    // The program has served requests of each kind before it is measured.
    auto first = PlayUrl(player, site.Url("/gone.mp3"));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->body(), R"({"success": false})");
    const std::size_t logBefore =
        ProcessLogSizeOnceItHolds("PLAYURL [player] " + site.Url("/gone.mp3") + " NOK");
    const std::int64_t rssBefore = RssKib();

    // 40 plays of a URL of 1,000,000 characters on the allowed host.
    const std::string huge = site.Url("/" + std::string(1'000'000 - site.Url("/").size(), 'a'));
    ASSERT_EQ(huge.size(), 1'000'000u);
    for (int i = 0; i < 40; ++i) {
        auto res = PlayUrl(player, huge);
        ASSERT_TRUE(res) << i;
        EXPECT_EQ(res->body(), R"({"success": false})") << i;
    }
    const std::int64_t rssAfter = RssKib();
    auto log = web_->Fetch("GET", web_->Instance("/log"), {}, listener);
    ASSERT_TRUE(log);
    ASSERT_EQ(log->result_int(), 200) << log->body().substr(0, 200);

    // Then a URL of 4,000 characters plays.
    const std::string longOne =
        site.Url("/tone.wav?pad=" + std::string(4000 - site.Url("/tone.wav?pad=").size(), 'p'));
    ASSERT_EQ(longOne.size(), 4000u);
    auto played = PlayUrl(player, longOne);
    ASSERT_TRUE(played);
    EXPECT_EQ(played->body(), R"({"success": true})") << bot_->err().substr(logBefore, 4000);
    const std::size_t logAfter =
        ProcessLogSizeOnceItHolds("PLAYURL [player] " + longOne.substr(0, 1024));

    std::fprintf(stderr, "RSS %lld -> %lld KiB, instance log %zu bytes, process log +%zu bytes\n",
                 static_cast<long long>(rssBefore), static_cast<long long>(rssAfter),
                 log->body().size(), logAfter - logBefore);
    EXPECT_LT(rssAfter - rssBefore, 40 * 1024) << "KiB";
    EXPECT_LT(log->body().size(), 1 * kMiB);
    EXPECT_LT(logAfter - logBefore, 2 * kMiB);

    // Nothing of the long URL was fetched; its refusal says why, the URL cut.
    // (Texts are searched, not matched: a failure would print megabytes.)
    const std::vector<std::string> requests = site.Requests();
    EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                            [](const std::string& r) { return r.size() > kMaxUrlBytes; }),
              0);
    const std::string refusal =
        "Invalid URL: " + huge.substr(0, 1024) +
        "\u2026(1000000 bytes) (1000000 bytes as fetched, longer than 4092)";
    const std::string processLog = bot_->err();
    EXPECT_TRUE(Holds(log->body(), refusal));
    EXPECT_FALSE(Holds(log->body(), huge.substr(0, 2000)));
    EXPECT_TRUE(Holds(processLog, refusal + "\n"));
    // The playing URL is named cut in both logs, its line's end in sight.
    const std::string playing =
        "PLAYURL [player] " + longOne.substr(0, 1024) + "\u2026(4000 bytes) OK";
    EXPECT_TRUE(Holds(processLog, playing + "\n"));
}

}  // namespace
}  // namespace vcjuke
