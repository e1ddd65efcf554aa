// Record files, the client's settings database and identity file, the
// environment, faults and text helpers.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "faults.h"
#include "identity_file.h"
#include "launch_env.h"
#include "record_dir.h"
#include "settings_db.h"
#include "test_support.h"
#include "text_codec.h"

namespace standin {
namespace {

using test::TempDir;

// Covers three ways of writing: JSON lines, raw bytes and whole-file replacement. The directory
// and its parent do not exist beforehand, so the constructor has to create both.
TEST(RecordDir, AppendsWholeLinesAndReplacesAtomically) {
    TempDir dir;
    RecordDir records(dir / "nested/records");
    ASSERT_TRUE(records.ok());
    ASSERT_TRUE(records.AppendJsonLine("a.jsonl", {{"n", 1}}));
    // The line feed inside the value must be written as an escape; a raw one would split the
    // record and the count of two lines below would fail.
    ASSERT_TRUE(records.AppendJsonLine("a.jsonl", {{"text", "two\nlines"}}));
    const auto lines = test::ReadJsonLines(dir / "nested/records/a.jsonl");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1]["text"], "two\nlines");

    // The return value is the offset at which the bytes were placed: 0 in the new file, then 4
    // after "abcd".
    EXPECT_EQ(records.AppendBytes("pcm.raw", "abcd"), 0);
    EXPECT_EQ(records.AppendBytes("pcm.raw", "ef"), 4);

    ASSERT_TRUE(records.WriteJsonAtomic("state.json", {{"v", 1}}));
    ASSERT_TRUE(records.WriteJsonAtomic("state.json", {{"v", 2}}));
    EXPECT_EQ(nlohmann::json::parse(test::ReadFile(dir / "nested/records/state.json"))["v"], 2);
    // No temporary file stays behind.
    size_t files = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator(dir / "nested/records")) {
        ++files;
    }
    // The three are a.jsonl, pcm.raw and state.json.
    EXPECT_EQ(files, 3u);
}

// The parent of the wanted directory is a regular file, so creating it must fail, and ok() has to
// tell.
TEST(RecordDir, UncreatableDirectoryIsReported) {
    TempDir dir;
    test::WriteFile(dir / "file", "x");
    RecordDir records(dir / "file/sub");
    EXPECT_FALSE(records.ok());
}

std::map<std::string, std::string> TableColumns(const std::string& file, const std::string& table) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    std::map<std::string, std::string> columns;
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, ("PRAGMA table_info(" + table + ")").c_str(), -1, &stmt, nullptr);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        columns[reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1))] =
            reinterpret_cast<const char*>(sqlite3_column_text(stmt, 2));
    }
    // The statement has to go first; sqlite3_close refuses to close a connection that still has
    // one.
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return columns;
}

// Starts from an empty directory, checks the tables made there, then adds rows as the bot would
// and reads all back through ReadSettingsDb.
TEST(SettingsDb, CreatesTheClientTablesWithTheOwnRow) {
    TempDir dir;
    const SettingsDbResult result = EnsureSettingsDb(dir.path());
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_TRUE(result.created);
    const std::map<std::string, std::string> expected = {
        {"timestamp", "INTEGER"}, {"key", "TEXT"}, {"value", "TEXT"}};
    for (const char* table : {"Application", "Profiles", "Notifications", "General", "News"}) {
        EXPECT_EQ(TableColumns(dir / "settings.db", table), expected) << table;
    }
    // The bot writes like this before every start; duplicates must stay visible.
    test::ExecSql(dir / "settings.db",
                  "INSERT INTO Profiles (timestamp, key, value) VALUES (1, 'Capture/Standard', "
                  "'DeviceDisplayName=Pipe2HW Default Audio Device\nDevice=Pipe2HW\nMode=custom');"
                  "INSERT INTO News (timestamp, key, value) VALUES (1, 'NewsVersion', '1337');"
                  "INSERT INTO News (timestamp, key, value) VALUES (2, 'NewsVersion', '1337');");
    const auto content = ReadSettingsDb(dir.path());
    EXPECT_TRUE(content["own_key_present"].get<bool>());
    // Each key holds a list of values, hence the index 0. The search includes both line feeds, so
    // it also proves that a value of several lines is kept as it is.
    EXPECT_NE(content["tables"]["Profiles"]["Capture/Standard"][0].get<std::string>().find(
                  "\nDevice=Pipe2HW\n"),
              std::string::npos);
    // Compared with the whole array, so a second key reported as duplicate would fail too.
    // NewsVersion was inserted twice, with different timestamps.
    EXPECT_EQ(content["duplicates"], nlohmann::json::array({"News/NewsVersion"}));
}

TEST(SettingsDb, LeavesAnExistingDatabaseAlone) {
    TempDir dir;
    ASSERT_TRUE(EnsureSettingsDb(dir.path()).ok);
    // Emptying the table makes a rewrite visible: if the second call added the row again,
    // own_key_present would be true.
    test::ExecSql(dir / "settings.db", "DELETE FROM Application;");
    const SettingsDbResult again = EnsureSettingsDb(dir.path());
    EXPECT_TRUE(again.ok);
    EXPECT_FALSE(again.created);
    // The own row is written only on creation, so a bot that deletes it is seen.
    EXPECT_FALSE(ReadSettingsDb(dir.path())["own_key_present"].get<bool>());
}

