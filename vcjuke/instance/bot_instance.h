// BotInstance: one presence of a bot in the voice chat — one client process
// with the bot's plug-in, one mixer, one queue and one set of playback
// settings. Stored as one JSON document (37 keys) in the bot's `instances`
// table; created, loaded and deleted through its bot.
//
// Locks of an instance (see the table in each member's comment). Lock order:
// MutexPlay before MutexInstance, MutexPlay before channelLock, the owning
// bot's Lock before MutexInstance (never the reverse); QueueLock,
// SpawnLock, LogLock, action_lock_ and RulesLock are taken alone (a thread
// holding one of them takes no other lock).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "clientlink/plugin_events.h"
#include "core/log.h"
#include "decoder/av_decoder.h"
#include "decoder/chan_info.h"
#include "jsonex/jsonex.h"
#include "opus/encoder.h"

namespace vcjuke::webstream {
class WebStream;
}

namespace vcjuke {

class Bot;
class ChildProcess;
class UdpSocket;
struct PluginRequest;
struct MediaInfo;
class MixerHost;
class MixLoop;
struct Playlist;
struct BotRule;
struct User;

class BotInstance : public std::enable_shared_from_this<BotInstance> {
public:
    static constexpr size_t kQueueCap = 100;  // a queue takes entries while it holds at most this

    // --- owner ---
    std::weak_ptr<Bot> OwnerBot;
    std::string BotId;  // the owner's identifier, for log lines

    // --- stored settings (in the order of the stored document) ---
    std::string Id;
    std::string Host;
    int64_t Port = 0;
    std::string Nick;
    bool MainInstance = false;
    std::string ServerHost;
    int64_t ServerPort = 0;
    std::string ServerPassword;
    std::string ServerChannel;
    std::string ServerChannelPassword;
    bool Shuffle = false;
    bool Repeat = false;
    std::string Identity;
    std::string CurrentPlaylist;
    int64_t CurrentPlaylistTrack = 0;
    int64_t Volume = 0;
    bool Announce = false;
    std::string AnnounceString;
    std::optional<std::vector<std::string>> Recent;   // guarded by QueueLock
    std::shared_ptr<std::vector<std::string>> Queue;  // guarded by QueueLock
    bool EnableDucking = false;
    bool EnableChannelCommander = false;
    int64_t DuckingVolume = 0;
    bool StickToChannel = false;
    std::string TTSExternalURL;
    std::string TTSDefaultLocale;
    bool IgnoreChatServer = false;
    bool IgnoreChatPrivate = false;
    bool IgnoreChatChannel = false;
    std::string IdleTrack;
    std::string StartupTrack;
    int64_t MemUsage = 0;
    uint32_t Mode = 0;
    bool HasRun = false;
    std::optional<std::string> HasRunTrack;
    int64_t SampleProcess = 1;
    jsonex::EmptyObject ActionLockField;  // the stored form names the lock; always {}

