// Bot log and information, the instance list, creating and deleting
// instances (quota, main instance, database failures, other bots'
// instances) and the administrator's bot views.
#include "api/bot_routes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "core/global_state.h"
#include "instance/bot_instance.h"
#include "library_route_fixture.h"
#include "support/files.h"
#include "support/wait_until.h"

namespace vcjuke::routestest {
namespace {

using ::testing::Contains;
using ::testing::MatchesRegex;
using ::testing::SizeIs;

class BotRoutesTest : public LibraryRouteTest {
protected:
    Reply Create(const std::string& body, const Bot* bot = nullptr,
                 const TestUser* user = nullptr) {
        return Send("POST", "/api/v1/bot/instances",
                    As(bot ? *bot : *botA_, user ? *user : adminA_), body);
    }
    Reply Delete(const std::string& id, const Bot* bot = nullptr, const TestUser* user = nullptr) {
        return Send("DELETE", "/api/v1/bot/instances/" + id,
                    As(bot ? *bot : *botA_, user ? *user : adminA_));
    }
    nlohmann::json List(const Bot& bot, const TestUser& user) {
        return Json(Send("GET", "/api/v1/bot/instances", As(bot, user)));
    }
    std::string MainId(Bot& bot) {
        for (const auto& i : bot.InstanceList())
            if (i->MainInstance) return i->Id;
        return {};
    }
    static std::string Admin(const std::string& token = kAdminToken) {
        return "X-Authorization: Bearer " + token + "\r\n";
    }
};

TEST_F(BotRoutesTest, BotLogIsTheRingOldestFirst) {
    botA_->Log(LOG_INFO, "newest line");
    auto log = Json(Send("GET", "/api/v1/bot/log", As(*botA_, userA_)));
    ASSERT_THAT(log, SizeIs(100));
    EXPECT_EQ(log[99]["m"], "newest line");
    EXPECT_EQ(log[99]["s"], LOG_INFO);
    EXPECT_GT(log[99]["t"].get<std::int64_t>(), 0);
    EXPECT_EQ(log[0], nlohmann::json::parse(R"({"m":null,"t":0,"s":0})"));
}

TEST_F(BotRoutesTest, BotInfoShowsTheBotMemoryAndFFmpegNames) {
    auto info = Json(Send("GET", "/api/v1/bot/info", As(*botA_, userA_)));
    EXPECT_EQ(info["bot"]["id"], botA_->Id);
    EXPECT_EQ(info["bot"]["alias"], "radio");
    EXPECT_EQ(info["bot"]["spaceUsed"], "0");
    EXPECT_GT(info["usageMemory"].get<double>(), 0);
    ASSERT_TRUE(info["system"]["codecs"].is_array());
    EXPECT_THAT(info["system"]["codecs"], Contains("MP3 (MPEG audio layer 3)"));
    EXPECT_THAT(info["system"]["formats"], Contains("WAV / WAVE (Waveform Audio)"));
}

// Whether downloads can work, so that the page says so before one starts.
TEST_F(BotRoutesTest, BotInfoTellsWhetherTheDownloaderIsAvailable) {
    const bool before = Global().YoutubeDLAvailable;
    for (bool available : {false, true}) {
        Global().YoutubeDLAvailable = available;
        auto info = Json(Send("GET", "/api/v1/bot/info", As(*botA_, userA_)));
        EXPECT_EQ(info["system"]["downloads"], available);
    }
    Global().YoutubeDLAvailable = before;
}

TEST_F(BotRoutesTest, CreatedInstanceAnswers201AndListsStopped) {
    const std::size_t before = botA_->InstanceCount();
    auto res = Create(R"({"nick":"Music"})");
    ASSERT_EQ(res.result_int(), 201) << res.body();
    EXPECT_THAT(res.body(), MatchesRegex(R"(\{"success": true, "uuid": "[-0-9a-f]{36}"\})"));
    const std::string id = Json(res)["uuid"];
    EXPECT_EQ(res["Location"], "/api/v1/bot/" + botA_->Id + "/instances/" + id);
    EXPECT_THAT(Messages(*botA_), Contains("INSTANCE-CREATE [admin] (Music) OK"));

    auto created = botA_->FindInstance(id);
    ASSERT_TRUE(created);
    EXPECT_EQ(created->ServerPort, 9987);
    EXPECT_EQ(botA_->InstanceCount(), before + 1);
    // A new instance starts its client once to have it write its settings
    // (no client is installed here, so that run ends at once): the list is
    // read after it.
    ASSERT_TRUE(testing::WaitUntil(
        [&] {
            for (const auto& entry : created->GetRLog()) {
                if (entry.Message == "HWClient quit.") return true;
            }
            return false;
        },
        std::chrono::seconds(10)));
    auto list = List(*botA_, userA_);
    ASSERT_THAT(list, SizeIs(before + 1));
    for (const auto& entry : list) {
        if (entry["uuid"] != id) continue;
        EXPECT_EQ(entry, nlohmann::json::parse(
                             R"({"uuid":")" + id +
                             R"(","nick":"Music","running":false,"mainInstance":false})"));
    }
    // Another bot's list is its own.
    for (const auto& entry : List(*botB_, userB_)) EXPECT_NE(entry["uuid"], id);

