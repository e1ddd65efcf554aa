// File list and file editing routes: the ETag and 304, folders, patches,
// deletes, and the bulk operations with their caps and folder-cycle checks,
// each also against another bot's identifiers.
#include "api/file_routes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "library_route_fixture.h"

namespace vcjuke::routestest {
namespace {

using ::testing::Contains;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// Sends real requests through the route handlers as a chosen user of a chosen bot, then checks
// three things against each other: the reply, the bot's library as its snapshot shows it, and the
// bot's log messages. Library items are first put in directly through the bot, so a test depends
// only on the route it is about. Two bots exist side by side, and identifiers of one are offered
// to the other to show that they count as unknown there. Many refusals still come with status 200
// and are told only by the body, so the tests compare whole body texts, spaces included. Within a
// test the steps build on each other and cannot be reordered freely.
class FileRoutesTest : public LibraryRouteTest {
protected:
    // Without a bot and user the request goes out as bot A's admin. The reply is returned
    // unchecked, so a caller that ignores it learns of a refusal only from the library's state.
    Reply Bulk(const nlohmann::json& body, const Bot* bot = nullptr,
               const TestUser* user = nullptr) {
        return Send("POST", "/api/v1/bot/bulk/files",
                    As(bot ? *bot : *botA_, user ? *user : adminA_), body.dump());
    }
    Reply Patch(const std::string& id, const nlohmann::json& body) {
        return Send("PATCH", "/api/v1/bot/files/" + id, As(*botA_, adminA_), body.dump());
    }
    // The new identifier is found by searching the snapshot for the title, and the first match
    // wins. Titles must therefore be unique within a bot, or the identifier of an older item comes
    // back. The result is empty if no item has the title.
    std::string AddUrlItem(Bot& bot, const std::string& title, const std::string& parent = "") {
        EXPECT_TRUE(bot.AddUrl("https://example.com/" + title, title, parent, User{}));
        for (const auto& item : bot.FilesSnapshot())
            if (item->Title == title) return item->UUID;
        return {};
    }
    // A chain of `depth` nested folders below the top level; the deepest last.
    std::vector<std::string> Chain(Bot& bot, int depth, const std::string& prefix) {
        // Each folder gets the one before it as parent. Depth 3 with prefix "f" gives f0 at the
        // top level, f1 in f0 and f2 in f1, so back() is the innermost.
        std::vector<std::string> ids;
        for (int i = 0; i < depth; ++i)
            ids.push_back(
                AddFolder(bot, prefix + std::to_string(i), ids.empty() ? "" : ids.back()));
        return ids;
    }
};

TEST_F(FileRoutesTest, ListAnswers304ForItsETagUntilTheLibraryChanges) {
    const std::string folder = AddFolder(*botA_, "Folder");
    const std::string url = AddUrlItem(*botA_, "Song", folder);
    const std::string admin = As(*botA_, adminA_);

    auto first = Send("GET", "/api/v1/bot/files", admin);
    ASSERT_EQ(first.result_int(), 200);
    const std::string etag(first["ETag"]);
    EXPECT_EQ(etag, botA_->GetFileETag());
    EXPECT_EQ(first.body().back(), '\n');
    auto list = Json(first);
    // Asserted rather than expected, because the lines below index both entries.
    ASSERT_THAT(list, SizeIs(2));
    EXPECT_EQ(list[0]["uuid"], folder);
    EXPECT_EQ(list[1]["parent"], folder);
    EXPECT_FALSE(list[1].contains("path"));  // hidden in views

    // The ETag is sent back exactly as received, without quotes. The session's header text is
    // followed directly by the extra header, so each added header has to bring its own line end.
    auto same = Send("GET", "/api/v1/bot/files", admin + "If-None-Match: " + etag + "\r\n");
    EXPECT_EQ(same.result_int(), 304);
    EXPECT_EQ(same.body(), "");
    // Quoted or listed forms are other texts.
    EXPECT_EQ(Send("GET", "/api/v1/bot/files", admin + "If-None-Match: \"" + etag + "\"\r\n")
                  .result_int(),
              200);

    // The library has not changed since the first request, so the unpacked body must equal that
    // first plain body byte for byte.
    auto zipped = Send("GET", "/api/v1/bot/files", admin + "Accept-Encoding: gzip\r\n");
    EXPECT_EQ(zipped["Content-Encoding"], "gzip");
    EXPECT_EQ(webtest::Gunzip(zipped.body()), first.body());

    // Every kind of change renews the ETag.
    std::string current = etag;
    // Asks with the latest ETag and then keeps the new one, so each call tests just the change
    // made right before it. Comparing with the first ETag throughout would miss a later change
    // that renews nothing.
    auto changed = [&](const char* what) {
        auto res = Send("GET", "/api/v1/bot/files", admin + "If-None-Match: " + current + "\r\n");
        EXPECT_EQ(res.result_int(), 200) << what;
        EXPECT_NE(res["ETag"], current) << what;
        current = std::string(res["ETag"]);
    };
    Patch(url, {{"title", "New"}});
    changed("patch");
    // The inner braces make a JSON array holding one string, and the empty parent takes the item
    // out of its folder to the top level.
    Bulk({{"op", "move"}, {"files", {url}}, {"parent", ""}});
    changed("move");
    Send("POST", "/api/v1/bot/folders", admin, R"({"name":"Other"})");
    changed("folder");
    Send("DELETE", "/api/v1/bot/files/" + url, admin);
    changed("delete");
}

TEST_F(FileRoutesTest, ListShowsOnlyTheSessionsBot) {
    AddUrlItem(*botA_, "A-song");
    AddUrlItem(*botB_, "B-song");
    // Two items exist in all, one in each bot, so a size of one shows that the list is filtered by
    // bot.
    auto list = Json(Send("GET", "/api/v1/bot/files", As(*botB_, userB_)));
    ASSERT_THAT(list, SizeIs(1));
    EXPECT_EQ(list[0]["title"], "B-song");
    // A's ETag means nothing to B's list.
    auto res = Send("GET", "/api/v1/bot/files",
                    As(*botB_, userB_) + "If-None-Match: " + botA_->GetFileETag() + "\r\n");
    EXPECT_EQ(res.result_int(), 200);
}

TEST_F(FileRoutesTest, FoldersAreMadeInTheBotsOwnFolders) {
    const std::string admin = As(*botA_, adminA_);
    const std::string parent = AddFolder(*botA_, "Parent");
    const std::string foreign = AddFolder(*botB_, "B-folder");
    struct Case {
        std::string body;
        std::string reply;
    } cases[] = {
        {R"({"name":"Inside","parent":")" + parent + "\"}", R"({"success": true})"},
        {R"({"name":"Foreign","parent":")" + foreign + "\"}", R"({"success": true})"},
        {R"({"name":""})", R"({"success": false})"},
        {"{}", R"({"success": false})"},
        {R"({"name":["x"]})",
         R"({"success":false,"code":406,"error":"cannot decode list into text for key name"})"},
    };
    // A wrong type reports code 406 inside the body while the HTTP status stays 200, as it does
    // for the other cases.
    for (const auto& c : cases) {
        auto res = Send("POST", "/api/v1/bot/folders", admin, c.body);
        EXPECT_EQ(res.result_int(), 200) << c.body;
        EXPECT_EQ(res.body(), c.reply) << c.body;
    }
    std::map<std::string, std::string> parents;
    for (const auto& f : botA_->FilesSnapshot()) parents[f->Title] = f->ParentUUID;
    EXPECT_EQ(parents["Inside"], parent);
    // A parent from another bot is no error: the folder is still made, but at the top level. Bot B
    // keeps just the one folder it started with.
    EXPECT_EQ(parents["Foreign"], "");
    EXPECT_THAT(botB_->FilesSnapshot(), SizeIs(1));
    EXPECT_THAT(Messages(*botA_), Contains("FOLDER-ADD [admin] Inside OK"));
    EXPECT_THAT(Messages(*botA_), Contains("FOLDER-ADD [admin] FAIL"));
}

