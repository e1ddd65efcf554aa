// The BotInstance operations that send plug-in requests.
#include <string>

#include "clientlink/plugin_requests.h"
#include "instance/bot_instance.h"
#include "util/plugin_http_client.h"

namespace vcjuke {

namespace {

// One client serves all instances. It is built on the first request, and the language makes that
// construction happen once even if several threads arrive together.
PluginHttpClient& pluginHttp() {
    static PluginHttpClient client;
    return client;
}

}  // namespace

// Returns true only if the request succeeded. A request that could not be formed logs the build
// text, with the client's message when the request asks for it; any other failure logs the send
// text without its cause.
bool BotInstance::SendPluginRequest(const PluginRequest& request) {
    HttpRequest http;
    http.method = request.method;
    http.url = PluginUrl(Host, Port, request.path);
    http.body = request.body;
    http.timeout = request.timeout;
    HttpResult result = pluginHttp().Perform(http);
    if (result.ok()) return true;
    if (result.failure.kind == HttpFailureKind::kInvalidRequest) {
        if (request.build_failure_with_error) {
            Log(LOG_WARN, request.build_failure_text, result.failure.message);
        } else {
            Log(LOG_WARN, request.build_failure_text);
        }
    } else {
        Log(LOG_WARN, request.send_failure_text);
    }
    return false;
}

// A request made while the client is not running is dropped, not kept for later. The result is
// ignored, so callers learn of a failure only from the log. Running is checked just once: the
// client may still end before the request goes out.
void BotInstance::SendWhileRunning(const PluginRequest& request) {
    if (!Running) return;
    SendPluginRequest(request);
}

// The settings are read under MutexInstance, which their writers hold; the
// request is sent after releasing it.
void BotInstance::ClientUpdateConfig() {
    uint32_t mode;
    {
        std::lock_guard lock(MutexInstance);
        mode = Mode;
    }
    SendWhileRunning(plugin_requests::UpdateConfig(mode));
}

// This and the senders below, apart from UpdateNick, pass on only their arguments and so need no
// instance lock.
void BotInstance::ChannelSubscribe(uint64_t channel, bool subscribe) {
    SendWhileRunning(plugin_requests::ChannelSubscribe(channel, subscribe));
}

void BotInstance::ClientSubscribe(uint64_t client, bool subscribe) {
    SendWhileRunning(plugin_requests::ClientSubscribe(client, subscribe));
}

// The string is copied under the lock because a writer could change it during the read. Sending
// from the copy keeps other users of MutexInstance from waiting on the HTTP exchange.
void BotInstance::UpdateNick() {
    std::string nick;
    {
        std::lock_guard lock(MutexInstance);
        nick = Nick;
    }
    SendWhileRunning(plugin_requests::UpdateNick(nick));
}

void BotInstance::SetVarInt(int64_t flag, int64_t value) {
    SendWhileRunning(plugin_requests::SetVarInt(flag, value));
}

void BotInstance::SetVarString(int64_t flag, const std::string& value) {
    SendWhileRunning(plugin_requests::SetVarString(flag, value));
}

void BotInstance::JoinChannel(int64_t cid) {
    SendWhileRunning(plugin_requests::JoinChannel(cid));
}

void BotInstance::ChatChannel(const std::string& message) {
    SendWhileRunning(plugin_requests::ChatChannel(message));
}

void BotInstance::ChatPrivate(const std::string& message, uint64_t client) {
    SendWhileRunning(plugin_requests::ChatPrivate(message, client));
}

}  // namespace vcjuke
