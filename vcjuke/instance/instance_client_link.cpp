// The client link of an instance: client directory, the socket to the
// plug-in with its event reader, the hello and the first run of a client
// that has no configuration yet.
#include <sys/stat.h>

#include <chrono>
#include <exception>
#include <thread>

#include "clientlink/client_files.h"
#include "clientlink/connect_url.h"
#include "core/config.h"
#include "instance/bot.h"
#include "instance/bot_instance.h"
#include "playback/audio_framing.h"
#include "util/crypto_util.h"
#include "util/guarded_thread.h"
#include "util/oneshot_timer.h"
#include "util/udp_socket.h"

namespace vcjuke {

namespace {

// Counted from InitMode, not from the client's actual start. The hello timer in Spawn runs 4
// seconds, so the hello is normally due before this stop.
constexpr auto kFirstRunStop = std::chrono::seconds(5);
constexpr auto kStickyMoveBack = std::chrono::seconds(1);
constexpr auto kReadErrorPause = std::chrono::seconds(30);

// True for an entry of any type. A failing stat counts as absent whatever the reason, so an
// unreadable settings path also leads InitMode into the first run.
bool pathExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// Both identifiers become parts of a path, so they are checked first. An empty result means there
// is no usable directory, also when the owning bot is gone; callers must test for it before
// building file names.
std::string BotInstance::ClientDir() const {
    auto bot = OwnerBot.lock();
    if (!bot || !bot->IsSafeId() || !IsCanonicalUuid(Id)) return {};
    return bot->HW3Dir() + "/" + Id;
}

// Without a socket, as after a failed dial in InitMode, the datagram is dropped silently.
void BotInstance::SendBytes(std::span<const uint8_t> datagram) {
    if (UDPSock) UDPSock->Send(datagram);
}

void BotInstance::SendDatagrams(std::span<const std::span<const uint8_t>> datagrams) {
    if (UDPSock) UDPSock->SendAll(datagrams);
}

// Runs from the timer that Spawn starts. The swap empties StartupTrackAfterHello under SpawnLock,
// so a later hello does not play the same track again, and playback starts with the lock released.
// If the client has quit by then, the track is dropped.
void BotInstance::SendHello() {
    SendBytes(HelloBytes());
    ClientUpdateConfig();
    std::optional<std::string> startup;
    {
        std::lock_guard lock(SpawnLock);
        startup.swap(StartupTrackAfterHello);
    }
    if (startup && Running) PlayInternalUrl(*startup);
}

// Only a failure to create the client directory is returned as an error, and it skips the socket,
// VNC and reader. An unusable identifier or a failed dial is logged and setup goes on.
std::optional<std::string> BotInstance::InitMode() {
    SampleInterval = Config().SampleInterval;
    SampleProcess = 1;

    const std::string dir = ClientDir();
    if (dir.empty()) {
        Log(LOG_ERROR, "Instance identifier not usable as a directory name: ", Id);
    } else if (auto error = EnsureClientDirectory(dir)) {
        std::string message = "Could not create directory " + dir + "; " + *error;
        Print("Error: " + message);
        return message;
    } else if (!pathExists(dir + "/" + std::string(kClientSettingsFile))) {
        Log(LOG_DEBUG, "Spawning instance shortly due to missing configuration file");
        // Set before the thread starts, because Spawn reads it to decide HasRun; set later, this
        // run could be recorded as one that was asked for.
        FirstRunStopPending = true;
        GuardedThread("Client start", [self = shared_from_this()] { self->Spawn(); }).detach();
        OneShotTimer::StartFor(kFirstRunStop, shared_from_this(), [](BotInstance& self) {
            // The exchange tests and clears the flag in one step, so a start that cleared it first
            // keeps its client.
            if (self.FirstRunStopPending.exchange(false)) {
                self.Kill(false);
            } else {
                self.Log(LOG_DEBUG, "First client run kept running: a start was asked for.");
            }
        });
    }

    if (Host.empty()) Host = "127.0.0.1";
    auto dialed = UdpSocket::Dial(Host, Port);
    if (auto* error = std::get_if<UdpSocket::DialError>(&dialed)) {
        if (error->resolve_failed) Log(LOG_WARN, "Could not resolve udp addr");
        Log(LOG_WARN, "Could not dial udp: ", error->message);
    } else {
        UDPSock = std::move(std::get<std::unique_ptr<UdpSocket>>(dialed));
    }

    if (Screen == 0 && Config().StartVNC) {
        GuardedThread("VNC", [self = shared_from_this()] { self->RunVNC(); }).detach();
    }

    if (UDPSock) {
        // The reader keeps the socket, not the instance: a deleted instance
        // is let go, and the reader ends with the next datagram.
        GuardedThread("Plug-in event reader", [socket = UDPSock, weak = weak_from_this()] {
            RunEventReader(
                socket.get(),
                [&weak](const PluginEvent& event) {
                    auto self = weak.lock();
                    if (!self) return false;
                    // One bad event must not end the reader (nor the process).
                    try {
                        self->HandlePluginEvent(event);
                    } catch (const std::exception& e) {
                        self->Log(LOG_ERROR, "Could not handle plug-in event: ", e.what());
                    }
                    return true;
                },
                kReadErrorPause);
        }).detach();
    }
    return std::nullopt;
}

void BotInstance::DeinitMode() {
    KillVNC();
}

// Called on the event reader's thread, so a slow handler delays the events behind it.
void BotInstance::HandlePluginEvent(const PluginEvent& event) {
    if (std::holds_alternative<SignalEvent>(event)) {
        if (EnableChannelCommander) SetVarInt(57, 1);
    } else if (auto* chat = std::get_if<ChatCommand>(&event)) {
        if (ChatCommandSink) {
            ChatCommandSink(*chat);
        } else if (auto bot = OwnerBot.lock()) {
            bot->HandleCommand(*chat, shared_from_this());
        }
    } else if (auto* talkers = std::get_if<TalkerCountEvent>(&event)) {
        TalkerCount = talkers->count;
    } else if (auto* moved = std::get_if<MovedEvent>(&event)) {
        // A sticky instance leaves ServerChannel untouched, as that is its way home. Otherwise the
        // new channel replaces it, and the next Spawn puts it into the connect URL.
        if (StickToChannel) {
            std::string stored;
            {
                std::lock_guard lock(MutexInstance);
                stored = ServerChannel;
            }
            int64_t home = 0;
            if (!ParseChannelId(stored, home)) {
                Log(LOG_INFO, "Could not move back (sticky): Channel-Id not numeric");
                return;
            }
            // Ends the cycle: with home 12, a move to 30 starts the timer, and an event reporting
            // channel 12 stops here.
            if (home == moved->channel) return;
            OneShotTimer::StartFor(kStickyMoveBack, shared_from_this(), [home](BotInstance& self) {
                self.JoinChannel(home);
                self.Log(LOG_INFO, "Moving back to old channel (sticky)");
            });
        } else {
            Log(LOG_INFO, "Bot got moved to channel ", moved->channel);
            {
                std::lock_guard lock(MutexInstance);
                ServerChannel = std::to_string(moved->channel);
            }
            StoreConfig();
        }
    }
}

}  // namespace vcjuke
