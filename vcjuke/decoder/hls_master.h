// The one media playlist of an HLS master playlist that a URL source plays.
//
// A master playlist (#EXT-X-STREAM-INF tags, each followed by the URI of a
// variant's media playlist) makes FFmpeg's HLS demuxer open every variant
// at once, with a first segment and key of each; the bot needs one stream
// of audio. The choice:
//   - A variant qualifies when its CODECS names an audio codec the bot
//     decodes, or when it has no CODECS.
//   - Variants whose CODECS are all such audio codecs (nothing else to
//     fetch) come first, then those with such a codec among others, then
//     those without CODECS; within the first class present, the highest
//     BANDWIDTH (absent or unreadable: 0), the first one on a tie.
//   - When the chosen variant names an AUDIO group whose rendition
//     (#EXT-X-MEDIA, TYPE=AUDIO) has a URI, that rendition's playlist is
//     played: the group's DEFAULT=YES rendition, else its first
//     AUTOSELECT=YES one, else its first one. A rendition without a URI is
//     carried in the variant itself, which is then played.
// The URI is resolved against the master's own URL (the one after
// redirects) as RFC 3986 says, dot segments that climb above the root
// removed and the scheme made lower-case, and must be an http or https URL.
//
// Lines end where FFmpeg's HLS reader ends them: at LF, CR (CRLF too) or
// NUL; blank lines and comments are skipped; tags are case-sensitive, as
// in the format. I-frame playlists, subtitles and video renditions are
// ignored.
//
// Pure functions of their arguments; safe on any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace decoder {

// A master playlist longer than this is refused: some 800 variants with
// their renditions fit, and an endless answer costs no more.
inline constexpr std::size_t kMaxMasterPlaylistBytes = 256 * 1024;
// A playlist is read whole before it is judged, and one longer than this is
// refused: a media playlist of a long recording (some 40,000 segments of
// long addresses, a day in 2 s segments) fits, and FFmpeg's HLS reader
// holds its segments within a decoder worker's memory.
inline constexpr std::size_t kMaxMediaPlaylistBytes = 4 * 1024 * 1024;

// Whether a playlist's body starts as one: FFmpeg's HLS reader reads any
// body that does as a playlist.
bool StartsAsPlaylist(std::string_view body);

// Whether a whole playlist is a master playlist: a line that starts with a
// tag that makes FFmpeg's HLS reader open another playlist (#EXT-X-STREAM-INF
// for a variant, #EXT-X-MEDIA for a rendition).
bool IsMasterPlaylist(std::string_view playlist);

// Whether the bot decodes a codec of a CODECS attribute (RFC 6381 names
// such as "mp4a.40.2") as audio.
using AudioCodecTest = std::function<bool(std::string_view codec)>;

struct MediaPlaylistChoice {
    std::string url;  // absolute http(s) URL; empty on error
    // Why none could be chosen, one of DecoderContract's results: a master
    // past the bound (kMasterTooLarge), no variant (kNoVariant), none with
    // audio the bot decodes (kNoVariantDecoded), a URI that is no URL
    // reference or resolves to a scheme other than http(s)
    // (kVariantNotHttp); 0 on success.
    int refusal = 0;
};

// The playlist to play of `master` (the whole master playlist) fetched from
// `masterUrl`.
MediaPlaylistChoice ChooseMediaPlaylist(std::string_view master, std::string_view masterUrl,
                                        const AudioCodecTest& decodesAudio);

}  // namespace decoder