    static jsonex::Fields JsonFields() {
        using I = BotInstance;
        return {
            jsonex::Field("Id", &I::Id, "id"),
            jsonex::Field("Host", &I::Host, "host"),
            jsonex::Field("Port", &I::Port, "port"),
            jsonex::Field("Nick", &I::Nick, "nick"),
            jsonex::Field("MainInstance", &I::MainInstance, "mainInstance"),
            jsonex::Field("ServerHost", &I::ServerHost, "serverHost"),
            jsonex::Field("ServerPort", &I::ServerPort, "serverPort"),
            jsonex::Field("ServerPassword", &I::ServerPassword, "serverPassword"),
            jsonex::Field("ServerChannel", &I::ServerChannel, "serverChannel"),
            jsonex::Field("ServerChannelPassword", &I::ServerChannelPassword,
                          "serverChannelPassword"),
            jsonex::Field("Shuffle", &I::Shuffle, "shuffle"),
            jsonex::Field("Repeat", &I::Repeat, "repeat"),
            jsonex::Field("Identity", &I::Identity, "identity"),
            jsonex::Field("CurrentPlaylist", &I::CurrentPlaylist, "currentPlaylist"),
            jsonex::Field("CurrentPlaylistTrack", &I::CurrentPlaylistTrack, "currentPlaylistTrack"),
            jsonex::Field("Volume", &I::Volume, "volume"),
            jsonex::Field("Announce", &I::Announce, "announce"),
            jsonex::Field("AnnounceString", &I::AnnounceString, "announceString"),
            jsonex::Field("Recent", &I::Recent, "recent"),
            jsonex::Field("Queue", &I::Queue, "queue"),
            jsonex::Field("EnableDucking", &I::EnableDucking, "duckingEnabled"),
            jsonex::Field("EnableChannelCommander", &I::EnableChannelCommander, "channelCommander"),
            jsonex::Field("DuckingVolume", &I::DuckingVolume, "duckingVolume"),
            jsonex::Field("StickToChannel", &I::StickToChannel, "stickToChannel"),
            jsonex::Field("TTSExternalURL", &I::TTSExternalURL, "ttsExternalURL"),
            jsonex::Field("TTSDefaultLocale", &I::TTSDefaultLocale, "ttsDefaultLocale"),
            jsonex::Field("IgnoreChatServer", &I::IgnoreChatServer, "ignoreChatServer"),
            jsonex::Field("IgnoreChatPrivate", &I::IgnoreChatPrivate, "ignoreChatPrivate"),
            jsonex::Field("IgnoreChatChannel", &I::IgnoreChatChannel, "ignoreChatChannel"),
            jsonex::Field("IdleTrack", &I::IdleTrack, "idleTrack"),
            jsonex::Field("StartupTrack", &I::StartupTrack, "startupTrack"),
            jsonex::Field("MemUsage", &I::MemUsage, "memoryUsage"),
            jsonex::Field("Mode", &I::Mode, "mode"),
            jsonex::Field("HasRun", &I::HasRun, "hasRun"),
            jsonex::Field("HasRunTrack", &I::HasRunTrack, "hasRunTrack"),
            jsonex::Field("SampleProcess", &I::SampleProcess, "SampleProcess"),
            jsonex::Field("ActionLockField", &I::ActionLockField, "ActionLock"),
        };
    }

    // --- run-time state (not stored) ---
    std::shared_ptr<MediaInfo> CurrentTrack;  // item being played
    std::atomic<bool> Running{false};         // a client is being started or runs
    std::atomic<bool> Playing{false};         // a source other than speech plays
    std::atomic<bool> Respawn{false};         // start the client again when it ends
    std::atomic<bool> Dirty{false};           // changed; stored by the mixer's periodic store
    std::atomic<bool> Destroy{false};         // deleted: ends the mixer loop
    // The first run of a client without configuration stops after a few
    // seconds unless a start is asked for meanwhile.
    std::atomic<bool> FirstRunStopPending{false};
    int64_t Screen = 0;          // X screen, handed out by Init
    int64_t SampleInterval = 0;  // mixer tick in ms (client link)
    int64_t CurrentPosition = 0;
    std::string LastAnnounced;
    std::atomic<int64_t> TalkerCount{0};
    std::atomic<uint32_t> QueueVersion{0};  // advanced on every queue change
    // Guarded by RulesLock.
    std::map<std::string, std::shared_ptr<BotRule>> Rules;
    // Set by the process shutdown: the client's exit steps leave HasRun as
    // the shutdown stores it. Guarded by SpawnLock.
    bool KeepHasRun = false;
    // The startup track of an automatic start, played once the client has
    // been greeted. Guarded by SpawnLock.
    std::optional<std::string> StartupTrackAfterHello;

    std::mutex MutexPlay;      // start and stop of playback
    std::mutex MutexInstance;  // instance-wide changes
    std::mutex QueueLock;      // Queue, QueueVersion
    std::mutex SpawnLock;      // Running, HasRun at client start and end
    std::mutex RulesLock;      // Rules

