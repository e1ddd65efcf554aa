// The chat announcement of a newly started track.
#pragma once

#include <optional>
#include <string>

namespace vcjuke {

struct AnnouncedTrack {
    std::string artist;
    std::string title;
    std::string fileName;
    std::optional<std::string> tempArtist;  // stream title of a radio source
    std::optional<std::string> tempTitle;
    std::string url;  // a URL item's address: shown when it has no file name
};

// The announcement text: `format` (or "Now playing: %s" when empty) with
// every "%a" replaced by the artist, then "%t" by the title, "%s" by the
// display text ("artist - title", the title alone, the file name, or for a
// URL item without one its address) and
// "%i" by `who` (the user who started the track, or the instance's nick).
// A stream title replaces artist and title when both of its parts are set.
// "[" and "]" are removed from artist and title first, so that a stream
// cannot put chat markup into the channel; the template keeps its own.
std::string FormatAnnouncement(const std::string& format, const AnnouncedTrack& track,
                               const std::string& who);

}  // namespace vcjuke
