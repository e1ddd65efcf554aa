/*
 * Does the list work of playlists: appending under the size limit, sorting positions for removal
 * and moving one entry. No function here takes a lock.
 */
#include "model/playlist.h"

#include <algorithm>
#include <functional>

namespace vcjuke {

bool Playlist::AppendEntries(const std::vector<std::string>& ids) {
    // The inner min makes the remaining room 0 for a list already over the limit, where the
    // unsigned subtraction would wrap. With 9998 entries, two ids fit and three are refused.
    if (ids.size() > kMaxPlaylistEntries - std::min(Entries.size(), kMaxPlaylistEntries))
        return false;
    Entries.insert(Entries.end(), ids.begin(), ids.end());
    return true;
}

std::string PlaylistFullError() {
    return "Playlist is full: at most " + std::to_string(kMaxPlaylistEntries) + " entries";
}

void PlaylistFileIds::Sort() {
    std::sort(positions.begin(), positions.end(), std::greater<int64_t>());
}

bool MovePlaylistEntry(std::vector<std::string>& entries, int64_t index, int64_t target) {
    const auto n = static_cast<int64_t>(entries.size());
    if (index < 0 || target < 0 || index >= n || target >= n || index == target) return false;
    std::string moved = std::move(entries[index]);
    entries.erase(entries.begin() + index);
    // Removing the entry shifted everything behind it one place down.
    int64_t insert_at = index < target ? target - 1 : target;
    entries.insert(entries.begin() + insert_at, std::move(moved));
    return true;
}

}  // namespace vcjuke
