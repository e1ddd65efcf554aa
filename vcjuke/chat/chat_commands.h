// The chat commands by family, called by the interpreter once it has found
// the command and checked the sender's rights. Internal to the interpreter.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "chat/chat_effects.h"
#include "model/chat_command.h"
#include "model/user.h"

namespace vcjuke {
class Bot;
}  // namespace vcjuke

namespace vcjuke::chat {

// One message being handled.
struct Context {
    Bot& bot;
    std::shared_ptr<BotInstance> instance;
    const ChatCommand& cmd;
    std::shared_ptr<ChatEffects> effects;
    std::optional<User> sender;  // absent for an unknown sender

    const User* user() const { return sender ? &*sender : nullptr; }
    void reply(const std::string& text) const { effects->Reply(text, cmd.ID); }
    // The chat log line "CHAT mode [name @ nick] < message > / status".
    void logChat(const std::string& status) const;
    // "name @nick", the sender label of the queue and play lines.
    std::string senderLabel() const;
};

// Greeting, account and instance settings.
void Greet(const Context& c);
void Playing(const Context& c);
void Register(const Context& c, const std::string& name);
void Password(const Context& c, const std::string& password);
void Ping(const Context& c);
void SetMode(const Context& c, uint32_t mode);
void SubscribeChannel(const Context& c, bool subscribe);
void SetTtsUrl(const Context& c, const std::string& url);

// Library search, queue and play.
void Search(const Context& c, const std::string& text);
void Queue(const Context& c, const std::string& text, bool next);
void PlayFound(const Context& c, const std::string& text);

// Playback control.
void Next(const Context& c);
void ToggleShuffle(const Context& c);
void ToggleRepeat(const Context& c);
void Previous(const Context& c);
void StopPlayback(const Context& c);
void StartPlaylist(const Context& c, const std::string& name);
void Volume(const Context& c, const std::string& arg);

// Speech and streams.
void Say(const Context& c, const std::optional<std::string>& locale, const std::string& text);
void Stream(const Context& c, const std::string& url);

// Downloads: "!yt" plays the download once, "!ytdl" imports it and plays it.
void Download(const Context& c, const std::string& url, bool play_once);

}  // namespace vcjuke::chat
