// The playlist routes over real sockets: replies, stored entries, move
// semantics, the bulk cap, and the boundary between bots.
#include "api/playlist_routes.h"

#include <gtest/gtest.h>

#include "api_route_test.h"

namespace vcjuke::routestest {
namespace {

using Ids = std::vector<std::string>;

// Fixture for the playlist routes: bot A starts with five one-letter items and a folder, and the
// tests send requests as alice through CallA, or as a chosen user through Call. Most checks
// compare the reply byte for byte, then look at the bot itself, so a reply that claims success
// without a change, or a refusal that still changes something, fails.
class PlaylistRoutesTest : public ApiRouteTest {
protected:
    void SetUp() override {
        // The base set-up has to come first, since the lines below already use botA_.
        ApiRouteTest::SetUp();
        // One-letter titles let a whole playlist be written as a string such as "abcc". The order
        // matters: Items() counts on "a" being at position 0 and "e" at 4.
        for (const char* title : {"a", "b", "c", "d", "e"})
            items_.push_back(AddItem(*botA_, title));
        folder_ = AddFolderItem(*botA_, "folder");
    }

    static std::string Path(const std::string& id) { return "/api/v1/bot/playlists/" + id; }
    // The entries as titles, after checking that memory and database agree.
    std::string Titles(const std::string& playlistId) {
        // Both lists are read through the helpers of the base. A mismatch marks the test as failed
        // but does not stop it, so the titles are still built from the entries in memory.
        Ids entries = Entries(*botA_, playlistId);
        EXPECT_EQ(entries, StoredEntries(*botA_, playlistId));
        std::string out;
        for (const std::string& id : entries) {
            auto item = botA_->FindFile(id);
            // An identifier without an item still yields one character, so positions in the string
            // keep matching positions in the playlist.
            out += item ? item->Title : "?";
        }
        return out;
    }
    // Turns titles into identifiers by distance from 'a': "ca" gives items_[2], items_[0]. There
    // is no range check, so pass letters from a to e and nothing else.
    Ids Items(const std::string& titles) {
        Ids out;
        for (char t : titles) out.push_back(items_[static_cast<size_t>(t - 'a')]);
        return out;
    }

