// Connect URLs built from arbitrary settings (the host, names and passwords
// come from users and the configuration). Whatever the values, the URL keeps
// exactly the bot's own parameters, and the masked form shows no password.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "clientlink/connect_url.h"

using namespace vcjuke;

namespace {

// Splits at line feeds into at most `count` fields; missing ones are empty.
std::vector<std::string> fields(std::string_view text, size_t count) {
    std::vector<std::string> out;
    // Stops one short of `count`, so the last field takes the rest with its line feeds: with count
    // 3, "a\nb\nc\nd" gives "a", "b" and "c\nd".
    while (out.size() + 1 < count) {
        const size_t end = text.find('\n');
        if (end == std::string_view::npos) break;
        out.emplace_back(text.substr(0, end));
        text.remove_prefix(end + 1);
    }
    out.emplace_back(text);
    out.resize(count);
    return out;
}

// Keys in URL order with duplicates kept and nothing decoded, so a raw '&' that slipped in from a
// value shows up as one more key. A pair without '=' counts whole as a key.
std::vector<std::string> queryKeys(std::string_view url) {
    std::vector<std::string> keys;
    const size_t start = url.find('?');
    if (start == std::string_view::npos) return keys;
    std::string_view query = url.substr(start + 1);
    while (true) {
        const size_t end = query.find('&');
        const std::string_view pair = query.substr(0, end);
        keys.emplace_back(pair.substr(0, pair.find('=')));
        if (end == std::string_view::npos) break;
        query.remove_prefix(end + 1);
    }
    return keys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto f = fields(text, 6);
    ConnectSettings settings;
    settings.server_host = f[0];
    int64_t port = 0;
    (void)ParseChannelId(f[1], port);
    settings.server_port = port;
    settings.nick = f[2];
    settings.password = f[3];
    settings.channel = f[4];
    settings.channel_password = f[5];

    const std::string url = BuildConnectUrl(settings);
    int64_t channelId = 0;
    // The key for the channel depends on its text: one that parses as an id is expected under
    // "cid", any other, a name, under "channel".
    const bool byId = ParseChannelId(settings.channel, channelId);
    const std::vector<std::string> want{"port", "nickname", "password", byId ? "cid" : "channel",
                                        "channelpassword"};
    // Compares order and number as well as names. A nick "a&b=c" that went in unescaped would add
    // the key "b" and trap here.
    if (queryKeys(url) != want) __builtin_trap();

    const std::string masked = MaskConnectUrlSecrets(url);
    // The '&' in front keeps "channelpassword=" from matching, and the one behind shows that
    // nothing of the password follows the stars. Empty passwords must be masked too.
    if (masked.find("&password=***&") == std::string::npos ||
        !masked.ends_with("&channelpassword=***"))
        __builtin_trap();
    (void)MaskConnectUrlSecrets(text);

    // Checks the alphabet alone, not that two hex digits follow each '%'.
    for (char c : FormEscape(text)) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') ||
                           std::string_view("-_.~+%").find(c) != std::string_view::npos;
        if (!plain) __builtin_trap();
    }
    return 0;
}
