// What a client is started with: connect URL, environment, identity file and
// the settings rows of its database.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "clientlink/client_files.h"
#include "clientlink/client_settings.h"
#include "clientlink/connect_url.h"
#include "core/log.h"
#include "standin_support.h"
#include "store/db.h"

namespace vcjuke {
namespace {

using clientlink_test::ReadFile;
using clientlink_test::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The settings are given in the order host, port, nickname, password, channel and channel
// password; `url` is the complete result expected for them.
struct UrlCase {
    ConnectSettings settings;
    std::string url;
};

// Two escaping styles are in play. Nickname and channel write a space as %20, so "DJ Bot+1"
// becomes DJ%20Bot%2B1, while the passwords write it as a plus sign, so "a b" becomes a+b. The
// channel setting also picks its parameter: a whole number that fits goes out as cid, anything
// else as channel. "+7" becomes cid=7, but "12 " with its trailing space and a number of twenty
// digits are names.
TEST(ConnectUrl, EscapesEachValueAsTheClientReadsIt) {
    const UrlCase cases[] = {
        {{"voice.example", 9987, "DJ Bot+1", "a b", "12", "x"},
         "hw3server://voice.example?port=9987&nickname=DJ%20Bot%2B1&password=a+b&cid=12&"
         "channelpassword=x"},
        {{"10.0.0.1", 1, "Bot", "", "Lobby Two", "c p"},
         "hw3server://10.0.0.1?port=1&nickname=Bot&password=&channel=Lobby%20Two&"
         "channelpassword=c+p"},
        // Reserved bytes of a query cannot end a value early.
        {{"h", 9987, "a&b=c", "p&q=1#", "Ch/1?", "%"},
         "hw3server://h?port=9987&nickname=a%26b%3Dc&password=p%26q%3D1%23&channel=Ch%2F1%3F&"
         "channelpassword=%25"},
        // Unreserved characters stay; UTF-8 bytes are escaped one by one.
        {{"h", 9987, "A-z_0.9~", "", "Küche", ""},
         "hw3server://h?port=9987&nickname=A-z_0.9~&password=&channel=K%C3%BCche&"
         "channelpassword="},
        // Signed ids are ids; anything else is a channel name.
        {{"h", 9987, "n", "", "-3", ""},
         "hw3server://h?port=9987&nickname=n&password=&cid=-3&channelpassword="},
        {{"h", 9987, "n", "", "+7", ""},
         "hw3server://h?port=9987&nickname=n&password=&cid=7&channelpassword="},
        {{"h", 9987, "n", "", "12 ", ""},
         "hw3server://h?port=9987&nickname=n&password=&channel=12%20&channelpassword="},
        {{"h", 9987, "n", "", "", ""},
         "hw3server://h?port=9987&nickname=n&password=&channel=&channelpassword="},
        {{"h", 9987, "n", "", "99999999999999999999", ""},
         "hw3server://h?port=9987&nickname=n&password=&channel=99999999999999999999&"
         "channelpassword="},
        // A host setting cannot add parameters of its own; IPv6 literals stay.
        {{"evil?port=1&nickname=x", 9987, "n", "", "1", ""},
         "hw3server://evil%3Fport%3D1%26nickname%3Dx?port=9987&nickname=n&password=&cid=1&"
         "channelpassword="},
        {{"[::1]", 9987, "n", "", "1", ""},
         "hw3server://[::1]?port=9987&nickname=n&password=&cid=1&channelpassword="},
    };
    // The nickname and channel in the message tell which row failed.
    for (const UrlCase& c : cases) {
        EXPECT_EQ(BuildConnectUrl(c.settings), c.url)
            << c.settings.nick << " " << c.settings.channel;
    }
}

// The mask ends at the next parameter, so an escaped %26 inside a password is hidden along with
// the rest. An empty password gets the same three stars, so the masked form does not tell whether
// one is set.
TEST(ConnectUrl, MaskedFormHidesBothPasswords) {
    EXPECT_EQ(MaskConnectUrlSecrets("hw3server://h?port=1&nickname=n&password=s%26x&cid=2&"
                                    "channelpassword=c+p"),
              "hw3server://h?port=1&nickname=n&password=***&cid=2&channelpassword=***");
    EXPECT_EQ(MaskConnectUrlSecrets("hw3server://h?port=1&nickname=n&password=&channel=a&"
                                    "channelpassword="),
              "hw3server://h?port=1&nickname=n&password=***&channel=a&channelpassword=***");
    // A nickname that looks like a parameter is escaped, so it is not masked.
    EXPECT_EQ(MaskConnectUrlSecrets(BuildConnectUrl({"h", 1, "password=x", "pw", "1", ""})),
              "hw3server://h?port=1&nickname=password%3Dx&password=***&cid=1&"
              "channelpassword=***");
}

TEST(ClientEnvironment, SetsTheClientEntriesInOrderAndReplacesInheritedOnes) {
    // DISPLAY and HW3_CONFIG_DIR are here to be replaced, PATH and HOME to be kept. QTDIR has no
    // equals sign and must still be recognised by its name and dropped.
    const std::vector<std::string> inherited = {"PATH=/bin", "DISPLAY=:5", "HOME=/root",
                                                "HW3_CONFIG_DIR=/elsewhere", "QTDIR"};
    // The directory /opt/client is taken from the program's path, and the 2 ends up as the screen
    // in DISPLAY=:0.2.
    auto env = ClientEnvironment(inherited, {"/opt/client/clientprogram", 2, 8558, "/d/hw3/b/i"});
    // ElementsAre fixes the order too: first the inherited entries that survive, then the client's
    // own in a fixed sequence.
    EXPECT_THAT(env, ElementsAre("PATH=/bin", "HOME=/root", "DISPLAY=:0.2",
                                 "KDEDIRS=", "KDEDIR=", "QTDIR=/opt/client",
                                 "QT_PLUGIN_PATH=/opt/client", "LD_LIBRARY_PATH=/opt/client",
                                 "BOT_PORT=8558", "HW3_CONFIG_DIR=/d/hw3/b/i"));
}

// The dynamic loader reads an empty element of this variable as the current directory, so an unset
// or empty inherited value must not leave a trailing colon. An inherited path goes after the
// client's directory, which is therefore searched first. A program name without a directory gives
// ".".
TEST(ClientEnvironment, LibraryPathKeepsTheBotsOwnWithoutEmptyElement) {
    struct Case {
        std::vector<std::string> inherited;
        std::string client;
        std::string expected;
    } cases[] = {
        {{}, "/opt/client/clientprogram", "LD_LIBRARY_PATH=/opt/client"},
        {{"LD_LIBRARY_PATH="}, "/opt/client/clientprogram", "LD_LIBRARY_PATH=/opt/client"},
        {{"LD_LIBRARY_PATH=/usr/local/lib"},
         "/opt/client/clientprogram",
         "LD_LIBRARY_PATH=/opt/client:/usr/local/lib"},
        {{}, "clientprogram", "LD_LIBRARY_PATH=."},
    };
    for (const Case& c : cases) {
        auto env = ClientEnvironment(c.inherited, {c.client, 0, 8556, "/d"});
        // Two counts are needed: the expected entry is there once, and no second LD_LIBRARY_PATH,
        // such as the inherited one, is left beside it.
        EXPECT_EQ(std::count(env.begin(), env.end(), c.expected), 1) << c.expected;
        EXPECT_EQ(
            std::count_if(env.begin(), env.end(),
                          [](const std::string& e) { return e.rfind("LD_LIBRARY_PATH=", 0) == 0; }),
            1);
    }
}

TEST(IdentityFile, FifteenLinesPrivateToTheOwnerAndReplacedWhole) {
    TempDir dir;
    const std::string path = dir.path() + "/" + std::string(kClientIdentityFile);
    // The old file is longer than the new text and readable by others. Writing over it in place
    // would leave a tail of x and the mode 0644, and both would show up below.
    clientlink_test::WriteFile(path, std::string(5000, 'x'), 0644);
    // An empty result means success; a failure comes back as a value, as in the last check of this
    // test.
    ASSERT_FALSE(WriteIdentityFile(dir.path(), "123VabcD+/=="));
    // The identity string goes in as it is, with its plus, slash and equals signs unescaped.
    EXPECT_EQ(ReadFile(path),
              "[General]\n\n[Bookmarks]\nsize=0\n\n[Connecting]\n"
              "LastUsedServerDefaultChannelPassword=\nLastUsedServerPassword=\n\n[Identities]\n"
              "1/id=Standard\n1/identity=123VabcD+/==\n1/nickname=HollerwireUser\n"
              "SelectedIdentity=Standard\nsize=1\n");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask removes the file type bits, which st_mode also holds.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // No temporary file may stay behind next to the finished one.
    EXPECT_FALSE(clientlink_test::PathExists(path + ".tmp"));
    // A missing directory is reported and not created.
    EXPECT_TRUE(WriteIdentityFile(dir.path() + "/missing", "1Vx").has_value());
}

// The directory is for the owner alone, and calling again for an existing one is no error. Only
// the last level is made: "a" does not exist, so "a/b" fails.
TEST(ClientDirectory, CreatedPrivateToTheOwner) {
    TempDir dir;
    const std::string client = dir.path() + "/instance";
    ASSERT_FALSE(EnsureClientDirectory(client));
    struct stat st {};
    ASSERT_EQ(::stat(client.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_FALSE(EnsureClientDirectory(client));  // already there
    EXPECT_TRUE(EnsureClientDirectory(dir.path() + "/a/b").has_value());
}

// The client's own settings database as the client creates it.
void createClientSettingsDb(const std::string& path, bool with_news = true) {
    auto db = DB::Open(path);
    // ASSERT in a helper returns from the helper only; the calling test goes on and meets the
    // missing database or table itself.
    ASSERT_TRUE(db) << db.error().message;
    for (const char* table : {"Application", "Profiles", "Notifications", "General", "News"}) {
        // Leaves out one table, so that writing to it fails while the others work.
        if (!with_news && std::string(table) == "News") continue;
        ASSERT_TRUE((*db)->Exec(std::string("CREATE TABLE ") + table +
                                " (timestamp INTEGER, key TEXT, value TEXT)"));
    }
}

using Row = std::tuple<int64_t, std::string, std::string>;

// Sorting by rowid gives the order of insertion, so callers may pick a row by its index. A failed
// query is recorded as a test failure and the rows read so far, possibly none, are returned.
std::vector<Row> rowsOf(DB& db, const std::string& table) {
    std::vector<Row> rows;
    auto status = db.Query(
        "SELECT timestamp, key, value FROM " + table + " ORDER BY rowid", {},
        [&](const SqlRow& row) { rows.emplace_back(row.IntAt(0), row.TextAt(1), row.TextAt(2)); });
    EXPECT_TRUE(status);
    return rows;
}

// Starts from tables that already hold rows, some under keys the bot writes and some under keys it
// does not, and checks that just the first kind is replaced.
TEST(ClientSettings, WritesThe36RowsByteExactAndKeepsForeignRows) {
    TempDir dir;
    const std::string path = dir.path() + "/settings.db";
    createClientSettingsDb(path);
    {
        // The block closes this connection before WriteClientSettings opens the same file.
        auto db = DB::Open(path);
        ASSERT_TRUE(db);
        // The table has no unique key, so a key can occur twice. Both Language rows must go, not
        // just the first.
        ASSERT_TRUE((*db)->Exec("INSERT INTO Application VALUES (1, 'Language', 'de_DE')"));
        ASSERT_TRUE((*db)->Exec("INSERT INTO Application VALUES (1, 'Language', 'fr_FR')"));
        ASSERT_TRUE((*db)->Exec("INSERT INTO Application VALUES (2, 'LastSeenVersion', '3.1')"));
        ASSERT_TRUE((*db)->Exec("INSERT INTO Profiles VALUES (3, 'Capture/Other', 'x')"));
        ASSERT_TRUE((*db)->Exec("INSERT INTO News VALUES (4, 'NewsSeen', '7')"));
    }
    std::vector<std::string> logged;
    // The given time becomes the timestamp of every row written, which tells these rows from the
    // older ones. The callback reports failed statements, so it must stay silent here.
    ASSERT_TRUE(WriteClientSettings(
        path, 1700000000,
        [&](int64_t, const std::string& text, const std::string&) { logged.push_back(text); }));
    EXPECT_THAT(logged, IsEmpty());

    auto db = DB::Open(path);
    ASSERT_TRUE(db);
    size_t written = 0;
    // The expected rows come from the table list that the writer's module provides. Each must be
    // there exactly once, and the total of 36 notices if a row is dropped from that list.
    for (const ClientSettingsTable& table : ClientSettingsTables()) {
        auto rows = rowsOf(**db, std::string(table.table));
        for (const auto& [key, value] : table.rows) {
            auto count = std::count(rows.begin(), rows.end(), Row{1700000000, key, value});
            EXPECT_EQ(count, 1) << table.table << " " << key;
            written += static_cast<size_t>(count);
        }
    }
    EXPECT_EQ(written, 36u);
    // Index 0 is the older 'Capture/Other' row, which keeps its place, so index 3 is the third row
    // written by the bot. The value is a single text with line breaks in it.
    EXPECT_EQ(std::get<2>(rowsOf(**db, "Profiles")[3]),
              "DeviceDisplayName=Pipe2HW Default Audio Device\nDevice=Pipe2HW\nMode=custom");
    // The bot's keys replace every old row of theirs; other keys stay.
    auto application = rowsOf(**db, "Application");
    EXPECT_EQ(std::count_if(application.begin(), application.end(),
                            [](const Row& r) { return std::get<1>(r) == "Language"; }),
              1);
    EXPECT_EQ(std::count(application.begin(), application.end(), Row{2, "LastSeenVersion", "3.1"}),
              1);
    EXPECT_THAT(rowsOf(**db, "Profiles"), ::testing::Contains(Row{3, "Capture/Other", "x"}));
    EXPECT_THAT(rowsOf(**db, "News"), ::testing::Contains(Row{4, "NewsSeen", "7"}));
    // General was empty before, so its one row is the bot's.
    EXPECT_EQ(rowsOf(**db, "General").size(), 1u);
}

// A missing table is not fatal: the call still succeeds, each failed statement is reported on its
// own, and the other tables are filled.
TEST(ClientSettings, AMissingTableIsLoggedPerRowAtItsSeverityAndTheRestIsWritten) {
    TempDir dir;
    const std::string path = dir.path() + "/settings.db";
    createClientSettingsDb(path, /*with_news=*/false);
    std::vector<std::pair<int64_t, std::string>> logged;
    ASSERT_TRUE(WriteClientSettings(
        path, 5, [&](int64_t severity, const std::string& text, const std::string& error) {
            // The database's error text names the table it could not find.
            EXPECT_THAT(error, ::testing::HasSubstr("News"));
            logged.emplace_back(severity, text);
        }));
    ASSERT_EQ(logged.size(), 6u);  // three keys, a delete and an insert each
    // For each key the delete comes before the insert, so the reports alternate in that order.
    // Both carry the debug severity.
    EXPECT_EQ(logged[0],
              std::make_pair(int64_t{LOG_DEBUG}, std::string("Could not delete from News")));
    EXPECT_EQ(logged[1],
              std::make_pair(int64_t{LOG_DEBUG}, std::string("Could not insert into News-Table")));
    auto db = DB::Open(path);
    ASSERT_TRUE(db);
    // The rows of Application are kept although the statements for News failed.
    EXPECT_EQ(rowsOf(**db, "Application").size(), 25u);
}

// Unlike a missing table, a file that SQLite cannot read as a database makes the whole call fail,
// and the reason is reported as well.
TEST(ClientSettings, AFileThatIsNoDatabaseFailsTheStart) {
    TempDir dir;
    const std::string path = dir.path() + "/settings.db";
    // The content lacks the header that every SQLite file begins with.
    clientlink_test::WriteFile(path, std::string(4096, 'j'));
    std::vector<std::string> logged;
    EXPECT_FALSE(WriteClientSettings(
        path, 5,
        [&](int64_t, const std::string& text, const std::string&) { logged.push_back(text); }));
    EXPECT_FALSE(logged.empty());
}

}  // namespace
}  // namespace vcjuke
