/*
 * Picks the one playlist to play out of an HLS master playlist's text. ChooseMediaPlaylist walks
 * the text line by line, gathers variants and audio renditions from their attribute lists, ranks
 * the variants by codecs and then bandwidth, takes a rendition's URI instead where the winner's
 * audio group has one, and resolves the result against the master's address. The names, values and
 * URIs gathered on the way are views into the caller's text; the URL returned is a string of its
 * own. Two separate predicates tell whether a body is a playlist and whether it is a master.
 */
#include "decoder/hls_master.h"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <charconv>
#include <cstdint>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "decoder/decoder_contract.h"
#include "util/url_check.h"

namespace decoder {
namespace {

constexpr std::string_view kPlaylistStart = "#EXTM3U";
constexpr std::string_view kStreamInf = "#EXT-X-STREAM-INF:";
// The colon is part of the match: without it, the #EXT-X-MEDIA-SEQUENCE tag of an ordinary media
// playlist would make it look like a master.
constexpr std::string_view kMedia = "#EXT-X-MEDIA:";
// What ends a line for FFmpeg's HLS reader: a tag after a lone CR or a NUL
// starts a line of its own there.
constexpr std::string_view kLineEnds{"\n\r\0", 3};

std::string_view Trimmed(std::string_view s) {
    const std::size_t first = s.find_first_not_of(" \t\r");
    // An all-blank string has to leave here, as substr throws when given npos as its start.
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(" \t\r") - first + 1);
}

// Calls `line` with each line, blanks around it removed.
template <class Body>
void ForEachLine(std::string_view text, Body line) {
    while (!text.empty()) {
        const std::size_t end = text.find_first_of(kLineEnds);
        line(Trimmed(text.substr(0, end)));
        // The last line may lack a terminator. Going on would add 1 to npos, which wraps to 0,
        // removes nothing and loops forever.
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
}

// An attribute list: NAME=value pairs, a value either a quoted string
// (commas allowed inside, quotes dropped) or anything up to the next comma.
using Attributes = std::vector<std::pair<std::string_view, std::string_view>>;

// Each pass consumes at least one '=', so the loop ends on any input; a rest without '=' is
// dropped. BANDWIDTH=128000,CODECS="mp4a.40.2,avc1" gives two pairs, the second value keeping its
// comma.
Attributes ParseAttributes(std::string_view list) {
    Attributes attributes;
    while (!list.empty()) {
        const std::size_t equals = list.find('=');
        if (equals == std::string_view::npos) break;
        const std::string_view name = Trimmed(list.substr(0, equals));
        list.remove_prefix(equals + 1);
        std::string_view value;
        if (!list.empty() && list.front() == '"') {
            const std::size_t close = list.find('"', 1);
            // A quote that is never closed takes the whole rest of the list as its value.
            value = list.substr(1, close == std::string_view::npos ? close : close - 1);
            list.remove_prefix(close == std::string_view::npos ? list.size() : close + 1);
        } else {
            value = Trimmed(list.substr(0, list.find(',')));
            // The comma itself stays, so that the search below finds it for both kinds of value;
            // after a quoted one, that search also skips stray text behind the closing quote.
            list.remove_prefix(std::min(list.find(','), list.size()));
        }
        attributes.emplace_back(name, value);
        const std::size_t comma = list.find(',');
        list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
    }
    return attributes;
}

// The first of duplicate names wins, compared case-sensitively. Absent (nullopt) stays distinct
// from present but empty, which RankOf relies on.
std::optional<std::string_view> Find(const Attributes& attributes, std::string_view name) {
    for (const auto& [key, value] : attributes) {
        if (key == name) return value;
    }
    return std::nullopt;
}

struct Variant {
    int rank = 0;  // 3: only decoded audio codecs, 2: one among others, 1: no CODECS
    std::uint64_t bandwidth = 0;
    std::string_view audioGroup;
    std::string_view uri;
};

struct Rendition {
    std::string_view group;
    std::string_view uri;
    bool isDefault = false;
    bool autoselect = false;
};

int RankOf(const Attributes& attributes, const AudioCodecTest& decodesAudio) {
    const std::optional<std::string_view> codecs = Find(attributes, "CODECS");
    if (!codecs) return 1;
    int decoded = 0, all = 0;
    std::string_view rest = *codecs;
    while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        const std::string_view codec = Trimmed(rest.substr(0, comma));
        if (!codec.empty()) {
            ++all;
            if (decodesAudio(codec)) ++decoded;
        }
        rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 1);
    }
    // Must precede the comparison below: a CODECS that is present but empty counts 0 of 0 and
    // would otherwise rank 3. With only mp4a.40.2 decoded, "mp4a.40.2,avc1.64001f" counts 1 of 2
    // and ranks 2. Rank 0 disqualifies the variant.
    if (decoded == 0) return 0;
    return decoded == all ? 3 : 2;
}

std::uint64_t BandwidthOf(const Attributes& attributes) {
    std::uint64_t bandwidth = 0;
    if (const auto text = Find(attributes, "BANDWIDTH")) {
        // Leading digits suffice, so "128000x" reads as 128000; a number too large for 64 bits is
        // an error and counts as 0.
        if (std::from_chars(text->data(), text->data() + text->size(), bandwidth).ec !=
            std::errc()) {
            bandwidth = 0;
        }
    }
    return bandwidth;
}

