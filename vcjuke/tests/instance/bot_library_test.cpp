// The media library of a bot: adding probed files, folders and URLs, quotas,
// removal with shared store files and playlist entries, and reloading.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "library/media_probe.h"
#include "media_fixtures.h"
#include "model/media_info.h"
#include "model/playlist.h"
#include "util/crypto_util.h"
#include "util/encodings.h"

namespace vcjuke::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// Gives -1 when the query fails or has no value, so a check for 0 rows cannot pass on a broken
// database.
int64_t fileRows(Bot& bot) {
    auto n = bot.Database->QueryInt("SELECT COUNT(*) FROM files");
    return n && *n ? **n : -1;
}

// Adds nothing to LibraryFixture but a suite name of its own; import, restart, storePath, tmpDir
// and logHas are inherited.
class MediaLibraryTest : public LibraryFixture {};

TEST_F(MediaLibraryTest, ImportProbesTagsCoverAndStoresUnderContentHash) {
    std::string etag = bot_->GetFileETag();
    auto item = import(TestMedia().tagged_mp3, "song.mp3");
    ASSERT_TRUE(item);

    // Hashed from the source file, not from the stored copy, so the name in the store is checked
    // against an independent value.
    const std::string digest = HexEncode(*Sha256File(TestMedia().tagged_mp3));
    EXPECT_EQ(item->Path, digest);
    EXPECT_TRUE(fs::exists(storePath(digest)));
    EXPECT_EQ(item->Title, "Song");
    EXPECT_EQ(item->Artist, "AC");
    EXPECT_EQ(item->Album, "Alb");
    EXPECT_EQ(item->Codec, "-");
    EXPECT_EQ(item->FileName, "song.mp3");
    EXPECT_EQ(item->Type, "");
    EXPECT_EQ(item->FileSize, static_cast<int64_t>(fs::file_size(TestMedia().tagged_mp3)));
    EXPECT_NEAR(item->Duration, 1000, 100);
    EXPECT_EQ(item->SampleRate, 44100);
    EXPECT_EQ(item->Channels, 1);
    EXPECT_GT(item->Bitrate, 0);
    // Artist, title, album and file name, lowered and joined by single blanks: "AC", "Song", "Alb"
    // and "song.mp3" give this text.
    EXPECT_EQ(item->SearchRef, "ac song alb song.mp3");

    // The cover is cached once under its content name.
    ASSERT_THAT(item->Thumbnail, ::testing::EndsWith(".png"));
    std::string cover = dir_.path() + "/data/cache/" + item->Thumbnail;
    ASSERT_TRUE(fs::exists(cover));
    // The name is compared with the hash of the cached file itself, which ties the name to the
    // bytes really written.
    EXPECT_EQ(item->Thumbnail, HexEncode(*Sha256File(cover)) + ".png");
    // The mask keeps the nine permission bits. 0644 lets the owner write and everyone read.
    EXPECT_EQ(fs::status(cover).permissions() & fs::perms::all, fs::perms(0644));

    EXPECT_NE(bot_->GetFileETag(), etag);
    EXPECT_EQ(bot_->GetSpaceUsed(), item->FileSize);
    // Shared pointers compare by address, so the lookup has to return the very object that the
    // import returned, not an equal copy.
    EXPECT_EQ(bot_->FindFile(item->UUID), item);
    EXPECT_EQ(fileRows(*bot_), 1);
    // The temporary upload is gone.
    EXPECT_TRUE(fs::is_empty(tmpDir()));
}

TEST_F(MediaLibraryTest, IdenticalContentIsStoredOnceAndChargedPerItem) {
    auto first = import(TestMedia().tagged_mp3, "a.mp3");
    auto second = import(TestMedia().tagged_mp3, "b.mp3");
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->UUID, second->UUID);
    EXPECT_EQ(first->Path, second->Path);
    size_t stored = 0;
    // Adds 1 for each regular file and 0 for anything else in the directory.
    for (auto& e : fs::directory_iterator(bot_->StoreDir())) stored += e.is_regular_file();
    EXPECT_EQ(stored, 1u);
    // Space is charged per item, not per stored file: two items over one file cost twice its size.
    EXPECT_EQ(bot_->GetSpaceUsed(), 2 * first->FileSize);
}

