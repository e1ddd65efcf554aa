// Bots and their instances on real SQLite files in a temporary base
// directory: storage, instance loading and limits, screen and port hand-out,
// queue and action quota.
#include "instance/bot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <thread>

#include "bot_fixture.h"
#include "core/config.h"
#include "core/global_state.h"
#include "instance/bot_instance.h"
#include "model/identity.h"
#include "store/global_db.h"
#include "support/bot_process.h"
#include "util/crypto_util.h"

namespace vcjuke::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using namespace std::chrono_literals;
using OrderedJson = nlohmann::ordered_json;

// Key order of a stored instance document. The new-bot test compares it element by element with a
// real row, so a field that is added, renamed or moved in the stored document has to be changed
// here as well.
const std::vector<std::string> kInstanceKeys = {"id",
                                                "host",
                                                "port",
                                                "nick",
                                                "mainInstance",
                                                "serverHost",
                                                "serverPort",
                                                "serverPassword",
                                                "serverChannel",
                                                "serverChannelPassword",
                                                "shuffle",
                                                "repeat",
                                                "identity",
                                                "currentPlaylist",
                                                "currentPlaylistTrack",
                                                "volume",
                                                "announce",
                                                "announceString",
                                                "recent",
                                                "queue",
                                                "duckingEnabled",
                                                "channelCommander",
                                                "duckingVolume",
                                                "stickToChannel",
                                                "ttsExternalURL",
                                                "ttsDefaultLocale",
                                                "ignoreChatServer",
                                                "ignoreChatPrivate",
                                                "ignoreChatChannel",
                                                "idleTrack",
                                                "startupTrack",
                                                "memoryUsage",
                                                "mode",
                                                "hasRun",
                                                "hasRunTrack",
                                                "SampleProcess",
                                                "ActionLock"};

// Parses with ordered_json because the plain nlohmann::json object sorts its keys, which would
// hide the order being tested. Returns top-level keys; text that is not JSON makes parse throw and
// fails the calling test.
std::vector<std::string> keysOf(const std::string& json_text) {
    std::vector<std::string> keys;
    const OrderedJson doc = OrderedJson::parse(json_text);
    for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
    return keys;
}

TEST_F(BotFixture, StoredDocumentHasThirteenKeysInOrder) {
    auto bot = newBot();
    bot->Alias = "radio";
    // Two result styles meet in these tests: StoreConfig returns true on success, while ReadBots
    // returns an error that is empty on success, hence ASSERT_TRUE here and ASSERT_FALSE below.
    ASSERT_TRUE(bot->StoreConfig());
    std::vector<BotEntry> rows;
    ASSERT_FALSE(Global().DB->ReadBots(&rows));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].Id, bot->Id);
    EXPECT_THAT(
        keysOf(rows[0].Config),
        ElementsAre("id", "alias", "limitSpace", "limitFiles", "limitPlaylists", "limitInstances",
                    "limitUsers", "limitDownloadRate", "limitDownloadSize", "locked", "deleted",
                    "disallowDownload", "disallowStreaming"));
    // The view adds spaceUsed as a quoted number after alias.
    auto view = OrderedJson::parse(jsonex::Marshal(*bot).text);
    // Positions count from 0: id is 0, alias is 1, so the added key has to be at 2.
    EXPECT_EQ(std::next(view.begin(), 2).key(), "spaceUsed");
    // Comparing with the string "0" is deliberate: a JSON number 0 would not be equal to it.
    EXPECT_EQ(view["spaceUsed"], "0");
}

TEST_F(BotFixture, DocumentWithoutLimitsGetsTheirDefaultsAndMismatchesFail) {
    // Built by hand instead of with newBot, so that the limits can come from nowhere but the
    // defaults. The document also shows that an unknown key and a null alias are accepted.
    auto bot = std::make_shared<Bot>();
    ASSERT_FALSE(
        jsonex::Unmarshal(R"({"id":")" + NewUuid() + R"(","unknown":1,"alias":null})", *bot));
    ASSERT_TRUE(bot->Init(false).ok());
    EXPECT_EQ(bot->LimitUsers, 100);
    EXPECT_EQ(bot->LimitInstances, 20);
    EXPECT_EQ(bot->LimitPlaylists, 20);
    Bot other;
    // Unmarshal returns an error that is empty on success, so EXPECT_TRUE means refused: text for
    // a number, a fraction for an integer, and input that is not JSON.
    EXPECT_TRUE(jsonex::Unmarshal(R"({"limitUsers":"many"})", other));
    EXPECT_TRUE(jsonex::Unmarshal(R"({"deleted":1.5})", other));
    EXPECT_TRUE(jsonex::Unmarshal("not json", other));
}

