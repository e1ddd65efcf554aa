/*
 * Turns the outside effects of chat commands into calls on one bot instance. The factory at the
 * end wraps the instance in an adapter that shares its ownership; calls then pass straight through
 * with arguments and results unchanged, except detached work, which gets a thread of its own.
 */
#include "chat/chat_effects.h"

#include <thread>

#include "instance/bot_instance.h"
#include "util/guarded_thread.h"

namespace vcjuke {

namespace {

class InstanceChatEffects : public ChatEffects {
public:
    explicit InstanceChatEffects(std::shared_ptr<BotInstance> instance)
        : instance_(std::move(instance)) {}

    void Reply(const std::string& text, uint64_t client) override {
        instance_->ChatPrivate(text, client);
    }
    bool Play(const std::shared_ptr<MediaInfo>& item, const User* user) override {
        return instance_->Play(item, user);
    }
    bool AddToQueue(const std::string& id) override { return instance_->AddToQueue(id); }
    bool PrependToQueue(const std::string& id) override { return instance_->PrependToQueue(id); }
    void PlayNext() override { instance_->PlayNext(); }
    void PlayPrevious() override { instance_->PlayPrevious(); }
    void Stop() override { instance_->Stop(); }
    bool PlaylistPlayById(const std::shared_ptr<Playlist>& playlist, int64_t position,
                          const User* user) override {
        return instance_->PlaylistPlayById(playlist, position, user);
    }
    void ClientSubscribe(uint64_t client, bool on) override {
        instance_->ClientSubscribe(client, on);
    }
    void ChannelSubscribe(uint64_t channel, bool on) override {
        instance_->ChannelSubscribe(channel, on);
    }
    void ClientUpdateConfig() override { instance_->ClientUpdateConfig(); }
    bool UpdateVolume() override { return instance_->UpdateVolume(); }
    bool AccountAction() override { return instance_->AccountAction(); }
    void Detach(std::function<void()> work) override {
        // Nothing joins this thread, so it may outlast both the caller and this object; the work
        // has to own whatever it touches, for instance through captured shared_ptrs.
        GuardedThread("Chat command", std::move(work)).detach();
    }

private:
    // A strong reference: storing these effects inside the instance itself would form a cycle that
    // frees neither.
    std::shared_ptr<BotInstance> instance_;
};

}  // namespace

std::shared_ptr<ChatEffects> MakeInstanceChatEffects(BotInstance& instance) {
    // Throws std::bad_weak_ptr when no shared_ptr owns the instance yet, as in its constructor.
    return std::make_shared<InstanceChatEffects>(instance.shared_from_this());
}

}  // namespace vcjuke