TEST_F(MediaLibraryTest, TemplateReplacesTitleAndArtistEvenWhenEmpty) {
    // An empty template is not the same as none. Passing its address makes the blank title and
    // artist replace the tags, while the album still comes from the file.
    MediaInfo templ;
    auto item = import(TestMedia().tagged_mp3, "song.mp3", &templ);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->Title, "");
    EXPECT_EQ(item->Artist, "");
    EXPECT_EQ(item->Album, "Alb");
}

TEST_F(MediaLibraryTest, UnreadableOrUnsafeStoredNamesAreRefused) {
    // This file exists in the right place but is an image, so the refusal has to come from probing
    // its content.
    CopyTo(TestMedia().cover_png, bot_->StoreDir(), "notaudio");
    EXPECT_FALSE(bot_->AddFile("notaudio", "x", user_, nullptr));
    EXPECT_FALSE(bot_->AddFile("missing", "x", user_, nullptr));
    // A real WAV outside the bot's store directory, reached through "..": its content gives no
    // reason to refuse it, so the name has to.
    CopyTo(TestMedia().plain_wav, dir_.path() + "/data/store", "outside.wav");
    EXPECT_FALSE(bot_->AddFile("../outside.wav", "x", user_, nullptr));
    EXPECT_FALSE(bot_->AddFile("", "x", user_, nullptr));
    EXPECT_EQ(fileRows(*bot_), 0);
}

TEST_F(MediaLibraryTest, SearchTextKeepsAllBlanksAndLowersUnicode) {
    MediaInfo m;
    m.Artist = "AC";
    m.Title = "Song";
    m.FileName = "x.mp3";
    m.Update();
    // The empty album still gets its separator, which leaves two blanks between title and file
    // name.
    EXPECT_EQ(m.SearchRef, "ac song  x.mp3");
    m.Artist = "ÄRZTE";
    m.Title = "ÉTÉ Σ";
    m.FileName = "";
    m.Update();
    // With album and file name both empty, the text ends in two blanks. Lowering has to reach
    // beyond ASCII: Ä, É and Σ all change.
    EXPECT_EQ(m.SearchRef, "ärzte été σ  ");
}

// Every kind of add refuses once the bot has LimitFiles items.
TEST_F(MediaLibraryTest, ItemLimitRefusesEveryKindOfAdd) {
    // One folder and one URL leave room for exactly one more item. Folders and URLs count towards
    // the limit just as files do.
    bot_->LimitFiles = 3;
    ASSERT_TRUE(bot_->AddFolder("f1", std::nullopt, user_));
    ASSERT_TRUE(bot_->AddUrl("http://127.0.0.1/a", "a", "", user_));
    // Two items: a file still fits.
    ASSERT_TRUE(import(TestMedia().plain_wav, "p.wav"));
    EXPECT_FALSE(bot_->AddFolder("f2", std::nullopt, user_));
    EXPECT_FALSE(bot_->AddUrl("http://127.0.0.1/b", "b", "", user_));
    EXPECT_FALSE(import(TestMedia().tagged_mp3, "s.mp3"));
    EXPECT_EQ(bot_->FilesSnapshot().size(), 3u);
    // Memory and database are counted separately, so a refused add that still wrote a row would
    // show up here.
    EXPECT_EQ(fileRows(*bot_), 3);
    // The refused upload left no stored file behind.
    EXPECT_FALSE(fs::exists(storePath(HexEncode(*Sha256File(TestMedia().tagged_mp3)))));
}

TEST_F(MediaLibraryTest, SpaceLimitAllowsExactlyTheLimit) {
    // The limit counts units of 1048576 bytes. A file of 1048577 bytes is one byte too large, and
    // one of 1048576 bytes fills the limit exactly.
    bot_->LimitSpace = 1;
    WriteWavOfSize(tmpDir() + "/big.wav", 1048577);
    WriteWavOfSize(tmpDir() + "/fits.wav", 1048576);
    EXPECT_FALSE(bot_->ImportFile(tmpDir() + "/big.wav", "big.wav", user_, nullptr));
    // A refused import must not leave its size charged, or the file that fits exactly would be
    // refused as well.
    EXPECT_EQ(bot_->GetSpaceUsed(), 0);
    auto item = bot_->ImportFile(tmpDir() + "/fits.wav", "fits.wav", user_, nullptr);
    ASSERT_TRUE(item);
    EXPECT_EQ(bot_->GetSpaceUsed(), 1048576);
    size_t stored = 0;
    for (auto& e : fs::directory_iterator(bot_->StoreDir())) stored += e.is_regular_file();
    // One stored file means that the refused one left nothing in the store.
    EXPECT_EQ(stored, 1u);
}

