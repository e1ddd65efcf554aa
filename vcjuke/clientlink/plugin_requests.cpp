// The plug-in requests: paths, bodies and the texts logged when they fail.
#include "clientlink/plugin_requests.h"

#include <nlohmann/json.hpp>

namespace vcjuke {

namespace {

using Json = nlohmann::ordered_json;

// The body comes out compact on one line. With ordered_json the keys appear in the order they were
// assigned, so the assignments in the builders below fix the order on the wire.
std::string encode(const Json& body) {
    // Invalid UTF-8 in a chat text is replaced rather than failing the request.
    return body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Common path of the requests that have a body. The JSON is turned into text here, so the finished
// request holds no reference to the caller's data. The method is not set and stays at the "POST"
// default of PluginRequest.
PluginRequest make(std::string path, const Json& body, std::chrono::milliseconds timeout,
                   std::string build_failure, std::string send_failure) {
    PluginRequest request;
    request.path = std::move(path);
    request.body = encode(body);
    request.timeout = timeout;
    request.build_failure_text = std::move(build_failure);
    request.send_failure_text = std::move(send_failure);
    return request;
}

// `key` is "channel" or "client" and is the only difference between the two kinds of subscription.
// The direction is expressed by the path, not by the body, so both directions send the same JSON.
PluginRequest subscription(const char* key, uint64_t id, bool subscribe) {
    Json body;
    body[key] = id;
    if (subscribe) {
        return make("/api/v1/subscribe", body, kPluginDefaultTimeout,
                    "Could not send subscription request", "Could not request subscription");
    }
    return make("/api/v1/unsubscribe", body, kPluginDefaultTimeout,
                "Could not send unsubscription request", "Could not request unsubscription");
}

// Assigns in wire order: a channel message "hi" gives {"type":2,"msg":"hi","target":0}. The target
// is present even for channel chat, where ChatChannel passes 0.
Json chat(uint32_t type, std::string_view message, uint64_t target) {
    Json body;
    body["type"] = static_cast<int64_t>(type);
    body["msg"] = std::string(message);
    body["target"] = target;
    return body;
}

}  // namespace

namespace plugin_requests {

PluginRequest UpdateConfig(uint32_t mode) {
    Json body;
    body["mode"] = mode;
    return make("/api/v1/config", body, kPluginDefaultTimeout, "Could not send config",
                "Could not send config");
}

PluginRequest ChannelSubscribe(uint64_t channel, bool subscribe) {
    return subscription("channel", channel, subscribe);
}

PluginRequest ClientSubscribe(uint64_t client, bool subscribe) {
    return subscription("client", client, subscribe);
}

PluginRequest UpdateNick(std::string_view nick) {
    Json body;
    body["nick"] = std::string(nick);
    return make("/api/v1/setNick", body, kPluginDefaultTimeout, "Could not send updateNick request",
                "Could not request updateNick");
}

PluginRequest SetVarInt(int64_t flag, int64_t value) {
    Json body;
    // SetVarInt and SetVarString share one path, so "type" tells the plug-in how to read "value":
    // 0 goes with a number and 1 with a string. The two must change together.
    body["type"] = 0;
    body["flag"] = flag;
    body["value"] = value;
    return make("/api/v1/set", body, kPluginShortTimeout, "Could not send var command",
                "Could not send var command");
}

PluginRequest SetVarString(int64_t flag, std::string_view value) {
    Json body;
    body["type"] = 1;
    body["flag"] = flag;
    body["value"] = std::string(value);
    return make("/api/v1/set", body, kPluginShortTimeout, "Could not send var command",
                "Could not send var command");
}

PluginRequest JoinChannel(int64_t cid) {
    Json body;
    body["cid"] = cid;
    return make("/api/v1/joinChannel", body, kPluginShortTimeout, "Could not send join command",
                "Could not send join command");
}

PluginRequest ChatChannel(std::string_view message) {
    return make("/api/v1/chat", chat(kChatChannel, message, 0), kPluginShortTimeout,
                "Could not send chat command", "Could not send chat command");
}

PluginRequest ChatPrivate(std::string_view message, uint64_t client) {
    return make("/api/v1/chat", chat(kChatPrivate, message, client), kPluginDefaultTimeout,
                "Could not send chat command", "Could not send chat command");
}

// Filled in by hand instead of through make(), because encoding an empty Json there would send the
// text "null" rather than an empty body.
PluginRequest Disconnect() {
    PluginRequest request;
    request.path = "/api/v1/disconnect";
    request.timeout = kPluginDefaultTimeout;
    // Ends in a colon because build_failure_with_error has the error appended to this text.
    request.build_failure_text = "Could not send shutdown request:";
    request.send_failure_text = "Could not request shutdown";
    request.build_failure_with_error = true;
    return request;
}

}  // namespace plugin_requests

std::string PluginUrl(std::string_view host, int64_t port, std::string_view path) {
    std::string url = "http://";
    url += host;
    url += ':';
    url += std::to_string(port);
    url += path;
    return url;
}

}  // namespace vcjuke