TEST_F(BotFixture, NewBotGetsOneStoredMainInstance) {
    auto bot = newBot();
    // Init(false) loads the instances and, as this bot has none, creates the main one and stores
    // it. Init(true), used in other tests, leaves the instances alone.
    auto main = bot->Init(false).main_instance;
    ASSERT_TRUE(main);
    EXPECT_TRUE(main->MainInstance);
    EXPECT_EQ(main->Nick, "HW3MD-Demobot");
    EXPECT_EQ(main->ServerHost, "127.0.0.1");
    EXPECT_EQ(main->ServerPort, 9987);
    EXPECT_EQ(main->Port, 8556);
    EXPECT_EQ(main->Screen, 0);
    EXPECT_EQ(main->Volume, 50);
    EXPECT_EQ(main->DuckingVolume, 50);
    // The identity is generated, so its text differs from run to run. The test checks that it
    // decodes and prints it if it does not.
    EXPECT_TRUE(DecodeClientIdentity(main->Identity)) << main->Identity;

    const std::string row = instanceRow(*bot, main->Id);
    // ElementsAreArray compares order and length too, so an extra key fails just as a missing one
    // does.
    EXPECT_THAT(keysOf(row), ElementsAreArray(kInstanceKeys));
    auto doc = OrderedJson::parse(row);
    EXPECT_EQ(doc["port"], 8556);
    EXPECT_EQ(doc["volume"], 50);
    EXPECT_EQ(doc["SampleProcess"], 1);
    EXPECT_EQ(doc["ActionLock"], OrderedJson::object());
    // operator[] on a non-const document would insert null for a missing key. The key list checked
    // above is what proves that hasRunTrack is really stored, as null.
    EXPECT_EQ(doc["hasRunTrack"], nullptr);

    std::vector<std::string> messages;
    // Message is optional, so log entries without one are skipped before the dereference.
    for (const auto& e : bot->GetRLog())
        if (e.Message) messages.push_back(*e.Message);
    // A superset match lets Init log other lines as well, in whatever order; these two just have
    // to be among them.
    EXPECT_THAT(messages,
                ::testing::IsSupersetOf({std::string("Creating default instance"),
                                         std::string("Promoting instance to main instance")}));
    EXPECT_EQ(count(*bot, "SELECT COUNT(*) FROM instances"), 1);
}

// Screens and ports come from counters in the global state, not in the bot, so the second bot
// carries on where the first one stopped.
TEST_F(BotFixture, ScreensAndPortsFollowLoadingOrderAcrossBots) {
    std::vector<std::shared_ptr<Bot>> bots = {newBot(), newBot()};
    std::vector<std::string> ids;
    for (auto& bot : bots) {
        // Init(true) gives the bot its database without creating a main instance. The rows can
        // then be inserted first and met by Init(false) as if left by an earlier run.
        ASSERT_TRUE(bot->Init(true).main_instance == nullptr);
        insertInstanceRows(*bot, {R"({"mainInstance":true})", "{}"}, &ids);
    }
    std::vector<std::pair<int64_t, int64_t>> numbers;
    for (auto& bot : bots) {
        ASSERT_TRUE(bot->Init(false).ok());
        // ids collects the rows of both bots, two for each. numbers.size() is 0 for the first bot,
        // giving ids[0] and ids[1], and 2 for the second, giving ids[2] and ids[3]. The braced
        // list is evaluated once, before the loop body makes numbers grow.
        for (const auto& id : {ids[numbers.size()], ids[numbers.size() + 1]}) {
            auto instance = bot->FindInstance(id);
            ASSERT_TRUE(instance);
            numbers.emplace_back(instance->Screen, instance->Port);
        }
    }
    EXPECT_THAT(
        numbers,
        ElementsAre(std::pair<int64_t, int64_t>{0, 8556}, std::pair<int64_t, int64_t>{1, 8557},
                    std::pair<int64_t, int64_t>{2, 8558}, std::pair<int64_t, int64_t>{3, 8559}));
}