TEST_F(FileRoutesTest, PatchChangesGivenTagsAndOnlyToValidParents) {
    const std::string outer = AddFolder(*botA_, "Outer");
    const std::string inner = AddFolder(*botA_, "Inner", outer);
    const std::string song = AddUrlItem(*botA_, "Song", outer);
    const std::string foreign = AddFolder(*botB_, "B-folder");

    EXPECT_EQ(Patch(song, {{"title", "T"}, {"artist", "Ar"}}).body(), R"({"success": true})");
    auto item = Item(*botA_, song);
    EXPECT_EQ(item->Title, "T");
    EXPECT_EQ(item->Artist, "Ar");
    EXPECT_EQ(item->ParentUUID, outer);
    // The search text follows the patched tags in lower case, artist before title: "Ar" and "T"
    // give "ar t".
    EXPECT_NE(item->SearchRef.find("ar t"), std::string::npos);
    EXPECT_THAT(Messages(*botA_), Contains("FILE-PATCH [admin] (" + song + ") OK"));
    // An empty text is a value and clears the title, while the artist, absent from this request,
    // keeps its value.
    Patch(song, {{"album", ""}, {"title", ""}});
    EXPECT_EQ(Item(*botA_, song)->Title, "");
    EXPECT_EQ(Item(*botA_, song)->Artist, "Ar");

    // The moves run in order and each expected parent rests on the ones before. Outer cannot enter
    // inner while inner lies in outer, but once inner is at the top level the same move succeeds.
    struct Move {
        std::string id, parent, expected;
    } moves[] = {
        {song, inner, inner},     {song, song, inner},  // itself: ignored
        {song, "nothing", inner},                       // no folder: ignored
        {song, foreign, inner},                         // another bot's folder: ignored
        {song, "", ""},                                 // top level
        {outer, inner, ""},                             // a folder into its own sub-folder: ignored
        {inner, "", ""},          {outer, inner, inner},  // no longer inside: allowed
    };
    for (const auto& m : moves) {
        // An ignored parent is also answered with success, so only the stored parent shows whether
        // the move took place.
        EXPECT_EQ(Patch(m.id, {{"parent", m.parent}}).body(), R"({"success": true})");
        EXPECT_EQ(ParentOf(*botA_, m.id), m.expected) << m.id << " -> " << m.parent;
    }
    auto missing = Patch("nothing", {{"title", "x"}});
    EXPECT_EQ(missing.result_int(), 404);
    EXPECT_EQ(missing.body(), "Not Found\n");
    EXPECT_EQ(
        Patch(song, {{"title", 1}}).body(),
        R"({"success":false,"code":406,"error":"cannot decode number into text for key title"})");
}

