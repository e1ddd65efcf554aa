/*
 * Exercises the opening and stepwise upgrading of the bot's SQLite file: a new file, files at
 * versions 0 and 1, a current one, unknown versions, a step that fails midway, and a file that is
 * no database. Where a test needs a particular starting state, it writes it through a raw
 * connection, then runs the migration and compares user_version, the captured log lines and the
 * stored schema or rows. The fixture holds one path inside a temporary directory, so what one
 * connection leaves there is what the next one opens. Expected names and log texts are literals,
 * so a change to the schema has to be made here as well.
 */
#include "store/bot_schema.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_dir.h"

namespace vcjuke {
namespace {

using testing::TestDir;

// The tables as an older program first created them, at schema version 0.
const char* const kVersion0Schema[] = {
    "CREATE TABLE users (uuid STRING PRIMARY KEY ON CONFLICT IGNORE, hwuid STRING UNIQUE ON "
    "CONFLICT IGNORE, name STRING NOT NULL UNIQUE ON CONFLICT IGNORE, locked INTEGER NOT NULL "
    "DEFAULT(0), salt STRING NOT NULL, password STRING NOT NULL, passwordchanged DATETIME, "
    "privileges INTEGER NOT NULL DEFAULT (0), created DATETIME NOT NULL, createdby STRING NOT "
    "NULL, lastchange DATETIME NOT NULL, lastchangeby STRING NOT NULL, lastlogin DATETIME, "
    "isadmin INTEGER NOT NULL DEFAULT(0))",
    "CREATE TABLE files (uuid STRING PRIMARY KEY ON CONFLICT IGNORE, artist STRING NOT NULL, "
    "title STRING NOT NULL, album STRING NOT NULL, trackinfo STRING NOT NULL, created DATETIME "
    "NOT NULL, createdby STRING NOT NULL)",
};

// Collects log lines for comparison. The callback captures this, so the object must stay in place
// for as long as the returned function may be called.
struct Logged {
    std::vector<std::string> lines;
    SchemaLogFn fn() {
        return [this](const std::string& line) { lines.push_back(line); };
    }
};

// Returns the first column of each row in result order, so a query with several rows needs a
// defined order to be comparable. A failed query is recorded here and not passed on; the caller
// just gets the rows gathered so far.
std::vector<std::string> Strings(DB& db, const std::string& sql) {
    std::vector<std::string> out;
    auto status = db.Query(sql, {}, [&](const SqlRow& row) { out.push_back(row.TextAt(0)); });
    EXPECT_TRUE(status.ok()) << status.error().message;
    return out;
}

// user_version is an integer in the database header, 0 in a file where nobody has set it. A
// missing value is replaced by -1.
int64_t Version(DB& db) {
    return db.QueryInt("PRAGMA user_version")->value_or(-1);
}

// Describes the schema as one string, sorted by name so that two dumps can be compared whatever
// order the objects were created in.
std::string SchemaDump(DB& db) {
    std::string dump;
    // The sql column is NULL for the indexes SQLite makes itself for PRIMARY KEY and UNIQUE.
    // coalesce falls back to their names, so these indexes count in the comparison too.
    for (const auto& sql :
         Strings(db, "SELECT coalesce(sql, name) FROM sqlite_master ORDER BY name"))
        dump += sql + "\n";
    return dump;
}

class BotSchemaTest : public ::testing::Test {
protected:
    // Opens the file without migrating it, so a test can prepare or inspect a state that the
    // migration would change or refuse. Returns null if that fails, with the failure already
    // recorded.
    std::unique_ptr<DB> RawOpen() {
        auto db = DB::Open(path_);
        EXPECT_TRUE(db.ok());
        return db ? std::move(*db) : nullptr;
    }
    // A database as an older program left it: version `version` applied by hand.
    void MakeOldDatabase(int version) {
        auto db = RawOpen();
        for (const char* sql : kVersion0Schema) ASSERT_TRUE(db->Exec(sql).ok());
        // The values carry no column list, so they must follow the 14 columns of the old table in
        // order. u1 has a hwuid and u2 has NULL there, which covers both cases for the rebuild.
        ASSERT_TRUE(db->Exec("INSERT INTO users VALUES ('u1', 'hw1', 'admin', 0, '0123', "
                             "'hash', NULL, 7, '2020-01-01 00:00:00', '', "
                             "'2020-01-01 00:00:00', '', NULL, 1)")
                        .ok());
        ASSERT_TRUE(db->Exec("INSERT INTO users VALUES ('u2', NULL, 'guest', 0, 'ab', 'h2', "
                             "NULL, 0, '2020-01-02 00:00:00', 'u1', '2020-01-02 00:00:00', "
                             "'u1', NULL, 0)")
                        .ok());
        ASSERT_TRUE(db->Exec("INSERT INTO files VALUES ('f1', 'Artist', 'Title', 'Album', "
                             "'1/2', '2020-01-01 00:00:00', 'u1')")
                        .ok());
        // Just the first step is replayed by hand, so the argument must be 0 or 1. A higher number
        // would be stamped on a file that lacks the columns of the later steps.
        if (version >= 1) {
            ASSERT_TRUE(db->Exec("ALTER TABLE files ADD COLUMN type STRING NOT NULL "
                                 "DEFAULT('file')")
                            .ok());
        }
        ASSERT_TRUE(db->Exec("PRAGMA user_version = " + std::to_string(version)).ok());
    }

