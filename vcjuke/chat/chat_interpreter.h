// The chat command interpreter: decides who sent a chat message, whether the
// instance listens to that kind of chat and what the sender may do, and runs
// the one command the message names.
//
// Everything a command does outside the bot's library, playlists and
// accounts goes through ChatEffects: the instance's own implementation sends
// the replies to the plug-in and drives playback; tests record instead.
// Work that must not hold up the instance's event reader (speech, streams,
// the "!playing" answer) is handed to ChatEffects::Detach and holds the
// instance, items and effects by shared_ptr.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace vcjuke {

class Bot;
class BotInstance;
struct ChatCommand;
struct MediaInfo;
struct Playlist;
struct User;

class ChatEffects {
public:
    virtual ~ChatEffects() = default;
    // A private chat message to the sender.
    virtual void Reply(const std::string& text, uint64_t client) = 0;
    virtual bool Play(const std::shared_ptr<MediaInfo>& item, const User* user) = 0;
    virtual bool AddToQueue(const std::string& media_id) = 0;
    virtual bool PrependToQueue(const std::string& media_id) = 0;
    virtual void PlayNext() = 0;
    virtual void PlayPrevious() = 0;
    virtual void Stop() = 0;
    virtual bool PlaylistPlayById(const std::shared_ptr<Playlist>& playlist, int64_t position,
                                  const User* user) = 0;
    virtual void ClientSubscribe(uint64_t client, bool subscribe) = 0;
    virtual void ChannelSubscribe(uint64_t channel, bool subscribe) = 0;
    virtual void ClientUpdateConfig() = 0;
    virtual bool UpdateVolume() = 0;
    // The instance's action quota.
    virtual bool AccountAction() = 0;
    // Runs `work` without holding up the caller.
    virtual void Detach(std::function<void()> work) = 0;
};

// Effects that forward to `instance`; detached work runs on threads of its
// own. The instance must be owned by a shared_ptr.
std::shared_ptr<ChatEffects> MakeInstanceChatEffects(BotInstance& instance);

// The bots' chat command handler (see SetChatCommandHandler): interprets
// `cmd` with effects that forward to `instance`.
void HandleChatCommand(Bot& bot, const std::shared_ptr<BotInstance>& instance,
                       const ChatCommand& cmd);

// Handles one chat message received by `instance` (owned by a shared_ptr) of
// `bot`.
void InterpretChatCommand(Bot& bot, BotInstance& instance, const ChatCommand& cmd,
                          const std::shared_ptr<ChatEffects>& effects);

// The message as it may appear in a log: a password command becomes
// "!password ***".
std::string RedactChatMessage(std::string_view message);

// `text` escaped as a URL query value: letters, digits and "-_.~" stay, a
// blank becomes "+", every other byte "%XX".
std::string QueryEscape(std::string_view text);

// The address of a speech: the text-to-speech template `templ` with every
// "__LOCALE" replaced by `locale` as given, then every "__TEXT" by the
// query-escaped `text`.
std::string SpeechAddress(std::string templ, std::string_view locale, std::string_view text);

}  // namespace vcjuke
