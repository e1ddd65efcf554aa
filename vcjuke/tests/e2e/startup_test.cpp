// Start-up of the real vcjuke binary in a temporary base directory: flags,
// exit statuses, data directories, config.ini rewriting, the installation
// check and the first start.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "app/install_check.h"
#include "core/config.h"
#include "support/bot_process.h"
#include "util/crypto_util.h"

namespace vcjuke::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

const char* const kDataDirs[] = {"data",       "data/db",  "data/cache",
                                 "data/store", "data/tmp", "data/hw3"};
const char* const kClosingLine =
    "Sanity checks failed, unable to run. Please read the installation-guide carefully and "
    "contact support if necessary.";

// Each test starts in a fresh base directory that holds the program but no config.ini; a test that
// needs one writes it before the run.
class StartupTest : public ::testing::Test {
protected:
    void SetUp() override { LinkBotBinary(base()); }
    const std::string& base() const { return dir_.path(); }
    std::string path(const std::string& rel) const { return base() + "/" + rel; }
    void writeConfig(const std::string& text) { WriteFile(path("config.ini"), text); }
    std::string config() const { return ReadFile(path("config.ini")); }
    std::string installationConfig() const { return InstallationConfig(base()); }

    // Starts the bot, waits until its run sequence has begun (the marker on
    // stdout or stderr), then terminates it.
    ProcessResult runUntil(const std::string& marker) { return RunBotUntil(base(), marker); }

private:
    TempDir dir_;
};

// Flags are parsed before anything is created, so a wrong one leaves no data directory behind. Its
// status 2 sets it apart from the failures of a run, which end with 1.
TEST_F(StartupTest, UndefinedFlagPrintsUsageAndExitsTwo) {
    ProcessResult r = RunBot(base(), {"-nosuchflag"});
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 2);
    EXPECT_THAT(r.err, HasSubstr("flag provided but not defined: -nosuchflag"));
    for (const char* line :
         {"-gentoken", "generate new auth-token", "-delay", "delay startup", "-update",
          "check for updates", "-RunningAsRootIsEvilAndIKnowThat", "override root-user check"})
        EXPECT_THAT(r.err, HasSubstr(line));
    EXPECT_FALSE(PathExists(path("data")));
}

TEST_F(StartupTest, RootWithoutOverrideIsRefused) {
    if (::getuid() != 0) GTEST_SKIP() << "needs uid 0";
    // Started directly, with nothing but the program's path as arguments, so that the override
    // flag is surely absent.
    ChildProcess child({path("vcjuke")}, base());
    ProcessResult r = child.Wait(10s);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("The bot will not run as root-user if you don't run it with the "
                                 "parameter '-RunningAsRootIsEvilAndIKnowThat'"));
    EXPECT_FALSE(PathExists(path("data")));
}

TEST_F(StartupTest, MissingConfigEndsWithStatusOneAfterMakingDataDirectories) {
    ProcessResult r = RunBot(base(), {});
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Could not read configuration.\n");
    for (const char* dir : kDataDirs) {
        struct stat st {};
        ASSERT_EQ(::stat(path(dir).c_str(), &st), 0) << dir;
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        // The mask drops the file type bits. The database directory alone is closed to group and
        // others.
        EXPECT_EQ(st.st_mode & 0777, std::string(dir) == "data/db" ? 0700u : 0755u) << dir;
    }
    if (::getuid() == 0) {
        EXPECT_THAT(r.err, HasSubstr("!!!!!!! YOU ARE RUNNING THE BOT AS UID 0 (ROOT) WITHOUT "
                                     "HAVING SET ANOTHER UID. THIS IS A SERIOUS SECURITY "
                                     "VIOLATION !!!!!!!!"));
    }
}

