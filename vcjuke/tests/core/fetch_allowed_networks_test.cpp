// The FetchAllowedNetworks key of config.ini: read, checked and saved.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/config.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace vcjuke::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Uses a new directory for each call and drops it on return, so whatever a test checks later comes
// from the record and not from the file.
std::optional<std::string> ReadText(const std::string& text, GlobalConfig& config) {
    TempDir dir;
    WriteFile(dir.path() + "/config.ini", text);
    return ReadConfigFile(dir.path() + "/config.ini", config);
}

TEST(FetchAllowedNetworksConfigTest, NetworksAreReadAndSurviveASave) {
    GlobalConfig config;
    ASSERT_FALSE(
        ReadText("FetchAllowedNetworks = [\"127.0.0.0/8\", \"::1\", \"fe80::/10\"]\n", config));
    // Entries stay as written: the bare address "::1" is accepted without a prefix length and is
    // not expanded to "::1/128".
    EXPECT_THAT(config.FetchAllowedNetworks, ElementsAre("127.0.0.0/8", "::1", "fe80::/10"));

    GlobalConfig reread;
    // Reads the encoded text into a fresh record, so nothing left from the first load can hide a
    // lost entry.
    ASSERT_FALSE(ReadText(EncodeConfig(config), reread));
    EXPECT_EQ(reread.FetchAllowedNetworks, config.FetchAllowedNetworks);

    // The default is written too, so the key is there to be filled in.
    EXPECT_THAT(EncodeConfig(GlobalConfig{}), HasSubstr("\nFetchAllowedNetworks = []\n"));
}

TEST(FetchAllowedNetworksConfigTest, BadEntriesFailNamingTheKey) {
    struct Case {
        const char* text;
        const char* error;
    };
    // The first two cases have the wrong type, a string instead of an array and a number inside
    // one. The others are strings that are not networks: a host name, lengths above 32 for IPv4
    // and 128 for IPv6, a slash with no length, and a bracketed address. The last four expect only
    // the quoted entry in the message, leaving its other wording open.
    for (const Case& c : std::initializer_list<Case>{
             {"FetchAllowedNetworks = \"127.0.0.0/8\"\n",
              "wrong type for key FetchAllowedNetworks"},
             {"FetchAllowedNetworks = [8]\n", "wrong type for key FetchAllowedNetworks"},
             {"FetchAllowedNetworks = [\"localhost\"]\n",
              "FetchAllowedNetworks: not a network in CIDR form: \"localhost\""},
             {"FetchAllowedNetworks = [\"10.0.0.0/33\"]\n", "\"10.0.0.0/33\""},
             {"FetchAllowedNetworks = [\"10.0.0.0/\"]\n", "\"10.0.0.0/\""},
             {"FetchAllowedNetworks = [\"::1/129\"]\n", "\"::1/129\""},
             {"FetchAllowedNetworks = [\"[::1]/128\"]\n", "\"[::1]/128\""},
         }) {
        SCOPED_TRACE(c.text);
        GlobalConfig config;
        // A network set beforehand shows that a failed load neither clears nor replaces the list.
        config.FetchAllowedNetworks = {"192.0.2.0/24"};
        auto error = ReadText(c.text, config);
        ASSERT_TRUE(error);
        EXPECT_THAT(*error, HasSubstr(c.error));
        EXPECT_THAT(config.FetchAllowedNetworks, ElementsAre("192.0.2.0/24"));
    }
}

}  // namespace
}  // namespace vcjuke::testing
