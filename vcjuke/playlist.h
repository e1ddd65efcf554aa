// Playlist: a named, ordered list of library item identifiers of one bot (an
// identifier may appear more than once, and may name no item any more).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace vcjuke {

struct Playlist {
    std::mutex Lock;  // guards Entries (and Name while stored)
    std::string UUID;
    std::string Name;
    std::vector<std::string> Entries;  // item identifiers in playing order
    int64_t Count = 0;                 // filled by the listing route only
};

}  // namespace vcjuke
