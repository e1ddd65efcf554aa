#include "api/instance_settings_routes.h"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <thread>

#include "api/instance_route_support.h"
#include "util/encodings.h"
#include "clientlink/connect_url.h"
#include "core/global_state.h"
#include "http/reply.h"
#include "http/request_body.h"
#include "instance/bot.h"
#include "instance/bot_instance.h"
#include "playback/internal_url.h"
#include "util/guarded_thread.h"
#include "util/url_check.h"
#include "util/utf8_cut.h"

namespace vcjuke {

namespace {

// A settings body is a few hundred bytes; far larger ones are refused
// before they are held in memory.
constexpr std::uint64_t kMaxSettingsBodyBytes = 256 * 1024;
// The client variable that lets the bot talk as channel commander.
constexpr int64_t kChannelCommanderFlag = 57;

// What a new idle or startup track names.
enum class TrackTarget {
    kFound,        // "track://" or "playlist://" naming an item or playlist of the bot
    kMissing,      // such a URL naming nothing of the bot
    kOtherScheme,  // a URL of another scheme, or of none
    kUnparsable,   // no URL at all
};

// Looks the target up in the bot's library: the caller holds no instance
// lock (the bot's Lock is never taken under one).
TrackTarget ResolveTrackTarget(Bot& bot, const std::string& value) {
    if (auto internal = ParseInternalUrl(value)) {
        if (internal->scheme == "track") {
            return bot.HasTrack(internal->host) ? TrackTarget::kFound : TrackTarget::kMissing;
        }
        if (internal->scheme == "playlist") {
            return bot.HasPlaylist(internal->host) ? TrackTarget::kFound : TrackTarget::kMissing;
        }
        return TrackTarget::kOtherScheme;
    }
    return boost::urls::parse_uri_reference(value) ? TrackTarget::kOtherScheme
                                                   : TrackTarget::kUnparsable;
}

// What the running client must learn of a change, sent after MutexInstance
// is released.
struct ClientPushes {
    bool nick = false;
    std::optional<int64_t> join_channel;
    std::optional<bool> channel_commander;
    bool mode = false;
    std::optional<std::string> idle_track;  // to start now: nothing plays
};

// "<counter>V<Base64>", the form of a client identity.
bool HasIdentityForm(const std::string& value, std::string& encoded) {
    std::size_t digits = 0;
    while (digits < value.size() && value[digits] >= '0' && value[digits] <= '9') ++digits;
    if (digits == 0 || digits == value.size() || value[digits] != 'V') return false;
    encoded = value.substr(digits + 1);
    return encoded.find('\n') == std::string::npos;
}

void ApplyIdentity(BotInstance& instance, const std::string& value, std::string& tags) {
    std::string encoded;
    if (!HasIdentityForm(value, encoded)) {
        instance.Log(LOG_WARN, "Invalid identity, ignoring (V).");
        return;
    }
    if (!Base64Decode(encoded)) {
        instance.Log(LOG_WARN, "Invalid identity, ignoring.");
        return;
    }
    instance.Identity = value;
    tags += " IDENTITY";
}

// The idle or startup track rule; `tag` is "IDLETRACK" or "STARTUPTRACK".
void ApplyTrack(BotInstance& instance, std::string& field, const std::string& value,
                TrackTarget target, const std::string& tag, ClientPushes* idle, std::string& tags) {
    switch (target) {
        case TrackTarget::kFound:
            field = value;
            tags += " " + tag;
            if (idle && !instance.Playing) idle->idle_track = value;
            break;
        case TrackTarget::kMissing:
            if (idle) tags += " !" + tag;
            break;
        case TrackTarget::kOtherScheme:
            tags += " !" + tag + "/N";
            break;
        case TrackTarget::kUnparsable:
            break;
    }
    if (value.empty()) {
        field.clear();
        tags += " " + tag;
    }
}

template <class T>
bool Differs(const std::optional<T>& given, const T& current) {
    return given && *given != current;
}

// The change log of one settings request: each applied field adds its tag.
class Changes {
public:
    // Sets `field` to the given value, when one is given.
    template <class T>
    void Take(const std::optional<T>& given, T& field, const char* tag) {
        if (!given) return;
        field = *given;
        tags_ += tag;
    }
    // The same, only when the value differs from the field's.
    template <class T>
    void TakeChanged(const std::optional<T>& given, T& field, const char* tag) {
        if (Differs(given, field)) Take(given, field, tag);
    }
    std::string& tags() { return tags_; }

private:
    std::string tags_;
};

// Applies the given fields in the order of the change log and returns its
// tags. The caller holds MutexInstance.
std::string ApplySettings(BotInstance& in, const BotSettings& s, TrackTarget idle,
                          TrackTarget startup, ClientPushes& push) {
    Changes changes;
    if (Differs(s.Nick, in.Nick)) {
        changes.Take(std::optional(CutUtf8(*s.Nick, kMaxNickBytes)), in.Nick, " NICK");
        push.nick = true;
    }
    changes.TakeChanged(s.ServerHost, in.ServerHost, " HOST");
    changes.TakeChanged(s.ServerPort, in.ServerPort, " PORT");
    changes.TakeChanged(s.ServerPassword, in.ServerPassword, " PASSWORD");
    if (s.ServerChannel) {
        int64_t cid = 0;
        if (*s.ServerChannel != in.ServerChannel && ParseChannelId(*s.ServerChannel, cid)) {
            push.join_channel = cid;
        }
        changes.Take(s.ServerChannel, in.ServerChannel, " CHAN");
    }
    changes.Take(s.ServerChannelPassword, in.ServerChannelPassword, " CHANPW");
    changes.Take(s.Announce, in.Announce, " ANNOUNCE");
    changes.Take(s.AnnounceString, in.AnnounceString, " ANNOUNCESTR");
    changes.Take(s.EnableDucking, in.EnableDucking, " DUCKING");
    if (s.DuckingVolume) {
        changes.Take(std::optional(std::clamp<int64_t>(*s.DuckingVolume, 0, 100)), in.DuckingVolume,
                     " DUCKINGVOLUME");
    }
    changes.Take(s.StickToChannel, in.StickToChannel, " STICKY");
    if (s.TTSExternalURL && ValidUrl(*s.TTSExternalURL)) {
        changes.Take(s.TTSExternalURL, in.TTSExternalURL, " TTSURL");
    }
    changes.Take(s.TTSDefaultLocale, in.TTSDefaultLocale, " TTSLOCALE");
    changes.Take(s.IgnoreChatServer, in.IgnoreChatServer, " CHATIGNSRV");
    changes.Take(s.IgnoreChatPrivate, in.IgnoreChatPrivate, " CHATIGNPRIV");
    changes.Take(s.IgnoreChatChannel, in.IgnoreChatChannel, " CHATIGNCHAN");
    if (Differs(s.EnableChannelCommander, in.EnableChannelCommander)) {
        push.channel_commander = *s.EnableChannelCommander;
    }
    changes.Take(s.EnableChannelCommander, in.EnableChannelCommander, " CC");
    if (Differs(s.Identity, in.Identity)) ApplyIdentity(in, *s.Identity, changes.tags());
    if (s.Mode && (*s.Mode == 0 || *s.Mode == 1)) {
        changes.Take(s.Mode, in.Mode, " MODE");
        push.mode = true;
    }
    if (Differs(s.IdleTrack, in.IdleTrack)) {
        ApplyTrack(in, in.IdleTrack, *s.IdleTrack, idle, "IDLETRACK", &push, changes.tags());
    }
    if (Differs(s.StartupTrack, in.StartupTrack)) {
        ApplyTrack(in, in.StartupTrack, *s.StartupTrack, startup, "STARTUPTRACK", nullptr,
                   changes.tags());
    }
    return changes.tags();
}

// Each push does nothing while the client is down. The channel commander is
// set before the reply (within its request's time-out); the others go on
// threads of their own.
void PushToClient(const std::shared_ptr<BotInstance>& instance, const ClientPushes& push) {
    if (push.nick) GuardedThread("Nick update", [instance] { instance->UpdateNick(); }).detach();
    if (push.join_channel) {
        GuardedThread("Channel join", [instance, cid = *push.join_channel] {
            instance->JoinChannel(cid);
        }).detach();
    }
    if (push.channel_commander) {
        instance->SetVarInt(kChannelCommanderFlag, *push.channel_commander ? 1 : 0);
    }
    if (push.mode)
        GuardedThread("Client configuration", [instance] {
            instance->ClientUpdateConfig();
        }).detach();
    if (push.idle_track) {
        GuardedThread("Idle track", [instance, url = *push.idle_track] {
            instance->PlayInternalUrl(url);
        }).detach();
    }
}

BotSettings CurrentSettings(BotInstance& in) {
    std::lock_guard lock(in.MutexInstance);
    BotSettings s;
    s.Nick = in.Nick;
    s.Mode = in.Mode;
    s.ServerHost = in.ServerHost;
    s.ServerPort = in.ServerPort;
    s.ServerPassword = in.ServerPassword;
    s.ServerChannel = in.ServerChannel;
    s.ServerChannelPassword = in.ServerChannelPassword;
    s.Announce = in.Announce;
    s.AnnounceString = in.AnnounceString;
    s.Identity = in.Identity;
    s.EnableDucking = in.EnableDucking;
    s.DuckingVolume = in.DuckingVolume;
    s.EnableChannelCommander = in.EnableChannelCommander;
    s.StickToChannel = in.StickToChannel;
    s.TTSExternalURL = in.TTSExternalURL;
    s.TTSDefaultLocale = in.TTSDefaultLocale;
    s.IgnoreChatServer = in.IgnoreChatServer;
    s.IgnoreChatPrivate = in.IgnoreChatPrivate;
    s.IgnoreChatChannel = in.IgnoreChatChannel;
    s.IdleTrack = in.IdleTrack;
    s.StartupTrack = in.StartupTrack;
    return s;
}

}  // namespace

void apiInstanceStatus(router::ResponseWriter& w, AuthenticatedInstanceRequest& r) {
    BotInstance& in = *r.Instance;
    std::string body;
    {
        // The current track's library fields change under the bot's Lock,
        // its stream title under MutexInstance.
        std::lock_guard library(r.Bot->Lock);
        std::lock_guard lock(in.MutexInstance);
        BotStatus status;
        status.CurrentTrack = in.CurrentTrack;
        status.Position = in.CurrentPosition;
        status.Running = in.Running;
        status.Playing = in.Playing;
        status.CurrentPlaylist = in.CurrentPlaylist;
        status.CurrentPlaylistTrack = in.CurrentPlaylistTrack;
        status.Shuffle = in.Shuffle;
        status.Repeat = in.Repeat;
        status.Volume = in.VolumeNow();
        status.NeedsRestart = Global().NeedsRestart;
        {
            std::lock_guard queue(in.QueueLock);
            status.QueueLen = in.Queue ? static_cast<int64_t>(in.Queue->size()) : 0;
            status.QueueVersion = in.QueueVersion;
        }
        body = jsonex::Marshal(status).text;
    }
    w.Write(body);
}

void apiInstanceGetSettings(router::ResponseWriter& w, AuthenticatedInstanceRequest& r) {
    if (RefusedWithout(w, r, PRIV_EDITBOT, "User may not edit bot")) return;
    WriteStandardJson(w, CurrentSettings(*r.Instance));
}

void apiInstanceSetSettings(router::ResponseWriter& w, AuthenticatedInstanceRequest& r) {
    if (RefusedWithout(w, r, PRIV_EDITBOT, "User may not edit bot")) return;
    BotInstance& instance = *r.Instance;

    BotSettings change;
    std::error_code ec;
    std::optional<std::string> body = ReadBodyToString(r.Request, kMaxSettingsBodyBytes, ec);
    std::optional<std::string> error;
    if (!body) {
        error = ec.message();
    } else if (auto decode = jsonex::Unmarshal(*body, change)) {
        error = decode->message;
    }
    if (error) {
        instance.Log(LOG_DEBUG, "Error in JSON", *error);
        return WriteJsonBody(w, kJsonFailure);
    }

    // A speech template that is no http(s) URL is passed over (ApplySettings);
    // one past the bound refuses the whole change with its line, as every
    // other road refuses such a URL.
    if (change.TTSExternalURL && UrlTooLong(*change.TTSExternalURL)) {
        LogInvalidUrl(instance, *change.TTSExternalURL);
        return WriteJsonBody(w, kJsonFailure);
    }
    const TrackTarget idle =
        change.IdleTrack ? ResolveTrackTarget(*r.Bot, *change.IdleTrack) : TrackTarget::kUnparsable;
    const TrackTarget startup = change.StartupTrack
                                    ? ResolveTrackTarget(*r.Bot, *change.StartupTrack)
                                    : TrackTarget::kUnparsable;
    ClientPushes push;
    {
        std::lock_guard lock(instance.MutexInstance);
        const std::string tags = ApplySettings(instance, change, idle, startup, push);
        instance.Logf(LOG_INFO, "BOT-CONFIG [%s]%s OK", r.Session.Username.c_str(), tags.c_str());
        instance.StoreConfig();
    }
    PushToClient(r.Instance, push);
    WriteJsonBody(w, kJsonSuccess);
}

}  // namespace vcjuke