    // --- lifecycle ---
    // Makes the instance live: screen and port, defaults, client link, web
    // stream, mixer, then registration in its bot. `OwnerBot` must be set.
    // Returns the error (already printed) of a client directory that cannot
    // be made; the instance is then not live and the program ends.
    [[nodiscard]] std::optional<std::string> Init();
    // Writes the stored document; failures are logged (ERROR) and leave the
    // row as it was. Returns whether the row was written.
    bool StoreConfig();
    // The stored document.
    std::string StoredDocument();

    // --- queue ---
    // Appends; false when the queue holds more than kQueueCap entries. Starts
    // playback of the queue when nothing plays.
    bool AddToQueue(const std::string& media_id);
    // Inserts in front; false when full. Does not start playback.
    bool PrependToQueue(const std::string& media_id);
    // Replaces the queue by a copy of `list`, cut to kQueueCap + 1 entries.
    void SetQueue(const std::vector<std::string>& list);
    void ClearQueue();
    std::vector<std::string> QueueSnapshot();

    // --- action quota ---
    // Takes one action; false once more than InstanceActionLimit were taken
    // since the last refill or reset.
    bool AccountAction();
    // The mixer's refill, once a second; does nothing while refills are held.
    void RefillActionQuota();
    // Empties the counter now, held or not.
    void ResetActionCount();
    // While held, the mixer's refills leave the counter alone, so a caller
    // (a test) can step through a quota without racing the mixer's second.
    void HoldActionRefills(bool hold);

    // --- logging ---
    template <typename... Args>
    void Log(int64_t severity, Args&&... args) {
        if (!SeverityEnabled(severity)) return;
        WriteLogEntry(rlog_, {BotId, Id}, severity,
                      JoinValues({LogValue(std::forward<Args>(args))...}));
    }
    template <typename... Args>
    void Logf(int64_t severity, const char* format, Args&&... args) {
        if (!SeverityEnabled(severity)) return;
        WriteLogEntry(rlog_, {BotId, Id}, severity,
                      FormatText(format, std::forward<Args>(args)...));
    }
    std::vector<LogEntry> GetRLog() const { return rlog_.Entries(); }
    std::vector<LogEntry> GetHWLog() const { return hwlog_.Entries(); }

    // --- client link (instance_client_link.cpp, instance_client_process.cpp) ---
    // Client directory, datagram socket, event reader, optional VNC server,
    // first run of a client without configuration. Returns the error (already
    // printed) of a client directory that cannot be made, before anything
    // else is started.
    [[nodiscard]] std::optional<std::string> InitMode();
    // Stops what InitMode started for the client's screen (VNC server).
    void DeinitMode();
    // Starts the client and returns when it has ended (at once, after
    // logging "Already online.", when a client is already being started or
    // runs). When Kill(true) ended it, starts it again on a new thread.
    void Spawn();
    // A start asked for by a user or by the auto-start: as Spawn, and a
    // client of the first run, which would stop shortly, stays up.
    void Start() {
        FirstRunStopPending = false;
        Spawn();
    }
    // Asks the plug-in to disconnect (bounded by a time-out), then kills the
    // client process if one runs, whatever the reply. True when a client was
    // killed; `respawn` then starts it again once it has ended.
    bool Kill(bool respawn);

