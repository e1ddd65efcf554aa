#include "store/playlist_rows.h"

#include <algorithm>
#include <functional>
#include <string_view>

namespace vcjuke {

namespace {

std::uint64_t entryHash(const std::string& entry) {
    return std::hash<std::string_view>{}(entry);
}

}  // namespace

void PlaylistRows::Reset(const std::vector<std::string>& entries, bool dense) {
    hashes_.clear();
    hashes_.reserve(entries.size());
    for (const std::string& entry : entries) hashes_.push_back(entryHash(entry));
    dense_ = dense;
}

SqlStatus PlaylistRows::WriteChanges(DB::Transaction& txn, const std::string& playlist,
                                     const std::vector<std::string>& entries) const {
    const std::size_t stored = hashes_.size();
    const std::size_t now = entries.size();
    // Unchanged head and tail; together never more than the shorter list.
    std::size_t head = 0, tail = 0;
    if (dense_) {
        const std::size_t shorter = std::min(stored, now);
        while (head < shorter && hashes_[head] == entryHash(entries[head])) ++head;
        while (tail < shorter - head &&
               hashes_[stored - 1 - tail] == entryHash(entries[now - 1 - tail]))
            ++tail;
    }

    if (!dense_) {
        auto cleared = txn.Exec("DELETE FROM playlists_files WHERE playlist = ?", {playlist});
        if (!cleared) return cleared.error();
    } else if (head < stored - tail) {
        auto removed = txn.Exec(
            "DELETE FROM playlists_files WHERE playlist = ? AND position >= ? AND position < ?",
            {playlist, static_cast<int64_t>(head), static_cast<int64_t>(stored - tail)});
        if (!removed) return removed.error();
    }
    if (dense_ && tail > 0 && now != stored) {
        auto shifted = txn.Exec(
            "UPDATE playlists_files SET position = position + ? WHERE playlist = ? AND "
            "position >= ?",
            {static_cast<int64_t>(now) - static_cast<int64_t>(stored), playlist,
             static_cast<int64_t>(stored - tail)});
        if (!shifted) return shifted.error();
    }
    for (std::size_t i = head; i < now - tail; ++i) {
        auto inserted =
            txn.Exec("INSERT INTO playlists_files (playlist, file, position) VALUES (?, ?, ?)",
                     {playlist, entries[i], static_cast<int64_t>(i)});
        if (!inserted) return inserted.error();
    }
    return {};
}

}  // namespace vcjuke