TEST_F(MediaLibraryTest, FoldersAndUrlsGoToTopLevelUnlessParentIsAFolder) {
    ASSERT_TRUE(bot_->AddFolder("Music", std::nullopt, user_));
    // New items go to the end of the library, so the folder just added is the last one in the
    // snapshot.
    auto folder = bot_->FilesSnapshot().back();
    EXPECT_EQ(folder->Type, "folder");
    EXPECT_EQ(folder->Title, "Music");
    // The upper-case scheme is accepted, and the path further down shows that the address is kept
    // as typed.
    ASSERT_TRUE(bot_->AddUrl("HTTPS://127.0.0.1:8000/radio?x=1", "Radio", folder->UUID, user_));
    auto url = bot_->FilesSnapshot().back();
    EXPECT_EQ(url->ParentUUID, folder->UUID);
    EXPECT_EQ(url->Type, "url");
    EXPECT_EQ(url->Path, "HTTPS://127.0.0.1:8000/radio?x=1");
    auto file = import(TestMedia().plain_wav, "p.wav");
    ASSERT_TRUE(file);

    // Three parents that are not folders: an id that does not exist, a URL item and a stored file.
    // In each case the add succeeds but the new item lands at the top level, with an empty
    // ParentUUID.
    struct Case {
        std::string parent;
        const char* what;
    } cases[] = {{"unknown-id", "unknown"}, {url->UUID, "url item"}, {file->UUID, "stored file"}};
    for (const auto& c : cases) {
        ASSERT_TRUE(bot_->AddFolder("sub", c.parent, user_)) << c.what;
        EXPECT_EQ(bot_->FilesSnapshot().back()->ParentUUID, "") << c.what;
        ASSERT_TRUE(bot_->AddUrl("http://127.0.0.1/x", "x", c.parent, user_)) << c.what;
        EXPECT_EQ(bot_->FilesSnapshot().back()->ParentUUID, "") << c.what;
    }
    ASSERT_TRUE(bot_->AddFolder("sub", folder->UUID, user_));
    EXPECT_EQ(bot_->FilesSnapshot().back()->ParentUUID, folder->UUID);
}

TEST_F(MediaLibraryTest, InvalidFoldersAndUrlsAddNothing) {
    std::string etag = bot_->GetFileETag();
    // A missing title and an empty one are refused alike.
    EXPECT_FALSE(bot_->AddFolder(std::nullopt, std::nullopt, user_));
    EXPECT_FALSE(bot_->AddFolder("", std::nullopt, user_));
    // Covers a scheme other than http and https, text that is no URL, an empty string, a broken
    // percent escape, a script scheme and a path without a host.
    for (const char* url : {"ftp://127.0.0.1/a", "not a url", "", "http://127.0.0.1/%zz",
                            "javascript:alert(1)", "/relative/path"})
        EXPECT_FALSE(bot_->AddUrl(url, "t", "", user_)) << url;
    EXPECT_TRUE(bot_->FilesSnapshot().empty());
    EXPECT_EQ(fileRows(*bot_), 0);
    // The tag stands for the state of the library, so refused adds must leave it as it was.
    EXPECT_EQ(bot_->GetFileETag(), etag);
}

TEST_F(MediaLibraryTest, OnlyEmptyFoldersAreRemoved) {
    ASSERT_TRUE(bot_->AddFolder("outer", std::nullopt, user_));
    auto outer = bot_->FilesSnapshot().back();
    ASSERT_TRUE(bot_->AddFolder("inner", outer->UUID, user_));
    auto inner = bot_->FilesSnapshot().back();
    // Refused because inner still lies in it. Once inner is removed the same call succeeds, and a
    // further call fails because the item is gone.
    EXPECT_FALSE(bot_->RemoveFile(outer->UUID));
    EXPECT_TRUE(bot_->HasTrack(outer->UUID));
    EXPECT_TRUE(bot_->RemoveFile(inner->UUID));
    EXPECT_TRUE(bot_->RemoveFile(outer->UUID));
    EXPECT_FALSE(bot_->RemoveFile(outer->UUID));
    EXPECT_EQ(fileRows(*bot_), 0);
}