    EXPECT_EQ(Create(R"({"nick":""})").result_int(), 201);
    for (const char* refused : {"{}", R"({"nick":null})", R"({"nick":5})", "nick"}) {
        auto r = Create(refused);
        EXPECT_EQ(r.result_int(), 200) << refused;
        EXPECT_EQ(r.body(), R"({"success": false})") << refused;
    }
    EXPECT_EQ(botA_->InstanceCount(), before + 2);
}

TEST_F(BotRoutesTest, CreationStopsAtTheQuota) {
    {
        std::lock_guard lock(botA_->Lock);
        botA_->LimitInstances = static_cast<int64_t>(botA_->InstanceCount()) + 1;
    }
    EXPECT_EQ(Create(R"({"nick":"one"})").result_int(), 201);
    auto refused = Create(R"({"nick":"two"})");
    EXPECT_EQ(refused.result_int(), 200);
    EXPECT_EQ(refused.body(), R"({"success":false,"error":"Limit exceeded"})");
    EXPECT_THAT(Messages(*botA_), Contains("INSTANCE-CREATE [admin] (two) NOK Limit exceeded"));
}

TEST_F(BotRoutesTest, ConcurrentCreationsShareOneQuota) {
    const std::size_t before = botA_->InstanceCount();
    {
        std::lock_guard lock(botA_->Lock);
        botA_->LimitInstances = static_cast<int64_t>(before) + 1;
    }
    std::vector<int> statuses(4);
    std::vector<std::thread> clients;
    for (std::size_t i = 0; i < statuses.size(); ++i) {
        clients.emplace_back([&, i] { statuses[i] = Create(R"({"nick":"racer"})").result_int(); });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 201), 1);
    EXPECT_EQ(botA_->InstanceCount(), before + 1);
}

TEST_F(BotRoutesTest, DeleteRemovesOnlyTheBotsOwnNonMainInstances) {
    const std::string id = Json(Create(R"({"nick":"Gone"})"))["uuid"];
    const std::string folder = botA_->HW3Dir() + "/" + id;
    ASSERT_TRUE(testing::PathExists(folder));

    // Another bot's user sees no such instance.
    EXPECT_EQ(Delete(id, &*botB_, &adminB_).result_int(), 404);
    auto main = Delete(MainId(*botA_));
    EXPECT_EQ(main.body(), R"({"success":false,"error":"Main instance cannot be deleted, yet."})");
    EXPECT_THAT(Messages(*botA_), Contains("Main instance cannot be deleted, yet."));
    EXPECT_TRUE(botA_->FindInstance(MainId(*botA_)));

    auto done = Delete(id);
    EXPECT_EQ(done.result_int(), 200);
    EXPECT_EQ(done.body(), R"({"success": true})");
    EXPECT_THAT(Messages(*botA_), Contains("INSTANCE-DELETE [admin] (" + id + ") OK"));
    EXPECT_FALSE(botA_->FindInstance(id));
    EXPECT_FALSE(testing::PathExists(folder));
    EXPECT_TRUE(botA_->DeleteInstanceRow(id));  // the row went too
    auto again = Delete(id);
    EXPECT_EQ(again.result_int(), 404);
    EXPECT_EQ(again.body(), "Not Found\n");
}

TEST_F(BotRoutesTest, DatabaseFailuresAreReportedAndMemoryStaysAsItWas) {
    const std::string id = Json(Create(R"({"nick":"Stays"})"))["uuid"];
    const std::size_t count = botA_->InstanceCount();
    ASSERT_TRUE(botA_->Database->Exec("DROP TABLE instances"));

    auto created = Create(R"({"nick":"Never"})");
    EXPECT_EQ(created.result_int(), 200);
    EXPECT_EQ(created.body(), R"({"success":false,"error":"Could not store instance"})");
    auto deleted = Delete(id);
    EXPECT_EQ(deleted.result_int(), 200);
    auto reply = Json(deleted);
    EXPECT_EQ(reply["success"], false);
    EXPECT_THAT(reply["error"].get<std::string>(), ::testing::HasSubstr("instances"));
    EXPECT_EQ(botA_->InstanceCount(), count);
    EXPECT_TRUE(botA_->FindInstance(id));
}

TEST_F(BotRoutesTest, AdministratorListsEveryBotAndOneByIdentifier) {
    EXPECT_EQ(Send("GET", "/api/v1/bots", "").result_int(), 401);
    EXPECT_EQ(Send("GET", "/api/v1/bots", Admin("d3Jvbmc=")).result_int(), 401);
    EXPECT_EQ(Send("GET", "/api/v1/bots", As(*botA_, adminA_)).result_int(), 401);

    auto all = Json(Send("GET", "/api/v1/bots", Admin()));
    ASSERT_THAT(all, SizeIs(2));
    std::set<std::string> ids;
    for (const auto& bot : all) {
        ids.insert(bot["id"]);
        EXPECT_EQ(bot["spaceUsed"], "0");
    }
    EXPECT_EQ(ids, (std::set<std::string>{botA_->Id, botB_->Id}));

    auto one = Send("GET", "/api/v1/bots/" + botB_->Id, Admin());
    EXPECT_EQ(one.result_int(), 200);
    EXPECT_EQ(Json(one)["id"], botB_->Id);
    EXPECT_EQ(Send("GET", "/api/v1/bots/" + botB_->Id, "").result_int(), 401);
    EXPECT_EQ(Send("GET", "/api/v1/bots/radio", Admin()).result_int(), 404);  // an alias
    EXPECT_EQ(Send("GET", "/api/v1/bots/nothing", Admin()).result_int(), 404);
}

}  // namespace
}  // namespace vcjuke::routestest
