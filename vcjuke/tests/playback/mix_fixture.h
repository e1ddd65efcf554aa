// Helpers of the mixer tests: a fake instance that records what the mixer
// does to it and sends its datagrams over a real UDP socket on 127.0.0.1,
// synthetic sources fed block by block, and media made by the ffmpeg CLI.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "decoder/chan_info.h"
#include "opus/encoder.h"
#include "playback/mixer_host.h"
#include "support/temp_dir.h"

namespace vcjuke::testing {

// A UDP receiver on 127.0.0.1 and a sender socket connected to it.
class UdpPair {
public:
    UdpPair();
    ~UdpPair();
    UdpPair(const UdpPair&) = delete;
    UdpPair& operator=(const UdpPair&) = delete;

    void Send(std::span<const uint8_t> datagram);
    // The next datagram, or nothing when none arrives in `timeout`.
    std::optional<std::vector<uint8_t>> Receive(std::chrono::milliseconds timeout);
    // Every datagram that arrives until the socket has been quiet for `quiet`.
    std::vector<std::vector<uint8_t>> ReceiveAll(std::chrono::milliseconds quiet);

private:
    int receiver_ = -1;
    int sender_ = -1;
};

class FakeHost : public MixerHost {
public:
    FakeHost();

    // Settings the test changes.
    std::atomic<bool> destroy{false};
    std::atomic<int64_t> volume{100};
    std::atomic<int64_t> talkers{0};
    std::atomic<bool> webStream{false};
    std::atomic<bool> ducking{false};
    std::atomic<int64_t> duckingVolume{50};
    std::atomic<bool> dirty{false};
    // Identifier of the current track; nothing: no current track.
    std::optional<std::string> currentTrack;  // guarded by mutex
    std::atomic<bool> failEncode{false};
    std::atomic<bool> keepPackets{true};  // false: only count them

    // What the mixer did.
    std::mutex mutex;  // the instance lock
    bool playing = false;
    int64_t position = -1;
    std::optional<std::string> tempArtist;
    std::optional<std::string> tempTitle;
    std::atomic<int> actionResets{0};
    std::atomic<int> stores{0};
    std::atomic<int> announcements{0};
    std::atomic<int> playDone{0};
    std::atomic<int> packetCount{0};
    std::atomic<int> encodes{0};
    std::atomic<int> encoderResets{0};
    std::vector<std::string> Logs();
    std::vector<std::vector<uint8_t>> Packets();

    UdpPair udp;

    bool DestroyRequested() const override { return destroy; }
    int64_t Volume() const override { return volume; }
    int64_t TalkerCount() const override { return talkers; }
    bool WebStreamWanted() const override { return webStream; }
    std::mutex& InstanceMutex() override { return mutex; }
    bool DuckingEnabled() const override;
    int64_t DuckingVolume() const override;
    void SetPlaying(bool on) override;
    bool IsCurrentTrack(const std::string& ref) const override;
    void SetCurrentPosition(int64_t milliseconds) override;
    void SetStreamTitle(std::optional<std::string> artist,
                        std::optional<std::string> title) override;
    void ResetActionCount() override { ++actionResets; }
    bool TakeDirty() override { return dirty.exchange(false); }
    void StartStoreConfig() override { ++stores; }
    void StartAnnounceTrack() override { ++announcements; }
    void PlayDone() override;
    void SendBytes(std::span<const uint8_t> datagram) override { udp.Send(datagram); }
    opus::Encoder::Result EncodeTo(std::span<const int16_t> samples,
                                   std::span<uint8_t> out) override;
    void ResetEncoder() override;
    void PostWebStreamPacket(std::span<const uint8_t> packet) override;
    void Log(const std::string& message) override;
    // Recorded as Log does, marked "WARN: ".
    void LogWarning(const std::string& message) override;

private:
    opus::Encoder encoder_;
    mutable std::mutex recordMutex_;
    std::vector<std::string> logs_;
    std::vector<std::vector<uint8_t>> packets_;
};

// A block of constant samples (or of the given samples), at a position.
decoder::Block ConstantBlock(int16_t value, int64_t position = 0);
decoder::Block RampBlock(int16_t start, int64_t position = 0);

// Gives a synthetic source `blocks` of constant `value` on its In queue.
void Feed(decoder::ChanInfo& source, int blocks, int16_t value);

// Runs the ffmpeg CLI quietly (output overwritten); false on failure.
bool Ffmpeg(const std::vector<std::string>& args);
std::vector<uint8_t> ReadFile(const std::filesystem::path& file);

}  // namespace vcjuke::testing