TEST_F(MediaLibraryTest, SharedStoreFileIsFreedWithItsLastItem) {
    auto first = import(TestMedia().tagged_mp3, "a.mp3");
    auto second = import(TestMedia().tagged_mp3, "b.mp3");
    ASSERT_TRUE(first && second);
    // Both items have the same content, so this one size is the charge of either.
    const int64_t size = first->FileSize;
    std::string etag = bot_->GetFileETag();

    ASSERT_TRUE(bot_->RemoveFile(first->UUID));
    EXPECT_TRUE(fs::exists(storePath(first->Path)));
    EXPECT_EQ(bot_->GetSpaceUsed(), size);  // each item's charge goes with it
    EXPECT_TRUE(logHas("Not freeing up space because file refCount > 0"));
    EXPECT_NE(bot_->GetFileETag(), etag);

    ASSERT_TRUE(bot_->RemoveFile(second->UUID));
    // first was removed from the library above, but the test's own pointer keeps the object alive,
    // so its Path can still be read.
    EXPECT_FALSE(fs::exists(storePath(first->Path)));
    EXPECT_EQ(bot_->GetSpaceUsed(), 0);
    EXPECT_TRUE(logHas("Removed file physically"));
    EXPECT_EQ(fileRows(*bot_), 0);
}

