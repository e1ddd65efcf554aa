// Playback control of an instance: starting and stopping sources, and what
// plays next when the last track source has ended (queue, then playlist,
// then the idle track).
//
// Locks: MutexPlay before MutexInstance and before the mixer's source-list
// lock; QueueLock is a leaf (taken under MutexPlay only to write HasRunTrack,
// which the stored document reads under it); the bot's Lock only for library
// look-ups and never while MutexPlay or MutexInstance is held.
#include <chrono>
#include <optional>
#include <random>

#include "core/config.h"
#include "core/global_state.h"
#include "core/log.h"
#include "instance/bot.h"
#include "instance/bot_instance.h"
#include "model/media_info.h"
#include "model/playlist.h"
#include "model/user.h"
#include "playback/internal_url.h"
#include "playback/mix_loop.h"
#include "util/oneshot_timer.h"
#include "util/url_check.h"

namespace vcjuke {

namespace {

constexpr auto kAdvanceDelay = std::chrono::milliseconds(100);
constexpr auto kIdleDelay = std::chrono::milliseconds(500);
constexpr std::size_t kRecentCap = 100;

int64_t RandomPosition(std::size_t count) {
    thread_local std::mt19937_64 engine{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, count - 1);
    return static_cast<int64_t>(pick(engine));
}

// Runs `body(instance)` after `delay` on a timer thread, unless the instance
// is gone or deleted by then. Timers are never cancelled: a Stop during the
// wait does not prevent the start.
template <class Body>
void After(std::chrono::milliseconds delay, BotInstance& instance, Body body) {
    std::weak_ptr<BotInstance> weak = instance.weak_from_this();
    OneShotTimer::Start(delay, [weak = std::move(weak), body = std::move(body)]() mutable {
        std::shared_ptr<BotInstance> alive = weak.lock();
        if (alive && !alive->Destroy) body(*alive);
    });
}

// Starts `item` 100 ms from now. Until then the instance counts as playing,
// so that an entry added to the queue in the gap waits for its turn instead
// of starting at the same time (and being cut off by this start).
void StartNext(BotInstance& instance, std::shared_ptr<MediaInfo> item, const char* what) {
    instance.Playing = true;
    After(kAdvanceDelay, instance, [item = std::move(item), what](BotInstance& self) {
        self.Log(LOG_INFO, what, item->UUID);
        if (!self.Play(item, nullptr) && self.MixedSourceCount() == 0) self.Playing = false;
    });
}

std::shared_ptr<MediaInfo> FindItem(Bot& bot, const std::string& id) {
    std::lock_guard lock(bot.Lock);
    auto it = bot.FileByHash.find(id);
    return it == bot.FileByHash.end() ? nullptr : it->second;
}

std::shared_ptr<Playlist> FindPlaylist(Bot& bot, const std::string& id) {
    std::lock_guard lock(bot.Lock);
    auto it = bot.Playlists.find(id);
    return it == bot.Playlists.end() ? nullptr : it->second;
}

std::size_t EntryCount(Playlist& playlist) {
    std::lock_guard lock(playlist.Lock);
    return playlist.Entries.size();
}

// Where the decoder opens `item`, and the protocols that source may use.
struct SourceSpec {
    std::string source;
    decoder::SourceKind kind;
};

SourceSpec SourceOf(MediaInfo& item, const std::string& bot_id) {
    if (item.Type == "url") {
        const GlobalConfig config = ConfigSnapshot();
        if (config.StreamRewrites) {
            auto rule = config.StreamRewrites->find(item.Path);
            if (rule != config.StreamRewrites->end()) {
                item.RewrittenTo = rule->second;
                return {rule->second, decoder::SourceKind::kUrl};
            }
        }
        return {LowerCaseUrlScheme(item.Path), decoder::SourceKind::kUrl};
    }
    if (item.Type == "temp") return {item.Path, decoder::SourceKind::kLocalFile};
    return {BasePath() + "/data/store/" + bot_id + "/" + item.Path,
            decoder::SourceKind::kLocalFile};
}

}  // namespace

bool BotInstance::Play(const std::shared_ptr<MediaInfo>& item, const User* user) {
    return StartPlay(item, user) == PlayResult::kStarted;
}

BotInstance::PlayResult BotInstance::StartPlay(const std::shared_ptr<MediaInfo>& item,
                                               const User* user) {
    if (!item) return PlayResult::kFailed;
    if (!AccountAction()) return PlayResult::kRefused;

    const SourceSpec spec = SourceOf(*item, BotId);
    // Speech is the only ephemeral item. Its address and every host it
    // leads to stay out of the log, so the refused host is not named.
    const bool speech = item->Ephemeral;
    // A URL as opened (a rewrite rule's target); a library file by its
    // name, not where the bot keeps it.
    const std::string& name = spec.kind == decoder::SourceKind::kUrl ? spec.source : item->Path;
    const auto couldNotOpen = [&](const std::string& reason) {
        Log(LOG_WARN, "Could not open " + LoggedSourceName(name, speech) + ": " + reason);
        return PlayResult::kFailed;
    };
    // The routes refuse such a URL, but a library item kept before the
    // bound, a speech address grown by its text or a rewrite rule's target
    // may still be one: FFmpeg would fetch it cut.
    if (spec.kind == decoder::SourceKind::kUrl && UrlTooLong(spec.source)) {
        return couldNotOpen(UrlTooLongReason(spec.source));
    }

    // Opening is the slow part: no lock is held, so starts may open in
    // parallel, up to the bot's bound.
    std::shared_ptr<decoder::AVDecoder> decoder = decoder::AVDecoder::Create();
    decoder->Init();
    decoder::AVDecoder::Status opened;
    {
        std::shared_ptr<Bot> bot = OwnerBot.lock();
        std::optional<CountingGate::Place> opening;
        if (bot) opening.emplace(bot->Opens);
        opened = decoder->Open(spec.source, spec.kind);
    }
    if (!opened.ok()) {
        const bool refused = !opened.refusedHost.empty();
        if (refused && !speech) Log(LOG_WARN, "Refused address: " + opened.refusedHost);
        decoder->Free();
        return couldNotOpen(refused && speech ? "its address, or one it redirects to, is refused"
                                              : opened.reason);
    }
    decoder::SourceAttributes attributes;
    attributes.Ref = item->UUID;
    attributes.Ephemeral = item->Ephemeral;
    attributes.DeleteAfter = item->DeleteAfter;
    if (!mixer_ || !decoder->Stream(*mixer_, attributes).source) {
        decoder->Free();
        return PlayResult::kFailed;
    }
    if (item->Ephemeral) return PlayResult::kStarted;  // plays over the current track

    {
        std::lock_guard play(MutexPlay);
        {
            std::lock_guard instance(MutexInstance);
            CurrentTrack = item;
            CurrentPosition = 0;
            // A stream title belongs to the run that announced it; a new run
            // is announced with the item's own facts until its stream speaks.
            item->TempArtist.reset();
            item->TempTitle.reset();
        }
        // The new source was posted first, so the count of track sources
        // never drops to 0 in between and no advance is triggered.
        if (CurrentDecoder && CurrentDecoder != decoder) CurrentDecoder->Stop();
        {
            // The stored document is read under QueueLock (a leaf lock).
            std::lock_guard queue(QueueLock);
            HasRunTrack = item->UUID;
        }
        Dirty = true;
        CurrentDecoder = decoder;
    }

    StartAnnounceTrack(user ? std::optional<std::string>(user->Name) : std::nullopt);
    {
        std::lock_guard lock(QueueLock);  // Recent is stored with the queue
        if (!Recent) Recent.emplace();
        Recent->push_back(item->UUID);
        if (Recent->size() > kRecentCap) Recent->erase(Recent->begin());
    }
    Playing = true;
    return PlayResult::kStarted;
}

void BotInstance::StopAllSources() {
    std::lock_guard play(MutexPlay);
    {
        std::lock_guard queue(QueueLock);  // see Play
        HasRunTrack.reset();
    }
    Dirty = true;
    // A source posted but not yet taken up by the mixer is not on its list:
    // the current decoder is stopped directly as well.
    if (CurrentDecoder) CurrentDecoder->Stop();
    if (mixer_) mixer_->StopSources();
    Playing = false;
}

void BotInstance::Stop() {
    {
        std::lock_guard lock(MutexInstance);
        CurrentPlaylist.clear();
    }
    StopAllSources();
}

void BotInstance::PlayNext() {
    StopAllSources();
}

void BotInstance::PlayPrevious() {
    {
        std::lock_guard lock(MutexInstance);
        CurrentPlaylistTrack = std::max<int64_t>(CurrentPlaylistTrack - 2, -1);
    }
    StopAllSources();
}

void BotInstance::PlayDone() {
    Log(LOG_DEBUG, "Done playing");
    if (PlayQueueNext()) return;

    std::shared_ptr<Bot> bot = OwnerBot.lock();
    std::string playlist_id;
    {
        std::lock_guard lock(MutexInstance);
        playlist_id = CurrentPlaylist;
    }
    std::shared_ptr<Playlist> playlist =
        bot && !playlist_id.empty() ? FindPlaylist(*bot, playlist_id) : nullptr;
    const std::size_t count = playlist ? EntryCount(*playlist) : 0;
    if (count > 0) {
        int64_t position;
        {
            std::lock_guard lock(MutexInstance);
            position = CurrentPlaylistTrack + 1;
            if (position >= static_cast<int64_t>(count) && Repeat) position = 0;
            if (Shuffle) position = RandomPosition(count);
            CurrentPlaylistTrack = position;
        }
        std::string entry;
        {
            std::lock_guard lock(playlist->Lock);
            if (position >= 0 && position < static_cast<int64_t>(playlist->Entries.size())) {
                entry = playlist->Entries[static_cast<std::size_t>(position)];
            }
        }
        std::shared_ptr<MediaInfo> item = entry.empty() ? nullptr : FindItem(*bot, entry);
        if (item) {
            StartNext(*this, std::move(item), "Playing next from playlist: ");
            return;
        }
    }

    if (!IdleTrack.empty()) {
        After(kIdleDelay, *this, [](BotInstance& instance) {
            instance.Log(LOG_INFO, "Playing idle track");
            instance.PlayInternalUrl(instance.IdleTrack);
        });
    }
}

bool BotInstance::PlayQueueNext() {
    std::string entry;
    {
        std::lock_guard lock(QueueLock);
        if (!Queue || Queue->empty()) return false;
        entry = Queue->front();
        Queue->erase(Queue->begin());
        ++QueueVersion;
    }
    std::shared_ptr<Bot> bot = OwnerBot.lock();
    std::shared_ptr<MediaInfo> item = bot ? FindItem(*bot, entry) : nullptr;
    if (!item) return false;
    StartQueueEntry(std::move(item));
    return true;
}

void BotInstance::StartQueueEntry(std::shared_ptr<MediaInfo> item) {
    Playing = true;  // as in StartNext
    After(kAdvanceDelay, *this, [item = std::move(item)](BotInstance& self) {
        self.Log(LOG_INFO, "Playing next from queue: ", item->UUID);
        const PlayResult result = self.StartPlay(item, nullptr);
        if (result == PlayResult::kStarted || self.MixedSourceCount() != 0) return;
        self.Playing = false;
        // An entry that can never play (a folder, a file gone, a dead URL)
        // must not hold up the ones behind it: it is off the queue already,
        // and the advance goes on as if it had ended. A refusal by the quota
        // ends the chain instead, as any refused start does.
        if (result == PlayResult::kFailed) self.PlayDone();
    });
}

void BotInstance::PlayInternalUrl(const std::string& url) {
    std::optional<InternalUrl> parsed = ParseInternalUrl(url);
    std::shared_ptr<Bot> bot = OwnerBot.lock();
    if (!parsed || !bot) return;
    if (parsed->scheme == "playlist") {
        std::shared_ptr<Playlist> playlist = FindPlaylist(*bot, parsed->host);
        const std::size_t count = playlist ? EntryCount(*playlist) : 0;
        if (count == 0) return;
        PlaylistPlayById(playlist, Shuffle ? RandomPosition(count) : 0, nullptr);
    } else if (parsed->scheme == "track") {
        if (std::shared_ptr<MediaInfo> item = FindItem(*bot, parsed->host)) Play(item, nullptr);
    }
}

bool BotInstance::Seek(int64_t milliseconds) {
    std::shared_ptr<decoder::AVDecoder> decoder;
    {
        std::lock_guard play(MutexPlay);
        decoder = CurrentDecoder;
    }
    // Outside MutexPlay: a seek may open its source again, and a stop, a
    // new play or next must not wait on that. Each stops this decoder,
    // which gives the seek up.
    return decoder && decoder->Seek(milliseconds * 1000);
}

}  // namespace vcjuke