TEST_F(FileRoutesTest, AnotherBotsItemsCannotBeReadChangedOrDeleted) {
    const std::string songA = AddUrlItem(*botA_, "A-song");
    const std::string folderA = AddFolder(*botA_, "A-folder");
    const std::string folderB = AddFolder(*botB_, "B-folder");
    const std::string songB = AddUrlItem(*botB_, "B-song");
    const std::string boss = As(*botB_, adminB_);

    EXPECT_EQ(Send("PATCH", "/api/v1/bot/files/" + songA, boss, R"({"title":"x"})").result_int(),
              404);
    EXPECT_EQ(Send("DELETE", "/api/v1/bot/files/" + songA, boss).result_int(), 404);
    // Bulk operations skip foreign identifiers and report a count of zero, where the single-item
    // routes above answer 404.
    EXPECT_EQ(Bulk({{"op", "delete"}, {"files", {songA, folderA}}}, &*botB_, &adminB_).body(),
              R"({"success": true, "deleted": 0})");
    EXPECT_EQ(
        Bulk({{"op", "move"}, {"files", {songA}}, {"parent", folderB}}, &*botB_, &adminB_).body(),
        R"({"success": true, "moved": 0})");
    // A foreign parent rejects the whole bulk move, unlike a patch, which ignores such a parent
    // and reports success.
    EXPECT_EQ(
        Bulk({{"op", "move"}, {"files", {songB}}, {"parent", folderA}}, &*botB_, &adminB_).body(),
        R"({"success":false,"code":406,"error":"Parent is not valid"})");
    EXPECT_EQ(Item(*botA_, songA)->Title, "A-song");
    EXPECT_EQ(ParentOf(*botA_, songA), "");
    EXPECT_EQ(ParentOf(*botB_, songB), "");
    EXPECT_THAT(botA_->FilesSnapshot(), SizeIs(2));
}