TEST_F(StartupTest, InvalidConfigEndsWithStatusOne) {
    // In turn: a text where a number belongs, text that is no TOML, a key byte above 255, a
    // rewrite target that is no string, an MTU out of range, and binary data. The last one gives
    // its length, 3 + 6 = 9, because a plain C string would end at the leading NUL. Its literal is
    // split since the "b" of "binary" is a hex digit and would otherwise be read as part of the
    // \xfe escape.
    for (const std::string& text : std::vector<std::string>{
             "ListenPort = \"eight\"\n", "this is not toml\n", "SecretKey = [1, 300]\n",
             "[StreamRewrites]\na = 1\n", "MTU = 1\n",
             std::string("\0\x01\xfe"
                         "binary",
                         9)}) {
        SCOPED_TRACE(text);
        writeConfig(text);
        ProcessResult r = RunBot(base(), {});
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "Could not read configuration.\n");
        // A file that cannot be read must not be overwritten with defaults, or the user's settings
        // would be lost.
        EXPECT_EQ(config(), text);
    }
}

TEST_F(StartupTest, DataDirectoryThatCannotBeMadeEndsWithStatusOne) {
    // A dangling link cannot be examined and cannot be created either.
    std::filesystem::create_symlink(path("nowhere"), path("data"));
    // An empty file is a valid configuration, so the failure can only come from the directory.
    writeConfig("");
    ProcessResult r = RunBot(base(), {});
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.out, HasSubstr("Error: Could not create directory " + path("data") + "; "));
}