// The rendition that carries `variant`'s audio, if it is a playlist of its own.
std::optional<std::string_view> RenditionUri(const Variant& variant,
                                             const std::vector<Rendition>& renditions) {
    // Renditions without a GROUP-ID are stored with an empty group, so a variant without AUDIO
    // would match them if it got past here.
    if (variant.audioGroup.empty()) return std::nullopt;
    const Rendition* first = nullptr;
    const Rendition* autoselect = nullptr;
    const Rendition* chosen = nullptr;
    for (const Rendition& r : renditions) {
        if (r.group != variant.audioGroup) continue;
        if (first == nullptr) first = &r;
        if (autoselect == nullptr && r.autoselect) autoselect = &r;
        if (r.isDefault) {
            chosen = &r;
            break;
        }
    }
    if (chosen == nullptr) chosen = autoselect != nullptr ? autoselect : first;
    // The choice is made before the URI is looked at: a default rendition without one sends the
    // caller back to the variant's own URI, even if another in the group has one.
    if (chosen == nullptr || chosen->uri.empty()) return std::nullopt;
    return chosen->uri;
}

// `reference` resolved against `base`, when the result is an http(s) URL.
std::optional<std::string> Resolved(std::string_view base, std::string_view reference) {
    // Both strings need names of their own, because the parsed URLs are views into them and are
    // used until resolve has run.
    const std::string baseText = vcjuke::RequestUrl(base);
    const std::string referenceText = vcjuke::RequestUrl(reference);
    auto baseUrl = boost::urls::parse_uri(baseText);
    auto referenceUrl = boost::urls::parse_uri_reference(referenceText);
    if (!baseUrl || !referenceUrl) return std::nullopt;
    boost::urls::url resolved;
    if (!boost::urls::resolve(*baseUrl, *referenceUrl, resolved)) return std::nullopt;
    const boost::urls::scheme scheme = resolved.scheme_id();  // of any case
    if ((scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https) ||
        !resolved.has_authority()) {
        return std::nullopt;
    }
    resolved.normalize_scheme();  // the fetch checks "http://" as written
    // Boost.URL 1.81 keeps the ".." segments that climb above the root
    // ("/../f"), which RFC 3986 (5.2.4) removes; it removes all others.
    std::string_view path = resolved.encoded_path();
    while (path.starts_with("/../")) path.remove_prefix(3);
    if (path == "/..") path = "/";
    if (path.size() != resolved.encoded_path().size()) {
        // The path is a view into the URL being changed, hence the copy first.
        resolved.set_encoded_path(std::string(path));
    }
    return std::string(resolved.buffer());
}

}  // namespace

bool StartsAsPlaylist(std::string_view body) {
    return body.starts_with(kPlaylistStart);
}

bool IsMasterPlaylist(std::string_view playlist) {
    bool master = false;
    ForEachLine(playlist, [&](std::string_view line) {
        if (line.starts_with(kStreamInf) || line.starts_with(kMedia)) master = true;
    });
    return master;
}

MediaPlaylistChoice ChooseMediaPlaylist(std::string_view master, std::string_view masterUrl,
                                        const AudioCodecTest& decodesAudio) {
    if (master.size() > kMaxMasterPlaylistBytes) return {{}, DecoderContract::kMasterTooLarge};
    std::vector<Variant> variants;
    std::vector<Rendition> renditions;
    std::optional<Variant> pending;  // a variant's tag, waiting for its URI line
    ForEachLine(master, [&](std::string_view line) {
        if (line.empty()) return;
        if (line.starts_with(kStreamInf)) {
            const Attributes attributes = ParseAttributes(line.substr(kStreamInf.size()));
            // Replaces a pending variant whose URI line never came, so that one is dropped. Other
            // tags and comments between a tag and its URI leave it pending.
            pending = Variant{RankOf(attributes, decodesAudio),
                              BandwidthOf(attributes),
                              Find(attributes, "AUDIO").value_or(""),
                              {}};
        } else if (line.starts_with(kMedia)) {
            const Attributes attributes = ParseAttributes(line.substr(kMedia.size()));
            // A missing TYPE compares unequal too, so such a tag is skipped.
            if (Find(attributes, "TYPE") != "AUDIO") return;
            renditions.push_back(
                {Find(attributes, "GROUP-ID").value_or(""), Find(attributes, "URI").value_or(""),
                 Find(attributes, "DEFAULT") == "YES", Find(attributes, "AUTOSELECT") == "YES"});
        } else if (line.front() != '#' && pending) {
            pending->uri = line;
            variants.push_back(*pending);
            pending.reset();
        }
    });
    if (variants.empty()) return {{}, DecoderContract::kNoVariant};
    const Variant* best = nullptr;
    for (const Variant& v : variants) {
        if (v.rank == 0) continue;
        // Rank decides before bandwidth: rank 3 at 64000 beats rank 2 at 5000000. The strict
        // comparison keeps the earlier variant on a tie.
        if (best == nullptr ||
            std::tie(v.rank, v.bandwidth) > std::tie(best->rank, best->bandwidth)) {
            best = &v;
        }
    }
    if (best == nullptr) return {{}, DecoderContract::kNoVariantDecoded};
    // Renditions are matched only now, after the whole text is read, so their tags may stand
    // before or after the variants that name them.
    const std::string_view uri = RenditionUri(*best, renditions).value_or(best->uri);
    std::optional<std::string> url = Resolved(masterUrl, uri);
    if (!url) return {{}, DecoderContract::kVariantNotHttp};
    return {std::move(*url), 0};
}

}  // namespace decoder