    // --- client link: plug-in channel and processes ---
    // (instance_client_link.cpp, instance_client_process.cpp,
    // instance_plugin_requests.cpp, instance_vnc.cpp)
    // The socket to the plug-in, set once by InitMode before the instance's
    // other threads start, and never closed; null when it could not be made.
    std::shared_ptr<const UdpSocket> UDPSock;
    // The client's configuration directory (data/hw3/<bot>/<instance>); empty
    // when the bot or instance identifier is not safe to use in a path.
    std::string ClientDir() const;
    // One datagram to the plug-in; nothing without a socket, errors ignored.
    void SendBytes(std::span<const uint8_t> datagram);
    void SendDatagrams(std::span<const std::span<const uint8_t>> datagrams);
    // Hello datagram, then the client's mode (4 s after every client start).
    void SendHello();
    // Acts on one event of the plug-in (the event reader's body).
    void HandlePluginEvent(const PluginEvent& event);
    // Where chat commands go instead of the bot's interpreter when set
    // (tests); set before InitMode.
    std::function<void(const ChatCommand&)> ChatCommandSink;
    // Runs the VNC server for this instance's screen until it ends.
    void RunVNC();
    // Kills the VNC server, if one runs.
    void KillVNC();
    // The running client and VNC server processes (null: none).
    std::shared_ptr<ChildProcess> CurrentClientProcess();
    std::shared_ptr<ChildProcess> VNCProcess();

    // Plug-in requests (see plugin_requests.h). Nothing is sent while the
    // client is not running; failures are logged (WARN) and not returned.
    // ClientUpdateConfig and UpdateNick read Mode and Nick under
    // MutexInstance: callers must not hold it.
    void ClientUpdateConfig();
    void ChannelSubscribe(uint64_t channel, bool subscribe);
    void ClientSubscribe(uint64_t client, bool subscribe);
    void UpdateNick();
    void SetVarInt(int64_t flag, int64_t value);
    void SetVarString(int64_t flag, const std::string& value);
    void JoinChannel(int64_t cid);
    void ChatChannel(const std::string& message);
    void ChatPrivate(const std::string& message, uint64_t client);
    // Sends one request whether or not the client runs; true on any reply.
    bool SendPluginRequest(const PluginRequest& request);

    // --- web stream (instance_web_stream.cpp) ---
    // Makes the live web stream (once); before the mixer starts.
    void InitWebStream();
    // Ends every listener of the web stream; later packets are dropped. For
    // an instance that is deleted.
    void EndWebStream();
    // Someone listens to the web stream now (read by the mixer every tick).
    bool WebStreamHasListeners() const;
    // The live web stream, made by Init and kept for the instance's life;
    // null for an instance that was never started.
    std::shared_ptr<webstream::WebStream> WebStream;

    // ===== playback: mixer, playback control, announcements ===============
    // (instance_mixer.cpp, instance_playback.cpp, instance_announcement.cpp;
    // lock order as at the top)

    // Opus encoder of the live web stream; made by InitSound. Used only by
    // the mixer thread.
    opus::Encoder OpusEncoder;
    // Decoder of the current track; guarded by MutexPlay.
    std::shared_ptr<decoder::AVDecoder> CurrentDecoder;

    // Volume is read by the mixer every tick without a lock: other threads
    // change it through SetVolume (a word-sized atomic store).
    int64_t VolumeNow() const;
    void SetVolume(int64_t volume);

    // Makes the Opus encoder and starts the mixer loop (once).
    void InitSound();
    // Hands a new source to the mixer (waiting while 32 are pending);
    // nullptr when the mixer does not run (not started, or ended).
    std::shared_ptr<decoder::ChanInfo> NewStream(std::shared_ptr<decoder::AVDecoder> decoder,
                                                 const decoder::SourceAttributes& attributes);
    // Encodes one Opus frame with OpusEncoder (fails without one).
    opus::Encoder::Result EncodeTo(std::span<const int16_t> samples, std::span<uint8_t> out);
    // Hands one Opus packet to the live web stream; dropped while the
    // instance has none.
    void PostWebStreamPacket(std::span<const uint8_t> packet);
    // Number of sources the mixer is mixing now (speech included).
    std::size_t MixedSourceCount() const;