TEST_F(StartupTest, GentokenStoresOnlyTheDigestAndKeepsSections) {
    const std::string original =
        "EnableWebStream = true\n[Plugins.music]\nType = \"GMusic\"\nHostname = \"h\"\n"
        "[StreamRewrites]\n\"udp://a\" = \"udp://b\"\n";
    writeConfig(original);
    std::vector<std::string> tokens;
    // The second run reads the file the first one wrote, so the sections have to survive the
    // program's own output as well, and the new digest has to take the place of the old.
    for (int run = 0; run < 2; ++run) {
        ProcessResult r = RunBot(base(), {"-gentoken"});
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.status, 0);
        std::smatch m;
        // 16 bytes are five groups of three, which give 20 characters, and one byte over, which
        // gives two more and the padding "==": 22 characters before the padding. The anchors allow
        // no other output.
        std::regex re("^AUTH-TOKEN: ([A-Za-z0-9+/]{22}==)\n$");
        ASSERT_TRUE(std::regex_match(r.out, m, re)) << r.out;
        tokens.push_back(m[1]);

        GlobalConfig stored;
        // ReadConfigFile returns an error if there is one, so false means success.
        ASSERT_FALSE(ReadConfigFile(path("config.ini"), stored));
        // The token is 16 random bytes; only their SHA-256 is stored.
        std::string decoded;
        {
            // EVP_DecodeBlock counts padding as zero bytes: 24 characters always give 24 / 4 * 3 =
            // 18. The last two bytes stand for "==" and have to go before hashing, or the digest
            // would not match.
            std::vector<uint8_t> raw(18);
            int n = EVP_DecodeBlock(raw.data(),
                                    reinterpret_cast<const uint8_t*>(tokens.back().data()), 24);
            ASSERT_EQ(n, 18);
            raw.resize(16);
            ASSERT_TRUE(stored.Token);
            EXPECT_EQ(*stored.Token, Sha256(raw.data(), raw.size()));
        }
        EXPECT_TRUE(stored.EnableWebStream);
        ASSERT_TRUE(stored.Plugins.sections);
        EXPECT_EQ((*stored.Plugins.sections)["music"]["Hostname"].value_or(std::string()), "h");
        ASSERT_TRUE(stored.StreamRewrites);
        EXPECT_EQ(stored.StreamRewrites->at("udp://a"), "udp://b");
        EXPECT_THAT(config(), Not(HasSubstr(tokens.back())));
    }
    EXPECT_NE(tokens[0], tokens[1]);
    // No client installation was needed and no database was made.
    EXPECT_FALSE(PathExists(path("data/db/global.sqlite")));
    struct stat st {};
    ASSERT_EQ(::stat(path("config.ini").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The paths are known only once the temporary directory exists, so a case holds functions: the
// result of `prepare` goes into config.ini and then into `message`.
struct InstallationCase {
    const char* name;
    std::function<std::string(const std::string& dir)> prepare;  // returns HW3Path
    std::function<std::string(const std::string& hw3)> message;  // expected first line
};

TEST_F(StartupTest, InstallationCheckFailuresEndWithStatusOne) {
    const InstallationCase cases[] = {
        {"missing", [](const std::string& d) { return d + "/nothing/hw3client"; },
         [](const std::string& hw3) {
             return "Could not find Hollerwire 3 Client: stat " + hw3 +
                    ": No such file or directory";
         }},
        {"directory",
         [](const std::string& d) {
             MakeFakeClientInstallation(d);
             return d + "/client";
         },
         [](const std::string&) {
             return std::string(
                 "Edit your config.ini and set HW3Path to the "
                 "HW3-Client-executable (not the directory).");
         }},
        {"not executable",
         [](const std::string& d) {
             std::string hw3 = MakeFakeClientInstallation(d);
             ::chmod(hw3.c_str(), 0644);
             return hw3;
         },
         [](const std::string&) {
             return std::string(
                 "Hollerwire 3 Client executable does not have executable bit "
                 "set, instead -rw-r--r--");
         }},
        {"no plug-in",
         [](const std::string& d) {
             std::string hw3 = MakeFakeClientInstallation(d);
             // The client itself stays in place and executable, so the check gets past it and
             // fails on the plug-in.
             std::filesystem::remove(d + "/client/plugins/libcastlink_plugin.so");
             return hw3;
         },
         [](const std::string& hw3) {
             // The plug-in is looked for beside the client: for "/t/client/prog" this gives
             // "/t/client".
             std::string dir = hw3.substr(0, hw3.rfind('/'));
             return "Could not find " + dir +
                    "/plugins/libcastlink_plugin.so. Please copy the libcastlink_plugin.so there.";
         }},
        {"empty path", [](const std::string&) { return std::string(); },
         [](const std::string&) {
             // With an empty path nothing stands between "stat " and the colon.
             return std::string(
                 "Could not find Hollerwire 3 Client: stat : No such file or "
                 "directory");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir install;
        std::string hw3 = c.prepare(install.path());
        // The empty path is tested by leaving the key out, which makes config.ini an empty file.
        const std::string text = hw3.empty() ? "" : "HW3Path = \"" + hw3 + "\"\n";
        writeConfig(text);
        ProcessResult r = RunBot(base(), {});
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.status, 1);
        // The whole output is compared, so the reason comes first, the closing line second, and
        // nothing else is printed.
        EXPECT_EQ(r.out, c.message(hw3) + "\n" + kClosingLine + "\n");
        // Nothing was written: the file and the database stay as they were.
        EXPECT_EQ(config(), text);
        EXPECT_FALSE(PathExists(path("data/db/global.sqlite")));
    }
}

// Lists the tables of a database in order of name. The file is opened read-only, so a missing one
// is not created by the check itself; when the open or the query fails the list is empty, and the
// caller's expectation fails.
std::vector<std::string> tableNames(const std::string& db_path) {
    sqlite3* db = nullptr;
    std::vector<std::string> names;
    if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name",
                           -1, &stmt, nullptr);
        // A failed prepare leaves stmt null and skips the loop. The text belongs to SQLite and is
        // valid only until the next step, so it is copied into the vector.
        while (stmt && sqlite3_step(stmt) == SQLITE_ROW)
            names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
        // The statement has to go before the connection, since sqlite3_close refuses to close
        // while one is open. Finalizing null does nothing.
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return names;
}

TEST_F(StartupTest, FirstStartWritesDefaultsAndSecondStartKeepsTheFileByteIdentical) {
    // The text mixes a key in the wrong case, an unknown key, a PrivateKey and two limits of 0, to
    // show what the rewriting does to each. These keys stand before the [Plugins] headers because
    // in TOML a key after a header belongs to that table.
    writeConfig(installationConfig() +
                "listenport = 9100\nDataDir = \"/srv/x\"\nRunAsUser = 5\nPrivateKey = \"k\"\n"
                "UnknownKey = 1\nLogLevel = 0\nUploadLimit = 0\n"
                "[Plugins.music]\nType = \"GMusic\"\n[Plugins.other]\nType = \"Else\"\n");
    ProcessResult first = runUntil("Generating new bot instance");
    ASSERT_TRUE(first.exited);
    EXPECT_EQ(first.status, 1);
    EXPECT_THAT(first.out,
                HasSubstr(std::string(79, '-') +
                          "\nGenerating new bot instance with account 'admin' and password "
                          "'wicker'\nPLEASE MAKE SURE TO CHANGE THE PASSWORD DIRECTLY AFTER YOUR "
                          "FIRST LOGIN!!!\n" +
                          std::string(79, '-') + "\n"));
    // The signal watcher prints an empty line and logs the shutdown.
    EXPECT_THAT(first.out, HasSubstr("\n\n"));
    EXPECT_THAT(first.err, HasSubstr("Shutting down... Hold on..."));
    EXPECT_THAT(first.err, HasSubstr("plugin Loading Plugin music"));
    EXPECT_THAT(first.err, HasSubstr("plugin Loading Plugin other"));

    EXPECT_THAT(tableNames(path("data/db/global.sqlite")), ::testing::Contains("bots"));

    const std::string after_first = config();
    GlobalConfig stored;
    ASSERT_FALSE(ReadConfigFile(path("config.ini"), stored));
    // The text written above has no SecretKey, so the first start has to make one and store it.
    ASSERT_TRUE(stored.SecretKey);
    EXPECT_EQ(stored.SecretKey->size(), 32u);
    // "listenport" is accepted in any case but written back under its proper spelling, as the text
    // checks below show.
    EXPECT_EQ(stored.ListenPort, 9100);
    EXPECT_EQ(stored.ListenHost, "127.0.0.1");
    // Zero counts as not set for LogLevel and UploadLimit: they come back as 3 and as 80 * 1024 *
    // 1024 = 83886080.
    EXPECT_EQ(stored.LogLevel, 3);
    EXPECT_EQ(stored.MTU, 1500);
    EXPECT_EQ(stored.SampleInterval, 100);
    EXPECT_EQ(stored.InstanceActionLimit, 6);
    EXPECT_EQ(stored.UploadLimit, 83886080);
    EXPECT_EQ(stored.DefaultAdminPassword, "wicker");
    // Kept as written, although the database was found under the base directory and not under
    // "/srv/x".
    EXPECT_EQ(stored.DataDir, "/srv/x");
    EXPECT_EQ(stored.RunAsUser, 5);
    EXPECT_THAT(after_first, HasSubstr("ListenPort = 9100\n"));
    EXPECT_THAT(after_first, Not(HasSubstr("listenport")));
    EXPECT_THAT(after_first, Not(HasSubstr("UnknownKey")));
    EXPECT_THAT(after_first, Not(HasSubstr("PrivateKey")));
    // Plugin tables are written back as dotted keys, one line for each setting.
    EXPECT_THAT(after_first, HasSubstr("\nPlugins.music.Type = \"GMusic\"\n"));
    EXPECT_THAT(after_first, HasSubstr("\nPlugins.other.Type = \"Else\"\n"));
    EXPECT_THAT(after_first, HasSubstr("\nStreamRewrites = {}\n"));

    // The bot exists by now, so the message of the first start will not come again and the wait
    // needs another marker.
    ProcessResult second = runUntil("Initializing bot://");
    ASSERT_TRUE(second.exited);
    EXPECT_EQ(second.status, 1);
    EXPECT_THAT(second.out, Not(HasSubstr("Generating new bot instance")));
    // The file must be stable once it is complete; a second SecretKey or a different order of keys
    // would show here.
    EXPECT_EQ(config(), after_first);
}

// Defaults are written only after the installation check has passed, so a failed check leaves even
// an empty file empty.
TEST_F(StartupTest, EmptyConfigWithoutInstallationWritesNothing) {
    writeConfig("");
    ProcessResult r = RunBot(base(), {});
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.out, HasSubstr(kClosingLine));
    EXPECT_EQ(config(), "");
}

TEST_F(StartupTest, BareNameFromSearchPathUsesWorkingDirectory) {
    TempDir bin;
    LinkBotBinary(bin.path());
    writeConfig("");
    // A bare name holds no directory from which the base could be taken, so the program has to
    // fall back on its working directory. The empty configuration ends the run at the installation
    // check, by which time the data directories exist.
    ChildProcess child({"vcjuke", "-RunningAsRootIsEvilAndIKnowThat"}, base(), bin.path());
    ProcessResult r = child.Wait(10s);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(PathExists(path("data/hw3")));
    EXPECT_FALSE(PathExists(bin.path() + "/data"));
}

TEST_F(StartupTest, DelayWaitsBeforeEverythingElse) {
    // The override flag is left out on purpose: under uid 0 the refusal would appear on stderr as
    // soon as the delay was over.
    ChildProcess child({path("vcjuke"), "-delay"}, base());
    ASSERT_TRUE(child.WaitForOutput(
        [](const std::string& out, const std::string&) { return out == "Delaying startup...\n"; },
        5s));
    std::this_thread::sleep_for(500ms);
    // Still waiting: neither the root check nor the data directories yet.
    EXPECT_EQ(child.err(), "");
    EXPECT_FALSE(PathExists(path("data")));
}

TEST_F(StartupTest, FailingSelfUpdateEndsWithStatusOne) {
    writeConfig(installationConfig());
    ProcessResult r = RunBot(base(), {"-update"});
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    // Only the prefix is compared, since the test is about the exit status and not about the
    // reason for the failure.
    EXPECT_THAT(r.err, HasSubstr("UPDATER "));
}

}  // namespace
}  // namespace vcjuke::testing

