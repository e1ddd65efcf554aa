// ChatCommand: one chat message as the plug-in reports it (event type 1).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vcjuke {

// Where a chat message was written.
inline constexpr int64_t kChatModePrivate = 1;
inline constexpr int64_t kChatModeChannel = 2;
inline constexpr int64_t kChatModeServer = 3;

struct ChatCommand {
    int64_t Type = 0;              // "t": event type, 1
    int64_t Mode = 0;              // "m": kChatModePrivate, kChatModeChannel, kChatModeServer
    uint64_t ID = 0;               // "i": the sender's client id (target of private replies)
    std::string UID;               // "u": the sender's unique identity
    std::string Nick;              // "n"
    std::string Message;           // "msg"
    uint64_t Channel = 0;          // "c": channel id of the message
    std::vector<uint64_t> Groups;  // "g": the sender's server group ids
};

}  // namespace vcjuke
