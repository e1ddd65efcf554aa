// The stream token and stream routes over real loopback sockets: who gets a
// token and what it carries, every refusal of the stream route, and an
// instance playing a tone heard through the stream, as a browser's audio
// element would open it.
#include "api/stream_routes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "core/config.h"
#include "instance/bot_instance.h"
#include "model/media_info.h"
#include "route_fixture.h"
#include "router/fake_http.h"
#include "support/wait_until.h"
#include "util/crypto_util.h"
#include "webstream/ogg_opus_checks.h"
#include "webstream/stream_listener.h"
#include "webstream/web_stream.h"

namespace vcjuke::routestest {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using webstream_test::PageFields;
using webstream_test::StreamListener;

class StreamRoutesTest : public RouteFixture {
protected:
    void SetUp() override {
        RouteFixture::SetUp();
        MutableConfig().EnableWebStream = true;
        MutableConfig().InstanceActionLimit = 100;
        Serve();
        instanceA_ = botA_->InstanceList().at(0);
        instanceB_ = botB_->InstanceList().at(0);
    }
    void TearDown() override {
        // Listeners of a silent stream wait for pages: end them first.
        for (const auto& instance : {instanceA_, instanceB_}) {
            if (instance) instance->EndWebStream();
        }
        RouteFixture::TearDown();
    }

    std::string StreamToken(const Bot& bot, const TestUser& user, std::int64_t issuedAt,
                            TransitPurpose purpose = TransitPurpose::Stream) {
        UserSession s;
        s.Id = user.id;
        s.BotId = bot.Id;
        s.Username = user.name;
        s.Timestamp = issuedAt;
        SignTransit(s, *Config().SecretKey, purpose);
        return EncodeToken(s);
    }
    static std::string StreamPath(const BotInstance& instance, const std::string& token) {
        return "/api/v1/bot/i/" + instance.Id + "/stream/" +
               webstream_test::TokenPathSegment(token);
    }
    static std::string TokenPath(const BotInstance& instance) {
        return "/api/v1/bot/i/" + instance.Id + "/streamToken";
    }
    std::vector<std::string> InstanceMessages(const BotInstance& instance) {
        std::vector<std::string> out;
        for (const auto& e : instance.GetRLog())
            if (e.Message) out.push_back(*e.Message);
        return out;
    }

