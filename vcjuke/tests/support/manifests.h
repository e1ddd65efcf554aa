// Small streaming manifests for tests: an HLS media playlist and a static
// MPEG-DASH manifest, each naming the given segment addresses (absolute or
// relative to the manifest) as one audio stream of 1 s segments.
#pragma once

#include <string>
#include <vector>

namespace vcjuke::testing {

inline std::string HlsPlaylist(const std::vector<std::string>& segments) {
    std::string text = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n";
    for (const std::string& segment : segments) text += "#EXTINF:1,\n" + segment + "\n";
    return text + "#EXT-X-ENDLIST\n";
}

// `initialization` empty: the segments need none.
inline std::string DashManifest(const std::string& initialization,
                                const std::vector<std::string>& segments) {
    std::string text =
        "<?xml version=\"1.0\"?>\n"
        "<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" type=\"static\" "
        "mediaPresentationDuration=\"PT" +
        std::to_string(segments.size()) +
        "S\" minBufferTime=\"PT1S\" profiles=\"urn:mpeg:dash:profile:full:2011\">\n"
        " <Period>\n"
        "  <AdaptationSet mimeType=\"audio/mp4\">\n"
        "   <Representation id=\"a\" bandwidth=\"128000\">\n"
        "    <SegmentList duration=\"1\" timescale=\"1\">\n";
    if (!initialization.empty()) {
        text += "     <Initialization sourceURL=\"" + initialization + "\"/>\n";
    }
    for (const std::string& segment : segments) {
        text += "     <SegmentURL media=\"" + segment + "\"/>\n";
    }
    return text +
           "    </SegmentList>\n   </Representation>\n  </AdaptationSet>\n </Period>\n</MPD>\n";
}

}  // namespace vcjuke::testing
