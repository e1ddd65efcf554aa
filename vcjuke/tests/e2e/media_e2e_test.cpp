// Downloads and the radio directory in the real program: Debian's yt-dlp
// passes the start-up check and fetches from a loopback site through the
// job route into the library, and the radio directory comes from a loopback
// stand-in (test builds honour its address from the environment) and is
// then kept in data/radio.json.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "clientlink/standin_support.h"
#include "http/test_server.h"
#include "instance/download_fixtures.h"
#include "instance/media_fixtures.h"
#include "support/bot_process.h"
#include "support/reserved_port.h"
#include "support/wait_until.h"
#include "util/crypto_util.h"
#include "util/encodings.h"

namespace vcjuke::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The reply's body, or nothing while the program does not answer.
std::optional<Json> FetchJson(std::uint16_t port, std::string_view method, std::string_view target,
                              const std::string& headers = {}, std::string_view body = {}) {
    // Called inside polling lambdas from the moment the child starts, when a connection can still
    // be refused. An exception here would end the test, so it becomes nullopt and the caller tries
    // again.
    try {
        auto reply = webtest::Fetch(port, method, target, headers, body);
        // With exceptions off, a body that is not JSON, an empty one included, parses to a
        // discarded value, which the next line turns into nullopt as well.
        Json parsed = Json::parse(reply.body(), nullptr, false);
        if (parsed.is_discarded()) return std::nullopt;
        return parsed;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The steps depend on each other: the bot id goes into the login, the login's token into each
// later request, and the job's uuid into the final comparison.
TEST(MediaInTheRunningBot, DownloadJobAndRadioDirectory) {
    TempDir dir;
    LinkBotBinary(dir.path());
    MediaSite site;
    LoopbackHttp directory([](const std::string& target) {
        if (target != "/yp.xml") return HttpAnswer{404, "text/plain", "no"};
        return HttpAnswer{200, "text/xml",
                          "<directory><entry><server_name>Night Rock</server_name><listen_url>"
                          "http://radio/1</listen_url><genre>rock</genre><bitrate>128</bitrate>"
                          "</entry></directory>"};
    });
    const std::uint16_t port = testing::ReservedLoopbackPort();
    WriteFile(dir.path() + "/config.ini", InstallationConfig(dir.path()) +
                                              "ListenPort = " + std::to_string(port) +
                                              "\nYoutubeDLPath = \"/usr/bin/yt-dlp\"\n"
                                              "FetchAllowedNetworks = [\"127.0.0.1/32\"]\n");
    ::setenv("VCJUKE_TEST_RADIO_DIRECTORY_URL", directory.Url("").c_str(), 1);
    // The child takes its environment when it starts, so the directory address has to be set
    // before this line and can be removed right after it.
    ChildProcess bot({dir.path() + "/vcjuke", "-RunningAsRootIsEvilAndIKnowThat"}, dir.path());
    ::unsetenv("VCJUKE_TEST_RADIO_DIRECTORY_URL");

    std::optional<Json> id;
    ASSERT_TRUE(WaitUntil(
        [&] {
            id = FetchJson(port, "GET", "/api/v1/botId");
            // The short circuit keeps an empty optional from being dereferenced while the web
            // server is not up yet.
            return id && (*id)["defaultBotId"].is_string();
        },
        30s))
        << bot.err();
    const std::string bot_id = (*id)["defaultBotId"];
    auto login =
        FetchJson(port, "POST", "/api/v1/bot/login", {},
                  Json{{"username", "admin"}, {"password", "wicker"}, {"botId", bot_id}}.dump());
    ASSERT_TRUE(login && login->contains("token"));
    const std::string auth =
        "Authorization: Bearer " + (*login)["token"].get<std::string>() + "\r\n";

    // The radio directory loads on its own thread after the web server.
    std::optional<Json> stations;
    ASSERT_TRUE(WaitUntil(
        [&] {
            // The upper-case query has to find the genre "rock" and the name "Night Rock", so this
            // also covers matching without regard to case.
            stations = FetchJson(port, "GET", "/api/v1/bot/stations?q=ROCK", auth);
            // An empty array counts as not loaded yet, so polling goes on until the entry turns up
            // or 30 seconds pass.
            return stations && !stations->empty();
        },
        30s))
        << bot.err();
    // Comparing the whole array also rules out extra stations and extra fields. The bitrate stays
    // text: "128", not 128.
    EXPECT_EQ(*stations,
              Json::parse(R"([{"n":"Night Rock","u":"http://radio/1","g":"rock","b":"128"}])"));
    EXPECT_TRUE(PathExists(dir.path() + "/data/radio.json"));

    // A job through the route, downloaded by the real yt-dlp.
    const std::string url = site.Url("/song.mp3");
    auto added = FetchJson(port, "POST", "/api/v1/bot/jobs", auth, Json{{"url", url}}.dump());
    ASSERT_TRUE(added) << bot.err();
    // Success here means only that the job was accepted; the download's outcome is read from the
    // job list below.
    ASSERT_EQ((*added)["success"], true) << added->dump() << bot.err();
    std::optional<Json> jobs;
    ASSERT_TRUE(WaitUntil(
        [&] {
            jobs = FetchJson(port, "GET", "/api/v1/bot/jobs", auth);
            // The wait looks at "done" alone. The status is compared afterwards, so a job that
            // finished badly shows up there with its dump.
            return jobs && jobs->size() == 1 && (*jobs)[0]["done"] == true;
        },
        90s))
        << (jobs ? jobs->dump() : "") << bot.err();
    const Json& job = (*jobs)[0];
    EXPECT_EQ(job["status"], "success") << job.dump();
    EXPECT_EQ(job["uuid"], (*added)["uuid"]);
    EXPECT_NE(job["trackuuid"], "");
    // The stored file is named by the hex SHA-256 of its content. Taking the expected name from
    // the local fixture means that a download altered on its way would get another name and fail
    // the check.
    const std::string hash = HexEncode(*Sha256File(TestMedia().tagged_mp3));
    EXPECT_TRUE(PathExists(dir.path() + "/data/store/" + bot_id + "/" + hash));
    EXPECT_THAT(DirectoryNames(dir.path() + "/data/tmp"), IsEmpty());

    bot.Signal(SIGTERM);
    // The log texts are looked up in the result of the finished process, after its exit was
    // awaited.
    ProcessResult end = bot.Wait(20s);
    EXPECT_TRUE(end.exited);
    EXPECT_THAT(end.err, HasSubstr("youtube-dl version compatible, support enabled"));
    EXPECT_THAT(end.err, HasSubstr("Imported radio stations"));
}

}  // namespace
}  // namespace vcjuke::testing