    Ids items_;  // a b c d e
    // Identifier of a folder, which the add routes must refuse alone and skip in a list.
    std::string folder_;
};

TEST_F(PlaylistRoutesTest, CreateListReadRename) {
    // A missing name is an error in the body, code 5020, while the HTTP status stays 200. Many
    // refusals below follow this pattern, so checking the status alone would miss them.
    auto res = CallA("POST", "/api/v1/bot/playlists", "{}");
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_EQ(res.body(), R"({"success":false,"code":5020,"error":"'name' not set"})");

    res = CallA("POST", "/api/v1/bot/playlists", R"({"name": "Mix"})");
    // Spacing is part of the check: this reply has a blank after the colon, while the replies that
    // carry a code are compact.
    EXPECT_EQ(res.body(), R"({"success": true})");
    EXPECT_EQ(res["Content-Type"], "application/json");
    EXPECT_TRUE(Logged(*botA_, "PLAYLIST-CREATE [alice] Mix OK"));
    EXPECT_EQ(CallA("POST", "/api/v1/bot/playlists", R"({"name": ""})").body(),
              R"({"success": true})");
    // Three creation calls were sent, and the one without a name must have left nothing behind.
    // The assertion stops the test before a lookup is dereferenced on a wrong list.
    ASSERT_EQ(botA_->PlaylistList().size(), 2u);
    const std::string mix = botA_->PlaylistByName("Mix")->UUID;
    EXPECT_TRUE(botA_->PlaylistByName(""));

    ASSERT_TRUE(
        Json(CallA("POST", Path(mix), R"({"uuids": [")" + items_[0] + R"("]})"))["success"]);
    auto list = Json(CallA("GET", "/api/v1/bot/playlists"));
    ASSERT_TRUE(list.is_array());
    ASSERT_EQ(list.size(), 2u);
    for (const auto& p : list) {
        EXPECT_EQ(p.size(), 3u) << p;  // uuid, name, count: no entries
        EXPECT_EQ(p["count"], p["uuid"] == mix ? 1 : 0);
    }
    res = CallA("GET", Path(mix));
    // The braces build an object out of pairs; the inner braces around items_[0] make an array of
    // one string, which is the form the entries take.
    EXPECT_EQ(
        Json(res),
        nlohmann::json({{"uuid", mix}, {"name", "Mix"}, {"entries", {items_[0]}}, {"count", 1}}));
    // The count is the one of the last listing.
    ASSERT_TRUE(Json(CallA("POST", Path(mix), R"({"uuid": ")" + items_[1] + R"("})"))["success"]);
    // The listing above saw one entry, so count stays 1 although the second item is already in
    // entries. Another list request placed before this line would upset the expectation.
    EXPECT_EQ(Json(CallA("GET", Path(mix)))["count"], 1);
    EXPECT_EQ(Json(CallA("GET", Path(mix)))["entries"].size(), 2u);

    EXPECT_EQ(CallA("PATCH", Path(mix), R"({"name": "Renamed"})").body(), R"({"success": true})");
    EXPECT_TRUE(Logged(*botA_, "PLAYLIST-PATCH [alice] " + mix + " OK"));
    // A PATCH without a name succeeds and leaves the name alone; the checks below still find
    // "Renamed" in the database and in memory.
    EXPECT_EQ(CallA("PATCH", Path(mix), "{}").body(), R"({"success": true})");
    auto stored = botA_->Database->QueryText("SELECT name FROM playlists WHERE uuid = ?", {mix});
    // Two steps of dereferencing: the outer value is the outcome of the query, the inner one the
    // column, which can be absent as well.
    EXPECT_EQ(**stored, "Renamed");
    EXPECT_EQ(botA_->PlaylistById(mix)->Name, "Renamed");
}

TEST_F(PlaylistRoutesTest, UndecodableBodiesAnswer406AndChangeNothing) {
    // A known starting state, one playlist "p" with two entries, against which the end of the test
    // can tell that no case created, renamed or emptied anything.
    const std::string id = MakePlaylist(*botA_, "p", Items("ab"));
    // The bodies fail in different ways: broken JSON, an empty body, and valid JSON with a wrong
    // type. A position must be a whole number, so neither the string "0" nor 0.5 is converted.
    const struct {
        std::string method, target, body;
    } cases[] = {
        {"POST", "/api/v1/bot/playlists", "{"},
        {"POST", "/api/v1/bot/playlists", R"({"name": 5})"},
        {"PATCH", Path(id), R"({"name": ["x"]})"},
        {"POST", Path(id), R"({"uuids": "x"})"},
        {"POST", Path(id) + "/move", R"({"index": "0", "target": 1})"},
        {"POST", Path(id) + "/move", R"({"index": 0.5, "target": 1})"},
        {"POST", "/api/v1/bot/bulk/playlist/" + id + "/files", R"({"op": "delete", "files": 1})"},
        {"POST", "/api/v1/bot/bulk/playlist/" + id + "/files", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
        auto res = CallA(c.method, c.target, c.body);
        // The 406 stands in the body only; the HTTP status is 200.
        EXPECT_EQ(res.result_int(), 200);
        auto reply = Json(res);
        EXPECT_EQ(reply["success"], false);
        EXPECT_EQ(reply["code"], 406);
        // The wording is left open, but there must be one: a missing "error" key reads as the
        // empty default and fails here too.
        EXPECT_FALSE(reply.value("error", "").empty());
    }
    EXPECT_EQ(botA_->PlaylistList().size(), 1u);
    EXPECT_EQ(Titles(id), "ab");
    EXPECT_EQ(botA_->PlaylistById(id)->Name, "p");
}

TEST_F(PlaylistRoutesTest, CreationStopsAtThePlaylistQuota) {
    botA_->LimitPlaylists = 1;
    // This playlist uses up the quota of one, so the request that follows is one too many. Its
    // refusal carries neither a code nor a text.
    MakePlaylist(*botA_, "first");
    EXPECT_EQ(CallA("POST", "/api/v1/bot/playlists", R"({"name": "second"})").body(),
              R"({"success": false})");
    EXPECT_TRUE(Logged(*botA_, "PLAYLIST-CREATE [alice] second NOK"));
    EXPECT_EQ(botA_->PlaylistList().size(), 1u);
}

TEST_F(PlaylistRoutesTest, AddingOneItemOrMany) {
    const std::string id = MakePlaylist(*botA_, "p");
    // The cases share one playlist and build on each other, so their order matters: titlesAfter
    // holds everything added so far, "a", then "ab", then "abcc". The single form explains a
    // refusal with code 5050 or 5051, while the list form skips what it cannot add and answers a
    // missing playlist with a bare false.
    const struct {
        const char* name;
        std::string target, body, reply, titlesAfter;
    } cases[] = {
        {"one item", Path(id), R"({"uuid": ")" + items_[0] + R"("})",
         R"({"success":true,"code":200})", "a"},
        {"uuid wins over uuids", Path(id),
         R"({"uuid": ")" + items_[1] + R"(", "uuids": [")" + items_[2] + R"("]})",
         R"({"success":true,"code":200})", "ab"},
        {"a folder alone", Path(id), R"({"uuid": ")" + folder_ + R"("})",
         R"({"success":false,"code":5051,"error":"Track not found: )" + folder_ + R"("})", "ab"},
        {"an unknown item", Path(id), R"({"uuid": "nope"})",
         R"({"success":false,"code":5051,"error":"Track not found: nope"})", "ab"},
        {"many, duplicates kept, folders and unknowns skipped", Path(id),
         R"({"uuids": [")" + items_[2] + R"(", ")" + folder_ + R"(", "nope", ")" + items_[2] +
             R"("]})",
         R"({"success": true})", "abcc"},
        {"nothing named", Path(id), R"({"uuids": null})",
         R"({"success":false,"code":5020,"error":"'uuid' not set"})", "abcc"},
        {"one item to an unknown playlist", Path("nope"), R"({"uuid": ")" + items_[0] + R"("})",
         R"({"success":false,"code":5050,"error":"Playlist not found: nope"})", "abcc"},
        {"many to an unknown playlist", Path("nope"), R"({"uuids": [")" + items_[0] + R"("]})",
         R"({"success": false})", "abcc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto res = CallA("POST", c.target, c.body);
        EXPECT_EQ(res.result_int(), 200);
        EXPECT_EQ(res.body(), c.reply);
        // For the cases aimed at "nope" this shows that the items did not land in the existing
        // playlist instead.
        EXPECT_EQ(Titles(id), c.titlesAfter);
    }
    EXPECT_TRUE(Logged(*botA_, "PLAYLIST-ENTRY-ADD [alice] " + id + " " + items_[0] + " OK"));
    // The list form logs the item it adds and closes with a FIN line, unlike the single form,
    // which logs one line with the outcome.
    EXPECT_TRUE(Logged(*botA_, "PLAYLIST-ENTRY-BULKADD [alice] " + id + " " + items_[2]));
    EXPECT_TRUE(Logged(*botA_, "PLAYLIST-ENTRY-BULKADD-FIN [alice] " + id + " OK"));
}

