// The internet radio directory: loaded once per process start into an
// in-memory station table that the station search reads.
#pragma once

namespace vcjuke {

// Loads the directory (from data/radio.json, or from the directory service
// when the cache file is missing). Runs once, on a thread of its own.
void UpdateRadio();

}  // namespace vcjuke