    // Must stay above path_: members are initialised in declaration order and path_ is computed
    // from dir_.
    TestDir dir_;
    std::string path_ = dir_.File("bot.sqlite");
};

// A new file starts at version 0 and so passes through three steps. The number after the dots is
// one below the version that the step leads to.
TEST_F(BotSchemaTest, NewDatabaseEndsAtVersion3WithTheFullSchema) {
    Logged log;
    auto db = OpenBotDatabase(path_, log.fn());
    ASSERT_TRUE(db.ok()) << db.error().message;
    EXPECT_EQ(log.lines, (std::vector<std::string>{"Updating database to v1... 0",
                                                   "Updating database to v2... 1",
                                                   "Updating database to v3... 2"}));
    EXPECT_EQ(Version(**db), 3);
    // The list is exact, so a surplus table fails as well. Even an AUTOINCREMENT column would
    // show, because SQLite then adds a table called sqlite_sequence.
    EXPECT_EQ(Strings(**db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
              (std::vector<std::string>{"files", "instances", "playlists", "playlists_files",
                                        "rules", "users"}));
    // Leaves out the automatic indexes, whose names SQLite chooses itself.
    EXPECT_EQ(Strings(**db,
                      "SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL "
                      "ORDER BY name"),
              (std::vector<std::string>{"plf_file", "plf_playlist", "rul_instance"}));
    // Columns come back in table order. ADD COLUMN can only append, so hwgid in third place means
    // that the table was created with it.
    EXPECT_EQ(
        Strings(**db, "SELECT name FROM pragma_table_info('users')"),
        (std::vector<std::string>{"uuid", "hwuid", "hwgid", "name", "locked", "salt", "password",
                                  "passwordchanged", "privileges", "created", "createdby",
                                  "lastchange", "lastchangeby", "lastlogin", "isadmin"}));
    // type, playcount and size stand at the end, where ADD COLUMN puts them.
    EXPECT_EQ(Strings(**db, "SELECT name FROM pragma_table_info('files')"),
              (std::vector<std::string>{"uuid", "artist", "title", "album", "trackinfo", "created",
                                        "createdby", "type", "playcount", "size"}));
    // No column anywhere has numeric affinity by accident.
    for (const char* table :
         {"users", "instances", "playlists", "files", "playlists_files", "rules"})
        EXPECT_EQ(Strings(**db, std::string("SELECT name FROM pragma_table_info('") + table +
                                    "') WHERE type = 'STRING'"),
                  std::vector<std::string>{})
            << table;
}

TEST_F(BotSchemaTest, ReopeningACurrentDatabaseChangesNothing) {
    ASSERT_TRUE(OpenBotDatabase(path_, nullptr).ok());
    auto db = RawOpen();
    // The salt '007' tests the column's affinity. STRING is no type name SQLite knows and gets
    // NUMERIC affinity, which would store the number 7; a TEXT column keeps the zeros.
    ASSERT_TRUE(db->Exec("INSERT INTO users (uuid, name, salt, password, created, createdby, "
                         "lastchange, lastchangeby) VALUES ('u', 'admin', '007', 'p', 'c', '', "
                         "'l', '')")
                    .ok());
    const std::string before = SchemaDump(*db);
    Logged log;
    ASSERT_TRUE(MigrateBotDatabase(*db, log.fn()).ok());
    EXPECT_TRUE(log.lines.empty());
    EXPECT_EQ(SchemaDump(*db), before);
    EXPECT_EQ(*db->QueryText("SELECT salt FROM users"), "007");
}

// Runs the three steps over existing rows, so it also shows that data is carried along and not
// just the table definitions.
TEST_F(BotSchemaTest, Version0KeepsAccountsAndMediaRows) {
    MakeOldDatabase(0);
    Logged log;
    auto db = OpenBotDatabase(path_, log.fn());
    ASSERT_TRUE(db.ok()) << db.error().message;
    EXPECT_EQ(log.lines.size(), 3u);
    EXPECT_EQ(Version(**db), 3);
    std::vector<std::string> users;
    ASSERT_TRUE((*db)
                    ->Query("SELECT * FROM users ORDER BY uuid", {},
                            [&](const SqlRow& row) {
                                // The old table had no hwgid, so migrated accounts must have NULL
                                // there. IsNull is asked because the text alone would not tell
                                // NULL from an empty string.
                                EXPECT_TRUE(row.IsNull("hwgid"));
                                users.push_back(row.Text("uuid") + "|" + row.Text("hwuid") + "|" +
                                                row.Text("name") + "|" + row.Text("password") +
                                                "|" + std::to_string(row.Int("privileges")) + "|" +
                                                row.Text("createdby") + "|" +
                                                std::to_string(row.Int("isadmin")));
                            })
                    .ok());
    // The fields are uuid, hwuid, name, password, privileges, createdby and isadmin. u1 has an
    // empty createdby, hence the two bars before its last 1; u2 had no hwuid, hence the two bars
    // after its uuid.
    EXPECT_EQ(users, (std::vector<std::string>{"u1|hw1|admin|hash|7||1", "u2||guest|h2|0|u1|0"}));
    // The old row had no type, playcount or size, so their defaults appear here. In SQL a NULL
    // operand makes the whole || chain NULL, so a column left without a default would fail too.
    EXPECT_EQ(Strings(**db,
                      "SELECT type || '/' || playcount || '/' || size || '/' || title "
                      "FROM files"),
              std::vector<std::string>{"file/0/0/Title"});
    // The ON CONFLICT IGNORE constraints survived the rebuild of `users`.
    EXPECT_EQ(*(*db)->Exec("INSERT INTO users (uuid, name, salt, password, created, createdby, "
                           "lastchange, lastchangeby) VALUES ('u3', 'admin', 's', 'p', 'c', "
                           "'', 'l', '')"),
              0);
}

// files.type is already there, so running the first step again would fail on a duplicate column.
TEST_F(BotSchemaTest, Version1RunsOnlyTheLaterSteps) {
    MakeOldDatabase(1);
    Logged log;
    auto db = OpenBotDatabase(path_, log.fn());
    ASSERT_TRUE(db.ok()) << db.error().message;
    EXPECT_EQ(log.lines, (std::vector<std::string>{"Updating database to v2... 1",
                                                   "Updating database to v3... 2"}));
    EXPECT_EQ(Version(**db), 3);
}

// Numbers outside 0 to 3 must give an error that names them, before a step is logged and without
// changing the stored number.
TEST_F(BotSchemaTest, UnknownVersionsAreRefusedAndLeftAlone) {
    for (int version : {7, -1}) {
        // Each round needs its own file: the set-up below opens the database normally, which would
        // fail on the file that the round before left at version 7.
        path_ = dir_.File("v" + std::to_string(version) + ".sqlite");
        {
            // Creates the full current schema first, so that the version number is the one thing
            // wrong with the file.
            ASSERT_TRUE(OpenBotDatabase(path_, nullptr).ok());
            auto db = RawOpen();
            ASSERT_TRUE(db->Exec("PRAGMA user_version = " + std::to_string(version)).ok());
        }
        Logged log;
        auto db = OpenBotDatabase(path_, log.fn());
        ASSERT_FALSE(db.ok());
        EXPECT_NE(db.error().message.find("schema version " + std::to_string(version)),
                  std::string::npos)
            << db.error().message;
        EXPECT_TRUE(log.lines.empty());
        EXPECT_EQ(Version(*RawOpen()), version);
    }
}

// The step to v2 adds size and then playcount. With playcount already present, the second change
// fails after the first has worked, so the test sees whether the step is undone as a whole.
TEST_F(BotSchemaTest, FailedStepLeavesThePreviousVersion) {
    MakeOldDatabase(1);
    {
        auto db = RawOpen();
        ASSERT_TRUE(db->Exec("ALTER TABLE files ADD COLUMN playcount INT").ok());
        ASSERT_TRUE(db->Exec("PRAGMA user_version = 1").ok());
    }
    auto db = OpenBotDatabase(path_, nullptr);
    ASSERT_FALSE(db.ok());
    EXPECT_NE(db.error().message.find("duplicate column name"), std::string::npos)
        << db.error().message;
    auto raw = RawOpen();
    EXPECT_EQ(Version(*raw), 1);
    EXPECT_EQ(Strings(*raw, "SELECT name FROM pragma_table_info('files') WHERE name = 'size'"),
              std::vector<std::string>{});  // the step's first change was rolled back too
}

// SQLite opens files lazily and notices a bad header only when it first reads. The 2048 bytes are
// needed because an empty file would count as a valid new database.
TEST_F(BotSchemaTest, NonDatabaseFileIsAnError) {
    std::FILE* f = std::fopen(path_.c_str(), "w");
    std::fputs(std::string(2048, 'z').c_str(), f);
    std::fclose(f);
    EXPECT_FALSE(OpenBotDatabase(path_, nullptr).ok());
}

}  // namespace
}  // namespace vcjuke
