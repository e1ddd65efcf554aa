// Reading, encoding and atomic writing of config.ini.
#include "core/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "core/global_state.h"
#include "support/bot_process.h"

namespace vcjuke::testing {
namespace {

using ::testing::HasSubstr;

// Gives each test its own temporary directory, so the config.ini files of different tests never
// meet.
class ConfigTest : public ::testing::Test {
protected:
    // Returns what ReadConfigFile returns: nothing on success, the error text on failure.
    // ASSERT_FALSE(read(...)) therefore means that the file loaded. The record is not reset first,
    // so values set by a test beforehand show what loading keeps or replaces.
    std::optional<std::string> read(const std::string& text, GlobalConfig& config) {
        WriteFile(file(), text);
        return ReadConfigFile(file(), config);
    }
    std::string file() const { return dir_.path() + "/config.ini"; }

private:
    TempDir dir_;
};

// Presets tell two behaviours apart: an upload limit of 5 goes back to the default when the file
// lacks the key, while a rewrite map that was present stays present and empty. Plug-in sections
// and the secret key, which were never set, stay unset.
TEST_F(ConfigTest, EmptyFileKeepsDefaultsAndPresetTables) {
    GlobalConfig config;
    config.StreamRewrites = std::map<std::string, std::string>{};
    config.UploadLimit = 5;
    ASSERT_FALSE(read("", config));
    EXPECT_EQ(config.UploadLimit, kDefaultUploadLimit);
    ASSERT_TRUE(config.StreamRewrites);
    EXPECT_TRUE(config.StreamRewrites->empty());
    EXPECT_FALSE(config.Plugins.sections);
    EXPECT_FALSE(config.SecretKey);
}

// Covers keys in the wrong case, an unknown key that is passed over without an error, and an
// upload limit of 0 that is read as the default. The byte array holds 0 and 255, the two ends of
// the range of a byte.
TEST_F(ConfigTest, KeysMatchExactlyThenIgnoringCase) {
    GlobalConfig config;
    ASSERT_FALSE(
        read("listenport = 1234\nhw3PATH = \"/x\"\nNotAKey = 3\nUploadLimit = 0\n"
             "SecretKey = [0, 255, 7]\n",
             config));
    EXPECT_EQ(config.ListenPort, 1234);
    EXPECT_EQ(config.HW3Path, "/x");
    EXPECT_EQ(config.UploadLimit, kDefaultUploadLimit);
    EXPECT_EQ(config.SecretKey, (Bytes{0, 255, 7}));
}

TEST_F(ConfigTest, WrongTypesAreErrorsAndLeaveTheRecordUnchanged) {
    for (const char* text :
         {"ListenPort = \"1\"\n", "LogLevel = 1.5\n", "UseSSL = 1\n", "HW3Path = 3\n",
          "SecretKey = \"abc\"\n", "SecretKey = [-1]\n", "Plugins = 3\n", "[Plugins]\nmusic = 1\n",
          "StreamRewrites = 1\n", "broken = [\n"}) {
        SCOPED_TRACE(text);
        GlobalConfig config;
        config.HW3Path = "kept";
        // The valid HW3Path line comes before the bad one, so a reader that stored values as it
        // went would leave "changed" behind. It also has to come first because text after a
        // [Plugins] header would belong to that table.
        EXPECT_TRUE(read(std::string("HW3Path = \"changed\"\n") + text, config));
        EXPECT_EQ(config.HW3Path, "kept");
    }
}

TEST_F(ConfigTest, BinaryFilesAndMtuBelowOneDatagramAreErrors) {
    // The binary texts carry explicit lengths because a plain literal would be cut at its first
    // NUL. In the second one, "ListenPort = 5" and its newline fill offsets 0 to 14, which puts
    // the NUL at 15. The negative MTU of -1500 shows that the sign counts, not just the size.
    struct Case {
        std::string text;
        const char* error;
    } cases[] = {
        {std::string("\0\x01\x02\xff binary", 11), "not a text file: NUL byte at offset 0"},
        {std::string("ListenPort = 5\n\0\x7f", 17), "not a text file: NUL byte at offset 15"},
        {"MTU = 1\n", "MTU 1 is smaller than one audio datagram (1500 bytes)"},
        {"MTU = -1500\n", "MTU -1500 is smaller than one audio datagram (1500 bytes)"},
        {"MTU = 1499\n", "MTU 1499 is smaller than one audio datagram (1500 bytes)"},
    };
    for (const auto& c : cases) {
        GlobalConfig config;
        config.HW3Path = "kept";
        EXPECT_EQ(read(c.text, config), c.error);
        EXPECT_EQ(config.HW3Path, "kept");
    }
    GlobalConfig config;
    ASSERT_FALSE(read("MTU = 1500\n", config));
    EXPECT_EQ(config.MTU, 1500);
    // Zero is accepted although it is below 1500, unlike the other small values above.
    ASSERT_FALSE(read("MTU = 0\n", config));
}

TEST_F(ConfigTest, EncodingRoundTripsAndIsStable) {
    GlobalConfig config;
    config.StreamRewrites = std::map<std::string, std::string>{};
    ASSERT_FALSE(
        read("HW3Path = \"/opt/c/hw3 client\"\nDataDir = \"d\"\nRunAsGroup = 9\n"
             "Token = [1, 2, 3]\nEnableWebStream = true\n"
             "[Plugins.music]\nType = \"GMusic\"\nPort = 80\n"
             "[Plugins.\"odd name\"]\nAllAccess = true\n"
             "[StreamRewrites]\n\"udp://x:1\" = \"udp://y:2\"\n",
             config));
    const std::string text = EncodeConfig(config);
    // Scalars in field order, then the tables as dotted keys.
    EXPECT_LT(text.find("HW3Path ="), text.find("ListenHost ="));
    EXPECT_LT(text.find("ListenHost ="), text.find("DataDir ="));
    EXPECT_LT(text.find("EnableWebStream ="), text.find("\nPlugins.music.Port = 80\n"));
    EXPECT_LT(text.find("Plugins.music.Port"),
              text.find("\nStreamRewrites.\"udp://x:1\" = \"udp://y:2\"\n"));
    // The first bracket in the whole text has to be the one opening Token's array, so no section
    // header can stand before it.
    EXPECT_EQ(text.find('['), text.find("[1, 2, 3]"));  // no table header
    EXPECT_THAT(text, HasSubstr("Token = [1, 2, 3]\n"));
    EXPECT_EQ(text.find("SecretKey"), std::string::npos);  // never set: left out

    WriteFile(file(), text);
    GlobalConfig again;
    ASSERT_FALSE(ReadConfigFile(file(), again));
    // Encoding what was read back must give the same text, so repeated saves do not alter the
    // file.
    EXPECT_EQ(EncodeConfig(again), text);
    // Equal texts alone would not reveal a value dropped by the first encoding, since it would be
    // missing from both. The fields are therefore also compared with the original input.
    EXPECT_EQ(again.HW3Path, "/opt/c/hw3 client");
    EXPECT_EQ(again.DataDir, "d");
    EXPECT_EQ(again.RunAsGroup, 9);
    EXPECT_EQ((*again.Plugins.sections)["odd name"]["AllAccess"].value_or(false), true);
    EXPECT_EQ((*again.Plugins.sections)["music"]["Port"].value_or(int64_t{0}), 80);
    EXPECT_EQ(again.StreamRewrites->at("udp://x:1"), "udp://y:2");
}

// A saved file ends in top-level keys: a line an administrator appends (a
// key the file lacks), or a key's line moved to the end, is read as a
// top-level key whatever tables the file holds; a second copy of a key fails,
// naming the key and its line.
TEST_F(ConfigTest, KeysAppendedOrMovedAfterASaveAreTopLevel) {
    // Two bases are used because the risk lies in the tables: a section header near the end of the
    // saved text would capture any line appended after it. The second base adds nested, empty and
    // array-held tables to the first and keeps its port of 8087.
    GlobalConfig bare;
    bare.ListenPort = 8087;
    bare.StreamRewrites.emplace();
    GlobalConfig tables = bare;
    tables.StreamRewrites = std::map<std::string, std::string>{{"udp://a", "udp://b"}};
    tables.Plugins.sections = std::make_shared<const toml::table>(
        toml::parse("[music]\nType = \"GMusic\"\n[music.deep]\nlist = [{ x = 1 }]\n"
                    "[empty]\n"));

    for (const GlobalConfig* base : {&bare, &tables}) {
        const std::string saved = EncodeConfig(*base);
        SCOPED_TRACE(saved);
        // The saved text with the line of `key` taken out and `line` appended.
        auto moved = [&](const std::string& key, const std::string& line) {
            std::string text = saved;
            // The leading newline keeps the search from matching the tail of a longer key. Erasing
            // starts after that newline and takes the line's own: with `at` 10 and the next
            // newline at 20, the ten characters 11 to 20 go.
            const size_t at = text.find("\n" + key + " = ");
            EXPECT_NE(at, std::string::npos) << key;
            if (at != std::string::npos) text.erase(at + 1, text.find('\n', at + 1) - at);
            return text + line;
        };
        const std::string next_line =
            std::to_string(std::count(saved.begin(), saved.end(), '\n') + 1);
        const std::string downloader = "YoutubeDLPath = \"/usr/bin/yt-dlp\"\n";
        // Token can simply be appended because an unset one is not saved. YoutubeDLPath is saved
        // even when empty, so it must be moved, and appending it without removing the old line is
        // the duplicate that has to fail. The port in that last case is never compared.
        const struct {
            std::string text;
            int64_t port;
            std::string downloader;
            std::optional<Bytes> token;
            std::string error;
        } cases[] = {
            {saved + "UnknownKey = 5\n", 8087, "", {}, ""},
            {saved + "Token = [1, 2]\n", 8087, "", Bytes{1, 2}, ""},
            {moved("YoutubeDLPath", downloader), 8087, "/usr/bin/yt-dlp", {}, ""},
            {moved("ListenPort", "ListenPort = 9000\n"), 9000, "", {}, ""},
            {saved + downloader, 0, "", {}, "'YoutubeDLPath' at line " + next_line},
        };
        for (const auto& c : cases) {
            // Labels a failure with the appended line only. The search starts before the final
            // newline, so in "a\nb\n" it finds index 1 and the label is "b\n".
            SCOPED_TRACE(c.text.substr(c.text.rfind('\n', c.text.size() - 2) + 1));
            GlobalConfig config;
            const std::optional<std::string> error = read(c.text, config);
            if (!c.error.empty()) {
                ASSERT_TRUE(error);
                EXPECT_THAT(*error, HasSubstr(c.error));
                continue;
            }
            ASSERT_FALSE(error) << *error;
            // Starts from the base and changes just the three fields a case can touch. Comparing
            // whole encodings then also shows a line that ended up inside a table, or a table that
            // was lost. For UnknownKey the result must equal the base itself.
            GlobalConfig expected = *base;
            expected.ListenPort = c.port;
            expected.YoutubeDLPath = c.downloader;
            expected.Token = c.token;
            EXPECT_EQ(EncodeConfig(config), EncodeConfig(expected));
        }
    }
}

// Plug-in sections hold whatever TOML the administrator wrote: every value
// kind survives a save, at any depth and under any key.
TEST_F(ConfigTest, PluginSectionsOfAnyShapeSurviveASave) {
    GlobalConfig config;
    ASSERT_FALSE(
        read("[Plugins.a]\nType = \"GMusic\"\nf = [1.5, -0.0, 1e300, inf, nan]\n"
             "when = 1979-05-27T07:32:00.25-07:00\nday = 1979-05-27\nat = 07:32:00\n"
             "local = 1979-05-27T07:32:00\n\"dotted.key\" = 'x'\n\"\" = \"empty key\"\n"
             "[Plugins.a.\"b c\".d]\n[[Plugins.a.rows]]\nn = 1\n[[Plugins.a.rows]]\n"
             "t = { u = [[1, 2], [\"v\"]], w = {} }\n[Plugins.\"it's\"]\n",
             config));
    const std::string saved = EncodeConfig(config);
    GlobalConfig again;
    ASSERT_FALSE(read(saved, again)) << saved;
    // Comparing text instead of values matters for the nan in the list, which is not equal even to
    // itself.
    EXPECT_EQ(EncodeConfig(again), saved);
    const toml::table& a = *(*again.Plugins.sections)["a"].as_table();
    // The second [[Plugins.a.rows]] entry is index 1, and in its u = [[1, 2], ["v"]] the element
    // [1][0] is "v".
    EXPECT_EQ(a["rows"][1]["t"]["u"][1][0].value_or(std::string()), "v");
    // The fraction .25 of a second is 250,000,000 nanoseconds.
    EXPECT_EQ(a["when"].as_date_time()->get().time.nanosecond, 250000000u);
    // An empty table has no values beneath it, so an encoder writing only leaf values would lose
    // it.
    EXPECT_TRUE(a["b c"]["d"].as_table()->empty());
    // The quoted key is one name containing a dot, not a path through two tables, and must come
    // back that way.
    EXPECT_EQ(a["dotted.key"].value_or(std::string()), "x");
    EXPECT_EQ(a["f"][2].value_or(0.0), 1e300);
    EXPECT_TRUE((*again.Plugins.sections)["it's"].as_table()->empty());
}

// Rewrite prefixes are outside text: whatever they hold, the saved file
// must load again to the same map (an apostrophe once made it unreadable).
TEST_F(ConfigTest, RewritesWithAnyCharactersSurviveASave) {
    GlobalConfig config;
    // Each pair strains quoting differently: an apostrophe with an empty value, a double quote and
    // a backslash, control characters including a newline and DEL, then non-ASCII UTF-8 and three
    // apostrophes, which TOML uses as a string delimiter.
    config.StreamRewrites = std::map<std::string, std::string>{
        {"'", ""}, {"a\"b", "c\\d"}, {"tab\there", "new\nline\x7f"}, {"caf\xc3\xa9", "'''"}};
    WriteFile(file(), EncodeConfig(config));
    GlobalConfig again;
    ASSERT_FALSE(ReadConfigFile(file(), again)) << EncodeConfig(config);
    ASSERT_TRUE(again.StreamRewrites);
    EXPECT_EQ(*again.StreamRewrites, *config.StreamRewrites);
    EXPECT_EQ(EncodeConfig(again), EncodeConfig(config));
}

TEST(ConfigDefaultsTest, ZeroValuesTakeDefaults) {
    GlobalConfig config;
    // An untouched record takes its defaults silently; warnings are for values somebody set
    // wrongly, as the next test shows.
    EXPECT_TRUE(ApplyStartupDefaults(config).empty());
    EXPECT_EQ(config.ListenPort, 8087);
    EXPECT_EQ(config.ListenHost, "127.0.0.1");
    EXPECT_EQ(config.LogLevel, 3);
    EXPECT_EQ(config.MTU, 1500);
    EXPECT_EQ(config.SampleInterval, 100);
    EXPECT_EQ(config.InstanceActionLimit, 6);
    EXPECT_EQ(config.DefaultAdminPassword, "wicker");
}

// Multiples of ten from 10 to 340 are kept. 105 fails on the step, while 5, -10 and 350 fall
// outside the range, and these four give 100 with a warning. Zero also gives 100 but without one,
// because it counts as not set.
TEST(ConfigDefaultsTest, SampleIntervalOutsideMultiplesOfTenFallsBack) {
    const struct {
        int64_t given;
        int64_t used;
        bool warned;
    } cases[] = {{10, 10, false},  {20, 20, false},  {340, 340, false}, {5, 100, true},
                 {105, 100, true}, {350, 100, true}, {-10, 100, true},  {0, 100, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        GlobalConfig config;
        config.SampleInterval = c.given;
        auto warnings = ApplyStartupDefaults(config);
        EXPECT_EQ(config.SampleInterval, c.used);
        EXPECT_EQ(!warnings.empty(), c.warned);
    }
}

}  // namespace
}  // namespace vcjuke::testing

namespace vcjuke::testing {
namespace {

TEST(SaveConfigTest, ConcurrentChangesAllReachTheFile) {
    TempDir dir;
    Global().Path = dir.path();
    MutableConfig() = GlobalConfig{};
    // The map must exist before the threads start, since their callbacks dereference it without a
    // check.
    MutableConfig().StreamRewrites = std::map<std::string, std::string>{};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t] {
            // Eight threads add ten distinct keys each, "t0-0" to "t7-9", so a change overwritten
            // by another thread would leave fewer than 80 entries.
            for (int i = 0; i < 10; ++i)
                UpdateConfig([&](GlobalConfig& c) {
                    (*c.StreamRewrites)["t" + std::to_string(t) + "-" + std::to_string(i)] = "x";
                });
        });
    for (auto& t : threads) t.join();
    GlobalConfig stored;
    ASSERT_FALSE(ReadConfigFile(dir.path() + "/config.ini", stored));
    EXPECT_EQ(stored.StreamRewrites->size(), 80u);
    // The record in memory is counted as well as the file, so an update lost on either side shows.
    EXPECT_EQ(ConfigSnapshot().StreamRewrites->size(), 80u);
}

}  // namespace
}  // namespace vcjuke::testing