TEST_F(PlaylistRoutesTest, OneListAddsAtMost1001Items) {
    // 2000 identifiers make a body of 80 KB: read whole, then cut.
    for (size_t count : {size_t{1001}, size_t{1500}, size_t{2000}}) {
        SCOPED_TRACE(count);
        const std::string id = MakePlaylist(*botA_, "p" + std::to_string(count));
        // One identifier repeated count times is enough, because duplicates are kept. For 1001 the
        // remainder by 5 is 1, so the list is all "b".
        nlohmann::json body = {{"uuids", Ids(count, items_[count % 5])}};
        EXPECT_EQ(CallA("POST", Path(id), body.dump()).body(), R"({"success": true})");
        EXPECT_EQ(Entries(*botA_, id).size(), kMaxBulkAddPosition + 1);
        EXPECT_EQ(StoredEntries(*botA_, id).size(), kMaxBulkAddPosition + 1);
        const bool cut = count > kMaxBulkAddPosition + 1;
        EXPECT_EQ(Logged(*botA_, "PLAYLIST-ENTRY-BULKADD-FIN [alice] " + id + " TRUNC 1000 OK"),
                  cut);
        // Exactly one of the two closing lines may appear: with TRUNC when items were dropped,
        // without it otherwise.
        EXPECT_EQ(Logged(*botA_, "PLAYLIST-ENTRY-BULKADD-FIN [alice] " + id + " OK"), !cut);
    }
}

