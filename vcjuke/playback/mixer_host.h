// What a mixer needs of the bot instance that owns it. The instance
// implements this interface; tests implement it with a fake.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "opus/encoder.h"

namespace vcjuke {

class MixerHost {
public:
    virtual ~MixerHost() = default;

    // Read once per tick without a lock (word-sized values written elsewhere).
    virtual bool DestroyRequested() const = 0;  // the instance was deleted
    virtual int64_t Volume() const = 0;
    virtual int64_t TalkerCount() const = 0;
    // The web stream is on and someone listens: the mixer encodes only then,
    // since an Opus encode costs more than the rest of a tick.
    virtual bool WebStreamWanted() const = 0;

    // The instance's lock (MutexInstance). The mixer holds it around every
    // call of this group and never calls these without it.
    virtual std::mutex& InstanceMutex() = 0;
    virtual bool DuckingEnabled() const = 0;
    virtual int64_t DuckingVolume() const = 0;
    virtual void SetPlaying(bool playing) = 0;
    // Whether a current track exists and its identifier equals `ref` (texts
    // compared as they are, empty ones included).
    virtual bool IsCurrentTrack(const std::string& ref) const = 0;
    virtual void SetCurrentPosition(int64_t milliseconds) = 0;
    // The current track's temporary artist and title; nothing clears them.
    virtual void SetStreamTitle(std::optional<std::string> artist,
                                std::optional<std::string> title) = 0;

    // Housekeeping, called without the instance lock.
    virtual void ResetActionCount() = 0;
    // Clears the changed flag (Dirty) and says whether it was set.
    virtual bool TakeDirty() = 0;
    // Store the instance configuration / announce the current track (no
    // user), each on a thread of its own; must return at once.
    virtual void StartStoreConfig() = 0;
    virtual void StartAnnounceTrack() = 0;
    // The last track source has ended: advance queue or playlist. Runs on the
    // mixer thread; must not wait for long (it arms timers).
    virtual void PlayDone() = 0;

    // Output. One datagram to the plug-in; does nothing without a socket,
    // errors are ignored.
    virtual void SendBytes(std::span<const uint8_t> datagram) = 0;
    // The datagrams of one tick, in order, as SendBytes would one by one.
    virtual void SendDatagrams(std::span<const std::span<const uint8_t>> datagrams) {
        for (std::span<const uint8_t> datagram : datagrams) SendBytes(datagram);
    }
    // Encodes with the instance's Opus encoder.
    virtual opus::Encoder::Result EncodeTo(std::span<const int16_t> samples,
                                           std::span<uint8_t> out) = 0;
    // Forgets the encoder's past audio; called before the first encode after
    // a time without listeners, so a new listener never hears its tail.
    virtual void ResetEncoder() = 0;
    // Hands a copy of one Opus packet to the live web stream, waiting until
    // the stream has taken it.
    virtual void PostWebStreamPacket(std::span<const uint8_t> packet) = 0;

    // One line of the instance log at DEBUG severity.
    virtual void Log(const std::string& message) = 0;
    // One line of the instance log at WARN severity.
    virtual void LogWarning(const std::string& message) = 0;
};

}  // namespace vcjuke
