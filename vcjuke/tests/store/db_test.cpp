/*
 * Checks the escaping of paths in SQLite file URIs, the opening of databases, and what a handle
 * does with statements, values, transactions and several threads. The handle tests share a fixture
 * that creates one small table in a new file. The transaction tests rest on one rule: an open
 * transaction keeps the connection to its own thread, and other threads wait until it is
 * committed, rolled back or destroyed. Effects are read back through the same handle, mostly as
 * row counts or joined keys.
 */
#include "store/db.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <thread>
#include <vector>

#include "store/sqlite_uri.h"
#include "support/test_dir.h"

namespace vcjuke {
namespace {

using testing::TestDir;

// Records a failure and returns null if the file cannot be opened, so the caller has to stop by
// itself with an ASSERT. ADD_FAILURE is used because the ASSERT macros do not compile in a
// function that returns a value.
std::unique_ptr<DB> OpenOrDie(const std::string& path) {
    auto db = DB::Open(path);
    if (!db) {
        ADD_FAILURE() << db.error().message;
        return nullptr;
    }
    return std::move(*db);
}

TEST(SqliteUri, EncodesEverythingThatCouldChangeTheUri) {
    // mode=rwc opens for reading and writing and creates a missing file.
    EXPECT_EQ(SqliteFileUri("/srv/bot/data/db/global.sqlite"),
              "file:/srv/bot/data/db/global.sqlite?cache=shared&mode=rwc");
    // In a URI the path ends at ? or #, & separates parameters and % starts an escape. Left as
    // they are, these characters in a file name could cut the path short or add an option.
    EXPECT_EQ(PercentEncodeUriPath("a b?c#d%e&f=g"), "a%20b%3Fc%23d%25e%26f%3Dg");
    // After "file:", two leading slashes would make "host" the authority part of the URI. Escaping
    // the second slash keeps it in the path.
    EXPECT_EQ(PercentEncodeUriPath("//host/x"), "/%2Fhost/x");
    // ü is two bytes in UTF-8, C3 and BC, and each is escaped on its own.
    EXPECT_EQ(PercentEncodeUriPath("rel/ü.db"), "rel/%C3%BC.db");
}

TEST(DbOpen, CreatesTheFileAtAPathWithUriCharacters) {
    TestDir dir;
    const auto sub = dir.path() / "odd ?name#%20&mode=ro";
    std::filesystem::create_directory(sub);
    const std::string path = (sub / "bot.sqlite").string();
    auto db = OpenOrDie(path);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->Exec("CREATE TABLE t (v TEXT)").ok());
    EXPECT_TRUE(std::filesystem::exists(path));
    // A path cut off at the ? would have created a file named "odd " beside the directory, giving
    // two entries.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(DbOpen, FailsForMissingDirectoryAndForNonDatabaseFile) {
    TestDir dir;
    // SQLite can create the file but not the directory above it.
    EXPECT_FALSE(DB::Open(dir.File("missing/bot.sqlite")).ok());

    const std::string junk = dir.File("junk.sqlite");
    // The stream is a temporary, so the text is flushed and the file closed at the end of this
    // statement, before the database is opened.
    std::ofstream(junk) << std::string(4096, 'x');
    auto db = DB::Open(junk);
    ASSERT_FALSE(db.ok());
    EXPECT_NE(db.error().message.find("not a database"), std::string::npos) << db.error().message;
}

class DbTest : public ::testing::Test {
protected:
    void SetUp() override {
        db_ = OpenOrDie(dir_.File("test.sqlite"));
        ASSERT_TRUE(db_);
        // v has no declared type and therefore no affinity, so values are stored in the form they
        // were bound. A duplicate k is skipped silently instead of failing.
        ASSERT_TRUE(db_->Exec("CREATE TABLE t (k TEXT PRIMARY KEY ON CONFLICT IGNORE, v)").ok());
    }

    // A missing value gives -1, which cannot be mistaken for an empty table.
    int64_t Count() { return db_->QueryInt("SELECT count(*) FROM t")->value_or(-1); }