TEST_F(FileRoutesTest, DeleteRemovesEmptyItemsOnly) {
    const std::string folder = AddFolder(*botA_, "Full");
    const std::string song = AddUrlItem(*botA_, "Song", folder);
    const std::string admin = As(*botA_, adminA_);
    auto full = Send("DELETE", "/api/v1/bot/files/" + folder, admin);
    EXPECT_EQ(full.body(), R"({"success": false})");
    EXPECT_THAT(Messages(*botA_), Contains("FILE-DELETE [admin] (" + folder + ") NOK"));
    // The song has to go first, since the folder can be deleted only when empty. A second delete
    // of the folder then finds nothing and gives 404.
    EXPECT_EQ(Send("DELETE", "/api/v1/bot/files/" + song, admin).body(), R"({"success": true})");
    EXPECT_EQ(Send("DELETE", "/api/v1/bot/files/" + folder, admin).body(), R"({"success": true})");
    EXPECT_THAT(Messages(*botA_), Contains("FILE-DELETE [admin] (" + folder + ") OK"));
    EXPECT_EQ(Send("DELETE", "/api/v1/bot/files/" + folder, admin).result_int(), 404);
}

TEST_F(FileRoutesTest, BulkDeleteLooksAtTheFirst51AndCountsWhatWent) {
    std::vector<std::string> ids;
    for (int i = 0; i < 60; ++i) ids.push_back(AddUrlItem(*botA_, "s" + std::to_string(i)));
    EXPECT_EQ(Bulk({{"op", "delete"}, {"files", ids}}).body(),
              R"({"success": true, "deleted": 51})");
    // Of 60 items, indexes 0 to 50 are deleted and 9 remain, ids[51] being the first of them.
    EXPECT_THAT(botA_->FilesSnapshot(), SizeIs(9));
    EXPECT_TRUE(botA_->HasTrack(ids[51]));
    EXPECT_THAT(Messages(*botA_), Contains("FILE-ENTRY-DELETE-FIN [admin] 51 OK"));

    // A folder goes once its items went earlier in the same request; one
    // that still holds an item is kept and not counted.
    const std::string emptied = AddFolder(*botA_, "Emptied");
    const std::string inside = AddUrlItem(*botA_, "inside", emptied);
    const std::string kept = AddFolder(*botA_, "Kept");
    AddUrlItem(*botA_, "stays", kept);
    // The order of the list matters: "inside" goes before its folder, which is empty by its turn.
    // These two make the count, and the unknown identifier does not fail the request.
    EXPECT_EQ(Bulk({{"op", "delete"}, {"files", {inside, emptied, kept, "nothing"}}}).body(),
              R"({"success": true, "deleted": 2})");
    EXPECT_FALSE(botA_->HasTrack(emptied));
    EXPECT_TRUE(botA_->HasTrack(kept));
    EXPECT_THAT(Messages(*botA_), Contains("FILE-ENTRY-DELETE-BULK [admin] " + kept + " NOK"));
}

