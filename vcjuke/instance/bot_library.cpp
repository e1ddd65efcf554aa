// The media library of a bot: stored files, folders and URL items in memory
// (Files, FileByHash) and in the bot's `files` table, with the quotas, the
// shared store files and the ETag of the file list.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>

#include "core/global_state.h"
#include "instance/bot.h"
#include "library/media_probe.h"
#include "model/media_info.h"
#include "model/playlist.h"
#include "util/crypto_util.h"
#include "util/encodings.h"
#include "util/text_case.h"
#include "util/url_check.h"

namespace vcjuke {

namespace fs = std::filesystem;

namespace {

// LimitSpace is given in units of this many bytes, while FileSize and SpaceUsed count single
// bytes: a limit of 100 stands for 104857600 bytes.
constexpr int64_t kMiB = 1048576;

// Gives the text kept in the `trackinfo` column, which LoadFiles parses back into an item.
std::string itemJson(const MediaInfo& item) {
    return jsonex::MarshalStandard(item).text;
}

// A store name may only name a file directly inside the store directory.
bool isPlainFileName(const std::string& name) {
    // The slash test keeps out names such as "a/b", and "." and ".." would name directories. An
    // embedded NUL would cut the path short where it is passed on as a C string.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// Zero or a negative limit means no limit. With a limit of 3, a count of 2 still leaves room and a
// count of 3 does not.
bool atItemLimit(int64_t limit, size_t count) {
    return limit > 0 && static_cast<int64_t>(count) >= limit;
}

// `parent` when it names a folder of `by_id`, else the top level.
std::string folderOrTop(const std::map<std::string, std::shared_ptr<MediaInfo>>& by_id,
                        const std::string& parent) {
    // An unknown identifier, an empty one, or one that names a file or URL item ends up at the top
    // level, so a new item never points to a parent that cannot hold it.
    auto it = by_id.find(parent);
    return it != by_id.end() && it->second->IsFolder() ? parent : std::string();
}

}  // namespace

std::string Bot::CoverCacheDir() {
    return BasePath() + "/data/cache";
}

// Gives the file list a new ETag without changing the list, for changes made outside the methods
// that renew it themselves. The tag is random, 8 bytes as 16 hex digits, and says nothing about
// the content.
void Bot::TouchFiles() {
    std::lock_guard lock(Lock);
    FileETag = HexEncode(RandomBytes(8));
}

std::string Bot::GetFileETag() {
    std::lock_guard lock(Lock);
    return FileETag;
}

int64_t Bot::GetSpaceUsed() {
    std::lock_guard lock(Lock);
    return SpaceUsed;
}

bool Bot::HasTrack(const std::string& id) {
    std::lock_guard lock(Lock);
    return FileByHash.count(id) != 0;
}

std::shared_ptr<MediaInfo> Bot::FindFile(const std::string& id) {
    std::lock_guard lock(Lock);
    auto it = FileByHash.find(id);
    return it == FileByHash.end() ? nullptr : it->second;
}

// Copies the vector of pointers, not the items. The caller can walk it without Lock while files
// come and go, but a change to an item shows through the copy as well.
std::vector<std::shared_ptr<MediaInfo>> Bot::FilesSnapshot() {
    std::lock_guard lock(Lock);
    return Files;
}

// Replaces the whole library with what the table holds. The rows are collected before Lock is
// taken, so that readers wait only while the lists are rebuilt. After a failed query the library
// is empty, not left at its former state.
void Bot::LoadFiles() {
    std::vector<std::pair<std::string, std::string>> rows;
    auto status = Database->Query("SELECT uuid, trackinfo FROM files", {}, [&](const SqlRow& row) {
        rows.emplace_back(row.TextAt(0), row.TextAt(1));
    });
    std::lock_guard lock(Lock);
    Files.clear();
    FileByHash.clear();
    SpaceUsed = 0;
    if (!status) {
        Log(LOG_WARN, "Could not get tracks");
        return;
    }
    Files.reserve(rows.size());
    for (auto& [row_id, trackinfo] : rows) {
        auto item = std::make_shared<MediaInfo>();
        // Unmarshal yields a true value on error. Such a row stays in the table but gets no item
        // and is not counted in SpaceUsed.
        if (jsonex::Unmarshal(trackinfo, *item)) {
            Log(LOG_WARN, "Could not decode json.");
            continue;
        }
        // A document without its identifier is still the row's item.
        if (item->UUID.empty()) item->UUID = row_id;
        // The first row with an identifier wins. Skipping later ones before the size is added
        // keeps Files, FileByHash and SpaceUsed in agreement.
        if (FileByHash.count(item->UUID)) continue;
        SpaceUsed += item->FileSize;
        item->Update();
        Files.push_back(item);
        FileByHash[item->UUID] = item;
    }
    FileETag = HexEncode(RandomBytes(8));
}

// Makes an item for a file that already lies in the store, and returns null when a limit, the
// probe or the database refuses it. The stored file is left in place on failure; ImportFile does
// the cleaning up.
std::shared_ptr<MediaInfo> Bot::AddFile(const std::string& stored_name,
                                        const std::string& file_name, const User& user,
                                        const MediaInfo* templ) {
    if (!isPlainFileName(stored_name)) return nullptr;
    {
        std::lock_guard lock(Lock);
        // An early test that spares a full library the slow probe. It settles nothing, as Lock is
        // released right after it.
        if (atItemLimit(LimitFiles, Files.size())) return nullptr;
    }
    // Probing is slow; the library stays usable meanwhile.
    std::shared_ptr<MediaInfo> item;
    {
        // The place is held for the probe alone: the block ends before Lock is taken again, so
        // Lock is not held while waiting for a place.
        CountingGate::Place opening(Opens);
        item = GetMediaInfo(StoreDir(), stored_name, file_name, templ, CoverCacheDir());
    }
    if (!item) return nullptr;

    std::lock_guard lock(Lock);
    // Tested again because other items may have been added while the probe ran without Lock.
    if (atItemLimit(LimitFiles, Files.size())) return nullptr;
    // A LimitSpace of 0 means no quota. Filling the quota exactly is allowed: with a limit of 1
    // and 1048000 bytes used, a file of 576 bytes fits and one of 577 does not.
    if (LimitSpace != 0 && SpaceUsed + item->FileSize > LimitSpace * kMiB) return nullptr;
    // Store files are deleted only under Lock: one that is still there now
    // stays as long as this item refers to it.
    if (::access((StoreDir() + "/" + stored_name).c_str(), F_OK) != 0) return nullptr;
    // The row is written before memory changes, so a failed insert leaves the library as it was.
    auto inserted = Database->Exec(
        "INSERT INTO files (uuid, trackinfo, created, createdby, artist, title, album) VALUES "
        "(?, ?, ?, ?, ?, ?, ?)",
        {item->UUID, itemJson(*item), std::chrono::system_clock::now(), user.Id, item->Artist,
         item->Title, item->Album});
    if (!inserted || *inserted != 1) {
        Log(LOG_WARN, "Could not save file",
            inserted ? "duplicate identifier" : inserted.error().message);
        return nullptr;
    }
    item->Update();
    // Files and FileByHash hold the same pointers and must change together under Lock. The full
    // size is charged even if another item shares the stored file: two items on one 5 MiB file
    // count as 10 MiB.
    Files.push_back(item);
    FileByHash[item->UUID] = item;
    SpaceUsed += item->FileSize;
    FileETag = HexEncode(RandomBytes(8));
    return item;
}

// Puts the source under its store name, and does not keep the source on failure either. Lock
// covers both the test for an existing file and the move, so RemoveFile cannot delete the stored
// file between the two.
bool Bot::MoveIntoStore(const std::string& source_path, const std::string& name) {
    std::error_code ec;
    const std::string stored = StoreDir() + "/" + name;
    std::lock_guard lock(Lock);
    if (fs::exists(stored, ec)) {
        fs::remove(source_path, ec);  // the same content is stored already
        return true;
    }
    fs::rename(source_path, stored, ec);
    if (ec) {  // another file system: copy, then drop the source
        ec.clear();
        fs::copy_file(source_path, stored, ec);
        // Kept apart from `ec`, so that removing the source does not overwrite the result of the
        // copy, which is tested next.
        std::error_code ignored;
        fs::remove(source_path, ignored);
        if (ec) {
            // A copy that broke off may have left part of the file. It must go, since a later
            // import of the same content would take it for the complete one.
            fs::remove(stored, ignored);
            return false;
        }
    }
    fs::permissions(stored, fs::perms(0644), ec);
    return true;
}

// The search and the deletion share one hold of Lock, so no item can start to use the file in
// between. Errors of the deletion are ignored.
void Bot::RemoveStoreFileUnlessUsed(const std::string& name) {
    std::lock_guard lock(Lock);
    bool used = std::any_of(Files.begin(), Files.end(),
                            [&](const auto& f) { return f->IsStoredFile() && f->Path == name; });
    std::error_code ec;
    if (!used) fs::remove(StoreDir() + "/" + name, ec);
}

// Stores a file under the hex SHA-256 of its content, 64 characters, so equal content shares one
// store file, and then adds an item for it. The source is used up whether or not the import
// succeeds.
std::shared_ptr<MediaInfo> Bot::ImportFile(const std::string& source_path,
                                           const std::string& file_name, const User& user,
                                           const MediaInfo* templ) {
    std::error_code ec;
    auto digest = Sha256File(source_path);
    if (!digest) {
        fs::remove(source_path, ec);
        return nullptr;
    }
    const std::string name = HexEncode(*digest);
    if (!MoveIntoStore(source_path, name)) return nullptr;
    // Lock is free between the move and this call. If another import of the same content fails in
    // that gap, it may delete the file that no item uses yet; AddFile then finds it missing and
    // returns null.
    auto item = AddFile(name, file_name, user, templ);
    // The file may have been there before this import and belong to other items, so it is deleted
    // only if no item uses it.
    if (!item) RemoveStoreFileUnlessUsed(name);
    return item;
}

// Stores a folder or URL item, first in the table and then in memory. The caller must hold Lock,
// as AddFolder and AddUrl do. SpaceUsed stays unchanged, because those two set no FileSize.
bool Bot::SaveNewItem(const std::shared_ptr<MediaInfo>& item, const User& user,
                      const char* failure_message) {
    auto inserted = Database->Exec(
        "INSERT INTO files (uuid, type, trackinfo, created, createdby, artist, title, album) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        {item->UUID, item->Type, itemJson(*item), std::chrono::system_clock::now(), user.Id,
         item->Artist, item->Title, item->Album});
    if (!inserted || *inserted != 1) {
        Log(LOG_WARN, failure_message,
            inserted ? "duplicate identifier" : inserted.error().message);
        return false;
    }
    item->Update();
    Files.push_back(item);
    FileByHash[item->UUID] = item;
    FileETag = HexEncode(RandomBytes(8));
    return true;
}

bool Bot::AddFolder(const std::optional<std::string>& name,
                    const std::optional<std::string>& parent, const User& user) {
    std::lock_guard lock(Lock);
    // Folders and URL items count towards LimitFiles just as stored files do.
    if (atItemLimit(LimitFiles, Files.size())) return false;
    if (!name || name->empty()) return false;
    auto item = std::make_shared<MediaInfo>();
    item->UUID = NewUuid();
    item->Type = kMediaTypeFolder;
    item->Title = *name;
    // Looked up under the same hold of Lock that adds the item, so RemoveFile cannot take the
    // parent away in between.
    item->ParentUUID = folderOrTop(FileByHash, parent.value_or(""));
    return SaveNewItem(item, user, "Could not save folder");
}

bool Bot::AddUrl(const std::string& url, const std::string& title, const std::string& parent,
                 const User& user) {
    // Parsing needs no shared state and is done before Lock is taken. The item gets the parser's
    // result as its Path, not the caller's text.
    auto parsed = ParseHttpUrl(url);
    std::lock_guard lock(Lock);
    if (atItemLimit(LimitFiles, Files.size())) return false;
    if (!parsed) return false;
    auto item = std::make_shared<MediaInfo>();
    item->UUID = NewUuid();
    item->Type = kMediaTypeUrl;
    item->Title = title;
    item->Path = *parsed;
    item->ParentUUID = folderOrTop(FileByHash, parent);
    return SaveNewItem(item, user, "Could not save url");
}

// Writes an item that the caller has already changed. It takes no Lock and does not renew
// FileETag, which TouchFiles can do. After a database error the item in memory keeps its changes.
bool Bot::UpdateTrack(MediaInfo& item) {
    item.Update();
    auto updated = Database->Exec(
        "UPDATE files SET trackinfo = ?, artist = ?, title = ?, album = ? WHERE uuid = ?",
        {itemJson(item), item.Artist, item.Title, item.Album, item.UUID});
    if (!updated) {
        Log(LOG_WARN, "Could not update file: ", updated.error().message);
        return false;
    }
    return true;
}

// Deletes an item from the table, the playlists, memory and, if nothing else uses its file, the
// store. A folder must be empty first. Locks are taken in the order Lock, Database->Lock, playlist
// locks; DeletePlaylist uses the same order, and turning it round could deadlock.
bool Bot::RemoveFile(const std::string& id) {
    std::lock_guard lock(Lock);
    auto found = FileByHash.find(id);
    if (found == FileByHash.end()) return false;
    // This pointer keeps the item alive after both lists have dropped it; its size and path are
    // still needed then.
    std::shared_ptr<MediaInfo> item = found->second;
    if (item->IsFolder() &&
        std::any_of(Files.begin(), Files.end(), [&](const auto& f) { return f->ParentUUID == id; }))
        return false;

    // The rows go first, in one transaction; memory and disk follow only
    // once they are gone, so a failure leaves the library as it was. The
    // playlists holding the item stay locked until then: their rows are
    // written from the entries as they will be.
    std::lock_guard db_lock(Database->Lock);
    // The lock inside each element keeps its playlist from changing between the reading of its
    // entries and their replacement. The plain pointer stays valid because Playlists owns the
    // object and Lock is held.
    struct Shortened {
        Playlist* playlist;
        std::unique_lock<std::mutex> lock;
        std::vector<std::string> entries;
        std::vector<int64_t> removed_at;  // positions as they stood at each removal
    };
    std::vector<Shortened> shortened;
    for (const auto& [playlist_id, playlist] : Playlists) {
        std::unique_lock playlist_lock(playlist->Lock);
        const auto& entries = playlist->Entries;
        if (std::find(entries.begin(), entries.end(), id) == entries.end()) continue;
        // Moving the lock keeps the mutex held past the end of this loop pass. A playlist without
        // the item is unlocked by the `continue` above.
        Shortened s{playlist.get(), std::move(playlist_lock), {}, {}};
        for (const std::string& entry : entries) {
            // For entries a, x, b, x and the identifier x, this leaves a, b and records positions
            // 1 and 2: the second x stood at 3, but at 2 once the first was gone.
            if (entry == id)
                s.removed_at.push_back(static_cast<int64_t>(s.entries.size()));
            else
                s.entries.push_back(entry);
        }
        shortened.push_back(std::move(s));
    }
    {
        // Each early return from this block ends the transaction without a commit and releases the
        // playlist locks, with the entries in memory still untouched.
        auto txn = Database->Begin();
        if (!txn) {
            Log(LOG_WARN, "Could not delete file: ", txn.error().message);
            return false;
        }
        for (const Shortened& s : shortened) {
            auto written = s.playlist->Stored.WriteChanges(*txn, s.playlist->UUID, s.entries);
            if (!written) {
                Log(LOG_WARN, "Could not delete file from playlist: ", written.error().message);
                return false;
            }
        }
        auto row = txn->Exec("DELETE FROM files WHERE uuid = ?", {id});
        if (!row) {
            Log(LOG_WARN, "Could not delete file: ", row.error().message);
            return false;
        }
        auto committed = txn->Commit();
        if (!committed) {
            Log(LOG_WARN, "Could not delete file: ", committed.error().message);
            return false;
        }
    }

    for (Shortened& s : shortened) {
        // Only now do the shortened rows stand in the table, so only now may Stored describe them.
        // Reset must come before the next line, which moves the entries away.
        s.playlist->Stored.Reset(s.entries, true);
        s.playlist->Entries = std::move(s.entries);
        s.lock.unlock();
        for (int64_t position : s.removed_at)
            Log(LOG_DEBUG, "Removing", id, "from playlist", position);
    }

    Files.erase(
        std::remove_if(Files.begin(), Files.end(), [&](const auto& f) { return f->UUID == id; }),
        Files.end());
    FileByHash.erase(id);

    // Every item was charged its size when added or loaded, also when it
    // shares its stored file with others: the charge goes with the item, so
    // that SpaceUsed stays what a fresh load sums up.
    SpaceUsed -= item->FileSize;
    if (item->IsStoredFile()) {
        // The item has already left FileByHash, so it does not count as a user of its own file. An
        // empty Path is treated as shared, so that nothing is deleted for it.
        bool shared = item->Path.empty() ||
                      std::any_of(FileByHash.begin(), FileByHash.end(), [&](const auto& entry) {
                          return entry.second->Path == item->Path;
                      });
        if (shared) {
            Log(LOG_DEBUG, "Not freeing up space because file refCount > 0", item->Path);
        } else {
            // A stored name that is no plain file name never came from us:
            // nothing outside the store is deleted because of it.
            std::error_code ec;
            // fs::remove also returns false when the file was already gone. That is only logged,
            // since the item itself has been removed by now.
            if (isPlainFileName(item->Path) && fs::remove(StoreDir() + "/" + item->Path, ec))
                Log(LOG_DEBUG, "Removed file physically");
            else
                Log(LOG_WARN, "Could not physically remove file");
        }
    }
    FileETag = HexEncode(RandomBytes(8));
    return true;
}

}  // namespace vcjuke
