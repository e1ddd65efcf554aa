// The run sequence of the real binary: first start, second start, removal of
// a deleted bot and a bot row that does not parse.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>

#include "model/identity.h"
#include "model/user.h"
#include "support/bot_process.h"
#include "util/crypto_util.h"
#include "util/encodings.h"

namespace vcjuke::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;
using OrderedJson = nlohmann::ordered_json;

// Rows of one query as text cells.
std::vector<std::vector<std::string>> query(const std::string& db_path, const std::string& sql) {
    // Failures to open or prepare are not reported but give an empty result, so a caller that
    // indexes [0][0] relies on the query having worked.
    sqlite3* db = nullptr;
    std::vector<std::vector<std::string>> rows;
    // Without SQLITE_OPEN_CREATE a missing file is an error; otherwise a check on a database that
    // the bot did not make would quietly create it. The handle has to be closed even when opening
    // fails.
    if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return rows;
    }
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
        // An INSERT passes through here too: the first step carries it out and returns
        // SQLITE_DONE, so the body does not run and the result is empty.
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
                // The pointer is null for an SQL NULL and otherwise valid only until the next
                // step, hence the copy into a string.
                auto text = sqlite3_column_text(stmt, i);
                row.emplace_back(text ? reinterpret_cast<const char*>(text) : "NULL");
            }
            rows.push_back(std::move(row));
        }
    }
    // The statement goes first, since sqlite3_close refuses to close a connection that still has
    // one. Finalizing a null statement does nothing.
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return rows;
}

// Top-level keys in the order of the document, which ordered_json keeps. Text that is not JSON
// throws and so fails the test.
std::vector<std::string> keysOf(const std::string& text) {
    std::vector<std::string> keys;
    const OrderedJson doc = OrderedJson::parse(text);
    for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
    return keys;
}

// Gives each test an installation directory of its own with the binary and a configuration. Runs
// within one test share that directory, so a later run finds the databases left by the earlier
// one, and a test can alter them in between.
class RunSequenceTest : public ::testing::Test {
protected:
    void SetUp() override {
        LinkBotBinary(base());
        WriteFile(base() + "/config.ini", InstallationConfig(base()));
    }
    const std::string& base() const { return dir_.path(); }
    std::string globalDb() const { return base() + "/data/db/global.sqlite"; }

    ProcessResult runUntil(const std::string& marker) { return RunBotUntil(base(), marker); }

    TempDir dir_;
};

