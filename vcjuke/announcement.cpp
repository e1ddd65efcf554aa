/*
 * Builds the chat text for the current track and sends it to the channel. StartAnnounceTrack runs
 * AnnounceTrack on a detached thread; that one copies the track under MutexInstance, formats the
 * text, remembers it in LastAnnounced and sends it once the lock is released. FormatAnnouncement
 * works on its arguments alone and needs no lock.
 */
#include "announcement.h"

#include <algorithm>
#include <thread>

#include "bot_instance.h"
#include "media_info.h"

namespace vcjuke {

namespace {

std::string WithoutBrackets(std::string text) {
    std::erase_if(text, [](char c) { return c == '[' || c == ']'; });
    return text;
}

void ReplaceAll(std::string& text, const std::string& what, const std::string& with) {
    // The search resumes behind the inserted text, so replacing "%a" with a value that itself
    // holds "%a" ends instead of looping.
    for (std::size_t at = text.find(what); at != std::string::npos;
         at = text.find(what, at + with.size())) {
        text.replace(at, what.size(), with);
    }
}

}  // namespace

std::string FormatAnnouncement(const std::string& format, const AnnouncedTrack& track,
                               const std::string& who) {
    std::string artist = track.artist;
    std::string title = track.title;
    // The temporary names count only as a pair; if one is unset or empty, both stored names are
    // used.
    if (track.tempArtist && track.tempTitle && !track.tempArtist->empty() &&
        !track.tempTitle->empty()) {
        artist = *track.tempArtist;
        title = *track.tempTitle;
    }
    artist = WithoutBrackets(std::move(artist));
    title = WithoutBrackets(std::move(title));

    std::string display;
    if (!artist.empty() && !title.empty()) {
        display = artist + " - " + title;
    } else if (!title.empty()) {
        display = title;
    } else {
        // An artist without a title also lands here, and the file name keeps its brackets.
        display = track.fileName;
    }

    std::string text = format.empty() ? "Now playing: %s" : format;
    ReplaceAll(text, "%a", artist);
    ReplaceAll(text, "%t", title);
    ReplaceAll(text, "%s", display);
    ReplaceAll(text, "%i", who);
    return text;
}

void BotInstance::AnnounceTrack(const std::optional<std::string>& user_name) {
    std::string text;
    {
        std::lock_guard lock(MutexInstance);
        if (!CurrentTrack || !Announce) return;
        AnnouncedTrack track{CurrentTrack->Artist, CurrentTrack->Title, CurrentTrack->FileName,
                             CurrentTrack->TempArtist, CurrentTrack->TempTitle};
        text = FormatAnnouncement(AnnounceString, track, user_name.value_or(Nick));
        if (text == LastAnnounced) return;  // never the same text twice in a row
        LastAnnounced = text;
    }
    Log(LOG_DEBUG, "Announcing: ", text);
    ChatChannel(text);
}

void BotInstance::StartAnnounceTrack(std::optional<std::string> user_name) {
    // No strong reference can be had once the instance is being destroyed; nothing is announced
    // then.
    std::shared_ptr<BotInstance> self = weak_from_this().lock();
    if (!self) return;
    // Moved, not copied: the caller may be the mixer thread, which must never
    // drop the instance's last reference.
    std::thread([self = std::move(self), name = std::move(user_name)] {
        self->AnnounceTrack(name);
    }).detach();
}

}  // namespace vcjuke