    // Declared before db_ so that it is destroyed after it: the handle goes first, then the
    // directory with the file.
    TestDir dir_;
    std::unique_ptr<DB> db_;
};

TEST_F(DbTest, ExecReportsChangedRowsAndIgnoredConflicts) {
    EXPECT_EQ(*db_->Exec("INSERT INTO t VALUES (?, ?)", {"a", 1}), 1);
    // The key exists already, so no row changes, and v keeps the 1 of the first insert.
    EXPECT_EQ(*db_->Exec("INSERT INTO t VALUES (?, ?)", {"a", 2}), 0);
    EXPECT_EQ(*db_->QueryInt("SELECT v FROM t WHERE k = ?", {"a"}), 1);
    EXPECT_EQ(*db_->Exec("UPDATE t SET v = v + 1"), 1);
}

TEST_F(DbTest, ValuesRoundTripUnchanged) {
    const auto when = DbTimePoint(std::chrono::sys_days(std::chrono::year(2015) / 3 / 1)) +
                      std::chrono::hours(17) + std::chrono::milliseconds(250);
    // The length must be given, as the string would otherwise end at its leading zero byte.
    const std::string blob("\0\x01\xff", 3);
    const uint64_t big = std::numeric_limits<uint64_t>::max();
    ASSERT_TRUE(db_->Exec("INSERT INTO t VALUES ('text', ?)", {"007"}).ok());
    ASSERT_TRUE(db_->Exec("INSERT INTO t VALUES ('null', ?)", {std::optional<int>()}).ok());
    ASSERT_TRUE(db_->Exec("INSERT INTO t VALUES ('u64', ?)", {big}).ok());
    ASSERT_TRUE(db_->Exec("INSERT INTO t VALUES ('blob', ?)", {SqlValue::Blob(blob)}).ok());
    ASSERT_TRUE(db_->Exec("INSERT INTO t VALUES ('time', ?)", {when}).ok());
    ASSERT_TRUE(db_->Exec("INSERT INTO t VALUES ('unix', 1425229509)").ok());

    std::map<std::string, int> seen;
    // The query sets no order, so the checks are chosen by key and not by position.
    auto status = db_->Query("SELECT k, v FROM t", {}, [&](const SqlRow& row) {
        const std::string k = row.Text("k");
        ++seen[k];
        if (k == "text") {
            EXPECT_EQ(row.Text("v"), "007");
        }
        if (k == "null") {
            EXPECT_TRUE(row.IsNull("v"));
        }
        if (k == "u64") {
            // SQLite integers are signed 64-bit, so the largest uint64_t comes back as -1; the
            // cast restores it.
            EXPECT_EQ(static_cast<uint64_t>(row.Int("v")), big);
        }
        if (k == "blob") {
            EXPECT_EQ(row.Blob("v"), blob);
        }
        if (k == "time") {
            // The 250 ms become .25, without trailing zeros.
            EXPECT_EQ(row.Text("v"), "2015-03-01 17:00:00.25");
            EXPECT_EQ(row.Time("v"), when);
        }
        if (k == "unix") {
            // An integer is read as seconds since 1970, so Time takes both numbers and text.
            EXPECT_EQ(row.Time("v"), DbTimePoint(std::chrono::seconds(1425229509)));
        }
        // An unknown column name reads as NULL or empty text and raises no error.
        EXPECT_TRUE(row.IsNull("no_such_column"));
        EXPECT_EQ(row.Text("no_such_column"), "");
    });
    ASSERT_TRUE(status.ok()) << status.error().message;
    // The checks above run only for rows that arrive, so six distinct keys are needed to prove
    // that each one did.
    EXPECT_EQ(seen.size(), 6u);
}

TEST_F(DbTest, RefusesSecondStatementsAndWrongParameterCounts) {
    auto two = db_->Exec("INSERT INTO t VALUES ('x', 1); DROP TABLE t");
    EXPECT_FALSE(two.ok());
    // SQLite itself would treat the unbound second parameter as NULL and insert the row, so the
    // count has to be checked before the statement runs.
    EXPECT_FALSE(db_->Exec("INSERT INTO t VALUES (?, ?)", {"only one"}).ok());
    EXPECT_FALSE(db_->Exec("SELECT nonsense FROM nowhere").ok());
    EXPECT_EQ(Count(), 0);  // the table survived and nothing was inserted
    // The comment ends at the line break, which makes the DELETE a real second statement. The
    // INSERT before it must not run either.
    EXPECT_FALSE(db_->Exec("INSERT INTO t VALUES ('x', 1); -- c\n; DELETE FROM t").ok());
    EXPECT_EQ(Count(), 0);
    EXPECT_TRUE(db_->Exec("INSERT INTO t VALUES ('x', 1); -- trailing comment\n ;").ok());
}

TEST_F(DbTest, TransactionsCommitOrRollBack) {
    {
        auto tx = db_->Begin();
        ASSERT_TRUE(tx.ok());
        ASSERT_TRUE(tx->Exec("INSERT INTO t VALUES ('gone', 1)").ok());
    }  // rolled back
    {
        auto tx = db_->Begin();
        ASSERT_TRUE(tx.ok());
        ASSERT_TRUE(tx->Exec("INSERT INTO t VALUES ('kept', 1)").ok());
        ASSERT_TRUE(tx->Commit().ok());
        // The first Commit ended the transaction, so a second one has nothing to commit and must
        // fail.
        EXPECT_FALSE(tx->Commit().ok());
    }
    EXPECT_EQ(Count(), 1);
    EXPECT_EQ(*db_->QueryText("SELECT k FROM t"), "kept");
}

// SQLite ignores a change of foreign_keys inside a transaction, so it is switched on before Begin.
TEST_F(DbTest, FailedCommitRollsBackAndReleasesTheConnection) {
    // A deferred constraint is checked only at COMMIT, so the commit fails.
    ASSERT_TRUE(db_->Exec("PRAGMA foreign_keys = ON").ok());
    ASSERT_TRUE(db_->Exec("CREATE TABLE child (k TEXT REFERENCES t (k) DEFERRABLE INITIALLY "
                          "DEFERRED)")
                    .ok());
    std::thread other;
    {
        auto tx = db_->Begin();
        ASSERT_TRUE(tx.ok());
        ASSERT_TRUE(tx->Exec("INSERT INTO t VALUES ('parent', 1)").ok());
        ASSERT_TRUE(tx->Exec("INSERT INTO child VALUES ('missing')").ok());
        auto committed = tx->Commit();
        ASSERT_FALSE(committed.ok());
        EXPECT_NE(committed.error().message.find("FOREIGN KEY"), std::string::npos)
            << committed.error().message;
        // Another thread gets the connection at once, outside any transaction.
        other = std::thread([&] { EXPECT_TRUE(db_->Exec("INSERT INTO t VALUES ('x', 2)").ok()); });
        // Joined while tx is still alive, which shows that the failed Commit released the
        // connection. If that were left to the destructor, this join would never return.
        other.join();
    }
    EXPECT_EQ(*db_->QueryText("SELECT group_concat(k) FROM t"), "x");
    EXPECT_EQ(*db_->QueryInt("SELECT count(*) FROM child"), 0);
}

TEST_F(DbTest, OtherThreadsNeverJoinAnOpenTransaction) {
    std::atomic<bool> other_done{false};
    // Declared outside the block because it can be joined only after the transaction has ended; a
    // join inside would wait for a thread that is itself waiting.
    std::thread other;
    {
        auto tx = db_->Begin();
        ASSERT_TRUE(tx.ok());
        ASSERT_TRUE(tx->Exec("INSERT INTO t VALUES ('inside', 1)").ok());
        other = std::thread([&] {
            EXPECT_TRUE(db_->Exec("INSERT INTO t VALUES ('outside', 2)").ok());
            other_done = true;
        });
        // Gives the thread time to start and reach the connection. A slow start cannot cause a
        // false failure, since other_done is then still false.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(other_done.load());  // waits for the transaction to end
        tx->Rollback();
    }
    other.join();
    // Had the other insert slipped into the transaction, the rollback would have removed it
    // together with 'inside'.
    EXPECT_EQ(*db_->QueryText("SELECT group_concat(k) FROM t"), "outside");
}

TEST_F(DbTest, ManyThreadsShareOneHandle) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop goes on changing it while the threads run.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 100; ++i) {
                // Keys run from "0-0" to "3-99". They must differ, as a duplicate would be ignored
                // silently and lower the final count of 4 * 100.
                const std::string key = std::to_string(t) + "-" + std::to_string(i);
                // One insert in ten uses its own transaction, so transactions and single
                // statements of different threads meet on the handle.
                if (i % 10 == 0) {
                    auto tx = db_->Begin();
                    ASSERT_TRUE(tx.ok()) << tx.error().message;
                    ASSERT_TRUE(tx->Exec("INSERT INTO t VALUES (?, ?)", {key, i}).ok());
                    ASSERT_TRUE(tx->Commit().ok());
                } else {
                    ASSERT_TRUE(db_->Exec("INSERT INTO t VALUES (?, ?)", {key, i}).ok());
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(Count(), 400);
}

}  // namespace
}  // namespace vcjuke
