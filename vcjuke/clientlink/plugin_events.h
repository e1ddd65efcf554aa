// The JSON events the plug-in sends to an instance's socket, and the loop
// that reads them.
//
// An event is one datagram of at most 8192 bytes holding a JSON object whose
// integer "t" gives its type (missing: 0). Types: 0 a signal, 1 a chat
// message (ChatCommand), 2 the number of other clients talking ("c"), 3 the
// client was moved to channel "c"; other types are ignored. Datagrams that do
// not decode (not an object, "t" or "c" not an integer, a chat event whose
// fields have the wrong types) are dropped.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <variant>

#include "model/chat_command.h"

namespace vcjuke {

class UdpSocket;

inline constexpr size_t kMaxEventBytes = 8192;

struct SignalEvent {};
struct TalkerCountEvent {
    int64_t count = 0;
};
struct MovedEvent {
    int64_t channel = 0;
};
struct IgnoredEvent {
    int64_t type = 0;
};

using PluginEvent =
    std::variant<SignalEvent, ChatCommand, TalkerCountEvent, MovedEvent, IgnoredEvent>;

// The event in `datagram`, or nullopt when it is to be dropped.
std::optional<PluginEvent> ParsePluginEvent(std::string_view datagram);

// Reads events from `socket` one at a time, in arrival order, and hands each
// to `handle`, which runs to its end before the next datagram is read.
// Returns when `handle` returns false or `socket` is null. Transient read
// errors (a refused datagram while the plug-in is not listening, an
// interrupted or empty read) are retried at once, other errors after
// `error_pause` (30 s in the bot).
void RunEventReader(const UdpSocket* socket, const std::function<bool(const PluginEvent&)>& handle,
                    std::chrono::milliseconds error_pause);

}  // namespace vcjuke
