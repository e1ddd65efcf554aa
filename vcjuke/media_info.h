// MediaInfo: one item of a bot's media library (stored file, folder, URL) or
// a transient item played once (temporary download, speech, plain URL).
// Owned by its bot; the playing instance keeps a reference as CurrentTrack.
//
// TempArtist and TempTitle are written by the mixer and the metadata
// listener while the item plays, under the playing instance's MutexInstance.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vcjuke {

struct MediaInfo {
    std::string UUID;        // identifier; empty for transient items
    std::string ParentUUID;  // containing folder; empty at the top level
    std::string Type;        // "" or "file", "folder", "url", "temp"
    // Stored file: its name in the bot's store directory; URL item: the URL;
    // temporary item: the full path of the file.
    std::string Path;
    std::string MimeType;
    std::string Codec;
    int64_t Duration = 0;  // ms
    int64_t Bitrate = 0;
    int64_t Channels = 0;
    int64_t SampleRate = 0;
    int64_t FileSize = 0;
    std::string FileName;  // the name (or source URL) the item came with
    std::string Title;
    std::string Artist;
    std::string Album;
    std::string AlbumArtist;
    int64_t Track = 0;
    int64_t TotalTracks = 0;
    std::string Copyright;
    std::string Genre;
    std::string Thumbnail;  // cover image name in the cover cache

    // Not stored.
    std::optional<std::string> TempArtist;  // announced by the playing stream
    std::optional<std::string> TempTitle;
    bool Ephemeral = false;    // plays over the current track (speech)
    bool DeleteAfter = false;  // the file at Path is deleted when the source ends
    std::string RewrittenTo;   // URL after the stream rewrite rules
    std::string SearchRef;     // lower-case search text
};

}  // namespace vcjuke
