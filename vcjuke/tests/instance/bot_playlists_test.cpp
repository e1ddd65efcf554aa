// Playlists of a bot: limits, entries, ordering, storage and playing an entry.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <set>
#include <thread>

#include "instance/bot_instance.h"
#include "media_fixtures.h"
#include "model/media_info.h"
#include "model/playlist.h"
#include "support/wait_until.h"
#include "util/crypto_util.h"

namespace vcjuke::testing {
namespace {

using ::testing::ElementsAre;

// Adds shorthands for creating playlists and items and for reading entry rows straight from the
// database, so that tests can compare what is stored with what is in memory.
class PlaylistsTest : public LibraryFixture {
protected:
    // Gives null when the bot refuses the playlist, which the limit and failure tests rely on.
    std::shared_ptr<Playlist> create(const std::string& name) {
        auto p = std::make_shared<Playlist>();
        p->UUID = NewUuid();
        p->Name = name;
        return bot_->RegisterPlaylist(p, user_) ? p : nullptr;
    }
    // Adds a URL item as a cheap track that needs no media file. Its id is read from the end of
    // the snapshot, where new items go.
    std::string url(const std::string& title) {
        EXPECT_TRUE(bot_->AddUrl("http://127.0.0.1/" + title, title, "", user_));
        return bot_->FilesSnapshot().back()->UUID;
    }
    // Returns pairs of file id and position in stored order, without going through the Playlist
    // object.
    std::vector<std::pair<std::string, int64_t>> storedEntries(const std::string& id) {
        std::vector<std::pair<std::string, int64_t>> rows;
        auto s = bot_->Database->Query(
            "SELECT file, position FROM playlists_files WHERE playlist = ? ORDER BY position", {id},
            [&](const SqlRow& r) { rows.emplace_back(r.TextAt(0), r.IntAt(1)); });
        EXPECT_TRUE(s);
        return rows;
    }
};

TEST_F(PlaylistsTest, LimitsOfPlaylists) {
    // A limit of 20 allows 20 playlists, but 500 allows just 100, so there is a ceiling that the
    // bot's own limit cannot raise.
    struct Case {
        int64_t limit;
        int allowed;
    } cases[] = {{20, 20}, {500, 100}};
    for (const auto& c : cases) {
        bot_->LimitPlaylists = c.limit;
        // Counts on from the playlists that exist: the second case starts at 20 and creates 80
        // more.
        for (int i = static_cast<int>(bot_->PlaylistList().size()); i < c.allowed; ++i)
            ASSERT_TRUE(create("p" + std::to_string(i))) << c.limit;
        EXPECT_FALSE(create("one too many")) << c.limit;
        EXPECT_EQ(bot_->PlaylistList().size(), static_cast<size_t>(c.allowed));
        EXPECT_TRUE(logHas("Exceeding playlist limits."));
    }
    auto rows = bot_->Database->QueryInt("SELECT COUNT(*) FROM playlists");
    // The two refused playlists have left no rows.
    EXPECT_EQ(**rows, 100);
}

TEST_F(PlaylistsTest, AddResultCodes) {
    auto p = create("p");
    std::string track = url("t");
    ASSERT_TRUE(bot_->AddFolder("folder", std::nullopt, user_));
    std::string folder = bot_->FilesSnapshot().back()->UUID;

    auto ok = bot_->AddToPlaylist(p->UUID, track);
    EXPECT_TRUE(ok.ok);
    EXPECT_EQ(ok.code, 200);
    auto no_playlist = bot_->AddToPlaylist("nope", track);
    EXPECT_EQ(no_playlist.code, 5050);
    EXPECT_EQ(no_playlist.error, "Playlist not found: nope");
    // A folder is in the library but is no track, so it gets the same code and text as an id that
    // does not exist.
    for (const std::string& id : {folder, std::string("missing")}) {
        auto r = bot_->AddToPlaylist(p->UUID, id);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.code, 5051);
        EXPECT_EQ(r.error, "Track not found: " + id);
    }
    // The same item twice: two entries, stored at positions 0 and 1.
    ASSERT_TRUE(bot_->AddToPlaylist(p->UUID, track).ok);
    EXPECT_THAT(storedEntries(p->UUID),
                ElementsAre(std::make_pair(track, 0), std::make_pair(track, 1)));
}

TEST_F(PlaylistsTest, RemoveByIndexChecksBounds) {
    auto p = create("p");
    std::string a = url("a"), b = url("b");
    ASSERT_TRUE(bot_->AddToPlaylist(p->UUID, a).ok);
    ASSERT_TRUE(bot_->AddToPlaylist(p->UUID, b).ok);
    EXPECT_FALSE(bot_->PlaylistRemoveByIndex(*p, -1));
    // With two entries the valid indexes are 0 and 1, so 2 is the first one past the end.
    EXPECT_FALSE(bot_->PlaylistRemoveByIndex(*p, 2));
    EXPECT_THAT(p->EntriesSnapshot(), ElementsAre(a, b));
    EXPECT_TRUE(bot_->PlaylistRemoveByIndex(*p, 0));
    EXPECT_THAT(p->EntriesSnapshot(), ElementsAre(b));
}

TEST(PlaylistEntries, MoveStandsBeforeTheTarget) {
    // The target is an index into the list before the move, and the entry ends up in front of what
    // stood there. Moving 0 to 2 puts "a" before "c" and gives b, a, c, d. Moving 1 to 2 counts as
    // a move though "b" already stands before "c", while 1 to 1 does not. Target 4 is out of
    // range, so a move cannot put an entry behind the last one.
    struct Case {
        int64_t index, target;
        bool moved;
        std::vector<std::string> result;
    } cases[] = {
        {0, 2, true, {"b", "a", "c", "d"}},  {3, 1, true, {"a", "d", "b", "c"}},
        {1, 2, true, {"a", "b", "c", "d"}},  {2, 0, true, {"c", "a", "b", "d"}},
        {1, 1, false, {"a", "b", "c", "d"}}, {-1, 0, false, {"a", "b", "c", "d"}},
        {0, 4, false, {"a", "b", "c", "d"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> entries = {"a", "b", "c", "d"};
        EXPECT_EQ(MovePlaylistEntry(entries, c.index, c.target), c.moved)
            << c.index << "->" << c.target;
        EXPECT_EQ(entries, c.result) << c.index << "->" << c.target;
    }
}

TEST(PlaylistEntries, PositionsSortHighestFirst) {
    // Highest first lets positions be removed one after another: taking out 5 does not shift 3 or
    // 1, whereas starting with 1 would shift both of the others.
    PlaylistFileIds ids{{1, 5, 3}};
    ids.Sort();
    EXPECT_THAT(ids.positions, ElementsAre(5, 3, 1));
}

// An add is taken whole or not at all: never past kMaxPlaylistEntries.
TEST(PlaylistEntries, AppendStopsAtTheCap) {
    const size_t cap = kMaxPlaylistEntries;
    // With one free place an add of two is refused whole instead of being cut to one. An empty add
    // succeeds even on a list that is already 5 past the cap, because it makes nothing longer.
    struct Case {
        size_t before, added;
        bool taken;
    } cases[] = {
        {cap - 1, 1, true}, {cap, 1, false},     {cap - 1, 2, false},
        {0, cap, true},     {0, cap + 1, false}, {cap + 5, 0, true},
    };
    for (const auto& c : cases) {
        Playlist p;
        p.Entries.assign(c.before, "old");
        EXPECT_EQ(p.AppendEntries(std::vector<std::string>(c.added, "new")), c.taken)
            << c.before << " + " << c.added;
        EXPECT_EQ(p.Entries.size(), c.taken ? c.before + c.added : c.before);
    }
}

TEST_F(PlaylistsTest, AddingPastTheEntryCapIsRefused) {
    auto p = create("full");
    std::string a = url("a");
    {
        // Fills the list directly to 9999 entries, one below the cap of 10000. The scope ends
        // before SavePlaylist, so the playlist's lock is not held during the save.
        std::lock_guard lock(p->Lock);
        p->Entries.assign(kMaxPlaylistEntries - 1, a);
    }
    ASSERT_TRUE(bot_->SavePlaylist(*p));
    EXPECT_TRUE(bot_->AddToPlaylist(p->UUID, a).ok);  // exactly at the cap
    auto refused = bot_->AddToPlaylist(p->UUID, a);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.code, kPlaylistFull);
    EXPECT_EQ(refused.error, "Playlist is full: at most 10000 entries");
    EXPECT_EQ(p->EntriesSnapshot().size(), kMaxPlaylistEntries);
    // The refused add has grown neither the list in memory nor the stored rows.
    EXPECT_EQ(storedEntries(p->UUID).size(), kMaxPlaylistEntries);
}

// A store writes the rows that changed, not the whole list, and what is
// stored reads back in the order of memory with the positions 0..n-1.
TEST_F(PlaylistsTest, StoresTouchOnlyChangedRowsAndKeepTheOrder) {
    auto p = create("p");
    std::string extra = url("extra"), gone = url("gone");
    std::vector<std::string> model;
    // These ids name no library items. Entries are stored and loaded without a check that the item
    // exists.
    for (int i = 0; i < 100; ++i) model.push_back("e" + std::to_string(i));
    {
        std::lock_guard lock(p->Lock);
        p->Entries = model;
    }
    // Saved before the triggers are created, so the first 100 inserts are not counted.
    ASSERT_TRUE(bot_->SavePlaylist(*p));
    // Every row that a statement inserts, changes or deletes is counted.
    for (const char* sql : {
             "CREATE TABLE touched (n INTEGER)",
             "INSERT INTO touched VALUES (0)",
             "CREATE TRIGGER t_ins AFTER INSERT ON playlists_files BEGIN "
             "UPDATE touched SET n = n + 1; END",
             "CREATE TRIGGER t_upd AFTER UPDATE ON playlists_files BEGIN "
             "UPDATE touched SET n = n + 1; END",
             "CREATE TRIGGER t_del AFTER DELETE ON playlists_files BEGIN "
             "UPDATE touched SET n = n + 1; END",
         })
        ASSERT_TRUE(bot_->Database->Exec(sql)) << sql;

    // Changes the entries under the playlist's lock, releases it, and then saves.
    auto edit = [&](const std::function<void(std::vector<std::string>&)>& change) {
        {
            std::lock_guard lock(p->Lock);
            change(p->Entries);
        }
        ASSERT_TRUE(bot_->SavePlaylist(*p));
    };
    // Each step is run twice, once on the bot and once on a plain vector called model, which is
    // then the expected result for memory and database alike. The steps build on each other: after
    // the append and the insert there are 102 entries, so deleting index 98 shifts just the three
    // rows behind it.
    struct Step {
        const char* name;
        std::function<void()> run;                              // on the bot
        std::function<void(std::vector<std::string>&)> expect;  // the same on the model
    } steps[] = {
        {"append", [&] { ASSERT_TRUE(bot_->AddToPlaylist(p->UUID, extra).ok); },
         [&](auto& m) { m.push_back(extra); }},
        {"insert in the middle", [&] { edit([&](auto& e) { e.insert(e.begin() + 50, gone); }); },
         [&](auto& m) { m.insert(m.begin() + 50, gone); }},
        {"move forward", [&] { edit([](auto& e) { MovePlaylistEntry(e, 10, 14); }); },
         [](auto& m) { MovePlaylistEntry(m, 10, 14); }},
        {"move back", [&] { edit([](auto& e) { MovePlaylistEntry(e, 90, 3); }); },
         [](auto& m) { MovePlaylistEntry(m, 90, 3); }},
        {"delete near the end",
         [&] {
             ASSERT_TRUE(bot_->PlaylistRemoveByIndex(*p, 98));
             ASSERT_TRUE(bot_->SavePlaylist(*p));
         },
         [](auto& m) { m.erase(m.begin() + 98); }},
        {"item removed from the library", [&] { ASSERT_TRUE(bot_->RemoveFile(gone)); },
         [&](auto& m) { std::erase(m, gone); }},
        {"delete the first",
         [&] {
             ASSERT_TRUE(bot_->PlaylistRemoveByIndex(*p, 0));
             ASSERT_TRUE(bot_->SavePlaylist(*p));
         },
         [](auto& m) { m.erase(m.begin()); }},
        {"rename only", [&] { edit([](auto&) {}); }, [](auto&) {}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        std::set<std::pair<std::string, int64_t>> before;
        for (const auto& row : storedEntries(p->UUID)) before.insert(row);
        step.run();
        step.expect(model);
        ASSERT_EQ(p->EntriesSnapshot(), model);
        // Not every step saves explicitly: the append and the removal of a library item have to
        // bring the rows up to date themselves.
        std::vector<std::pair<std::string, int64_t>> rows = storedEntries(p->UUID);
        std::set<std::pair<std::string, int64_t>> after(rows.begin(), rows.end());
        ASSERT_EQ(rows.size(), model.size());
        for (size_t i = 0; i < rows.size(); ++i)
            ASSERT_EQ(rows[i], std::make_pair(model[i], static_cast<int64_t>(i)));
        // No row that keeps its entry and position is written again.
        std::vector<std::pair<std::string, int64_t>> differing;
        // Holds the pairs found on one side only. Moving 10 to 14 changes positions 10 to 13,
        // which makes four old and four new pairs, so up to 8 row writes are allowed: enough to
        // delete and insert each changed row, but not to rewrite the list.
        std::set_symmetric_difference(before.begin(), before.end(), after.begin(), after.end(),
                                      std::back_inserter(differing));
        auto touched = bot_->Database->QueryInt("SELECT n FROM touched");
        // For the step that changes no entries the difference is empty, so not a single entry row
        // may be written.
        EXPECT_LE(**touched, static_cast<int64_t>(differing.size()));
        // Starts the count again for the next step.
        ASSERT_TRUE(bot_->Database->Exec("UPDATE touched SET n = 0"));
    }
    restart();
    EXPECT_EQ(bot_->PlaylistById(p->UUID)->EntriesSnapshot(), model);
}

// Rows whose positions have gaps or repeats (an older version's) load in
// their order and are written again as 0..n-1 by the next store.
TEST_F(PlaylistsTest, RowsWithGapsAreRewrittenInTheirOrder) {
    // The rows go in behind the bot's back and out of order. Sorted by position they are a, b,
    // then c and d sharing 9, then e.
    auto p = create("old");
    for (const auto& [file, position] : std::vector<std::pair<std::string, int64_t>>{
             {"c", 9}, {"a", 2}, {"b", 5}, {"d", 9}, {"e", 40}}) {
        ASSERT_TRUE(bot_->Database->Exec(
            "INSERT INTO playlists_files (playlist, file, position) VALUES (?, ?, ?)",
            {p->UUID, file, position}));
    }
    // The playlist in memory knows nothing of these rows until the bot is loaded again.
    restart();
    p = bot_->PlaylistById(p->UUID);
    auto loaded = p->EntriesSnapshot();
    ASSERT_EQ(loaded.size(), 5u);
    // c and d have the same position and may load either way round, so only the entries around
    // them are checked by name.
    EXPECT_THAT(std::vector<std::string>(loaded.begin(), loaded.begin() + 2),
                ElementsAre("a", "b"));
    EXPECT_EQ(loaded.back(), "e");
    std::string f = url("f");
    ASSERT_TRUE(bot_->AddToPlaylist(p->UUID, f).ok);
    // The order seen after the load is the reference, so the store has to keep whichever order c
    // and d came in. The six rows must now stand at 0 to 5.
    loaded.push_back(f);
    auto rows = storedEntries(p->UUID);
    ASSERT_EQ(rows.size(), loaded.size());
    for (size_t i = 0; i < rows.size(); ++i)
        EXPECT_EQ(rows[i], std::make_pair(loaded[i], static_cast<int64_t>(i)));
}

TEST_F(PlaylistsTest, ByNameIgnoresCase) {
    auto party = create("Party");
    auto umlaut = create("ÄRGER");
    EXPECT_EQ(bot_->PlaylistByName("PARTY"), party);
    // Case is ignored beyond ASCII too.
    EXPECT_EQ(bot_->PlaylistByName("ärger"), umlaut);
    // The whole name has to match; the beginning of one is not enough.
    EXPECT_EQ(bot_->PlaylistByName("part"), nullptr);
    EXPECT_TRUE(bot_->HasPlaylist(party->UUID));
    EXPECT_EQ(bot_->PlaylistById(umlaut->UUID), umlaut);
}

TEST_F(PlaylistsTest, NameOrderAndDeletionSurviveARestart) {
    auto p = create("Old");
    auto gone = create("Gone");
    std::string a = url("a"), b = url("b"), c = url("c");
    for (auto* id : {&a, &b, &c}) ASSERT_TRUE(bot_->AddToPlaylist(p->UUID, *id).ok);
    {
        std::lock_guard lock(p->Lock);
        p->Name = "New";
        // Moves c to the front, so a, b, c becomes c, a, b. The name changes under the same lock,
        // and one save stores both.
        ASSERT_TRUE(MovePlaylistEntry(p->Entries, 2, 0));
    }
    ASSERT_TRUE(bot_->SavePlaylist(*p));
    ASSERT_TRUE(bot_->AddToPlaylist(gone->UUID, a).ok);
    ASSERT_TRUE(bot_->DeletePlaylist(gone));
    EXPECT_FALSE(bot_->HasPlaylist(gone->UUID));

    restart();
    auto loaded = bot_->PlaylistById(p->UUID);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->Name, "New");
    EXPECT_THAT(loaded->EntriesSnapshot(), ElementsAre(c, a, b));
    EXPECT_FALSE(bot_->HasPlaylist(gone->UUID));
    // Deleting a playlist takes its entry rows with it, not just its own row.
    EXPECT_TRUE(storedEntries(gone->UUID).empty());
}

TEST_F(PlaylistsTest, FailedSaveKeepsStoredAndMemoryStateConsistent) {
    auto p = create("p");
    std::string a = url("a"), b = url("b");
    ASSERT_TRUE(bot_->AddToPlaylist(p->UUID, a).ok);
    // Created after the first add, so that one entry is stored and the next insert fails.
    ASSERT_TRUE(
        bot_->Database->Exec("CREATE TRIGGER no_entries BEFORE INSERT ON playlists_files BEGIN "
                             "SELECT RAISE(ABORT, 'nope'); END"));
    auto r = bot_->AddToPlaylist(p->UUID, b);
    EXPECT_FALSE(r.ok);
    // b must not stay in memory when its row could not be stored, or the two would disagree until
    // the next load.
    EXPECT_THAT(p->EntriesSnapshot(), ElementsAre(a));
    // The failed save rolled back: the earlier entry is still stored.
    EXPECT_THAT(storedEntries(p->UUID), ElementsAre(std::make_pair(a, 0)));
    EXPECT_TRUE(logHas("Could not save playlist"));
}

TEST_F(PlaylistsTest, FailedInsertOrDeleteLeavesTheMapAlone) {
    ASSERT_TRUE(bot_->Database->Exec(
        "CREATE TRIGGER no_new BEFORE INSERT ON playlists BEGIN SELECT RAISE(ABORT, 'x'); END"));
    EXPECT_FALSE(create("p"));
    // A playlist whose row was refused must not be listed, as it would vanish at the next restart.
    EXPECT_TRUE(bot_->PlaylistList().empty());
    ASSERT_TRUE(bot_->Database->Exec("DROP TRIGGER no_new"));
    auto p = create("p");
    ASSERT_TRUE(p);
    ASSERT_TRUE(bot_->Database->Exec(
        "CREATE TRIGGER no_del BEFORE DELETE ON playlists BEGIN SELECT RAISE(ABORT, 'x'); END"));
    // The playlist stays registered because its row is still there.
    EXPECT_FALSE(bot_->DeletePlaylist(p));
    EXPECT_TRUE(bot_->HasPlaylist(p->UUID));
}

TEST_F(PlaylistsTest, SavingADeletedPlaylistStoresNoEntries) {
    auto p = create("p");
    std::string a = url("a");
    ASSERT_TRUE(bot_->AddToPlaylist(p->UUID, a).ok);
    ASSERT_TRUE(bot_->DeletePlaylist(p));
    // The test still holds the object after the deletion, as another thread might. Saving it then
    // has to fail instead of writing entry rows for a playlist that no longer exists.
    EXPECT_FALSE(bot_->SavePlaylist(*p));
    EXPECT_TRUE(storedEntries(p->UUID).empty());
}

TEST_F(PlaylistsTest, PlayingAnEntry) {
    auto p = create("p");
    std::string a = url("a");
    ASSERT_TRUE(bot_->AddToPlaylist(p->UUID, a).ok);
    // An entry naming an item that is gone stays listed after a load.
    ASSERT_TRUE(bot_->Database->Exec(
        "INSERT INTO playlists_files (playlist, file, position) VALUES (?, 'missing', 1)",
        {p->UUID}));
    restart();
    p = bot_->PlaylistById(p->UUID);
    EXPECT_THAT(p->EntriesSnapshot(), ElementsAre(a, "missing"));

    // Set up by hand with just an owner, which is enough to choose an entry to play.
    auto instance = std::make_shared<BotInstance>();
    instance->OwnerBot = bot_;
    instance->CurrentPlaylist = "before";
    // Index 1 is inside the list but its item is missing; 2 and -1 are outside it. All three have
    // to fail without touching CurrentPlaylist.
    EXPECT_FALSE(instance->PlaylistPlayById(p, 1, nullptr));
    EXPECT_FALSE(instance->PlaylistPlayById(p, 2, nullptr));
    EXPECT_FALSE(instance->PlaylistPlayById(p, -1, nullptr));
    EXPECT_EQ(instance->CurrentPlaylist, "before");
    EXPECT_TRUE(instance->PlaylistPlayById(p, 0, &user_));
    EXPECT_EQ(instance->CurrentPlaylist, p->UUID);
    EXPECT_EQ(instance->CurrentPlaylistTrack, 0);
    // The start runs on a thread of its own that holds the instance: it must
    // be over before the test's objects (and at last the process) go.
    EXPECT_TRUE(WaitUntil([&] { return instance.use_count() == 1; }, std::chrono::seconds(30)));
}

TEST_F(PlaylistsTest, ViewHidesEntries) {
    Playlist p;
    p.UUID = "u";
    p.Name = "n";
    p.Entries = {"a"};
    // Set by hand, since neither form works it out from the entries here. The texts are compared
    // whole, so the order of the keys counts as well.
    p.Count = 1;
    EXPECT_EQ(jsonex::Marshal(p).text, R"({"uuid":"u","name":"n","count":1})");
    EXPECT_EQ(jsonex::MarshalStandard(p).text,
              R"({"uuid":"u","name":"n","entries":["a"],"count":1})");
}

}  // namespace
}  // namespace vcjuke::testing