    // Opens `item` (library file, "url" or "temp" item) and hands it to the
    // mixer; `user` may be null. Takes one action from the quota. Returns
    // once the source is open; false when refused, unopenable or not taken
    // up, and then nothing of the instance changed. A non-ephemeral item
    // becomes the current track and stops the one before.
    bool Play(const std::shared_ptr<MediaInfo>& item, const User* user);
    // Ends every source (speech too) and leaves the playlist; the queue and
    // the idle track still advance when the track source has ended.
    void Stop();
    // Ends what plays; the advance then starts the next entry.
    void PlayNext();
    // Ends what plays; the advance then starts the previous playlist entry.
    void PlayPrevious();
    // The last track source has ended (mixer thread): next queue entry, else
    // next playlist entry, else the idle track. Only arms timers.
    void PlayDone();
    // Takes the first queue entry; true when it names a library item, which
    // then starts 100 ms later. An unknown entry is dropped all the same.
    bool PlayQueueNext();
    // Plays "track://<item id>" or "playlist://<playlist id>"; anything else,
    // or an unknown target, starts nothing.
    void PlayInternalUrl(const std::string& url);
    // Jumps the current track to `milliseconds`; false without one, once its
    // source has ended, or when its input refused the seek or could not be
    // opened again for it (AVDecoder::Seek). Holds no playback lock while
    // the decoder seeks, which may wait on the network: a stop, a new play
    // or next meanwhile acts at once, and the seek is given up (false).
    bool Seek(int64_t milliseconds);
    // Writes the announcement of the current track into the channel chat
    // (never the same text twice in a row). `user_name`: who started it;
    // absent: the instance's Nick. Blocks on the chat request: callers run
    // it on a thread of its own (StartAnnounceTrack).
    void AnnounceTrack(const std::optional<std::string>& user_name);
    void StartAnnounceTrack(std::optional<std::string> user_name);

    // SendBytes and ChatChannel: client link; PlaylistPlayById: playlists.

    BotInstance();
    ~BotInstance();

    // ===== playlists (bot_playlists.cpp) and settings (bot_instance.cpp) =====
    // Starts the playlist's entry at `position` on a thread of its own and
    // makes the playlist current; false when the position is outside it or
    // its entry is not in the library.
    bool PlaylistPlayById(const std::shared_ptr<Playlist>& playlist, int64_t position,
                          const User* user);
    // Marks the instance configuration changed after a volume change.
    bool UpdateVolume();
    // Makes the instance's ring logs, as Init does (for instances that are
    // used without being started).
    void StartLogs();
    // ===== end of playlists and settings =====

private:
    // --- client link ---
    void SendWhileRunning(const PluginRequest& request);
    void ClientExitSteps();
    // Guards current_client_ and vnc_; held to read or swap them, and by Spawn
    // while it writes the client's files and starts it (then only LogLock is
    // taken under it).
    std::mutex process_lock_;
    std::shared_ptr<ChildProcess> current_client_;
    std::shared_ptr<ChildProcess> vnc_;
    bool vnc_starting_ = false;
    bool vnc_killed_ = false;  // KillVNC came while the server was being started

    std::mutex action_lock_;  // action_count_, action_refills_held_
    int64_t action_count_ = 0;
    bool action_refills_held_ = false;
    std::mutex store_mutex_;  // one store at a time
    RingLog rlog_;            // guarded inside (the instance's LogLock)
    RingLog hwlog_;           // made empty at start, never written

    // --- playback ---
    enum class PlayResult { kStarted, kRefused, kFailed };
    // Play, telling a refusal by the action quota from a source that could
    // not be opened or handed to the mixer.
    PlayResult StartPlay(const std::shared_ptr<MediaInfo>& item, const User* user);
    // Starts the queue entry `item` 100 ms from now; an entry that cannot be
    // played counts as ended at once, so the advance goes on past it.
    void StartQueueEntry(std::shared_ptr<MediaInfo> item);
    void StopAllSources();  // holds MutexPlay; see Stop
    std::unique_ptr<MixerHost> mixer_host_;
    std::unique_ptr<MixLoop> mixer_;  // made once by InitSound
};

}  // namespace vcjuke