TEST(SettingsDb, UnreadableDatabaseIsReported) {
    TempDir dir;
    test::WriteFile(dir / "settings.db", "not a database at all, just text long enough");
    const auto content = ReadSettingsDb(dir.path());
    // Either form of report is accepted. The order matters: content is const, and reading a key
    // that a const JSON object lacks is not allowed, so "errors" is looked up only when "error" is
    // absent.
    EXPECT_TRUE(content.contains("error") || !content["errors"].empty()) << content.dump();
}

// Writes an identity with a known level and checks that the facts describe it by level, length and
// digest, while the text itself stays out of the JSON.
TEST(IdentityFile, RecordsFormAndDigestButNotTheSecret) {
    TempDir dir;
    const std::string identity = "42VAbCd+/xyz==";
    test::WriteFile(dir / "hw3clientui_qt.secrets.conf",
                    "[General]\n\n[Identities]\n1/id=Standard\n1/identity=" + identity +
                        "\n1/nickname=HollerwireUser\n");
    ::chmod((dir / "hw3clientui_qt.secrets.conf").c_str(), 0644);
    // The mode was set explicitly before this, so the 0644 expected below does not depend on the
    // umask of the test run.
    const IdentityFacts facts = ReadIdentityFile(dir.path());
    EXPECT_TRUE(facts.identity_present);
    EXPECT_TRUE(facts.well_formed);
    // The level is the digits before the "V": "42V..." gives "42".
    EXPECT_EQ(facts.level, "42");
    EXPECT_EQ(facts.length, identity.size());
    EXPECT_EQ(facts.sha256, Sha256Hex(identity));
    EXPECT_EQ(facts.file_mode, 0644u);
    // "AbCd" is a piece of the identity after the "V"; finding it in the dump would mean that the
    // secret part is recorded.
    EXPECT_EQ(facts.ToJson().dump().find("AbCd"), std::string::npos);
}

// A good identity is digits, a "V" and Base64 text. The refused ones lack the digits, have nothing
// after the "V", carry "=" in the middle, or contain a blank.
TEST(IdentityFile, Forms) {
    EXPECT_TRUE(IdentityWellFormed("1VQUJD"));
    EXPECT_FALSE(IdentityWellFormed("VQUJD"));
    EXPECT_FALSE(IdentityWellFormed("12V"));
    EXPECT_FALSE(IdentityWellFormed("12VAB=C"));
    EXPECT_FALSE(IdentityWellFormed("12VA B"));
    TempDir dir;
    EXPECT_FALSE(ReadIdentityFile(dir.path()).file_present);
    test::WriteFile(dir / "hw3clientui_qt.secrets.conf", "1/identity=12345\n");
    const IdentityFacts facts = ReadIdentityFile(dir.path());
    EXPECT_FALSE(facts.well_formed);
    EXPECT_EQ(facts.level, "");  // a malformed identity may be all secret
}

TEST(LaunchEnv, RequiredVariablesAndSteering) {
    std::map<std::string, std::string> vars;
    // Stands in for the process environment, with nullptr for an unset variable as getenv does.
    // The map is captured by reference, so values changed later in the test are seen by the next
    // ReadLaunchEnv.
    const EnvLookup lookup = [&vars](const char* name) -> const char* {
        const auto it = vars.find(name);
        return it == vars.end() ? nullptr : it->second.c_str();
    };
    // With both variables missing, the configuration directory is reported first; the port is
    // named once the directory is set.
    EXPECT_EQ(ReadLaunchEnv(lookup).error, "HW3_CONFIG_DIR is not set");
    vars["HW3_CONFIG_DIR"] = "/d/";
    EXPECT_EQ(ReadLaunchEnv(lookup).error, "BOT_PORT is not set");
    // 0 and 65536 lie just outside the range of usable ports, and "12 " shows that trailing
    // characters are refused rather than ignored.
    for (const char* bad : {"", "x", "0", "65536", "12 "}) {
        vars["BOT_PORT"] = bad;
        EXPECT_FALSE(ReadLaunchEnv(lookup).env) << bad;
    }
    vars["BOT_PORT"] = "8556";
    auto env = ReadLaunchEnv(lookup).env;
    ASSERT_TRUE(env);
    EXPECT_EQ(env->bot_port, 8556);
    // The default lies below the configuration directory, and the trailing slash of "/d/" is not
    // doubled.
    EXPECT_EQ(env->record_dir, "/d/standin");
    EXPECT_EQ(env->host, "127.0.0.1");
    EXPECT_FALSE(env->capture_pcm);

    vars["STANDIN_RECORD_DIR"] = "/r";
    vars["STANDIN_PCM"] = "1";
    vars["STANDIN_PCM_MAX"] = "1000";
    vars["STANDIN_EXIT_AFTER_MS"] = "250";
    vars["STANDIN_EXIT_ON_DISCONNECT_MS"] = "-1";
    vars["STANDIN_MOVE_ON_JOIN"] = "1";
    env = ReadLaunchEnv(lookup).env;
    ASSERT_TRUE(env);
    EXPECT_EQ(env->record_dir, "/r");
    EXPECT_TRUE(env->capture_pcm);
    EXPECT_EQ(env->pcm_max_bytes, 1000u);
    EXPECT_EQ(env->exit_after_ms, 250);
    // The value -1 is dropped with a warning and does not make the launch fail; it accounts for
    // the one warning expected next.
    EXPECT_FALSE(env->exit_on_disconnect_ms);
    EXPECT_EQ(env->warnings.size(), 1u);
    EXPECT_TRUE(env->move_on_join);

    // Both parts count: ":1.0" names another display, and ":0" names no screen.
    EXPECT_TRUE(DisplayIsScreenOfZero(":0.3"));
    EXPECT_FALSE(DisplayIsScreenOfZero(":1.0"));
    EXPECT_FALSE(DisplayIsScreenOfZero(":0"));
}