// A list that would take the playlist past kMaxPlaylistEntries adds none of
// its items; one that reaches it exactly is taken.
TEST_F(PlaylistRoutesTest, AddsThatWouldPassTheEntryCapAddNothing) {
    // Starts one entry below the cap, 9999 of 10000, so that a single place is left for the cases
    // to compete for.
    const std::string id = MakePlaylist(*botA_, "p", Ids(kMaxPlaylistEntries - 1, items_[0]));
    const std::string full =
        R"({"success":false,"code":5052,"error":"Playlist is full: at most 10000 entries"})";
    // Run in order on the same playlist. Two items for one place are refused as a whole, then one
    // item fills it, and from there both forms refuse. The last case succeeds on a full playlist
    // because skipped identifiers take no place.
    const struct {
        const char* name;
        std::string body, reply;
        size_t entriesAfter;
    } cases[] = {
        {"two items for one place",
         R"({"uuids": [")" + items_[1] + R"(", ")" + items_[2] + R"("]})", full,
         kMaxPlaylistEntries - 1},
        {"one item for one place", R"({"uuids": [")" + items_[1] + R"("]})", R"({"success": true})",
         kMaxPlaylistEntries},
        {"one more in the list form", R"({"uuids": [")" + items_[2] + R"("]})", full,
         kMaxPlaylistEntries},
        {"one more in the single form", R"({"uuid": ")" + items_[2] + R"("})", full,
         kMaxPlaylistEntries},
        {"skipped identifiers only", R"({"uuids": ["nope", ")" + folder_ + R"("]})",
         R"({"success": true})", kMaxPlaylistEntries},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto res = CallA("POST", Path(id), c.body);
        EXPECT_EQ(res.result_int(), 200);
        EXPECT_EQ(res.body(), c.reply);
        Ids entries = Entries(*botA_, id);
        EXPECT_EQ(entries.size(), c.entriesAfter);
        EXPECT_EQ(StoredEntries(*botA_, id), entries);
    }
    // The last place went to "b" from the second case. A "c" here would mean that a refused
    // request had still added something.
    EXPECT_EQ(Entries(*botA_, id).back(), items_[1]);
}

// Bytes that are not UTF-8 read as U+FFFD; the request is served.
TEST_F(PlaylistRoutesTest, InvalidUtf8InABodyReadsAsReplacementCharacters) {
    // 0xC3 opens a two-byte sequence, but a quote follows. The quote must survive as the end of
    // the string, so the two bad bytes give two replacement characters and nothing more.
    auto res = CallA("POST", "/api/v1/bot/playlists", "{\"name\": \"Mix\xFF\xC3\"}");
    EXPECT_EQ(res.body(), R"({"success": true})");
    auto playlist = botA_->PlaylistByName("Mix\uFFFD\uFFFD");
    ASSERT_TRUE(playlist);
    auto stored =
        botA_->Database->QueryText("SELECT name FROM playlists WHERE uuid = ?", {playlist->UUID});
    // Both levels are checked before the line below dereferences them.
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ(**stored, "Mix\uFFFD\uFFFD");
}

