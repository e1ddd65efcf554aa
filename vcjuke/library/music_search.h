// The music-search plug-in (section Type "GMusic"): asks a music-search
// proxy service for tracks and hands out their stream addresses sealed with
// a key that exists only in this process, so that a browser can ask the bot
// to play a hit without ever seeing its address.
//
// The proxy answers GET /get_by_search?type=matches&title=Q&artist=Q&
// num_tracks=25 with an M3U play list: "#EXTINF:<seconds>,<title>" lines,
// each followed by its stream address.
//
// Sealed URL: standard Base64 of a 24-byte nonce followed by the NaCl box
// (XSalsa20-Poly1305, 16-byte authenticator first) of the address under
// the key made by Init.
//
// Thread-safety: see SearchPlugin; the key and settings do not change after
// loading.
#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "library/search_plugin.h"

namespace vcjuke {

class GMusicPlugin : public SearchPlugin {
public:
    std::string DecryptUrl(const std::string& sealed) const override;
    std::string GetPluginName() const override { return "GMusic"; }
    // Errors: the proxy cannot be reached, or its reply cannot be read (a
    // line longer than 65536 bytes). The reply's status is not examined.
    PluginSearch GetSearchResult(const std::string& query) const override;
    // Makes the sealing key: 32 bytes from the system's random source.
    void Init() override;
    void Configure(const toml::table& section) override;

    std::string EncryptURL(const std::string& url) const;

    std::string Hostname;
    int64_t Port = 0;
    bool AllAccess = false;  // accepted; changes nothing

private:
    std::array<unsigned char, crypto_box_BEFORENMBYTES> Key{};
};

// `text` as a URL query component: every byte but letters, digits and
// "-", ".", "_", "~" becomes "%" and two upper-case hexadecimal digits.
std::string UrlEncoded(std::string_view text);

// Reads an M3U reply into hits in reply order, each stream line sealed by
// `seal`. A stream line takes the title and length of the "#EXTINF" line
// right before it (the last one when several came in a row), else its own
// text as title and no length. Error: a line longer than 65536 bytes.
PluginSearch ParseSearchReply(std::string_view body,
                              const std::function<std::string(const std::string&)>& seal);

}  // namespace vcjuke
