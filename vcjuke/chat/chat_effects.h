// ChatEffects: everything a chat command does outside the bot's library,
// playlists and accounts. The instance's own implementation sends the replies
// to the plug-in and drives playback; tests record instead. Work that must
// not hold up the instance's event reader (speech, streams, the "!playing"
// answer) is handed to Detach and holds the instance, items and effects by
// shared_ptr.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace vcjuke {

class BotInstance;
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

}  // namespace vcjuke