// Eight threads take 50 pairs each, 400 in all. A set drops duplicates, so a number handed out
// twice would leave fewer than 400 entries.
TEST_F(BotFixture, ConcurrentInitsNeverShareAScreenOrPort) {
    std::vector<std::thread> threads;
    std::mutex m;
    std::set<int64_t> screens, ports;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                // Taken before the lock, so that the threads really compete inside
                // TakeScreenAndPort. The mutex protects just the two sets; locking it earlier
                // would serialise the calls and the test would prove nothing.
                auto n = Global().TakeScreenAndPort();
                std::lock_guard lock(m);
                screens.insert(n.screen);
                ports.insert(n.port);
            }
        });
    // The sets are read without the mutex below, which is allowed only once every writer has been
    // joined.
    for (auto& t : threads) t.join();
    EXPECT_EQ(screens.size(), 400u);
    EXPECT_EQ(ports.size(), 400u);
    EXPECT_EQ(*ports.begin(), 8556);
}

TEST_F(BotFixture, InstanceLoadingStopsAtTheLimit) {
    // The number loaded is the smaller of the limit and 20, and a limit of 0 stands for 20. So 0
    // with 25 rows loads 20, 5 with 7 rows loads 5, and 30 with 22 rows still loads 20.
    const struct {
        int64_t limit;
        size_t rows;
        size_t loaded;
    } cases[] = {{0, 25, 20}, {5, 7, 5}, {30, 22, 20}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        // The counters are global and would run on from one case to the next; resetting them gives
        // each case the same start.
        Global().Screen = 0;
        Global().Port = 8556;
        auto bot = newBot(c.limit);
        ASSERT_TRUE(bot->Init(true).ok());
        // A short document without the other keys: if a row were loaded and stored again, its text
        // would no longer match the exact comparison below.
        std::vector<std::string> docs(c.rows, R"({"volume":7})");
        std::vector<std::string> ids;
        insertInstanceRows(*bot, docs, &ids);
        ASSERT_TRUE(bot->Init(false).ok());
        EXPECT_EQ(bot->InstanceCount(), c.loaded);
        // Rows past the limit are neither loaded nor changed.
        for (size_t i = c.loaded; i < c.rows; ++i) {
            // Relies on rows being loaded in the order of insertion, so that the ones left out are
            // those from index c.loaded onwards.
            EXPECT_FALSE(bot->FindInstance(ids[i]));
            EXPECT_EQ(instanceRow(*bot, ids[i]), R"({"volume":7})");
        }
    }
}

TEST_F(BotFixture, CreateInstanceRefusesBeyondTwentyWhateverTheLimit) {
    auto bot = newBot(30);
    ASSERT_TRUE(bot->Init(false).ok());
    // The main instance counts too, so the loop starts at 1 and creates 19 more. A refused
    // creation ends the test through the assertion, so the loop cannot go on for ever on an error.
    while (bot->InstanceCount() < 20) {
        auto instance = std::make_shared<BotInstance>();
        ASSERT_FALSE(bot->CreateInstance(instance));
        ASSERT_FALSE(instance->Init());
    }
    auto extra = std::make_shared<BotInstance>();
    // CreateInstance returns the error text, or nothing on success. The limit of 30 does not help
    // here, as 20 is a fixed ceiling.
    EXPECT_EQ(bot->CreateInstance(extra), "Limit exceeded");
    // The refusal comes before an identifier is assigned, and the row count below shows that
    // nothing was written either.
    EXPECT_TRUE(extra->Id.empty());
    EXPECT_EQ(count(*bot, "SELECT COUNT(*) FROM instances"), 20);

    // Below the ceiling the bot's own limit counts: with 2, the main instance and one more fit,
    // and the third is refused with the same text.
    auto limited = newBot(2);
    ASSERT_TRUE(limited->Init(false).ok());
    auto second = std::make_shared<BotInstance>();
    ASSERT_FALSE(limited->CreateInstance(second));
    ASSERT_FALSE(second->Init());
    EXPECT_EQ(limited->CreateInstance(std::make_shared<BotInstance>()), "Limit exceeded");
}

TEST_F(BotFixture, CreateInstanceReportsATakenIdentifier) {
    auto bot = newBot();
    auto main = bot->Init(false).main_instance;
    auto twin = std::make_shared<BotInstance>();
    // CreateInstance keeps an identifier that is already set, so storing the twin collides with
    // the row of the main instance.
    twin->Id = main->Id;
    EXPECT_EQ(bot->CreateInstance(twin), "Could not store instance");
    EXPECT_TRUE(twin->Identity.empty());  // left as it was
}