TEST_F(FileRoutesTest, BulkMoveLooksAtTheFirst101AndValidatesItsParent) {
    const std::string target = AddFolder(*botA_, "Target");
    std::vector<std::string> ids;
    for (int i = 0; i < 150; ++i) ids.push_back(AddUrlItem(*botA_, "s" + std::to_string(i)));
    ids.insert(ids.begin(), {"nothing", target});  // skipped, still counted against the cap
    // The two entries put in front shift the songs, so s0 is at index 2. The first 101 entries are
    // indexes 0 to 100, and less the two skipped ones that leaves 99 moves, with s99 at index 101
    // untouched.
    EXPECT_EQ(Bulk({{"op", "move"}, {"files", ids}, {"parent", target}}).body(),
              R"({"success": true, "moved": 99})");
    EXPECT_EQ(ParentOf(*botA_, ids[100]), target);
    EXPECT_EQ(ParentOf(*botA_, ids[101]), "");
    EXPECT_THAT(Messages(*botA_), Contains("FILE-ENTRY-MOVE-FIN [admin] -> " + target + " 99 OK"));

    // An empty parent means the top level, whereas leaving the key out, as in the next request, is
    // an error.
    EXPECT_EQ(Bulk({{"op", "move"}, {"files", {ids[2]}}, {"parent", ""}}).body(),
              R"({"success": true, "moved": 1})");
    EXPECT_EQ(ParentOf(*botA_, ids[2]), "");
    EXPECT_EQ(Bulk({{"op", "move"}, {"files", {ids[3]}}}).body(),
              R"({"success":false,"code":406,"error":"Need to specify a parent"})");
    // ids[4] is an existing item of this bot but a song, and only a folder can be a parent.
    EXPECT_EQ(Bulk({{"op", "move"}, {"files", {ids[3]}}, {"parent", ids[4]}}).body(),
              R"({"success":false,"code":406,"error":"Parent is not valid"})");
    EXPECT_EQ(
        Bulk({{"op", "move"}, {"files", "x"}, {"parent", ""}}).body(),
        R"({"success":false,"code":406,"error":"cannot decode text into list for key files"})");
    // An unknown operation gets status 200 with an empty body and moves nothing.
    auto other = Bulk({{"op", "copy"}, {"files", {ids[3]}}});
    EXPECT_EQ(other.result_int(), 200);
    EXPECT_EQ(other.body(), "");
    EXPECT_EQ(ParentOf(*botA_, ids[3]), target);
}

TEST_F(FileRoutesTest, BulkMoveSkipsFoldersThatWouldContainTheirTarget) {
    const std::string a = AddFolder(*botA_, "A");
    const std::string b = AddFolder(*botA_, "B", a);
    const std::string song = AddUrlItem(*botA_, "Song");
    // B lies in A, so moving A there would close a loop. Only A is skipped; the song in the same
    // request still moves and makes the count 1.
    EXPECT_EQ(Bulk({{"op", "move"}, {"files", {a, song}}, {"parent", b}}).body(),
              R"({"success": true, "moved": 1})");
    EXPECT_EQ(ParentOf(*botA_, a), "");
    EXPECT_EQ(ParentOf(*botA_, song), b);
    EXPECT_THAT(Messages(*botA_),
                Contains("FILE-ENTRY-MOVE-BULK [admin] RECURSION FOUND, SKIPPING"));

    // 21 folders above the target are followed; one more is too deep.
    const std::string loose = AddFolder(*botA_, "Loose");
    // The chain runs from f0 to f20 and the target is f20 itself, so the 21 folders include the
    // target.
    auto fits = Chain(*botA_, 21, "f");
    EXPECT_EQ(Bulk({{"op", "move"}, {"files", {loose}}, {"parent", fits.back()}}).body(),
              R"({"success": true, "moved": 1})");
    const std::string other = AddFolder(*botA_, "Other");
    auto deep = Chain(*botA_, 22, "d");
    // This folder is not part of the chain, so depth alone stops it: 22 folders from d0 to d21
    // exceed the limit. The request still reports success, with nothing moved.
    EXPECT_EQ(Bulk({{"op", "move"}, {"files", {other}}, {"parent", deep.back()}}).body(),
              R"({"success": true, "moved": 0})");
    EXPECT_THAT(Messages(*botA_), Contains("FILE-ENTRY-MOVE-BULK [admin] RECURSION LIMIT HIT"));
    // Items that are no folders never contain anything.
    EXPECT_EQ(Bulk({{"op", "move"}, {"files", {song}}, {"parent", deep.back()}}).body(),
              R"({"success": true, "moved": 1})");
}

}  // namespace
}  // namespace vcjuke::routestest