TEST_F(PlaylistRoutesTest, MoveSetsAnEntryBeforeTheTarget) {
    // The target is a position in the list before the move. For 0 to 2, "a" is taken out and set
    // before "c", giving "bacd"; for 1 to 2, "b" already stands before "c", so the move succeeds
    // without a change. Equal positions and those outside 0 to 3 are refused, and a target of 4
    // does not mean the end.
    const struct {
        int64_t index, target;
        bool moved;
        const char* after;
    } cases[] = {
        {0, 2, true, "bacd"},   {3, 1, true, "adbc"},   {1, 2, true, "abcd"},
        {0, 3, true, "bcad"},   {3, 0, true, "dabc"},   {2, 1, true, "acbd"},
        {1, 1, false, "abcd"},  {0, 4, false, "abcd"},  {4, 0, false, "abcd"},
        {-1, 0, false, "abcd"}, {0, -1, false, "abcd"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.index) + " -> " + std::to_string(c.target));
        const std::string id = MakePlaylist(*botA_, "p", Items("abcd"));
        nlohmann::json body = {{"index", c.index}, {"target", c.target}};
        auto res = CallA("POST", Path(id) + "/move", body.dump());
        EXPECT_EQ(res.result_int(), 200);
        EXPECT_EQ(res.body(), c.moved ? R"({"success": true})" : R"({"success": false})");
        EXPECT_EQ(Titles(id), c.after);
        ASSERT_TRUE(botA_->DeletePlaylist(botA_->PlaylistById(id)));
    }
    EXPECT_TRUE(Logged(*botA_, "Playlist-move: out of bounds."));

    // The last entry can only be reached by moving it forward.
    const std::string id = MakePlaylist(*botA_, "p", Items("abcd"));
    // To bring "a" to the end takes two moves: before "d" gives "bcad", then "d" before "a" gives
    // "bcda".
    EXPECT_EQ(CallA("POST", Path(id) + "/move", R"({"index": 0, "target": 3})").body(),
              R"({"success": true})");
    EXPECT_EQ(CallA("POST", Path(id) + "/move", R"({"index": 3, "target": 2})").body(),
              R"({"success": true})");
    EXPECT_EQ(Titles(id), "bcda");
    EXPECT_TRUE(Logged(*botA_, "PLAYLIST-MOVE [alice] " + id + " 3 -> 2 OK"));

    // A missing position is not read as 0. The reply has code 406 but, unlike that for an
    // undecodable body, no error text.
    for (const char* partial : {R"({"index": 1})", R"({"target": 1})", "{}"}) {
        EXPECT_EQ(CallA("POST", Path(id) + "/move", partial).body(),
                  R"({"success":false,"code":406})");
    }
}

