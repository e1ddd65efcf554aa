// ChatCommand: one chat message reported by the plug-in (event type 1), as
// decoded from its JSON datagram.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "json_fields.h"

namespace vcjuke {

// Where a chat message was written (ChatCommand::Mode).
inline constexpr int64_t kChatPrivate = 1;
inline constexpr int64_t kChatChannel = 2;
inline constexpr int64_t kChatServer = 3;

struct ChatCommand {
    int64_t Type = 0;
    int64_t Mode = 0;
    uint64_t ID = 0;  // the sender's client id, target of every reply
    std::string UID;  // the sender's unique identity
    std::string Nick;
    std::string Message;
    uint64_t Channel = 0;
    std::vector<uint64_t> Groups;  // the sender's server groups

    static const auto& JsonFields() {
        using C = ChatCommand;
        static const auto fields = std::make_tuple(
            JsonField("t", &C::Type), JsonField("m", &C::Mode), JsonField("i", &C::ID),
            JsonField("u", &C::UID), JsonField("n", &C::Nick), JsonField("msg", &C::Message),
            JsonField("c", &C::Channel), JsonField("g", &C::Groups));
        return fields;
    }
};

}  // namespace vcjuke
