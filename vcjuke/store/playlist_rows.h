// PlaylistRows: what one playlist's rows in `playlists_files` hold, so that a
// store writes only the rows that changed.
//
// The rows of a playlist carry the positions 0..n-1 in playing order. The
// record keeps a 64-bit hash of each stored entry (not the entries: a full
// playlist costs 80 KB here, not a second copy of its texts). WriteChanges
// compares the current entries with it and rewrites only the window between
// the unchanged head and the unchanged tail, shifting the tail's positions
// when the length changed: an append inserts its rows, a move rewrites the
// rows between its two positions, a removal deletes one row and shifts the
// rows behind it. Rows whose positions are not 0..n-1 (written by an older
// version, or read only in part) are rewritten whole by the next store.
//
// Not thread-safe: the owner guards it with the playlist's lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "store/db.h"
#include "store/sql_result.h"

namespace vcjuke {

class PlaylistRows {
public:
    // The rows as read at load. `dense`: their positions were exactly
    // 0..n-1; otherwise the next WriteChanges rewrites them all.
    void Reset(const std::vector<std::string>& entries, bool dense);

    // Writes inside `txn` the statements that make the rows of `playlist`
    // hold `entries`. Does not change this record: after a successful
    // commit the caller calls Reset(entries, true).
    SqlStatus WriteChanges(DB::Transaction& txn, const std::string& playlist,
                           const std::vector<std::string>& entries) const;

private:
    std::vector<std::uint64_t> hashes_;
    bool dense_ = true;
};

}  // namespace vcjuke
