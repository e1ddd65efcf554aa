// The radio directory: loaded from a loopback stand-in of the directory
// service (and cached only from a good answer), or from the cache file, into
// the station table the station search reads.
#include "library/radio_directory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/global_state.h"
#include "support/files.h"
#include "support/loopback_http.h"
#include "support/temp_dir.h"
#include "util/text_case.h"

namespace vcjuke {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::HttpAnswer;
using ::testing::IsEmpty;
using testing::LoopbackHttp;
using ::testing::Not;

std::string entry(const std::string& name, const std::string& url, const std::string& genre,
                  bool with_genre = true) {
    return "<entry><server_name>" + name + "</server_name><listen_url>" + url +
           "</listen_url><server_type>audio/mpeg</server_type>" +
           (with_genre ? "<genre>" + genre + "</genre>" : "") +
           "<current_song>Now</current_song><bitrate>128</bitrate><channels>2</channels></entry>";
}

// 60 stations "Station 00".."Station 59" (every third with genre "Rock" in
// some letter case), one more station reusing the URL of "Station 05", one
// named "Alpha Rock" without genre and one "Zulu <![CDATA[&]]> FM".
std::string directoryXml() {
    std::string xml = "<?xml version=\"1.0\"?>\n<directory>";
    const char* rocks[] = {"Rock", "ROCK", "rock pop"};
    for (int i = 0; i < 60; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "Station %02d", i);
        xml += entry(name, "http://radio/" + std::to_string(i),
                     i % 3 == 0 ? rocks[i % 9 / 3] : "jazz");
    }
    xml += entry("Copy of 05", "http://radio/5", "copy");
    xml += entry("Alpha Rock", "http://radio/alpha", "", false);
    xml += entry("Zulu <![CDATA[&]]> FM", "http://radio/zulu", "news");
    xml += "<other>ignored</other></directory>";
    return xml;
}

class RadioDirectoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        Global().Path = dir_.path();
        fs::create_directories(dir_.path() + "/data");
        answer_ = {200, "text/xml", directoryXml()};
    }
    void TearDown() override { ::unsetenv("VCJUKE_TEST_RADIO_DIRECTORY_URL"); }

    // Runs the loader against the stand-in; returns its process log.
    std::string load() {
        ::setenv("VCJUKE_TEST_RADIO_DIRECTORY_URL", service_.Url("").c_str(), 1);
        ::testing::internal::CaptureStderr();
        UpdateRadio();
        return ::testing::internal::GetCapturedStderr();
    }
    std::string cachePath() const { return dir_.path() + "/data/radio.json"; }
    static std::vector<std::string> names(const std::vector<RadioResponse>& rows) {
        std::vector<std::string> out;
        for (const auto& row : rows) out.push_back(row.Name);
        return out;
    }

    testing::TempDir dir_;
    HttpAnswer answer_;
    LoopbackHttp service_{[this](const std::string&) { return answer_; }};
};