namespace vcjuke::testing {
namespace {

TEST(StartupDatabaseTest, DamagedBotsTableEndsWithStatusOneNamingTheFile) {
    TempDir dir;
    LinkBotBinary(dir.path());
    // The installation has to be valid, or the run would end at that check and never reach the
    // database.
    WriteFile(dir.path() + "/config.ini", InstallationConfig(dir.path()));
    const std::string db_path = dir.path() + "/data/db/global.sqlite";
    std::filesystem::create_directories(dir.path() + "/data/db");
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
    // With writable_schema on, sqlite_master can be edited like any table. The stored statement
    // "CREATE TABLE bots (" cannot be parsed, so the file still opens, but the first statement
    // that needs the schema fails.
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE bots (uuid TEXT); PRAGMA writable_schema = ON; "
                           "UPDATE sqlite_master SET sql = 'CREATE TABLE bots (' "
                           "WHERE name = 'bots';",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    // Closed before the program starts, so that the test holds no connection to the file while the
    // program uses it.
    sqlite3_close(db);
    ProcessResult r = RunBot(dir.path(), {});
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr(db_path + ":"));
}

TEST(StartupDatabaseTest, GlobalDatabaseThatCannotBeOpenedEndsWithStatusOne) {
    TempDir dir;
    LinkBotBinary(dir.path());
    WriteFile(dir.path() + "/config.ini", InstallationConfig(dir.path()));
    // A directory in the place of the file makes the open itself fail, unlike the damaged table
    // above, which is noticed only on use.
    std::filesystem::create_directories(dir.path() + "/data/db/global.sqlite");
    ProcessResult r = RunBot(dir.path(), {});
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Could not open database\n");
}

}  // namespace
}  // namespace vcjuke::testing