// Items over one stored file are each charged; after removing any of them
// SpaceUsed is what a fresh load of the library sums up.
TEST_F(MediaLibraryTest, SpaceUsedAfterRemovalsEqualsAFreshLoad) {
    // Indexes 0 to 3 are copies of one MP3 and 4 is the WAV. Removing {4, 3, 1} leaves copies 0
    // and 2, so both the running total and a fresh load must come to twice the MP3's size. The
    // order varies so that the last copy goes sometimes before and sometimes after the other file.
    const struct {
        const char* name;
        std::vector<int> removed;  // indexes of the 4 copies, then of the other file
    } cases[] = {
        {"one copy", {0}},
        {"all copies", {0, 1, 2, 3}},
        {"the other file and two copies", {4, 3, 1}},
        {"everything", {2, 0, 4, 3, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::shared_ptr<MediaInfo>> items;
        for (int i = 0; i < 4; ++i) items.push_back(import(TestMedia().tagged_mp3, "same.mp3"));
        items.push_back(import(TestMedia().plain_wav, "other.wav"));
        for (const auto& item : items) ASSERT_TRUE(item);
        for (int index : c.removed) ASSERT_TRUE(bot_->RemoveFile(items[index]->UUID));
        // Taken before the restart, because the reload replaces the running total with a newly
        // summed one.
        const int64_t live = bot_->GetSpaceUsed();
        restart();
        EXPECT_EQ(live, bot_->GetSpaceUsed());
        // Empties the library so that the next case starts from zero. The loop walks a snapshot,
        // so removing items does not disturb it.
        for (const auto& item : bot_->FilesSnapshot()) ASSERT_TRUE(bot_->RemoveFile(item->UUID));
        EXPECT_EQ(bot_->GetSpaceUsed(), 0);
    }
}

TEST_F(MediaLibraryTest, RemovingAnItemRemovesEveryPlaylistEntry) {
    auto item = import(TestMedia().plain_wav, "p.wav");
    auto other = import(TestMedia().tagged_mp3, "s.mp3");
    auto playlist = std::make_shared<Playlist>();
    playlist->UUID = NewUuid();
    playlist->Name = "mix";
    ASSERT_TRUE(bot_->RegisterPlaylist(playlist, user_));
    // The list is item, other, item, item. Removing from the front gives other, item, item, then
    // other, item, then other, so the removals happen at 0, 1 and 1.
    for (auto* id : {&item->UUID, &other->UUID, &item->UUID, &item->UUID})
        ASSERT_TRUE(bot_->AddToPlaylist(playlist->UUID, *id).ok);

    ASSERT_TRUE(bot_->RemoveFile(item->UUID));
    EXPECT_THAT(playlist->EntriesSnapshot(), ElementsAre(other->UUID));
    // Logged 0-based as they stood at each removal: 0, then 1 twice.
    int at0 = 0, at1 = 0;
    for (const auto& e : bot_->GetRLog()) {
        // Message is optional, so entries without one are passed over before it is read.
        if (!e.Message) continue;
        if (*e.Message == "Removing" + item->UUID + "from playlist0") ++at0;
        if (*e.Message == "Removing" + item->UUID + "from playlist1") ++at1;
    }
    EXPECT_EQ(at0, 1);
    EXPECT_EQ(at1, 2);
    auto rows = bot_->Database->QueryInt("SELECT COUNT(*) FROM playlists_files");
    EXPECT_EQ(**rows, 1);

    restart();
    // Looked up again by id, because the playlist object from before the restart says nothing
    // about what was stored.
    EXPECT_THAT(bot_->PlaylistById(playlist->UUID)->EntriesSnapshot(), ElementsAre(other->UUID));
}

TEST_F(MediaLibraryTest, FailedRowDeletionChangesNothing) {
    auto item = import(TestMedia().plain_wav, "p.wav");
    auto playlist = std::make_shared<Playlist>();
    playlist->UUID = NewUuid();
    playlist->Name = "mix";
    ASSERT_TRUE(bot_->RegisterPlaylist(playlist, user_));
    ASSERT_TRUE(bot_->AddToPlaylist(playlist->UUID, item->UUID).ok);
    // A trigger makes the row deletion fail inside the transaction.
    ASSERT_TRUE(bot_->Database->Exec(
        "CREATE TRIGGER no_delete BEFORE DELETE ON files BEGIN SELECT RAISE(ABORT, 'nope'); END"));
    // Taken after the imports and the playlist changes, so that a difference later on can come
    // only from the failed removal.
    std::string etag = bot_->GetFileETag();

    EXPECT_FALSE(bot_->RemoveFile(item->UUID));
    EXPECT_TRUE(bot_->HasTrack(item->UUID));
    EXPECT_EQ(bot_->FilesSnapshot().size(), 1u);
    // The removal spans the row, the playlist entries, the stored file and the tag. When the row
    // cannot go, the other three have to stay as well.
    EXPECT_THAT(playlist->EntriesSnapshot(), ElementsAre(item->UUID));
    EXPECT_TRUE(fs::exists(storePath(item->Path)));
    EXPECT_EQ(bot_->GetFileETag(), etag);
    EXPECT_TRUE(logHas("Could not delete file"));
    auto entry_rows = bot_->Database->QueryInt("SELECT COUNT(*) FROM playlists_files");
    EXPECT_EQ(**entry_rows, 1);  // rolled back with the failed deletion
}

TEST_F(MediaLibraryTest, FailedInsertAddsNothing) {
    ASSERT_TRUE(bot_->Database->Exec(
        "CREATE TRIGGER no_insert BEFORE INSERT ON files BEGIN SELECT RAISE(ABORT, 'nope'); END"));
    EXPECT_FALSE(bot_->AddFolder("f", std::nullopt, user_));
    EXPECT_FALSE(bot_->AddUrl("http://127.0.0.1/", "u", "", user_));
    EXPECT_FALSE(import(TestMedia().plain_wav, "p.wav"));
    EXPECT_TRUE(bot_->FilesSnapshot().empty());
    EXPECT_EQ(bot_->GetSpaceUsed(), 0);
    // The import had content to store, and none of it may stay behind once its row is refused.
    EXPECT_TRUE(fs::is_empty(bot_->StoreDir()));
}

TEST_F(MediaLibraryTest, LibrarySurvivesARestart) {
    auto file = import(TestMedia().tagged_mp3, "song.mp3");
    ASSERT_TRUE(bot_->AddFolder("Music", std::nullopt, user_));
    ASSERT_TRUE(bot_->AddUrl("http://127.0.0.1/stream", "Stream", "", user_));
    // Fields this system never fills survive a store.
    ASSERT_TRUE(bot_->Database->Exec(
        "UPDATE files SET trackinfo = json_set(trackinfo, '$.genre', 'Jazz', '$.track', 7) "
        "WHERE uuid = ?",
        {file->UUID}));
    // A row that does not decode is skipped.
    ASSERT_TRUE(bot_->Database->Exec(
        "INSERT INTO files (uuid, artist, title, album, trackinfo, created, createdby) "
        "VALUES ('bad', '', '', '', '{not json', '2020-01-01 00:00:00', '')"));
    std::string etag = bot_->GetFileETag();

    restart();
    auto files = bot_->FilesSnapshot();
    // The file, the folder and the URL. The undecodable row is left out without stopping the load
    // of the others.
    ASSERT_EQ(files.size(), 3u);
    auto loaded = bot_->FindFile(file->UUID);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->Path, file->Path);
    EXPECT_EQ(loaded->Thumbnail, file->Thumbnail);
    EXPECT_EQ(loaded->Duration, file->Duration);
    EXPECT_EQ(loaded->SearchRef, file->SearchRef);
    EXPECT_EQ(loaded->Genre, "Jazz");
    EXPECT_EQ(bot_->GetSpaceUsed(), file->FileSize);
    // The tag does not carry over a reload, even though the items are the same.
    EXPECT_NE(bot_->GetFileETag(), etag);
    EXPECT_TRUE(logHas("Could not decode json."));

    {
        // Held for both the change of the title and the UpdateTrack call. The inner scope releases
        // it before the restart below.
        std::lock_guard lock(bot_->Lock);
        loaded->Title = "Renamed";
        ASSERT_TRUE(bot_->UpdateTrack(*loaded));
    }
    // The search text follows the new title, although the test set nothing but Title.
    EXPECT_EQ(loaded->SearchRef, "ac renamed alb song.mp3");
    restart();
    EXPECT_EQ(bot_->FindFile(file->UUID)->Title, "Renamed");
    // UpdateTrack wrote the row again from memory, so the number put in by SQL is still there only
    // because it was loaded and stored along with the rest.
    EXPECT_EQ(bot_->FindFile(file->UUID)->Track, 7);
}

TEST_F(MediaLibraryTest, ViewHidesPathAndShowsStreamTitles) {
    MediaInfo m;
    m.UUID = "u";
    m.Path = "secret";
    m.TempTitle = "Live";
    // MarshalStandard gives the stored form and Marshal the view. The path appears only in the
    // first and the stream title only in the second.
    auto stored = nlohmann::json::parse(jsonex::MarshalStandard(m).text);
    auto view = nlohmann::json::parse(jsonex::Marshal(m).text);
    EXPECT_EQ(stored["path"], "secret");
    EXPECT_FALSE(stored.contains("tempTitle"));
    EXPECT_FALSE(view.contains("path"));
    EXPECT_EQ(view["tempTitle"], "Live");
    EXPECT_FALSE(view.contains("tempArtist"));
    EXPECT_FALSE(view.contains("title"));  // empty values are left out
}

TEST_F(MediaLibraryTest, CoverOfUnknownTypeGivesNoThumbnail) {
    auto item = import(TestMedia().gif_cover_mp3, "gif.mp3");
    // An unsupported cover does not fail the import; the item just has no thumbnail, and nothing
    // is written to the cache.
    ASSERT_TRUE(item);
    EXPECT_EQ(item->Thumbnail, "");
    EXPECT_TRUE(fs::is_empty(dir_.path() + "/data/cache"));
}

TEST_F(MediaLibraryTest, CoverCacheWritesEachImageOnce) {
    std::vector<uint8_t> bytes = {1, 2, 3};
    std::string name = StoreCoverImage(dir_.path() + "/data/cache", bytes, "png");
    // The bytes are not a real image: the name depends on their hash and the given extension
    // alone.
    EXPECT_EQ(name, HexEncode(Sha256(bytes.data(), bytes.size())) + ".png");
    auto before = fs::last_write_time(dir_.path() + "/data/cache/" + name);
    EXPECT_EQ(StoreCoverImage(dir_.path() + "/data/cache", bytes, "png"), name);
    // The modification time is compared because a rewrite would leave the same name and the same
    // bytes.
    EXPECT_EQ(fs::last_write_time(dir_.path() + "/data/cache/" + name), before);
}

}  // namespace
}  // namespace vcjuke::testing