TEST_F(RadioDirectoryTest, LoadsFromTheServiceCachesItAndSearchesByNameOrGenre) {
    const std::string log = load();
    EXPECT_THAT(log, HasSubstr("Could not find RadioStation-Data, updating..."));
    EXPECT_THAT(log, HasSubstr("RadioStation data loaded"));
    EXPECT_THAT(log, HasSubstr("Imported radio stations"));
    EXPECT_THAT(service_.Requests(), ElementsAre("GET /yp.xml"));
    ASSERT_TRUE(RadioLoaded());

    // The cache keeps the whole directory, readable by everyone.
    struct stat st {};
    ASSERT_EQ(::stat(cachePath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    auto cached = nlohmann::json::parse(testing::ReadFile(cachePath()));
    ASSERT_EQ(cached.size(), 1u);
    ASSERT_EQ(cached["e"].size(), 63u);
    EXPECT_EQ(cached["e"][62], (nlohmann::json{{"n", "Zulu & FM"},
                                               {"u", "http://radio/zulu"},
                                               {"t", "audio/mpeg"},
                                               {"g", "news"},
                                               {"c", "Now"},
                                               {"b", "128"}}));

    // Name or genre, any ASCII case, by name, at most 50.
    std::vector<RadioResponse> rock = SearchStations("rock");
    std::vector<std::string> expected = {"Alpha Rock"};
    for (int i = 0; i < 60; i += 3) {
        char name[32];
        std::snprintf(name, sizeof name, "Station %02d", i);
        expected.push_back(name);
    }
    EXPECT_EQ(names(rock), expected);
    EXPECT_EQ(rock[0].Genre, "");
    EXPECT_EQ(rock[1].Url, "http://radio/0");
    EXPECT_EQ(rock[1].Bitrate, "128");

    std::vector<RadioResponse> all = SearchStations("");
    ASSERT_EQ(all.size(), 50u);
    EXPECT_TRUE(std::is_sorted(all.begin(), all.end(),
                               [](const auto& a, const auto& b) { return a.Name < b.Name; }));
    // A later entry with a known URL is dropped.
    for (const auto& row : SearchStations("copy")) ADD_FAILURE() << row.Name;
    EXPECT_THAT(names(SearchStations("Station 05")), ElementsAre("Station 05"));
    // "_" and "%" keep their pattern meaning.
    EXPECT_EQ(SearchStations("St_tion 1%").size(), 10u);

    // The next start reads the cache and asks nobody.
    answer_ = {500, "text/plain", "down"};
    EXPECT_THAT(load(), Not(HasSubstr("updating")));
    EXPECT_EQ(service_.Requests().size(), 1u);
    EXPECT_TRUE(RadioLoaded());
    EXPECT_EQ(SearchStations("rock").size(), expected.size());
}

TEST_F(RadioDirectoryTest, OnlyAGoodAnswerIsCached) {
    // Not 200, or no station: loaded, not kept.
    for (const HttpAnswer& answer :
         {HttpAnswer{404, "text/xml", "<d>" + entry("Only", "http://radio/only", "x") + "</d>"},
          HttpAnswer{200, "text/xml", "<icestats><source/></icestats>"}}) {
        answer_ = answer;
        load();
        EXPECT_TRUE(RadioLoaded());
        EXPECT_FALSE(testing::PathExists(cachePath())) << answer.status;
    }
    EXPECT_THAT(names(SearchStations("")), IsEmpty());

    answer_ = {200, "text/xml", "<directory><entry>broken"};
    EXPECT_THAT(load(), HasSubstr("Could not decode station data; E01503"));
    EXPECT_FALSE(RadioLoaded());
    EXPECT_THAT(SearchStations(""), IsEmpty());
    EXPECT_FALSE(testing::PathExists(cachePath()));

    ::setenv("VCJUKE_TEST_RADIO_DIRECTORY_URL", "http://127.0.0.1:1", 1);
    ::testing::internal::CaptureStderr();
    UpdateRadio();
    EXPECT_THAT(::testing::internal::GetCapturedStderr(),
                HasSubstr("Could not start request; E01502"));
    EXPECT_FALSE(RadioLoaded());
}

TEST_F(RadioDirectoryTest, ABrokenCacheFileStopsTheLoad) {
    testing::WriteFile(cachePath(), "{\"e\": [");
    EXPECT_THAT(load(), HasSubstr("Could not decode RadioStation file"));
    EXPECT_FALSE(RadioLoaded());
    fs::remove(cachePath());
    fs::create_directories(cachePath());
    EXPECT_THAT(load(), HasSubstr("Could not open RadioStation file"));
    EXPECT_FALSE(RadioLoaded());
    EXPECT_THAT(service_.Requests(), IsEmpty());

    // A cache written by hand is read as it is.
    fs::remove(cachePath());
    testing::WriteFile(cachePath(), R"({"e": [{"n": "Hand", "u": "http://h", "g": "Rock"}]})");
    load();
    ASSERT_TRUE(RadioLoaded());
    EXPECT_THAT(names(SearchStations("ROCK")), ElementsAre("Hand"));
}

}  // namespace
}  // namespace vcjuke