    std::shared_ptr<BotInstance> instanceA_, instanceB_;
};

TEST_F(StreamRoutesTest, TokenRouteIssuesAStreamTokenOfTheSessionUser) {
    const std::int64_t before = UnixNow();
    auto res = Post(TokenPath(*instanceA_), "", Bearer(SessionToken(*botA_, userA_, before)));
    const std::int64_t after = UnixNow();
    ASSERT_EQ(res.result_int(), 200) << res.body();
    EXPECT_EQ(res["Content-Type"], "application/json");
    std::smatch m;
    const std::string body = res.body();
    ASSERT_TRUE(
        std::regex_match(body, m, std::regex(R"re(\{"success": true, "token": "([^"]+)"\})re")))
        << body;

    const std::optional<UserSession> token = DecodeToken(m[1].str());
    ASSERT_TRUE(token);
    EXPECT_EQ(token->Id, userA_.id);
    EXPECT_EQ(token->BotId, botA_->Id);
    EXPECT_EQ(token->Username, "alice");
    EXPECT_GE(token->Timestamp, before);
    EXPECT_LE(token->Timestamp, after);
    EXPECT_TRUE(CheckTransitToken(m[1].str(), *Config().SecretKey, TransitPurpose::Stream, after));
    EXPECT_FALSE(
        CheckTransitToken(m[1].str(), *Config().SecretKey, TransitPurpose::SingleSignOn, after));

    // Issued while the stream itself is off, too.
    MutableConfig().EnableWebStream = false;
    EXPECT_EQ(
        Post(TokenPath(*instanceA_), "", Bearer(SessionToken(*botA_, userA_, after))).result_int(),
        200);
}

// Listening takes no privilege beyond logging in.
TEST_F(StreamRoutesTest, AUserWithOnlyTheLoginPrivilegeListens) {
    const TestUser listener = AddUser(*botA_, "lena", PRIV_LOGIN);
    auto res = Post(TokenPath(*instanceA_), "", Bearer(SessionToken(*botA_, listener, UnixNow())));
    ASSERT_EQ(res.result_int(), 200) << res.body();
    std::smatch m;
    const std::string body = res.body();
    ASSERT_TRUE(
        std::regex_match(body, m, std::regex(R"re(\{"success": true, "token": "([^"]+)"\})re")))
        << body;
    StreamListener stream(Port(), StreamPath(*instanceA_, m[1].str()));
    ASSERT_EQ(stream.Status(), 200);
    const std::vector<PageFields> pages = stream.ReadPages(1);
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].packet.substr(0, 8), "OpusHead");
}

TEST_F(StreamRoutesTest, TokenRouteRefusals) {
    const std::int64_t now = UnixNow();
    const TestUser noLogin = AddUser(*botA_, "mallory", PRIV_PLAYBACK);
    struct Case {
        const char* what;
        std::string target;
        std::string headers;
        int status;
    } cases[] = {
        {"no session", TokenPath(*instanceA_), "", 401},
        {"user without login privilege", TokenPath(*instanceA_),
         Bearer(SessionToken(*botA_, noLogin, now)), 403},
        {"unknown instance", "/api/v1/bot/i/nope/streamToken",
         Bearer(SessionToken(*botA_, userA_, now)), 404},
        {"instance of another bot", TokenPath(*instanceB_),
         Bearer(SessionToken(*botA_, userA_, now)), 404},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Post(c.target, "", c.headers).result_int(), c.status) << c.what;
    }
}

// The route's own privilege check, for a session user that reached it
// without the login privilege.
TEST_F(StreamRoutesTest, TokenHandlerRefusesAUserWithoutLoginPrivilege) {
    webtest::FakeRequest request("POST", TokenPath(*instanceA_));
    webtest::RecordingWriter writer;
    router::Params params;
    User user;
    user.Name = "mallory";
    user.Privileges = PRIV_PLAYBACK;
    UserSession session;
    session.Username = "mallory";
    AuthenticatedInstanceRequest r{{request, botA_, session, user, params}, instanceA_};
    apiInstanceStreamToken(writer, r);
    EXPECT_EQ(writer.status, 403);
    const auto& entries = instanceA_->GetRLog();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back().Message, "User may not get a stream tokenmallory");
    EXPECT_EQ(entries.back().Severity, LOG_DEBUG);
}

TEST_F(StreamRoutesTest, StreamRouteRefusals) {
    const std::int64_t now = UnixNow();
    const std::string valid = StreamToken(*botA_, userA_, now);
    UserSession ofUnknownBot;
    ofUnknownBot.Id = userA_.id;
    ofUnknownBot.BotId = NewUuid();
    ofUnknownBot.Username = userA_.name;
    ofUnknownBot.Timestamp = now;
    SignTransit(ofUnknownBot, *Config().SecretKey, TransitPurpose::Stream);
    UserSession otherKey = ofUnknownBot;
    otherKey.BotId = botA_->Id;
    SignTransit(otherKey, std::vector<std::uint8_t>(32, 7), TransitPurpose::Stream);

    struct Case {
        const char* what;
        std::string target;
        int status;
    } cases[] = {
        {"not a token", StreamPath(*instanceA_, "bm90IGEgdG9rZW4="), 403},
        {"not Base64", StreamPath(*instanceA_, "@@@@"), 403},
        {"30 seconds old", StreamPath(*instanceA_, StreamToken(*botA_, userA_, now - 30)), 403},
        {"single sign-on token",
         StreamPath(*instanceA_, StreamToken(*botA_, userA_, now, TransitPurpose::SingleSignOn)),
         403},
        {"session token", StreamPath(*instanceA_, SessionToken(*botA_, userA_, now)), 403},
        {"unknown bot", StreamPath(*instanceA_, EncodeToken(ofUnknownBot)), 403},
        {"signed with another key", StreamPath(*instanceA_, EncodeToken(otherKey)), 403},
        {"unknown instance", "/api/v1/bot/i/nope/stream/" + webstream_test::TokenPathSegment(valid),
         404},
        {"instance of another bot", StreamPath(*instanceB_, valid), 404},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Get(c.target).result_int(), c.status) << c.what;
    }

    MutableConfig().EnableWebStream = false;
    EXPECT_EQ(Get(StreamPath(*instanceA_, valid)).result_int(), 404);
}

TEST_F(StreamRoutesTest, YoungTokensOpenStreamsWithSlashesInThemAndMoreThanOnce) {
    // Base64 gives "/" for some bytes of the record (the name's, here); the
    // browser sends it as %2F.
    const std::int64_t now = UnixNow();
    std::string token;
    for (const char* name : {"?o?", "a?b?c", "o?o"}) {
        const TestUser user = AddUser(*botA_, name, PRIV_LOGIN);
        token = StreamToken(*botA_, user, now);
        if (token.find('/') != std::string::npos) break;
    }
    ASSERT_NE(token.find('/'), std::string::npos);
    const std::string path = StreamPath(*instanceA_, token);
    ASSERT_NE(path.find("%2F"), std::string::npos);

    // The same token serves several listeners; a token 28 s old still plays.
    StreamListener first(Port(), path);
    StreamListener second(Port(), path);
    StreamListener older(Port(), StreamPath(*instanceA_, StreamToken(*botA_, userA_, now - 28)));
    for (StreamListener* listener : {&first, &second, &older}) {
        ASSERT_EQ(listener->Status(), 200);
        EXPECT_EQ(listener->Header("Content-Type"), "audio/ogg; codecs=opus");
        const std::vector<PageFields> pages = listener->ReadPages(2);
        ASSERT_EQ(pages.size(), 2u);
        EXPECT_EQ(pages[0].packet.substr(0, 8), "OpusHead");
        EXPECT_EQ(pages[1].packet.substr(0, 8), "OpusTags");
    }
    EXPECT_TRUE(
        testing::WaitUntil([&] { return instanceA_->WebStream->ListenerCount() == 3; }, 10s));
    EXPECT_THAT(InstanceMessages(*instanceA_), Contains("Streaming"));
}

TEST_F(StreamRoutesTest, DeletingTheInstanceEndsItsStreams) {
    StreamListener listener(Port(),
                            StreamPath(*instanceA_, StreamToken(*botA_, userA_, UnixNow())));
    ASSERT_EQ(listener.Status(), 200);
    ASSERT_EQ(listener.ReadPages(2).size(), 2u);

    botA_->DeleteInstance(instanceA_);
    // The reply ends (its last chunk arrives) although no audio came.
    EXPECT_EQ(listener.ReadPages(3).size(), 2u);
    EXPECT_TRUE(listener.Ended());
    EXPECT_THAT(InstanceMessages(*instanceA_), Contains("End Streaming"));
}

TEST_F(StreamRoutesTest, PlayingToneIsHeardOnTheStreamUntilTheListenerLeaves) {
    const std::string store = botA_->StoreDir();
    std::filesystem::create_directories(store);
    const webstream_test::ToolRun made =
        webstream_test::RunTool("ffmpeg", {"-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                           "sine=frequency=1000:sample_rate=48000:duration=30",
                                           "-ac", "2", store + "/tone.flac"});
    ASSERT_EQ(made.status, 0) << made.output;
    auto item = std::make_shared<MediaInfo>();
    item->UUID = NewUuid();
    item->Path = "tone.flac";
    item->Title = "Tone";
    ASSERT_TRUE(instanceA_->Play(item, nullptr));

    const std::string token = StreamToken(*botA_, userA_, UnixNow());
    StreamListener listener(Port(), StreamPath(*instanceA_, token));
    ASSERT_EQ(listener.Status(), 200);
    constexpr std::size_t kAudioPages = 40;  // 2.4 s
    const std::vector<PageFields> pages = listener.ReadPages(2 + kAudioPages);
    ASSERT_GE(pages.size(), 2 + kAudioPages);
    listener.Close();

    const std::string path = dir_.path() + "/heard.opus";
    std::ofstream(path, std::ios::binary) << listener.Body();
    EXPECT_NEAR(webstream_test::ExpectPlayableToneFrequency(path, 0.5), 1000, 10);

    // The next page finds the client gone: the listener is removed.
    EXPECT_TRUE(
        testing::WaitUntil([&] { return instanceA_->WebStream->ListenerCount() == 0; }, 10s));
    EXPECT_TRUE(testing::WaitUntil(
        [&] {
            auto messages = InstanceMessages(*instanceA_);
            return std::find(messages.begin(), messages.end(), "End Streaming") != messages.end();
        },
        10s));
    instanceA_->Stop();
}

}  // namespace
}  // namespace vcjuke::routestest
