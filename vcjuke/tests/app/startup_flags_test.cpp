// The pure parts of start-up: flag parsing, the base directory and the
// installation check's texts.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/install_check.h"
#include "app/startup.h"

namespace vcjuke::testing {
namespace {

// A lone "--" ends the flags, and so does the first positional argument: in both rows the
// "-update" that follows stays unset. Names are case-sensitive, which makes "-Update" an error,
// and a value after "=" must be a boolean.
TEST(ParseFlagsTest, BooleanFlagsWithOneOrTwoDashes) {
    const struct {
        std::vector<std::string> args;
        FlagParse result;
        bool gentoken, delay, update, allow_root;
    } cases[] = {
        {{"-gentoken", "--delay"}, FlagParse::kOk, true, true, false, false},
        {{"-update=true", "-delay=false"}, FlagParse::kOk, false, false, true, false},
        {{"-RunningAsRootIsEvilAndIKnowThat", "positional", "-update"},
         FlagParse::kOk,
         false,
         false,
         false,
         true},
        {{"--", "-update"}, FlagParse::kOk, false, false, false, false},
        {{"-update=maybe"}, FlagParse::kError, false, false, false, false},
        {{"-Update"}, FlagParse::kError, false, false, false, false},
        {{"-h"}, FlagParse::kHelp, false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        CommandLineFlags flags;
        std::string error;
        EXPECT_EQ(ParseFlags(c.args, &flags, &error), c.result);
        // After an error or a help request the flag values are not compared; the columns in those
        // rows are fillers.
        if (c.result != FlagParse::kOk) continue;
        EXPECT_EQ(flags.gentoken, c.gentoken);
        EXPECT_EQ(flags.delay, c.delay);
        EXPECT_EQ(flags.update, c.update);
        EXPECT_EQ(flags.allow_root, c.allow_root);
    }
}

// A bare name and a "./" prefix both give the working directory. The last case shows ".." being
// folded away, "run/../bin" becoming "bin", with no need for a directory called run to exist.
TEST(BaseDirectoryTest, DirectoryOfArgumentZeroMadeAbsolute) {
    const std::string cwd = std::filesystem::current_path().string();
    EXPECT_EQ(BaseDirectoryOf("/opt/bot/vcjuke"), "/opt/bot");
    EXPECT_EQ(BaseDirectoryOf("/vcjuke"), "/");
    EXPECT_EQ(BaseDirectoryOf("vcjuke"), cwd);
    EXPECT_EQ(BaseDirectoryOf("./vcjuke"), cwd);
    EXPECT_EQ(BaseDirectoryOf("run/../bin/vcjuke"), cwd + "/bin");
}

TEST(InstallCheckTest, PluginPathAndPermissionText) {
    EXPECT_EQ(PluginPathFor("/opt/client/clientprogram"),
              "/opt/client/plugins/libcastlink_plugin.so");
    // A program name without a directory gives a path relative to ".", not to the root.
    EXPECT_EQ(PluginPathFor("clientprogram"), "./plugins/libcastlink_plugin.so");
    EXPECT_EQ(PermissionText(0644), "-rw-r--r--");
    // Each octal digit gives one triple: 7 is rwx, 5 is r-x and 1 is --x. The leading dash is
    // there in all three cases, even for mode 0.
    EXPECT_EQ(PermissionText(0751), "-rwxr-x--x");
    EXPECT_EQ(PermissionText(0), "----------");
}

}  // namespace
}  // namespace vcjuke::testing
