/*
 * Builds the announcement in stages: choose the stream's or the track's own tags, strip their
 * brackets, derive the display text from the result, then fill the placeholders one after another.
 */
#include "playback/announcement.h"

#include <algorithm>

namespace vcjuke {

namespace {

std::string WithoutBrackets(std::string text) {
    std::erase_if(text, [](char c) { return c == '[' || c == ']'; });
    return text;
}

void ReplaceAll(std::string& text, const std::string& what, const std::string& with) {
    // The search resumes behind the inserted text, so a replacement containing `what` is not
    // expanded again. `what` must not be empty, or the loop would not end.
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
    if (track.tempArtist && track.tempTitle && !track.tempArtist->empty() &&
        !track.tempTitle->empty()) {
        artist = *track.tempArtist;
        title = *track.tempTitle;
    }
    artist = WithoutBrackets(std::move(artist));
    title = WithoutBrackets(std::move(title));

    std::string display;
    // Tested after stripping, so a title of "[]" counts as empty. An artist alone is not shown:
    // artist "A" without a title, with file "x.mp3", gives "x.mp3".
    if (!artist.empty() && !title.empty()) {
        display = artist + " - " + title;
    } else if (!title.empty()) {
        display = title;
    } else if (!track.fileName.empty()) {
        display = track.fileName;
    } else {
        display = track.url;
    }

    std::string text = format.empty() ? "Now playing: %s" : format;
    ReplaceAll(text, "%a", artist);
    ReplaceAll(text, "%t", title);
    ReplaceAll(text, "%s", display);
    ReplaceAll(text, "%i", who);
    return text;
}

}  // namespace vcjuke