TEST_F(BotFixture, RestartEmptiesQueueAndRestoresVolumes) {
    auto bot = newBot();
    ASSERT_TRUE(bot->Init(true).ok());
    std::vector<std::string> ids;
    // Each value except mainInstance is one that loading must replace: zero volumes become 50,
    // both lists are emptied, port 1 gives way to the first port handed out, and the empty
    // identity is generated anew.
    insertInstanceRows(
        *bot,
        {R"({"mainInstance":true,"volume":0,"duckingVolume":0,"queue":["a","b","c"],)"
         R"("recent":["x"],"port":1,"identity":""})"},
        &ids);
    ASSERT_TRUE(bot->Init(false).ok());
    auto instance = bot->FindInstance(ids[0]);
    ASSERT_TRUE(instance);
    EXPECT_EQ(instance->Volume, 50);
    EXPECT_EQ(instance->DuckingVolume, 50);
    EXPECT_TRUE(instance->QueueSnapshot().empty());
    EXPECT_TRUE(instance->Recent->empty());
    EXPECT_EQ(instance->Port, 8556);
    EXPECT_TRUE(DecodeClientIdentity(instance->Identity));
}

TEST_F(BotFixture, UndecodableInstanceRowIsSkippedAndKept) {
    auto bot = newBot();
    ASSERT_TRUE(bot->Init(true).ok());
    std::vector<std::string> ids;
    // The bad row comes first on purpose: the second one must still be loaded and become the main
    // instance, so one failure does not stop the loading.
    insertInstanceRows(*bot, {R"({"volume":"loud"})", R"({"mainInstance":true})"}, &ids);
    auto main = bot->Init(false).main_instance;
    ASSERT_TRUE(main);
    EXPECT_EQ(main->Id, ids[1]);
    EXPECT_EQ(bot->InstanceCount(), 1u);
    EXPECT_EQ(instanceRow(*bot, ids[0]), R"({"volume":"loud"})");
    bool logged = false;
    // The log text joins the identifier directly, without a blank. Message is optional, and an
    // empty one simply compares unequal to the string.
    for (const auto& e : bot->GetRLog())
        if (e.Message == "Could not load bot instance" + ids[0] && e.Severity == LOG_ERROR)
            logged = true;
    EXPECT_TRUE(logged);
}

TEST_F(BotFixture, InstanceStoredAsRunningIsStartedAfterItsDelay) {
    auto bot = newBot();
    ASSERT_TRUE(bot->Init(true).ok());
    std::vector<std::string> ids;
    insertInstanceRows(*bot, {R"({"mainInstance":true,"hasRun":true})"}, &ids);
    // The client has its configuration already, so only the automatic start
    // (not a first-run start) runs it.
    WriteFile(bot->HW3Dir() + "/" + ids[0] + "/settings.db", "");
    ASSERT_TRUE(bot->Init(false).ok());
    auto instance = bot->FindInstance(ids[0]);
    ASSERT_TRUE(instance);
    // The flag is already false in memory when Init returns, although the row said true. The row
    // itself changes later, which is why the loop below reads the database.
    EXPECT_FALSE(instance->HasRun);
    // The automatic start (screen 0: 2500 ms) stores the instance again,
    // now with hasRun cleared.
    for (int i = 0; i < 60; ++i) {
        // Polls every 100 ms for about 6 seconds, well beyond the 2.5 second delay, and stops as
        // soon as the row has changed.
        if (OrderedJson::parse(instanceRow(*bot, ids[0]))["hasRun"] == false) break;
        std::this_thread::sleep_for(100ms);
    }
    // Read again after the loop, so that running out of time fails here instead of passing
    // unnoticed.
    EXPECT_EQ(OrderedJson::parse(instanceRow(*bot, ids[0]))["hasRun"], false);
}

TEST_F(BotFixture, DeleteInstanceUnregistersAndRemovesItsFolder) {
    auto bot = newBot();
    ASSERT_TRUE(bot->Init(false).ok());
    auto instance = std::make_shared<BotInstance>();
    ASSERT_FALSE(bot->CreateInstance(instance));
    ASSERT_FALSE(instance->Init());
    const std::string folder = bot->HW3Dir() + "/" + instance->Id;
    // A nested folder makes sure there is something to delete and that the removal goes below the
    // top level.
    std::filesystem::create_directories(folder + "/sub");
    bot->DeleteInstance(instance);
    EXPECT_TRUE(instance->Destroy);
    EXPECT_FALSE(bot->FindInstance(instance->Id));
    EXPECT_FALSE(PathExists(folder));
    // This first call succeeds, which shows that DeleteInstance leaves the row in the table.
    // Whoever wants the instance gone after a restart has to delete the row as well.
    EXPECT_FALSE(bot->DeleteInstanceRow(instance->Id));
    EXPECT_TRUE(bot->DeleteInstanceRow(instance->Id));  // nothing left to delete
}

