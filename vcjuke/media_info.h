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

#include "json_fields.h"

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

    static const auto& JsonFields() {
        using M = MediaInfo;
        static const auto fields = std::make_tuple(
            JsonField("uuid", &M::UUID), JsonField("parent", &M::ParentUUID),
            JsonField("type", &M::Type), JsonField("path", &M::Path, "-"),
            JsonField("mimeType,omitempty", &M::MimeType), JsonField("codec,omitempty", &M::Codec),
            JsonField("duration,omitempty", &M::Duration),
            JsonField("bitrate,omitempty", &M::Bitrate),
            JsonField("channels,omitempty", &M::Channels),
            JsonField("samplerate,omitempty", &M::SampleRate),
            JsonField("filesize,omitempty", &M::FileSize),
            JsonField("filename,omitempty", &M::FileName), JsonField("title,omitempty", &M::Title),
            JsonField("artist,omitempty", &M::Artist), JsonField("album,omitempty", &M::Album),
            JsonField("albumArtist,omitempty", &M::AlbumArtist),
            JsonField("track,omitempty", &M::Track),
            JsonField("totalTracks,omitempty", &M::TotalTracks),
            JsonField("copyright,omitempty", &M::Copyright),
            JsonField("genre,omitempty", &M::Genre),
            JsonField("thumbnail,omitempty", &M::Thumbnail),
            JsonField("-", &M::TempArtist, "tempArtist,omitempty"),
            JsonField("-", &M::TempTitle, "tempTitle,omitempty"));
        return fields;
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
