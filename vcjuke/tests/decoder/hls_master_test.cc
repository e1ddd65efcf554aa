// The playlist a URL source plays of an HLS master playlist: a table of
// masters and the URL each plays, or why none.
#include "decoder/hls_master.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decoder/decoder_contract.h"

namespace decoder {
namespace {

// Stands in for FFmpeg's codecs: AAC and Opus are decoded, AC-4 is not.
bool DecodesAacAndOpus(std::string_view codec) {
    // The prefix test takes both AAC forms in the table, mp4a.40.2 and mp4a.40.5, while Opus has
    // to match exactly. A whole CODECS list such as "avc1.64001f,mp4a.40.2" would fail here, so
    // the rows that expect such a variant to be chosen also show that the list is split and that
    // one decodable codec in it is enough.
    return codec.starts_with("mp4a.") || codec == "opus";
}

// Each part of this base matters to some row: https is what a network-path URI inherits, the two
// directories set how many ".." can climb, and master.m3u8 with its query has to vanish. For
// example, high/index.m3u8 becomes /live/show/high/index.m3u8, without token=7.
constexpr const char* kBase = "https://cdn.example/live/show/master.m3u8?token=7";

TEST(HlsMaster, ChoosesOnePlaylistOrSaysWhyNone) {
    using namespace std::string_literals;
    // The master is a std::string, not a C string, because one row holds a NUL and another is
    // padded at run time. Rows that expect a URL leave the refusal out and so expect 0.
    struct Row {
        const char* what;
        std::string master;
        std::string url;  // expected; empty: refused
        int refusal = 0;  // why, when refused
    };
    // Rows do not depend on each other, so a new case can go anywhere. The s suffix on the NUL row
    // must stay: without it the string would end at the NUL and lose its only variant. The row
    // past the bound has a usable variant, v.m3u8, and its padding is one long comment line. It is
    // 45 bytes longer than the bound, so only its size can be the reason for refusal.
    const std::vector<Row> rows = {
        {"the highest bandwidth, wherever it stands",
         "#EXTM3U\n"
         "#EXT-X-STREAM-INF:BANDWIDTH=64000,CODECS=\"mp4a.40.2\"\nlow/index.m3u8\n"
         "#EXT-X-STREAM-INF:BANDWIDTH=200000,CODECS=\"mp4a.40.2\"\nhigh/index.m3u8\n"
         "#EXT-X-STREAM-INF:BANDWIDTH=128000,CODECS=\"mp4a.40.2\"\nmid/index.m3u8\n",
         "https://cdn.example/live/show/high/index.m3u8"},
        {"CRLF lines, blanks, comments between tag and URI, a tie goes to the first",
         "#EXTM3U\r\n\r\n"
         "#EXT-X-STREAM-INF:BANDWIDTH=96000,CODECS=\"mp4a.40.5\"\r\n# a comment\r\n\r\n"
         "a.m3u8\r\n"
         "#EXT-X-STREAM-INF:BANDWIDTH=96000,CODECS=\"mp4a.40.2\"\r\nb.m3u8\r\n",
         "https://cdn.example/live/show/a.m3u8"},
        {"a codec the bot does not decode is passed over, however high",
         "#EXTM3U\n"
         "#EXT-X-STREAM-INF:BANDWIDTH=900000,CODECS=\"ac-4.02.01.01\"\nac4.m3u8\n"
         "#EXT-X-STREAM-INF:BANDWIDTH=96000,CODECS=\"opus\"\nopus.m3u8\n",
         "https://cdn.example/live/show/opus.m3u8"},
        {"audio alone before audio with video, before no CODECS at all",
         "#EXTM3U\n"
         "#EXT-X-STREAM-INF:BANDWIDTH=5000000\nunknown.m3u8\n"
         "#EXT-X-STREAM-INF:BANDWIDTH=4000000,CODECS=\"avc1.64001f,mp4a.40.2\"\nvideo.m3u8\n"
         "#EXT-X-STREAM-INF:BANDWIDTH=64000,CODECS=\"mp4a.40.2\"\naudio.m3u8\n",
         "https://cdn.example/live/show/audio.m3u8"},
        {"audio with video before no CODECS",
         "#EXTM3U\n"
         "#EXT-X-STREAM-INF:BANDWIDTH=5000000\nunknown.m3u8\n"
         "#EXT-X-STREAM-INF:BANDWIDTH=4000000,CODECS=\"avc1.64001f,mp4a.40.2\"\nvideo.m3u8\n",
         "https://cdn.example/live/show/video.m3u8"},
        {"without CODECS anywhere: the highest bandwidth; a missing one counts 0",
         "#EXTM3U\n"
         "#EXT-X-STREAM-INF:PROGRAM-ID=1\nnone.m3u8\n"
         "#EXT-X-STREAM-INF:BANDWIDTH=abc\nbad.m3u8\n"
         "#EXT-X-STREAM-INF:BANDWIDTH=1000\nsome.m3u8\n",
         "https://cdn.example/live/show/some.m3u8"},
        {"an absolute URI", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nhttp://other.example/a.m3u8\n",
         "http://other.example/a.m3u8"},
        {"network-path URI", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\n//other.example/b.m3u8\n",
         "https://other.example/b.m3u8"},
        {"root URI and dot segments",
         "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\n/x/../y/c.m3u8?q=1\n",
         "https://cdn.example/y/c.m3u8?q=1"},
        {"more \"..\" than the base path has",
         "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\n../../../f/x.m3u8\n",
         "https://cdn.example/f/x.m3u8"},
        {"an upper-case scheme, dot segments above the root",
         "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nHTTP://other.example/../../g/./y.m3u8\n",
         "http://other.example/g/y.m3u8"},
        {"lines ended by a lone CR", "#EXTM3U\r#EXT-X-STREAM-INF:BANDWIDTH=1\rcr.m3u8\r",
         "https://cdn.example/live/show/cr.m3u8"},
        {"a NUL ends a line",
         "#EXTM3U\n#EXT-X-VERSION:3\0#EXT-X-STREAM-INF:BANDWIDTH=1\nnul.m3u8\n"s,
         "https://cdn.example/live/show/nul.m3u8"},
        {"the chosen variant's audio rendition: the DEFAULT one of its group",
         "#EXTM3U\n"
         "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"lo\",NAME=\"en\",DEFAULT=YES,URI=\"lo/en.m3u8\"\n"
         "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"hi\",NAME=\"de\",AUTOSELECT=YES,URI=\"hi/de.m3u8\"\n"
         "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"hi\",NAME=\"en\",DEFAULT=YES,URI=\"hi/en.m3u8\"\n"
         "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"hi\",NAME=\"en\",DEFAULT=YES,URI=\"s.m3u8\"\n"
         "#EXT-X-STREAM-INF:BANDWIDTH=800000,CODECS=\"avc1.4d401e,mp4a.40.2\",AUDIO=\"lo\"\n"
         "v1.m3u8\n"
         "#EXT-X-STREAM-INF:BANDWIDTH=2000000,CODECS=\"avc1.4d401f,mp4a.40.2\",AUDIO=\"hi\"\n"
         "v2.m3u8\n",
         "https://cdn.example/live/show/hi/en.m3u8"},
        {"no DEFAULT: the first AUTOSELECT rendition",
         "#EXTM3U\n"
         "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"x\",URI=\"x.m3u8\"\n"
         "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"y\",AUTOSELECT=YES,URI=\"y.m3u8\"\n"
         "#EXT-X-STREAM-INF:BANDWIDTH=1,CODECS=\"mp4a.40.2,avc1.4d401e\",AUDIO=\"a\"\nv.m3u8\n",
         "https://cdn.example/live/show/y.m3u8"},
        {"a DEFAULT rendition without URI is carried in the variant",
         "#EXTM3U\n"
         "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"main\",DEFAULT=YES\n"
         "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"commentary\",URI=\"c.m3u8\"\n"
         "#EXT-X-STREAM-INF:BANDWIDTH=1,CODECS=\"mp4a.40.2\",AUDIO=\"a\"\nv.m3u8\n",
         "https://cdn.example/live/show/v.m3u8"},
        {"I-frame playlists are no variants",
         "#EXTM3U\n"
         "#EXT-X-I-FRAME-STREAM-INF:BANDWIDTH=9000000,URI=\"iframes.m3u8\"\n"
         "#EXT-X-STREAM-INF:BANDWIDTH=1\nv.m3u8\n",
         "https://cdn.example/live/show/v.m3u8"},
        {"no variant", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\n", "", DecoderContract::kNoVariant},
        {"a rendition without a variant",
         "#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"x\",URI=\"x.m3u8\"\n", "",
         DecoderContract::kNoVariant},
        {"no audio the bot decodes",
         "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1,CODECS=\"avc1.4d401e\"\nv.m3u8\n"
         "#EXT-X-STREAM-INF:BANDWIDTH=2,CODECS=\"ac-4.02.01.01\"\nw.m3u8\n",
         "", DecoderContract::kNoVariantDecoded},
        {"a URI of another scheme", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nfile:///etc/passwd\n",
         "", DecoderContract::kVariantNotHttp},
        {"a master past the bound",
         "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nv.m3u8\n" +
             std::string(kMaxMasterPlaylistBytes, '#'),
         "", DecoderContract::kMasterTooLarge},
    };
    for (const Row& row : rows) {
        // Every row fails at the same source lines, so this trace is what names the row in a
        // failure message.
        SCOPED_TRACE(row.what);
        // Refused rows must pass this too: a stream tag without a URI, or a rendition alone, still
        // makes a master, and the refusal comes only from the choice below.
        EXPECT_TRUE(IsMasterPlaylist(row.master));
        // Passing the codec test in keeps the expected URLs independent of which decoders the
        // linked FFmpeg was built with.
        const MediaPlaylistChoice choice =
            ChooseMediaPlaylist(row.master, kBase, DecodesAacAndOpus);
        EXPECT_EQ(choice.url, row.url);
        // Every refusal has the same empty URL, so only this check tells kNoVariant from
        // kNoVariantDecoded.
        EXPECT_EQ(choice.refusal, row.refusal);
    }
}

// A master is a playlist with a line that makes FFmpeg's HLS reader open
// another playlist, wherever in the playlist it stands.
TEST(HlsMaster, OnlyTagsThatOpenAnotherPlaylistMakeAMaster) {
    EXPECT_FALSE(IsMasterPlaylist("#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\na.ts\n"));
    EXPECT_FALSE(IsMasterPlaylist("#EXTM3U\n#EXT-X-STREAM-IN"));  // cut before the tag ends
    // The tag counts only at the start of a line; behind "# " it is part of a comment.
    EXPECT_FALSE(IsMasterPlaylist("#EXTM3U\n# #EXT-X-STREAM-INF:BANDWIDTH=1\n"));
    // This tag contains "STREAM-INF:", so a search for that fragment would wrongly match it.
    EXPECT_FALSE(IsMasterPlaylist("#EXTM3U\n#EXT-X-I-FRAME-STREAM-INF:URI=\"i.m3u8\"\n"));
    // Once the colon is there, the tag counts, even though its attributes are cut off at BAND.
    EXPECT_TRUE(IsMasterPlaylist("#EXTM3U\r\n#EXT-X-VERSION:3\r\n#EXT-X-STREAM-INF:BAND"));
    // The filler puts the tag more than 8192 bytes in, so looking at a first block of that size
    // would miss it. The media playlist tag before it does not settle the answer, and a rendition
    // tag is enough without any variant.
    EXPECT_TRUE(IsMasterPlaylist("#EXTM3U\n#EXT-X-TARGETDURATION:1\n" + std::string(8192, '#') +
                                 "\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",URI=\"x.m3u8\"\n"));
    EXPECT_TRUE(StartsAsPlaylist("#EXTM3U\n"));
    // The three bytes are a UTF-8 byte order mark. The "#" also ends the last hex escape, since it
    // is no hex digit.
    EXPECT_FALSE(StartsAsPlaylist("\xef\xbb\xbf#EXTM3U\n"));  // FFmpeg's reader wants it first
}

}  // namespace
}  // namespace decoder
