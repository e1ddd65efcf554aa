// The plug-in's event datagrams on arbitrary bytes, as the event reader
// receives them (at most kMaxEventBytes per datagram).
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "clientlink/plugin_events.h"

using namespace vcjuke;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > kMaxEventBytes) return 0;
    auto event = ParsePluginEvent(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!event) return 0;
    if (auto* chat = std::get_if<ChatCommand>(&*event)) {
        if (chat->Message.size() > size) __builtin_trap();
    }
    return 0;
}