TEST_F(RunSequenceTest, FirstStartCreatesBotAdminAndInstanceAndSecondStartLoadsThem) {
    ProcessResult first = runUntil("Adding new user");
    // A new database passes through all three steps, the number after the dots being one below the
    // version of the step. The user_version of 3 checked further down is where they end.
    EXPECT_THAT(first.err, HasSubstr("Updating database to v1... 0"));
    EXPECT_THAT(first.err, HasSubstr("Updating database to v2... 1"));
    EXPECT_THAT(first.err, HasSubstr("Updating database to v3... 2"));

    auto bots = query(globalDb(), "SELECT uuid, config FROM bots");
    ASSERT_EQ(bots.size(), 1u);
    const std::string bot_id = bots[0][0];
    EXPECT_TRUE(IsCanonicalUuid(bot_id));
    EXPECT_EQ(keysOf(bots[0][1]).size(), 13u);

    const std::string bot_db = base() + "/data/db/" + bot_id + ".sqlite";
    EXPECT_EQ(query(bot_db, "PRAGMA user_version")[0][0], "3");
    EXPECT_EQ(query(bot_db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table'")[0][0], "6");
    EXPECT_EQ(query(bot_db,
                    "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name "
                    "IN ('rul_instance', 'plf_playlist', 'plf_file')")[0][0],
              "3");
    auto users = query(bot_db, "SELECT name, salt, password, privileges, isadmin FROM users");
    ASSERT_EQ(users.size(), 1u);
    EXPECT_EQ(users[0][0], "admin");
    // The salt differs between installations, so the expected digest is computed from the stored
    // hex salt instead of being written down here.
    EXPECT_EQ(users[0][2], PasswordDigest(*HexDecode(users[0][1]), "wicker"));
    // 2147483647 is 2^31 - 1, a mask with all of the 31 lower bits set.
    EXPECT_EQ(users[0][3], "2147483647");
    EXPECT_EQ(users[0][4], "1");

    auto instances = query(bot_db, "SELECT uuid, config FROM instances");
    ASSERT_EQ(instances.size(), 1u);
    EXPECT_EQ(keysOf(instances[0][1]).size(), 37u);
    const OrderedJson doc = OrderedJson::parse(instances[0][1]);
    EXPECT_EQ(doc["nick"], "HW3MD-Demobot");
    EXPECT_EQ(doc["port"], 8556);
    EXPECT_EQ(doc["volume"], 50);
    EXPECT_TRUE(doc["mainInstance"]);
    const std::string identity = doc["identity"];
    // The text form is digits, a 'V' and the rest; the decoding below then shows that the content
    // is usable and not just well shaped.
    EXPECT_TRUE(std::regex_match(identity, std::regex("^([0-9]+)V(.*)$")));
    EXPECT_TRUE(DecodeClientIdentity(identity));
    EXPECT_TRUE(std::filesystem::is_directory(base() + "/data/hw3/" + bot_id));
    EXPECT_TRUE(std::filesystem::is_directory(base() + "/data/store/" + bot_id));

    // The second run works on the same directory, so it must find the bot and its instance:
    // nothing is generated, no database is updated and the counts stay at one.
    ProcessResult second = runUntil("Loaded");
    EXPECT_THAT(second.out, Not(HasSubstr("Generating new bot instance")));
    EXPECT_THAT(second.err, HasSubstr("INFO   Initializing bot://" + bot_id + "\n"));
    // The log line starts with the first eight characters of the bot's id and then of the
    // instance's id.
    EXPECT_THAT(second.err, HasSubstr(bot_id.substr(0, 8) + " " + instances[0][0].substr(0, 8) +
                                      " INFO   Loaded\n"));
    EXPECT_THAT(second.err, Not(HasSubstr("Updating database")));
    EXPECT_EQ(query(globalDb(), "SELECT COUNT(*) FROM bots")[0][0], "1");
    EXPECT_EQ(query(bot_db, "SELECT COUNT(*) FROM users")[0][0], "1");
    auto again = query(bot_db, "SELECT uuid, config FROM instances");
    ASSERT_EQ(again.size(), 1u);
    // The identity has to survive the restart unchanged; a freshly generated one would fail here
    // even with the row count still right.
    EXPECT_EQ(OrderedJson::parse(again[0][1])["identity"], identity);
}

TEST_F(RunSequenceTest, DeletedBotIsRemovedAndUnparsableRowIsKept) {
    // A first start makes the database and a bot to keep.
    runUntil("Adding new user");
    const std::string kept = query(globalDb(), "SELECT uuid FROM bots")[0][0];

    const std::string gone = NewUuid();
    // The raw strings put the id between its quotes, giving {"id":"<gone>","deleted":1}.
    const std::string doc = R"({"id":")" + gone + R"(","deleted":1})";
    const std::string broken_id = NewUuid();
    // The values go by position: the id, the configuration and two timestamps. The row's id and
    // the id in its configuration agree here, unlike in the last test.
    query(globalDb(), "INSERT INTO bots VALUES ('" + gone + "', '" + doc +
                          "', '2020-01-01 00:00:00', '2020-01-01 00:00:00')");
    query(globalDb(), "INSERT INTO bots VALUES ('" + broken_id +
                          "', '{not json', '2020-01-01 00:00:00', '2020-01-01 00:00:00')");
    // Leaves something in each of the three places where a bot keeps data, so that the checks
    // after the run can tell a real removal from files that were not there to begin with.
    WriteFile(base() + "/data/hw3/" + gone + "/inst/settings.db", "x");
    WriteFile(base() + "/data/store/" + gone + "/song.mp3", "x");
    WriteFile(base() + "/data/db/" + gone + ".sqlite", "");

    // The kept bot has to get as far as loading its instance, which shows that neither of the
    // added rows stops the start.
    ProcessResult r = runUntil("Loaded");
    EXPECT_THAT(r.err, HasSubstr("Cleaning up / removing bot " + gone));
    EXPECT_THAT(r.err, HasSubstr(gone.substr(0, 8) + " INFO   REMOVE: Done."));
    EXPECT_THAT(r.out, HasSubstr("Could not parse bot configuration"));
    EXPECT_FALSE(PathExists(base() + "/data/hw3/" + gone));
    EXPECT_FALSE(PathExists(base() + "/data/store/" + gone));
    EXPECT_FALSE(PathExists(base() + "/data/db/" + gone + ".sqlite"));
    auto rows = query(globalDb(), "SELECT uuid FROM bots ORDER BY uuid");
    std::vector<std::string> ids;
    for (auto& row : rows) ids.push_back(row[0]);
    // Only the deleted bot's row is gone. The row that does not parse stays, so its data is not
    // lost over a damaged configuration.
    EXPECT_THAT(ids, ::testing::UnorderedElementsAre(kept, broken_id));
    EXPECT_THAT(r.err, HasSubstr("Initializing bot://" + kept));
}

TEST_F(RunSequenceTest, EmptyDatabaseOfAListedBotIsReportedAsAnError) {
    runUntil("Adding new user");
    const std::string bot_id = query(globalDb(), "SELECT uuid FROM bots")[0][0];
    const std::string bot_db = base() + "/data/db/" + bot_id + ".sqlite";
    // SQLite opens a file of zero length as a valid database without tables, so opening it alone
    // would not reveal the loss. The bot's row in the global database is untouched and still lists
    // it.
    WriteFile(bot_db, "");
    // The emptied database has no instance left to load, so the run waits for a different message
    // than the other tests.
    ProcessResult r = runUntil("Promoting instance to main instance");
    EXPECT_THAT(r.err, HasSubstr("Error: the database of bot " + bot_id +
                                 " is empty, its accounts are lost: " + bot_db + "\n"));
}

TEST_F(RunSequenceTest, DeletedRowNamingAnotherBotRemovesNothing) {
    runUntil("Adding new user");
    const std::string victim = query(globalDb(), "SELECT uuid FROM bots")[0][0];
    const std::string row_id = NewUuid();
    // The row has an id of its own, but its configuration carries the id of the existing bot
    // together with the deleted mark. Going by the configuration alone would remove the wrong
    // bot's data.
    query(globalDb(), "INSERT INTO bots VALUES ('" + row_id + R"(', '{"id":")" + victim +
                          R"(","deleted":1}', '2020-01-01 00:00:00', '2020-01-01 00:00:00'))");
    ProcessResult r = runUntil("Loaded");
    EXPECT_TRUE(PathExists(base() + "/data/db/" + victim + ".sqlite"));
    // Both rows remain, the existing bot's and the mismatched one.
    EXPECT_EQ(query(globalDb(), "SELECT COUNT(*) FROM bots")[0][0], "2");
}

}  // namespace
}  // namespace vcjuke::testing