// Follows fault commands from JSON text to the table: parsing a list, applying it, using up a
// count, clearing an entry and refusing bad input.
TEST(Faults, ParseApplyAndCount) {
    std::string error;
    // One list may mix path faults with a command for the HTTP port; the latter ends up in
    // command->http, the former are put to use by Apply.
    auto command =
        ParseFaultCommand(nlohmann::json::parse(R"([{"path":"/api/v1/chat","mode":"delay","ms":30},
                                 {"path":"*","mode":"status500","count":2},
                                 {"http":"off","ms":500}])"),
                          error);
    ASSERT_TRUE(command) << error;
    ASSERT_TRUE(command->http);
    EXPECT_FALSE(command->http->on);
    EXPECT_EQ(command->http->reopen_after_ms, 500);
    FaultTable table;
    table.Apply(*command);
    // The entry for the exact path wins over "*". These two calls must not use up the wildcard's
    // count of 2, or the two status500 results for the other path would not come.
    EXPECT_EQ(table.Take("/api/v1/chat").mode, FaultMode::kDelay);
    EXPECT_EQ(table.Take("/api/v1/chat").ms, 30);
    EXPECT_EQ(table.Take("/api/v1/set").mode, FaultMode::kStatus500);
    EXPECT_EQ(table.Take("/api/v1/set").mode, FaultMode::kStatus500);
    EXPECT_EQ(table.Take("/api/v1/set").mode, FaultMode::kNone);  // count used up

    // Mode "none" clears the entry for this path. The wildcard is already used up, so nothing
    // takes its place.
    table.Apply(*ParseFaultCommand(
        nlohmann::json::parse(R"({"path":"/api/v1/chat","mode":"none"})"), error));
    EXPECT_EQ(table.Take("/api/v1/chat").mode, FaultMode::kNone);

    // In order: unknown mode, no mode, empty object, bad "http" value, negative time, a list item
    // that is no object, and a count of zero.
    for (const char* bad : {R"({"path":"/x","mode":"explode"})", R"({"path":"/x"})", R"({})",
                            R"({"http":"maybe"})", R"({"path":"/x","mode":"hang","ms":-1})",
                            R"([1])", R"({"path":"/x","mode":"close","count":0})"}) {
        EXPECT_FALSE(ParseFaultCommand(nlohmann::json::parse(bad), error)) << bad;
    }
}

// Runs the same text through both decoders to show that they differ in the treatment of "+", then
// tries broken escapes, encodings and the UTF-8 check.
TEST(TextCodec, DecodingAndClassification) {
    EXPECT_EQ(PercentDecode("a%20b+c"), "a b+c");
    EXPECT_EQ(FormDecode("a%20b+c"), "a b c");
    EXPECT_EQ(FormDecode("%2B"), "+");
    EXPECT_FALSE(PercentDecode("%"));
    EXPECT_FALSE(PercentDecode("%2"));
    EXPECT_FALSE(PercentDecode("%g0"));
    // Four bytes make one full group and one of a single byte, hence eight characters ending in
    // two padding signs.
    EXPECT_EQ(Base64Encode("\x89PNG"), "iVBORw==");
    EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_TRUE(IsPrintableUtf8("Grüße\n\tok"));
    // The length is given because a string built from the bare literal would end at the NUL and
    // lose the byte under test.
    EXPECT_FALSE(IsPrintableUtf8(std::string("a\0b", 3)));
    // 0xff matches none of the lead byte patterns, so it is refused before any continuation byte
    // is looked at.
    EXPECT_FALSE(IsPrintableUtf8("\xff"));
    EXPECT_FALSE(IsPrintableUtf8("\xc3"));          // cut sequence
    EXPECT_FALSE(IsPrintableUtf8("\xc0\xaf"));      // overlong
    EXPECT_FALSE(IsPrintableUtf8("\xed\xa0\x80"));  // surrogate
}

}  // namespace
}  // namespace standin
