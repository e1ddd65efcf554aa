// The status and the settings of one instance:
//   GET  /api/v1/bot/i/:instanceId/status    BotStatus, view encoding (any user)
//   GET  /api/v1/bot/i/:instanceId/settings  BotSettings, every field (PRIV_EDITBOT)
//   POST /api/v1/bot/i/:instanceId/settings  BotSettings with the fields to change
//                                            (PRIV_EDITBOT)
// A change is applied under the instance's MutexInstance and stored before
// the reply; what the running client must learn (nick, channel, channel
// commander, mode) is pushed to its plug-in after the lock is released.
// Host, port, server password and identity take effect at the next client
// start. Every handler runs on the request's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "api/auth.h"
#include "jsonex/jsonex.h"
#include "model/media_info.h"

namespace vcjuke {

// The longest nick, in bytes; longer ones are cut at a character boundary.
inline constexpr std::size_t kMaxNickBytes = 30;

struct BotStatus {
    std::shared_ptr<MediaInfo> CurrentTrack;
    int64_t Position = 0;  // ms into the current track
    bool Running = false;  // the client process runs
    bool Playing = false;
    std::string CurrentPlaylist;
    int64_t CurrentPlaylistTrack = 0;
    bool Shuffle = false;
    bool Repeat = false;
    int64_t Volume = 0;
    bool NeedsRestart = false;
    int64_t QueueLen = 0;
    uint32_t QueueVersion = 0;
    uint32_t Modes = 1;  // every instance mode is available

    static jsonex::Fields JsonFields() {
        using S = BotStatus;
        return {
            jsonex::Field("CurrentTrack", &S::CurrentTrack, "currentTrack"),
            jsonex::Field("Position", &S::Position, "position"),
            jsonex::Field("Running", &S::Running, "running"),
            jsonex::Field("Playing", &S::Playing, "playing"),
            jsonex::Field("CurrentPlaylist", &S::CurrentPlaylist, "playlist"),
            jsonex::Field("CurrentPlaylistTrack", &S::CurrentPlaylistTrack, "playlistTrack"),
            jsonex::Field("Shuffle", &S::Shuffle, "shuffle"),
            jsonex::Field("Repeat", &S::Repeat, "repeat"),
            jsonex::Field("Volume", &S::Volume, "volume"),
            jsonex::Field("NeedsRestart", &S::NeedsRestart, "needsRestart"),
            jsonex::Field("QueueLen", &S::QueueLen, "queueLen"),
            jsonex::Field("QueueVersion", &S::QueueVersion, "queueVersion"),
            jsonex::Field("Modes", &S::Modes, "modes"),
        };
    }
};

// The settings view, and the body of a change: an absent field is left
// alone.
struct BotSettings {
    std::optional<std::string> Nick;
    std::optional<uint32_t> Mode;
    std::optional<std::string> ServerHost;
    std::optional<int64_t> ServerPort;
    std::optional<std::string> ServerPassword;
    std::optional<std::string> ServerChannel;
    std::optional<std::string> ServerChannelPassword;
    std::optional<bool> Announce;
    std::optional<std::string> AnnounceString;
    std::optional<std::string> Identity;
    std::optional<bool> EnableDucking;
    std::optional<int64_t> DuckingVolume;
    std::optional<bool> EnableChannelCommander;
    std::optional<bool> StickToChannel;
    std::optional<std::string> TTSExternalURL;
    std::optional<std::string> TTSDefaultLocale;
    std::optional<bool> IgnoreChatServer;
    std::optional<bool> IgnoreChatPrivate;
    std::optional<bool> IgnoreChatChannel;
    std::optional<std::string> IdleTrack;
    std::optional<std::string> StartupTrack;

    static jsonex::Fields JsonFields() {
        using S = BotSettings;
        return {
            jsonex::Field("Nick", &S::Nick, "nick"),
            jsonex::Field("Mode", &S::Mode, "mode"),
            jsonex::Field("ServerHost", &S::ServerHost, "serverHost"),
            jsonex::Field("ServerPort", &S::ServerPort, "serverPort"),
            jsonex::Field("ServerPassword", &S::ServerPassword, "serverPassword"),
            jsonex::Field("ServerChannel", &S::ServerChannel, "channelName"),
            jsonex::Field("ServerChannelPassword", &S::ServerChannelPassword, "channelPassword"),
            jsonex::Field("Announce", &S::Announce, "announce"),
            jsonex::Field("AnnounceString", &S::AnnounceString, "announceString"),
            jsonex::Field("Identity", &S::Identity, "identity"),
            jsonex::Field("EnableDucking", &S::EnableDucking, "enableDucking"),
            jsonex::Field("DuckingVolume", &S::DuckingVolume, "duckingVolume"),
            jsonex::Field("EnableChannelCommander", &S::EnableChannelCommander, "channelCommander"),
            jsonex::Field("StickToChannel", &S::StickToChannel, "stickToChannel"),
            jsonex::Field("TTSExternalURL", &S::TTSExternalURL, "ttsExternalURL"),
            jsonex::Field("TTSDefaultLocale", &S::TTSDefaultLocale, "ttsDefaultLocale"),
            jsonex::Field("IgnoreChatServer", &S::IgnoreChatServer, "ignoreChatServer"),
            jsonex::Field("IgnoreChatPrivate", &S::IgnoreChatPrivate, "ignoreChatPrivate"),
            jsonex::Field("IgnoreChatChannel", &S::IgnoreChatChannel, "ignoreChatChannel"),
            jsonex::Field("IdleTrack", &S::IdleTrack, "idleTrack"),
            jsonex::Field("StartupTrack", &S::StartupTrack, "startupTrack"),
        };
    }
};

// GET status. Reads under the bot's Lock (the current track's library
// fields), then MutexInstance, then QueueLock, so that queue length and
// version belong to one moment; writes after releasing them.
void apiInstanceStatus(router::ResponseWriter& w, AuthenticatedInstanceRequest& r);
// GET settings: 403 without PRIV_EDITBOT ("User may not edit bot" on the
// instance log); passwords and identity are included as stored.
void apiInstanceGetSettings(router::ResponseWriter& w, AuthenticatedInstanceRequest& r);
// POST settings: {"success": true}, or {"success": false} for a body that
// is not JSON; logs "BOT-CONFIG [<user>]<tags> OK" with a tag per change.
void apiInstanceSetSettings(router::ResponseWriter& w, AuthenticatedInstanceRequest& r);

}  // namespace vcjuke
