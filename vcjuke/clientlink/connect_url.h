// The connect URL a client is started with ("hw3server://..."), and the form
// of it that may be logged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vcjuke {

struct ConnectSettings {
    std::string server_host;
    int64_t server_port = 0;
    std::string nick;
    std::string password;
    std::string channel;  // a channel id in decimal, or a channel name
    std::string channel_password;
};

// Form escaping: letters, digits, "-", "_", ".", "~" stay, a blank becomes
// "+", every other byte "%XX" (upper-case hexadecimal).
std::string FormEscape(std::string_view text);

// The channel id when `channel` is a decimal integer (an optional sign, then
// digits only, within 64 bits).
bool ParseChannelId(std::string_view channel, int64_t& id);

// "hw3server://<host>?port=<n>&nickname=..&password=..&cid=<n>|channel=..&
// channelpassword=..". Nickname and channel names carry blanks as "%20", the
// passwords as "+". The host is taken as it is except for bytes a host
// cannot hold ("?", "&", "#", "/", blanks, ...), which are percent-escaped so
// that a host setting cannot add parameters of its own.
std::string BuildConnectUrl(const ConnectSettings& settings);

// The URL with the values of "password" and "channelpassword" replaced by
// "***" (for log lines).
std::string MaskConnectUrlSecrets(std::string_view url);

}  // namespace vcjuke
