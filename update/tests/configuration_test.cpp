// The command line, the update channel and the session directory.
#include "configuration.h"

#include <gtest/gtest.h>

#include <QDir>
#include <ostream>

#include "inprocess.h"
#include "testsupport.h"

namespace {

using testsupport::writeFile;

// One command line and what Configuration must report after parsing it. The name becomes part of
// the test's name, so it must be unique within the table and made of letters, digits or
// underscores.
struct CommandLineCase {
    const char* name;
    QStringList args;  // after the program
    int type;
    QString clientType;
    int version;
    QString versionString;
    bool asksForVersion;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as the
// struct. Without it a failure would show the parameter as raw bytes.
void PrintTo(const CommandLineCase& c, std::ostream* os) {
    *os << c.name;
}

class CommandLineTable : public testsupport::InProcessTest,
                         public ::testing::WithParamInterface<CommandLineCase> {};

// Each row must parse without a fatal error. A command line that is merely incomplete is no
// failure: parsing still returns true and isReady() is false, which means the version has yet to
// be asked for.
TEST_P(CommandLineTable, GivesTypeVersionAndWhetherToAsk) {
    const CommandLineCase& c = GetParam();
    Configuration config;
    QStringList fatal;
    // Connected before parsing, because errors signalled during the parse would otherwise go
    // unseen.
    QObject::connect(&config, &Configuration::fatalError, [&](const QString& t) { fatal << t; });
    ASSERT_TRUE(config.parseCommandLineOptions(QStringList{"update"} + c.args));
    EXPECT_TRUE(fatal.isEmpty());
    EXPECT_EQ(config.type(), c.type);
    EXPECT_EQ(config.clientType(), c.clientType);
    EXPECT_EQ(config.version(), c.version);
    EXPECT_EQ(config.versionString(), c.versionString);
    EXPECT_EQ(config.isReady(), !c.asksForVersion);
}

// The client types expected when the command line gives none that is used: U for type 0 and C for
// type 1.
const QString U = "update_linux_amd64", C = "client_linux_amd64";

INSTANTIATE_TEST_SUITE_P(
    Forms, CommandLineTable,
    ::testing::Values(
        CommandLineCase{"None", {}, 0, U, 0, "", true},
        CommandLineCase{"OneNonOption", {"abc"}, 0, U, 0, "", true},
        CommandLineCase{"TypeAndVersion", {"abc", "12"}, 0, "abc", 12, "", false},
        CommandLineCase{"VersionZeroIsNotAsked", {"abc", "0"}, 0, "abc", 0, "", false},
        CommandLineCase{"ThreeNonOptionsIgnored", {"a", "1", "b"}, 0, U, 0, "", true},
        CommandLineCase{"ClientUpdateAlone", {"--clientupdate"}, 1, C, 0, "", true},
        CommandLineCase{"ClientUpdateTypeOnlyIgnored", {"--clientupdate", "t"}, 1, C, 0, "", true},
        CommandLineCase{"ClientUpdateFull",
                        {"--clientupdate", "t", "77", "3.2 beta"},
                        1,
                        "t",
                        77,
                        "3.2 beta",
                        false},
        CommandLineCase{
            "HashMeansNoText", {"--clientupdate", "t", "77", "#"}, 1, "t", 77, "", false},
        CommandLineCase{
            "ClientUpdateVersionZeroAsks", {"--clientupdate", "t", "0", "#"}, 1, "t", 0, "", true},
        CommandLineCase{"NoUserIsUpdaterPhase", {"--nouser", "t", "5"}, 0, "t", 5, "", false},
        CommandLineCase{
            "OptionsAreCaseSensitive", {"--ClientUpdate", "t", "5"}, 0, U, 0, "", true}),
    [](const auto& info) { return std::string(info.param.name); });

// A command line that must be refused, with the full text of the error expected.
struct FatalCase {
    const char* name;
    QStringList args;
    QString text;
};

void PrintTo(const FatalCase& c, std::ostream* os) {
    *os << c.name;
}

class FatalCommandLine : public testsupport::InProcessTest,
                         public ::testing::WithParamInterface<FatalCase> {};

// Compares the whole list of signalled texts, so a second error signal for the same command line
// would fail the test as well.
TEST_P(FatalCommandLine, RejectsWithTheText) {
    Configuration config;
    QStringList fatal;
    QObject::connect(&config, &Configuration::fatalError, [&](const QString& t) { fatal << t; });
    EXPECT_FALSE(config.parseCommandLineOptions(QStringList{"update"} + GetParam().args));
    EXPECT_EQ(fatal, QStringList{GetParam().text});
}

// The version must be a whole number from end to end: "12x" is not read as 12, nor "3.0.1" as 3.
// The text in brackets is the argument as it was typed.
INSTANTIATE_TEST_SUITE_P(
    Versions, FatalCommandLine,
    ::testing::Values(
        FatalCase{"Letters", {"abc", "12x"}, "Invalid version nr (12x)"},
        FatalCase{"Dotted", {"abc", "3.0.1"}, "Invalid version nr (3.0.1)"},
        FatalCase{"ClientUpdate", {"--clientupdate", "t", "v1"}, "Invalid version nr (v1)"}),
    [](const auto& info) { return std::string(info.param.name); });

using ChannelTest = testsupport::InProcessTest;

// Both places hold a file and the one in the config directory decides, giving channel 2 although
// the other says beta. The version argument would be a fatal error by itself, but alphaRevno
// replaces it, so parsing succeeds with 1234. The base URL gains the slash missing from the file,
// as does the config path in the log.
TEST_F(ChannelTest, AlphaInConfigDirWinsOverCommandLineVersion) {
    qputenv("HW3_CONFIG_DIR", configDir().toUtf8());  // no trailing separator
    writeFile(configDir() + "/update.ini",
              "[Channel]\nalpha=http://127.0.0.1:9/alpha\nalphaRevno=1234\n");
    writeFile(updaterDir() + "/update.ini", "[Channel]\nbeta=true\n");
    Configuration config;
    ASSERT_TRUE(config.parseCommandLineOptions({"update", "abc", "not-a-number"}));
    EXPECT_EQ(config.channel(), 2);
    EXPECT_EQ(config.version(), 1234);
    EXPECT_TRUE(config.isReady());
    EXPECT_EQ(Configuration::s_baseUrl, "http://127.0.0.1:9/alpha/");
    EXPECT_TRUE(loggedContains("Found CONFIG/update.ini"));
    EXPECT_TRUE(
        loggedContains("Update ini check #1 in CONFIG \"" + configDir() + "/update.ini\" true"));
    EXPECT_TRUE(loggedContains("Alpha channel detected, URL = \"http://127.0.0.1:9/alpha/\""));
}

// With no file in the config directory the search goes on to the updater's own. The first check is
// logged even though it finds nothing.
TEST_F(ChannelTest, UpdaterDirectoryIsSecondAndCapitalBetaCounts) {
    writeFile(updaterDir() + "/update.ini", "[Channel]\nBeta=true\n");
    Configuration config;
    config.getUpdateChannel();
    EXPECT_EQ(config.channel(), 1);
    EXPECT_TRUE(loggedContains("Update ini check #1 in CONFIG"));
    EXPECT_TRUE(loggedContains("Found INSTALL/update.ini"));
    EXPECT_TRUE(loggedContains("Beta channel detected, URL ="));
}

// The search stops at the first file that exists, not at the first that names a channel. The
// config file here has no [Channel] section, so the result is stable and beta=1 in the second file
// is not used.
TEST_F(ChannelTest, FirstExistingFileDecidesEvenWithoutChannelSection) {
    writeFile(configDir() + "/update.ini", "[update]\nstreams=2\n");
    writeFile(updaterDir() + "/update.ini", "[Channel]\nbeta=1\n");
    Configuration config;
    config.getUpdateChannel();
    EXPECT_EQ(config.channel(), 0);
    EXPECT_TRUE(loggedContains("Stable channel detected, URL ="));
}

// The returned directory ends in a slash, so callers can append a file name directly.
TEST_F(ChannelTest, HomeConfigDirectoryWhenVariableUnset) {
    qunsetenv("HW3_CONFIG_DIR");
    writeFile(home() + "/.hw3client/update.ini", "[Channel]\nbeta=yes\n");
    Configuration config;
    config.getUpdateChannel();
    EXPECT_EQ(Configuration::clientConfigDir(), home() + "/.hw3client/");
    EXPECT_EQ(config.channel(), 1);
}

// s_baseUrl is static and shared by all Configuration objects, so only its ending is compared
// here, not the server in front of it.
TEST_F(ChannelTest, NoFileMeansStableWithDefaultBase) {
    Configuration config;
    config.getUpdateChannel();
    EXPECT_EQ(config.channel(), 0);
    EXPECT_TRUE(Configuration::s_baseUrl.endsWith("/updater-images/client/"));
    EXPECT_TRUE(loggedContains("No update.ini found, using stable channel, URL ="));
}

TEST_F(ChannelTest, BetaFalseTextsKeepStable) {
    QByteArray pad;
    for (const char* value : {"0", "false", "FALSE", ""}) {
        // Settings files are cached by size and time: give every case its own size.
        pad += "#";
        // The padding matters for "false" and "FALSE", which are equally long: without it both
        // files would have the same size, and the second could be answered from the cached first.
        // The padding follows a semicolon, so it is read as a comment and not as part of the
        // value.
        writeFile(updaterDir() + "/update.ini",
                  QByteArray("[Channel]\nbeta=") + value + "\n;" + pad + "\n");
        Configuration config;
        config.getUpdateChannel();
        EXPECT_EQ(config.channel(), 0) << value;
    }
}

// Zero, negative and non-numeric values all give 6 and not an error, and the proxy in the same
// section is still read. "3" and "0" would make files of equal size without the padding.
TEST_F(ChannelTest, StreamsFallBackToSix) {
    QByteArray pad;
    for (const auto& [value, expected] :
         std::vector<std::pair<QByteArray, int>>{{"3", 3}, {"0", 6}, {"-3", 6}, {"many", 6}}) {
        pad += "#";
        writeFile(updaterDir() + "/update.ini",
                  "[update]\nproxy=http://p:1\nstreams=" + value + "\n;" + pad + "\n");
        Configuration config;
        config.readUpdateSettings();
        EXPECT_EQ(config.streams(), expected) << value.constData();
        EXPECT_EQ(config.proxy(), "http://p:1");
    }
}

// A name counts as taken whether a directory or a plain file holds it: 0 is a directory and 1 a
// file, so the session gets hollerwire_temp_2. The two null strings leave the choice of both
// directories to the method.
TEST_F(ChannelTest, SessionDirectorySkipsExistingNames) {
    QDir().mkpath(tmp() + "/hollerwire_temp_0");
    writeFile(tmp() + "/hollerwire_temp_1", "a plain file");
    Configuration config;
    ASSERT_TRUE(config.initalizeStart(QString(), QString()));
    EXPECT_EQ(config.tempDir(), tmp() + "/hollerwire_temp_2");
    EXPECT_TRUE(QFileInfo(config.tempDir()).isDir());
    EXPECT_EQ(config.installDir(), updaterDir());
    // Other users of the machine must be able neither to read nor to write the session directory.
    // Group permissions are not checked.
    EXPECT_EQ(QFileInfo(config.tempDir()).permissions() & (QFile::ReadOther | QFile::WriteOther),
              0);
}

// Paths that are passed in come back unchanged, with no numbered name made up and no fallback to
// the updater's directory.
TEST_F(ChannelTest, SessionDirectoryGivenIsKept) {
    Configuration config;
    ASSERT_TRUE(config.initalizeStart("/some/session", "/opt/client"));
    EXPECT_EQ(config.tempDir(), "/some/session");
    EXPECT_EQ(config.installDir(), "/opt/client");
}

}  // namespace
