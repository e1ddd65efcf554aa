// The playlists of a bot: loading, creating, changing, storing, deleting, and
// starting one entry on an instance.
#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "instance/bot.h"
#include "instance/bot_instance.h"
#include "model/media_info.h"
#include "model/playlist.h"
#include "util/guarded_thread.h"
#include "util/text_case.h"

namespace vcjuke {

namespace {

// Whatever LimitPlaylists says.
constexpr size_t kMaxPlaylistsPerBot = 100;

}  // namespace

// Lock is taken briefly, once to clear the map and once for each playlist. A playlist enters the
// map only after its entries are filled in, so nobody sees it half loaded. If the first query
// fails, the bot is left without playlists.
void Bot::LoadPlaylists() {
    std::vector<std::shared_ptr<Playlist>> loaded;
    auto status = Database->Query("SELECT uuid, name FROM playlists", {}, [&](const SqlRow& row) {
        auto playlist = std::make_shared<Playlist>();
        playlist->UUID = row.TextAt(0);
        playlist->Name = row.TextAt(1);
        loaded.push_back(std::move(playlist));
    });
    {
        std::lock_guard lock(Lock);
        Playlists.clear();
    }
    if (!status) {
        LogLine("Could not get playlists");
        return;
    }
    for (auto& playlist : loaded) {
        std::vector<std::string> entries;
        // Stores write positions 0..n-1; anything else (an older version's
        // rows, a read that broke off) is rewritten whole by the next store.
        bool dense = true;
        auto read = Database->Query(
            "SELECT file, position FROM playlists_files WHERE playlist = ? ORDER BY position",
            {playlist->UUID}, [&](const SqlRow& row) {
                // Each position must equal the number of entries read so far. Positions 0, 1, 2
                // pass; with 0, 2 the second row has position 2 where 1 is expected, and the list
                // is marked as not dense. The entry is kept either way.
                if (row.IsNullAt(1) || row.IntAt(1) != static_cast<int64_t>(entries.size()))
                    dense = false;
                entries.push_back(row.TextAt(0));
            });
        if (!read) {
            LogLine("Could not get playlists-tracks");
            // The entries read before the failure are still used, but they may not be all the rows
            // that the table holds.
            dense = false;
        }
        // Reset reads the entries, so it has to come before they are moved into the playlist.
        playlist->Stored.Reset(entries, dense);
        playlist->Entries = std::move(entries);
        std::lock_guard lock(Lock);
        Playlists[playlist->UUID] = playlist;
    }
}

// Writes the playlist's own row and makes it known to the bot. No entry rows are written here;
// SavePlaylist does that. Lock is held from the limit test to the map insertion, so two calls
// cannot both take the last place.
bool Bot::RegisterPlaylist(const std::shared_ptr<Playlist>& playlist, const User& user) {
    std::lock_guard lock(Lock);
    // The fixed maximum applies even when LimitPlaylists is 0 or larger than it. With
    // LimitPlaylists at 5, the sixth playlist is refused.
    if (Playlists.size() >= kMaxPlaylistsPerBot ||
        (LimitPlaylists > 0 && static_cast<int64_t>(Playlists.size()) >= LimitPlaylists)) {
        Log(LOG_WARN, "Exceeding playlist limits.");
        return false;
    }
    auto inserted =
        Database->Exec("INSERT INTO playlists (uuid, name, created, createdby) VALUES (?, ?, ?, ?)",
                       {playlist->UUID, playlist->Name, std::chrono::system_clock::now(), user.Id});
    if (!inserted || *inserted != 1) {
        Log(LOG_WARN, "Could not save playlist",
            inserted ? std::string("duplicate identifier") : inserted.error().message);
        return false;
    }
    Playlists[playlist->UUID] = playlist;
    return true;
}

// Appends in memory first and then stores the playlist, taking the entry back if that fails. Both
// locks are released before SavePlaylist, which locks the playlist itself and would otherwise
// block on a mutex this thread already holds.
Bot::PlaylistAddResult Bot::AddToPlaylist(const std::string& playlist_id,
                                          const std::string& item_id) {
    std::shared_ptr<Playlist> playlist;
    {
        std::lock_guard lock(Lock);
        auto p = Playlists.find(playlist_id);
        if (p == Playlists.end())
            return {false, kPlaylistNotFound, "Playlist not found: " + playlist_id};
        auto f = FileByHash.find(item_id);
        // Lock covers this lookup and the append. RemoveFile holds Lock throughout, so it either
        // finds the new entry and removes it, or has already removed the item, and the lookup
        // fails.
        if (f == FileByHash.end() || f->second->IsFolder())
            return {false, kPlaylistTrackNotFound, "Track not found: " + item_id};
        playlist = p->second;
        std::lock_guard playlist_lock(playlist->Lock);
        if (!playlist->AppendEntries({item_id})) return {false, kPlaylistFull, PlaylistFullError()};
    }
    if (!SavePlaylist(*playlist)) {
        // Take back the entry we appended (the last one naming the item).
        std::lock_guard playlist_lock(playlist->Lock);
        auto& entries = playlist->Entries;
        // The playlist was unlocked meanwhile, so the entry may have moved or gone. For a, b, a
        // the reverse search stops at index 2, and std::next(it).base() turns that into the
        // forward iterator erase needs.
        auto it = std::find(entries.rbegin(), entries.rend(), item_id);
        if (it != entries.rend()) entries.erase(std::next(it).base());
        return {false, kPlaylistStoreFailed, "Could not save playlist"};
    }
    return {true, kPlaylistAddOk, std::nullopt};
}

// Changes memory only; the rows follow with the next SavePlaylist. Positions count from 0, and
// later entries move down by one.
bool Bot::PlaylistRemoveByIndex(Playlist& playlist, int64_t position) {
    std::lock_guard lock(playlist.Lock);
    if (position < 0 || position >= static_cast<int64_t>(playlist.Entries.size())) return false;
    playlist.Entries.erase(playlist.Entries.begin() + position);
    return true;
}

// Ignores case on both sides. Names are read under each playlist's own lock, taken after Lock as
// elsewhere. If several names match, the first one met is returned.
std::shared_ptr<Playlist> Bot::PlaylistByName(const std::string& name) {
    const std::string wanted = LowerCase(name);
    std::lock_guard lock(Lock);
    for (const auto& [id, playlist] : Playlists) {
        std::lock_guard playlist_lock(playlist->Lock);
        if (LowerCase(playlist->Name) == wanted) return playlist;
    }
    return nullptr;
}

std::shared_ptr<Playlist> Bot::PlaylistById(const std::string& id) {
    std::lock_guard lock(Lock);
    auto it = Playlists.find(id);
    return it == Playlists.end() ? nullptr : it->second;
}

bool Bot::HasPlaylist(const std::string& id) {
    std::lock_guard lock(Lock);
    return Playlists.count(id) != 0;
}

// The list is a copy but the playlists are shared: their names and entries still have to be read
// under their own locks.
std::vector<std::shared_ptr<Playlist>> Bot::PlaylistList() {
    std::lock_guard lock(Lock);
    std::vector<std::shared_ptr<Playlist>> out;
    out.reserve(Playlists.size());
    for (const auto& [id, playlist] : Playlists) out.push_back(playlist);
    return out;
}

// Stores name and entries in one transaction. Database->Lock comes before the playlist's lock, as
// in RemoveFile. That is why the name for the log is read under a short lock of its own, which is
// released before the database is locked.
bool Bot::SavePlaylist(Playlist& playlist) {
    std::string name;
    {
        std::lock_guard playlist_lock(playlist.Lock);
        name = playlist.Name;
    }
    Log(LOG_DEBUG, "Saving playlist", name);
    std::lock_guard db_lock(Database->Lock);
    std::lock_guard playlist_lock(playlist.Lock);
    auto txn = Database->Begin();
    if (!txn) {
        Log(LOG_WARN, "Could not start transaction to save playlist");
        return false;
    }
    // Returns false so that each failing step can log and leave in one statement.
    auto fail = [&](const std::string& error) {
        Log(LOG_WARN, "Could not save playlist: ", error);
        return false;  // the transaction rolls back on destruction
    };
    auto renamed =
        txn->Exec("UPDATE playlists SET name = ? WHERE uuid = ?", {playlist.Name, playlist.UUID});
    if (!renamed) return fail(renamed.error().message);
    // A playlist deleted meanwhile must not get entry rows again.
    if (*renamed != 1) return fail("no such playlist");
    auto written = playlist.Stored.WriteChanges(*txn, playlist.UUID, playlist.Entries);
    if (!written) return fail(written.error().message);
    auto committed = txn->Commit();
    if (!committed) return fail(committed.error().message);
    // Done only after the commit: if a step fails, Stored goes on describing the rows that are
    // really in the table.
    playlist.Stored.Reset(playlist.Entries, true);
    return true;
}

// Callers may still hold the playlist after this. A later SavePlaylist on it finds no row to
// update and fails, so its entries do not come back.
bool Bot::DeletePlaylist(const std::shared_ptr<Playlist>& playlist) {
    std::string name;
    {
        std::lock_guard playlist_lock(playlist->Lock);
        name = playlist->Name;
    }
    Log(LOG_DEBUG, "Deleting playlist", name);
    std::lock_guard lock(Lock);
    std::lock_guard db_lock(Database->Lock);
    std::lock_guard playlist_lock(playlist->Lock);
    auto txn = Database->Begin();
    if (!txn) {
        Log(LOG_WARN, "Could not start transaction to delete playlist");
        return false;
    }
    auto row = txn->Exec("DELETE FROM playlists WHERE uuid = ?", {playlist->UUID});
    // An error in the first delete is handed on through `entries` to `committed`, so the single
    // test below catches all three steps. Commit runs only if both deletes went through.
    auto entries =
        row ? txn->Exec("DELETE FROM playlists_files WHERE playlist = ?", {playlist->UUID})
            : SqlResult<int64_t>(row.error());
    SqlStatus committed = entries ? txn->Commit() : SqlStatus(entries.error());
    if (!committed) {
        Log(LOG_WARN, "Could not delete playlist: ", committed.error().message);
        return false;
    }
    // The caller's pointer must outlive this erase, because playlist_lock has yet to unlock the
    // mutex inside the object.
    Playlists.erase(playlist->UUID);
    return true;
}

// Finds the item at a position and hands it to Play on a thread of its own. True means that the
// start was handed over, not that playback works. It returns false if the bot is gone, the
// position is out of range or the entry names no known item.
bool BotInstance::PlaylistPlayById(const std::shared_ptr<Playlist>& playlist, int64_t position,
                                   const User* user) {
    auto bot = OwnerBot.lock();
    if (!bot || !playlist) return false;
    std::shared_ptr<MediaInfo> item;
    {
        std::lock_guard lock(bot->Lock);
        std::lock_guard playlist_lock(playlist->Lock);
        if (position < 0 || position >= static_cast<int64_t>(playlist->Entries.size()))
            return false;
        auto it = bot->FileByHash.find(playlist->Entries[position]);
        if (it != bot->FileByHash.end()) item = it->second;
    }
    if (!item) return false;
    // Copied because the thread may outlive the caller's object. For the same reason the thread
    // holds its own pointers to the instance and the item.
    std::optional<User> sender;
    if (user) sender = *user;
    GuardedThread("Playlist start", [self = shared_from_this(), item, sender] {
        self->Play(item, sender ? &*sender : nullptr);
    }).detach();
    std::lock_guard lock(MutexInstance);
    CurrentPlaylist = playlist->UUID;
    CurrentPlaylistTrack = position;
    return true;
}

}  // namespace vcjuke
