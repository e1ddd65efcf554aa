// Playlist: a named, ordered list of library item identifiers of a bot (an
// item may appear several times), at most kMaxPlaylistEntries long. Stored
// in the bot's `playlists` and `playlists_files` tables; entries are not
// checked against the library.
//
// Lock: guards Entries and Stored (and Name while the playlist is stored). A
// thread holding it takes no other lock; see bot.h for the order of the
// bot's locks.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "jsonex/jsonex.h"
#include "store/playlist_rows.h"

namespace vcjuke {

// Most entries one playlist holds: an add that would pass it is refused
// whole, so that no user can make a list that every store and load drags.
inline constexpr std::size_t kMaxPlaylistEntries = 10000;

struct Playlist {
    std::mutex Lock;
    std::string UUID;
    std::string Name;
    std::vector<std::string> Entries;
    int64_t Count = 0;  // filled by the playlist listing just before it answers
    // What the stored rows hold; Bot::SavePlaylist writes only the difference.
    PlaylistRows Stored;

    static jsonex::Fields JsonFields() {
        return {
            jsonex::Field("UUID", &Playlist::UUID, "uuid"),
            jsonex::Field("Name", &Playlist::Name, "name"),
            jsonex::Field("Entries", &Playlist::Entries, "entries", "-"),
            jsonex::Field("Count", &Playlist::Count, "count"),
        };
    }

    // A copy of the entries, taken under Lock.
    std::vector<std::string> EntriesSnapshot() {
        std::lock_guard lock(Lock);
        return Entries;
    }

    // Appends all of `ids`, or none when the playlist would then hold more
    // than kMaxPlaylistEntries. The caller holds Lock.
    bool AppendEntries(const std::vector<std::string>& ids);
};

// Result codes of Bot::AddToPlaylist.
inline constexpr int kPlaylistAddOk = 200;
inline constexpr int kPlaylistNotFound = 5050;
inline constexpr int kPlaylistTrackNotFound = 5051;
// The playlist holds kMaxPlaylistEntries already; nothing was added.
inline constexpr int kPlaylistFull = 5052;
// The error text that goes with kPlaylistFull.
std::string PlaylistFullError();
// The entry could not be stored; the playlist is as it was.
inline constexpr int kPlaylistStoreFailed = 500;

// Entry positions, sorted highest first so that they can be removed one by
// one without shifting the positions still to be removed.
struct PlaylistFileIds {
    std::vector<int64_t> positions;
    void Sort();
};

// Moves the entry at `index` so that it stands just before the entry that was
// at `target`. False (nothing changed) when either position is outside the
// list or they are equal. For a b c d: (0, 2) gives b a c d, (3, 1) a d b c,
// (1, 2) leaves a b c d.
bool MovePlaylistEntry(std::vector<std::string>& entries, int64_t index, int64_t target);

}  // namespace vcjuke