namespace vcjuke::testing {
namespace {

// Library and playlist changes from several threads at once: nothing
// deadlocks, and what is stored is what is in memory.
TEST_F(PlaylistsTest, ConcurrentChangesStayConsistentWithTheDatabase) {
    auto p = create("shared");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop changes it while the threads run. Everything
        // else is captured by reference and outlives them, as they are joined below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 40; ++i) {
                std::string id = url("t" + std::to_string(t) + "-" + std::to_string(i));
                // The results of these calls are ignored on purpose: an item may be removed by
                // another thread before it is added, and the list may be empty when index 0 is
                // removed. What matters is the state once the threads are done.
                bot_->AddToPlaylist(p->UUID, id);
                bot_->AddToPlaylist(p->UUID, id);
                // True for 14 of the 40 rounds, right after the item was put into the playlist
                // twice, so library removals and playlist changes meet on the same entries.
                if (i % 3 == 0) bot_->RemoveFile(id);
                if (i % 5 == 0) bot_->PlaylistRemoveByIndex(*p, 0);
                bot_->SavePlaylist(*p);
                bot_->PlaylistByName("SHARED");
            }
        });
    }
    // The checks below need all changes to be over, because they compare several separate reads.
    for (auto& thread : threads) thread.join();

    auto entries = p->EntriesSnapshot();
    // Removing an item also removes its entries, so no entry may name an item that is gone,
    // whichever way the threads interleaved.
    for (const auto& id : entries) EXPECT_TRUE(bot_->HasTrack(id)) << id;
    const size_t files = bot_->FilesSnapshot().size();
    restart();
    EXPECT_EQ(bot_->FilesSnapshot().size(), files);
    // Equal lists mean that the last store matched the final state in memory, order included.
    EXPECT_EQ(bot_->PlaylistById(p->UUID)->EntriesSnapshot(), entries);
}

}  // namespace
}  // namespace vcjuke::testing
