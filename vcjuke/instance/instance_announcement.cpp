// The announcement of the current track in the channel chat.
#include <thread>

#include "instance/bot_instance.h"
#include "model/media_info.h"
#include "playback/announcement.h"
#include "util/guarded_thread.h"

namespace vcjuke {

void BotInstance::AnnounceTrack(const std::optional<std::string>& user_name) {
    std::string text;
    {
        std::lock_guard lock(MutexInstance);
        if (!CurrentTrack || !Announce) return;
        AnnouncedTrack track{CurrentTrack->Artist,    CurrentTrack->Title,
                             CurrentTrack->FileName,  CurrentTrack->TempArtist,
                             CurrentTrack->TempTitle, {}};
        if (CurrentTrack->Type == kMediaTypeUrl) track.url = CurrentTrack->Path;
        text = FormatAnnouncement(AnnounceString, track, user_name.value_or(Nick));
        if (text == LastAnnounced) return;  // never the same text twice in a row
        LastAnnounced = text;
    }
    Log(LOG_DEBUG, "Announcing: ", text);
    ChatChannel(text);
}

void BotInstance::StartAnnounceTrack(std::optional<std::string> user_name) {
    std::shared_ptr<BotInstance> self = weak_from_this().lock();
    if (!self) return;
    // Moved, not copied: the caller may be the mixer thread, which must never
    // drop the instance's last reference.
    GuardedThread("Track announcement", [self = std::move(self), name = std::move(user_name)] {
        self->AnnounceTrack(name);
    }).detach();
}

}  // namespace vcjuke