TEST_F(BotFixture, RemoveDeletesFoldersAndDatabase) {
    auto bot = newBot();
    ASSERT_TRUE(bot->Init(true).ok());
    // Puts a file two levels deep, so the store folder is not empty when Remove deletes it.
    WriteFile(bot->StoreDir() + "/a/file", "x");
    EXPECT_TRUE(bot->Remove());
    EXPECT_FALSE(PathExists(bot->HW3Dir()));
    EXPECT_FALSE(PathExists(bot->StoreDir()));
    EXPECT_FALSE(PathExists(bot->DatabasePath()));
    // Already gone: still a success.
    EXPECT_TRUE(bot->Remove());

    Bot escaping;
    // An identifier that would climb out of the base directory makes Remove return false; a folder
    // that is merely absent, as above, does not.
    escaping.Id = "../../etc";
    EXPECT_FALSE(escaping.Remove());
}

TEST_F(BotFixture, ActionQuotaAllowsLimitPlusOneUntilRefillOrReset) {
    for (int64_t configured : {int64_t{6}, int64_t{0}, int64_t{2}}) {
        SCOPED_TRACE(configured);
        MutableConfig().InstanceActionLimit = configured;
        BotInstance instance;
        // A configured limit of 0 stands for 6, so that case has to behave exactly like the first
        // one.
        const int64_t limit = configured == 0 ? 6 : configured;
        // The bound is inclusive: with a limit of 2, i runs through 0, 1 and 2, so three actions
        // pass and the fourth is refused.
        for (int64_t i = 0; i <= limit; ++i) EXPECT_TRUE(instance.AccountAction()) << i;
        EXPECT_FALSE(instance.AccountAction());
        // While refills are held, RefillActionQuota has no effect and the next action is still
        // refused. Releasing the hold does not catch up on the skipped refill, so the test calls
        // it again.
        instance.HoldActionRefills(true);
        instance.RefillActionQuota();
        EXPECT_FALSE(instance.AccountAction()) << "a held refill emptied the counter";
        instance.HoldActionRefills(false);
        instance.RefillActionQuota();
        EXPECT_TRUE(instance.AccountAction());
        // Uses up the quota again, ending at the first refusal, so that the reset below starts
        // from an exhausted counter.
        while (instance.AccountAction()) {
        }
        instance.HoldActionRefills(true);
        instance.ResetActionCount();  // an explicit reset ignores the hold
        EXPECT_TRUE(instance.AccountAction());
    }
}

TEST_F(BotFixture, QueueHoldsAtMostOneHundredAndOne) {
    auto bot = newBot();
    auto instance = bot->Init(false).main_instance;
    // Something plays, so adding does not start (and take) the first entry.
    instance->Playing = true;
    // Remembered as a base because only the difference matters: setting up the instance may
    // already have changed the version.
    const uint32_t version = instance->QueueVersion;
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(instance->PrependToQueue(std::to_string(i)));
    // An entry is accepted while the queue holds 100 or fewer, so this one makes 101 and the two
    // after it are refused, at either end.
    EXPECT_TRUE(instance->AddToQueue("last"));
    EXPECT_FALSE(instance->AddToQueue("more"));
    EXPECT_FALSE(instance->PrependToQueue("more"));
    auto queue = instance->QueueSnapshot();
    ASSERT_EQ(queue.size(), 101u);
    // Each prepended entry goes before the earlier ones, so the last of them, "99", is at the
    // front.
    EXPECT_EQ(queue.front(), "99");
    EXPECT_EQ(queue.back(), "last");
    // 100 prepended entries and one appended give 101 changes; the two refused ones leave the
    // version alone.
    EXPECT_EQ(instance->QueueVersion, version + 101);

    // SetQueue does not refuse a list that is too long but cuts it, here from 150 entries to 101.
    std::vector<std::string> long_list(150, "x");
    instance->SetQueue(long_list);
    long_list.clear();  // the queue keeps its own copy
    EXPECT_EQ(instance->QueueSnapshot().size(), 101u);
    instance->ClearQueue();
    EXPECT_TRUE(instance->QueueSnapshot().empty());

    // An instance that was never initialised refuses entries instead of queueing them.
    BotInstance uninitialised;
    EXPECT_FALSE(uninitialised.AddToQueue("a"));
}

}  // namespace
}  // namespace vcjuke::testing
