// The requests the bot sends to the plug-in's HTTP API inside an instance's
// client: what each one is made of, independent of any instance.
//
// Every request goes to "http://<Host>:<Port><path>" with a JSON body (keys
// in the order shown below) and has a time-out: 2 s for set, join and channel
// chat, 5 s for all others, so a plug-in that never answers cannot hold a
// thread for longer. Any reply counts as success, whatever its status. A
// request that cannot be built logs its first text, one that gets no reply in
// time (or no connection) its second text, both at WARN.
//
// The BotInstance operations that send them (ClientUpdateConfig, ChatPrivate,
// ...) send nothing while the instance's client is not running; the
// disconnect request of Kill is the one exception.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace vcjuke {

struct PluginRequest {
    std::string method = "POST";
    std::string path;
    std::string body;
    std::chrono::milliseconds timeout{5000};
    std::string build_failure_text;         // logged when the request cannot be built
    std::string send_failure_text;          // logged when no reply comes
    bool build_failure_with_error = false;  // the first text is followed by the error
};

inline constexpr std::chrono::milliseconds kPluginShortTimeout{2000};
inline constexpr std::chrono::milliseconds kPluginDefaultTimeout{5000};

inline constexpr uint32_t kChatPrivate = 1;
inline constexpr uint32_t kChatChannel = 2;

namespace plugin_requests {

PluginRequest UpdateConfig(uint32_t mode);                         // {"mode"}
PluginRequest ChannelSubscribe(uint64_t channel, bool subscribe);  // {"channel"}
PluginRequest ClientSubscribe(uint64_t client, bool subscribe);    // {"client"}
PluginRequest UpdateNick(std::string_view nick);                   // {"nick"}
PluginRequest SetVarInt(int64_t flag, int64_t value);              // {"type":0,"flag","value"}
PluginRequest SetVarString(int64_t flag, std::string_view value);  // {"type":1,"flag","value"}
PluginRequest JoinChannel(int64_t cid);                            // {"cid"}
PluginRequest ChatChannel(std::string_view message);               // {"type":2,"msg","target":0}
PluginRequest ChatPrivate(std::string_view message, uint64_t client);  // {"type":1,...}
PluginRequest Disconnect();                                            // empty body

}  // namespace plugin_requests

// "http://" + host + ":" + port + path.
std::string PluginUrl(std::string_view host, int64_t port, std::string_view path);

}  // namespace vcjuke