TEST_F(PlaylistRoutesTest, RemovingEntries) {
    const std::string id = MakePlaylist(*botA_, "p", Items("abcde"));
    const std::string notFound = R"({"success":false,"code":404,"error":"Entry not found"})";
    // The HTTP status tells two failures apart: text that does not read as a position, including a
    // number too large for 64 bits, answers 200, and a readable position without an entry answers
    // 404. The body is the same. "+1" reads as 1 and removes "b", after which position 3 of "acde"
    // is "e".
    const struct {
        std::string index;
        int status;
        std::string reply;
        const char* after;
    } cases[] = {
        {"x", 200, notFound, "abcde"},
        {"1x", 200, notFound, "abcde"},
        {"+-1", 200, notFound, "abcde"},
        {"99999999999999999999", 200, notFound, "abcde"},
        {"5", 404, notFound, "abcde"},
        {"-1", 404, notFound, "abcde"},
        {"+1", 200, R"({"success": true})", "acde"},
        {"3", 200, R"({"success": true})", "acd"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        auto res = CallA("DELETE", Path(id) + "/" + c.index);
        EXPECT_EQ(res.result_int(), c.status);
        EXPECT_EQ(res.body(), c.reply);
        EXPECT_EQ(Titles(id), c.after);
    }
    EXPECT_TRUE(Logged(*botA_, "PLAYLIST-ENTRY-DEL [alice] " + id + " / 3 OK"));
}

TEST_F(PlaylistRoutesTest, BulkRemovalGoesFromTheHighestPositionOnce) {
    const std::string id = MakePlaylist(*botA_, "p", Items("abcde"));
    const std::string bulk = "/api/v1/bot/bulk/playlist/" + id + "/files";
    EXPECT_EQ(CallA("POST", bulk, R"({"op": "move", "files": [0]})").body(),
              R"({"success": false})");
    EXPECT_EQ(Titles(id), "abcde");

    // Positions refer to the list as sent, so removal has to run downwards: 3 takes "d", then 1
    // takes "b", leaving "ace". Upwards, removing 1 first would shift "e" into position 3 and
    // leave "acd". The repeated 3 counts once, and 9 and -1 match nothing without failing the
    // request.
    EXPECT_EQ(CallA("POST", bulk, R"({"op": "delete", "files": [1, 3, 3, 9, -1]})").body(),
              R"({"success": true})");
    EXPECT_EQ(Titles(id), "ace");
    std::vector<std::string> lines;
    // A match at position 0 means the message starts with this text, which also picks up the
    // closing FIN line.
    for (const std::string& m : Messages(*botA_))
        if (m.rfind("FILE-ENTRY-DEL-BULK", 0) == 0) lines.push_back(m);
    const std::string prefix = "FILE-ENTRY-DEL-BULK [alice] " + id + " ";
    // Comparing the whole vector checks order and number at once: 3 appears once, and positions
    // without an entry are logged too.
    EXPECT_EQ(lines,
              (std::vector<std::string>{prefix + "9", prefix + "3", prefix + "1", prefix + "-1",
                                        "FILE-ENTRY-DEL-BULK-FIN [alice] " + id + " OK"}));
}

TEST_F(PlaylistRoutesTest, DeletionNeedsTheRightToDeleteFiles) {
    const std::string id = MakePlaylist(*botA_, "p", Items("ab"));
    auto res = CallA("DELETE", Path(id));
    // The refusal is plain text with status 403, not a JSON reply.
    EXPECT_EQ(res.result_int(), 403);
    EXPECT_EQ(res.body(), "Forbidden\n");
    EXPECT_TRUE(Logged(*botA_, "User may not delete filesalice"));
    // Emptying it needs no right.
    EXPECT_EQ(CallA("DELETE", Path(id) + "/0").body(), R"({"success": true})");
    // Position 0 again: the request before removed "a", so "b" has moved up.
    EXPECT_EQ(CallA("POST", "/api/v1/bot/bulk/playlist/" + id + "/files",
                    R"({"op": "delete", "files": [0]})")
                  .body(),
              R"({"success": true})");
    EXPECT_EQ(Titles(id), "");

    // The same request from an account that holds the right. The row must be gone from the
    // database as well as from memory.
    res = Call("DELETE", Path(id), *botA_, adminA_);
    EXPECT_EQ(res.body(), R"({"success": true})");
    EXPECT_TRUE(Logged(*botA_, "PLAYLIST-DEL [admin] " + id + " OK"));
    EXPECT_FALSE(botA_->PlaylistById(id));
    EXPECT_EQ(**botA_->Database->QueryInt("SELECT COUNT(*) FROM playlists WHERE uuid = ?", {id}),
              0);
    // A second deletion gets past the check of the right and fails on the lookup, this time with
    // 404 as status and as code.
    res = Call("DELETE", Path(id), *botA_, adminA_);
    EXPECT_EQ(res.result_int(), 404);
    EXPECT_EQ(res.body(), R"({"success":false,"code":404,"error":"Playlist not found"})");
}

TEST_F(PlaylistRoutesTest, EveryRouteNamingAMissingPlaylistAnswers404) {
    const std::string notFound = R"({"success":false,"code":404,"error":"Playlist not found"})";
    // Adding is not in this table because it answers a missing playlist with status 200, as
    // AddingOneItemOrMany shows. Deleting a whole playlist needs a right that alice lacks, so that
    // 404 is checked with the admin above.
    const struct {
        std::string method, target, body;
    } cases[] = {
        {"GET", Path("nope"), ""},
        {"PATCH", Path("nope"), R"({"name": "x"})"},
        {"DELETE", Path("nope") + "/0", ""},
        {"POST", Path("nope") + "/move", R"({"index": 0, "target": 1})"},
        {"POST", "/api/v1/bot/bulk/playlist/nope/files", R"({"op": "delete", "files": [0]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        auto res = CallA(c.method, c.target, c.body);
        EXPECT_EQ(res.result_int(), 404);
        EXPECT_EQ(res.body(), notFound);
    }
}

// A user of bot B reaches none of bot A's playlists, whatever the path or
// body names, and cannot put A's items into B's playlists.
TEST_F(PlaylistRoutesTest, AnotherBotsPlaylistsAndItemsAreOutOfReach) {
    const std::string a = MakePlaylist(*botA_, "a-list", Items("abc"));
    const std::string b = MakePlaylist(*botB_, "b-list");
    // Holds all privileges, but on bot B: they must not open anything on bot A.
    const TestUser bAdmin = AddUser(*botB_, "badmin", kAllPrivileges);
    const std::string notFound = R"({"success":false,"code":404,"error":"Playlist not found"})";

    for (const TestUser& user : {userB_, bAdmin}) {
        SCOPED_TRACE(user.name);
        // Without the right to delete, the refusal comes before the lookup.
        const bool mayDelete = user.name == "badmin";
        // Built inside the loop because the reply to a deletion depends on the user. The last case
        // reports success although A's item is unknown to bot B, since the list form skips it;
        // that nothing was added shows in the check at the end.
        const struct {
            std::string method, target, body;
            int status;
            std::string reply;
        } cases[] = {
            {"GET", Path(a), "", 404, notFound},
            {"PATCH", Path(a), R"({"name": "taken"})", 404, notFound},
            {"POST", Path(a), R"({"uuid": ")" + items_[0] + R"("})", 200,
             R"({"success":false,"code":5050,"error":"Playlist not found: )" + a + R"("})"},
            {"POST", Path(a), R"({"uuids": [")" + items_[0] + R"("]})", 200,
             R"({"success": false})"},
            {"DELETE", Path(a), "", mayDelete ? 404 : 403, mayDelete ? notFound : "Forbidden\n"},
            {"DELETE", Path(a) + "/0", "", 404, notFound},
            {"POST", Path(a) + "/move", R"({"index": 0, "target": 2})", 404, notFound},
            {"POST", "/api/v1/bot/bulk/playlist/" + a + "/files",
             R"({"op": "delete", "files": [0, 1, 2]})", 404, notFound},
            {"POST", Path(b), R"({"uuid": ")" + items_[0] + R"("})", 200,
             R"({"success":false,"code":5051,"error":"Track not found: )" + items_[0] + R"("})"},
            {"POST", Path(b), R"({"uuids": [")" + items_[0] + R"("]})", 200,
             R"({"success": true})"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.method + " " + c.target);
            auto res = Call(c.method, c.target, *botB_, user, c.body);
            EXPECT_EQ(res.result_int(), c.status);
            EXPECT_EQ(res.body(), c.reply);
        }
        auto list = Json(Call("GET", "/api/v1/bot/playlists", *botB_, user));
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0]["uuid"], b);
    }
    // Checked after both users have run all cases. One accepted rename, move or removal would show
    // here.
    EXPECT_EQ(Titles(a), "abc");
    EXPECT_EQ(botA_->PlaylistById(a)->Name, "a-list");
    EXPECT_TRUE(Entries(*botB_, b).empty());
}

}  // namespace
}  // namespace vcjuke::routestest
