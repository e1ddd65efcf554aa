// MediaInfo: one item of a bot's media library — a stored file, a folder, a
// web URL — or a transient source handed to playback (speech, a stream, a
// downloaded file played once). Library items are owned by their bot and
// stored as JSON (the `json` keys below) in the bot's `files` table.
//
// Items are shared: the library, playlists' lookups, queues and the playing
// instance hold them by shared_ptr. Fields are changed in place only under
// the owning bot's Lock (the file editing routes); TempArtist and TempTitle,
// set by the playing stream, only under the playing instance's
// MutexInstance.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "jsonex/jsonex.h"

namespace vcjuke {

// Values of MediaInfo::Type.
inline constexpr const char* kMediaTypeFile = "file";  // "" means the same
inline constexpr const char* kMediaTypeFolder = "folder";
inline constexpr const char* kMediaTypeUrl = "url";
inline constexpr const char* kMediaTypeTemp = "temp";

struct MediaInfo {
    std::string UUID;
    std::string ParentUUID;
    std::string Type;
    std::string Path;  // store name, URL, temporary file; hidden from views
    std::string MimeType;
    std::string Codec;
    int64_t Duration = 0;  // ms
    int64_t Bitrate = 0;
    int64_t Channels = 0;
    int64_t SampleRate = 0;
    int64_t FileSize = 0;
    std::string FileName;
    std::string Title;
    std::string Artist;
    std::string Album;
    std::string AlbumArtist;
    int64_t Track = 0;
    int64_t TotalTracks = 0;
    std::string Copyright;
    std::string Genre;
    std::string Thumbnail;                  // file name in data/cache/
    std::optional<std::string> TempArtist;  // announced by the playing stream
    std::optional<std::string> TempTitle;

    // --- not stored ---
    bool Ephemeral = false;    // plays over the current track (speech)
    bool DeleteAfter = false;  // the mixer deletes Path when the source ends
    std::string RewrittenTo;   // the URL after the stream rewrite rules
    std::string SearchRef;     // see Update()

    static jsonex::Fields JsonFields() {
        using M = MediaInfo;
        return {
            jsonex::Field("UUID", &M::UUID, "uuid"),
            jsonex::Field("ParentUUID", &M::ParentUUID, "parent"),
            jsonex::Field("Type", &M::Type, "type"),
            jsonex::Field("Path", &M::Path, "path", "-"),
            jsonex::Field("MimeType", &M::MimeType, "mimeType,omitempty"),
            jsonex::Field("Codec", &M::Codec, "codec,omitempty"),
            jsonex::Field("Duration", &M::Duration, "duration,omitempty"),
            jsonex::Field("Bitrate", &M::Bitrate, "bitrate,omitempty"),
            jsonex::Field("Channels", &M::Channels, "channels,omitempty"),
            jsonex::Field("SampleRate", &M::SampleRate, "samplerate,omitempty"),
            jsonex::Field("FileSize", &M::FileSize, "filesize,omitempty"),
            jsonex::Field("FileName", &M::FileName, "filename,omitempty"),
            jsonex::Field("Title", &M::Title, "title,omitempty"),
            jsonex::Field("Artist", &M::Artist, "artist,omitempty"),
            jsonex::Field("Album", &M::Album, "album,omitempty"),
            jsonex::Field("AlbumArtist", &M::AlbumArtist, "albumArtist,omitempty"),
            jsonex::Field("Track", &M::Track, "track,omitempty"),
            jsonex::Field("TotalTracks", &M::TotalTracks, "totalTracks,omitempty"),
            jsonex::Field("Copyright", &M::Copyright, "copyright,omitempty"),
            jsonex::Field("Genre", &M::Genre, "genre,omitempty"),
            jsonex::Field("Thumbnail", &M::Thumbnail, "thumbnail,omitempty"),
            jsonex::Field("TempArtist", &M::TempArtist, "-", "tempArtist,omitempty"),
            jsonex::Field("TempTitle", &M::TempTitle, "-", "tempTitle,omitempty"),
        };
    }

    // A stored file of the bot's store directory ("" or "file").
    bool IsStoredFile() const { return Type.empty() || Type == kMediaTypeFile; }
    bool IsFolder() const { return Type == kMediaTypeFolder; }

    // Recomputes SearchRef: lower-case Artist, Title, Album and FileName
    // joined by single blanks (all three blanks always present).
    void Update();

    // The first six characters of UUID, by which chat users name an item.
    std::string ShortId() const { return UUID.substr(0, 6); }
};

}  // namespace vcjuke
