/*
 * Turns the plug-in's datagrams into typed events and feeds them to a handler in a loop.
 * RunEventReader passes the received bytes to ParsePluginEvent, which reads "t" first and then
 * just the fields that type needs. The small readers share one convention: true with the output
 * untouched for a missing or null key, false for a value that must sink the whole event.
 */
#include "clientlink/plugin_events.h"

#include <cerrno>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "util/udp_socket.h"

namespace vcjuke {

namespace {

using Json = nlohmann::json;

// Missing keys and null keep the field's zero value; a value of another
// type fails the decoding.
bool readSigned(const Json& object, const char* key, int64_t& out) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return true;
    // The JSON library stores a non-negative integer as unsigned, so both representations have to
    // be accepted. 9223372036854775808, one above INT64_MAX, is refused here rather than wrapping
    // to a negative number.
    if (it->is_number_unsigned()) {
        if (it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return false;
        out = static_cast<int64_t>(it->get<uint64_t>());
        return true;
    }
    if (!it->is_number_integer()) return false;
    out = it->get<int64_t>();
    return true;
}

bool readUnsignedValue(const Json& value, uint64_t& out) {
    // A negative number is stored as signed and a value like 3.0 as floating point, so both are
    // refused.
    if (!value.is_number_unsigned()) return false;
    out = value.get<uint64_t>();
    return true;
}

bool readUnsigned(const Json& object, const char* key, uint64_t& out) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return true;
    return readUnsignedValue(*it, out);
}

bool readText(const Json& object, const char* key, std::string& out) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

bool readGroups(const Json& object, std::vector<uint64_t>& out) {
    auto it = object.find("g");
    if (it == object.end() || it->is_null()) return true;
    if (!it->is_array()) return false;
    for (const Json& group : *it) {
        uint64_t id = 0;
        // Unlike a missing "g", a null element inside the array is a failure. Groups already
        // appended do not matter then, because decodeChat discards the whole command.
        if (!readUnsignedValue(group, id)) return false;
        out.push_back(id);
    }
    return true;
}

std::optional<ChatCommand> decodeChat(const Json& object) {
    ChatCommand chat;
    if (!readSigned(object, "t", chat.Type) || !readSigned(object, "m", chat.Mode) ||
        !readUnsigned(object, "i", chat.ID) || !readText(object, "u", chat.UID) ||
        !readText(object, "n", chat.Nick) || !readText(object, "msg", chat.Message) ||
        !readUnsigned(object, "c", chat.Channel) || !readGroups(object, chat.Groups)) {
        return std::nullopt;
    }
    return chat;
}

}  // namespace

std::optional<PluginEvent> ParsePluginEvent(std::string_view datagram) {
    // The last argument turns parse exceptions off, so malformed input comes back as a discarded
    // value and cannot end the reader loop.
    Json object = Json::parse(datagram, nullptr, false);
    if (object.is_discarded() || !object.is_object()) return std::nullopt;
    int64_t type = 0;
    if (!readSigned(object, "t", type)) return std::nullopt;
    switch (type) {
        case 0:
            return SignalEvent{};
        case 1:
            if (auto chat = decodeChat(object)) return *chat;
            return std::nullopt;
        case 2:
        // Both types carry one signed number in "c": {"t":2,"c":3} gives TalkerCountEvent{3}, and
        // {"t":3} without "c" gives MovedEvent{0}.
        case 3: {
            int64_t channel_or_count = 0;
            if (!readSigned(object, "c", channel_or_count)) return std::nullopt;
            if (type == 2) return TalkerCountEvent{channel_or_count};
            return MovedEvent{channel_or_count};
        }
        default:
            return IgnoredEvent{type};
    }
}

void RunEventReader(const UdpSocket* socket, const std::function<bool(const PluginEvent&)>& handle,
                    std::chrono::milliseconds error_pause) {
    if (!socket) return;
    std::vector<uint8_t> buffer(kMaxEventBytes);
    for (;;) {
        ssize_t n = socket->Receive(buffer);
        if (n < 0) {
            // A connected UDP socket reports every datagram the plug-in's
            // port refused (no client listening yet) as ECONNREFUSED.
            if (errno == ECONNREFUSED || errno == EINTR || errno == EAGAIN) continue;
            std::this_thread::sleep_for(error_pause);
            continue;
        }
        // The buffer is reused, so the view is cut to the n bytes just received; otherwise the
        // tail of a longer earlier datagram would be parsed too. An empty datagram fails to parse
        // and is skipped.
        auto event = ParsePluginEvent(
            std::string_view(reinterpret_cast<const char*>(buffer.data()), static_cast<size_t>(n)));
        if (!event) continue;
        if (!handle(*event)) return;
    }
}

}  // namespace vcjuke
