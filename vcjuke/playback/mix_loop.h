// The mixer of one bot instance.
//
// Every tick (SampleInterval ms) it takes the 10 ms blocks that its sources'
// decode threads have ready, without ever waiting for them, mixes them with
// the instance's volume and ducking into one buffer of 48 kHz stereo 16-bit
// samples, and sends that to the plug-in (and, in 60 ms Opus packets, to the
// live web stream). Around the mixing it takes up new sources, retires ended
// ones (advancing the queue when the last track ends), keeps at most
// kMaxSpeechSources speech sources heard (a new one stops the oldest, whose
// decode thread then ends), follows stream titles and the playback position,
// resets the action quota once a second and stores a changed configuration
// every 30 seconds.
//
// Threads: NewStream and StopSources from any thread; Tick only from one
// thread at a time (the loop's own once Start was called). The ticking thread
// is the only writer of the source list; it takes the source-list lock to
// change it and never holds it together with the instance lock.
//
// Lock order: the instance's MutexPlay before the source-list lock. The
// source-list lock and the instance lock are never held together here.
//
// Web stream: every tick that mixed anything puts its whole buffer (what the
// plug-in gets) into a FIFO, and each 5760 samples in it become one Opus
// packet, so listeners get audio at any tick length. When playback stops, the
// rest of a started packet is padded with silence and sent.
//
// A source whose decoder was stopped is silent from the next tick on: its
// queued blocks are handed back unmixed until its decode thread ends. So
// are the blocks a source decoded before its last seek. A source whose
// input has ended is retired once its queued blocks are played, unless a
// seek comes before the next tick (chan_info.h).
//
// Allocation: a tick allocates nothing, except when sources come or go or a
// stream title changes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "decoder/av_decoder.h"
#include "decoder/chan_info.h"
#include "playback/local_player.h"
#include "playback/mixer_host.h"
#include "util/bounded_channel.h"

namespace vcjuke {

struct MixerSettings {
    // Tick length in ms; brought to a multiple of 10 from 10 to 1000 (the
    // tick holds whole 10 ms blocks and at least one tick runs per second).
    int64_t sampleInterval = 100;
    // Hand the mix to the local player instead of the plug-in.
    bool localPlayback = false;
};

class MixLoop : public decoder::AudioConsumer {
public:
    static constexpr std::size_t kPendingSources = 32;      // new sources not yet taken up
    static constexpr std::size_t kWebPacketSamples = 5760;  // 60 ms of stereo
    static constexpr std::size_t kEncodeBufferBytes = 4000;
    // Speech sources heard at once; a new one beyond this stops the oldest.
    static constexpr std::size_t kMaxSpeechSources = 3;

    // `host` must outlive this object; its owner calls Shutdown before it
    // starts tearing itself down, and never destroys it from a host callback.
    MixLoop(MixerHost& host, MixerSettings settings);
    ~MixLoop() override;
    MixLoop(const MixLoop&) = delete;
    MixLoop& operator=(const MixLoop&) = delete;

    static int64_t NormalizeSampleInterval(int64_t milliseconds);

    // Starts the ticking thread. Once only.
    void Start();
    // Ends the loop as a deletion would (every source stopped and its queues
    // closed) and waits for the thread. Idempotent; also done by the
    // destructor. From a host callback on the loop's own thread it only asks
    // the loop to end at its next tick.
    void Shutdown();
    // The loop has ended (after the host's Destroy, or Shutdown).
    bool Ended() const { return finished_.load(); }

    // decoder::AudioConsumer: makes the source and queues it for the next
    // tick, waiting while 32 are pending. Nullptr once the loop has ended.
    std::shared_ptr<decoder::ChanInfo> NewStream(
        std::shared_ptr<decoder::AVDecoder> decoder,
        const decoder::SourceAttributes& attributes) override;

    // Stops the decoder of every source being mixed (speech too); their
    // sources end and are retired by the ticks that follow.
    void StopSources();
    std::size_t SourceCount() const;

    // One round of the loop on the caller's thread; false when the loop has
    // ended (the host's Destroy was seen). For the loop's own thread and for
    // tests that drive the mixer by hand; never while the thread runs.
    bool Tick();

    int64_t SampleInterval() const { return sampleInterval_; }
    std::size_t TickSamples() const { return tick_.size(); }
    // The tick buffer as last mixed.
    std::span<const int16_t> TickBuffer() const { return tick_; }

private:
    using Source = std::shared_ptr<decoder::ChanInfo>;

    void Run();
    void Release();
    void TakeUpNewSources();
    // Stops the oldest speech sources beyond kMaxSpeechSources.
    void LimitSpeech();
    void RetireEndedSources();
    std::size_t MixSources(float trackGain);
    // Gives every queued block of a stopped source back unmixed; true once
    // its decode thread has closed In.
    bool DrainStopped(decoder::ChanInfo& source);
    void FollowTrack(const decoder::ChanInfo& source, decoder::SoundData& block);
    void FeedWebStream(std::size_t filled);
    void Output(std::size_t filled);

    MixerHost& host_;
    const int64_t sampleInterval_;
    const bool localPlayback_;
    const int64_t ticksPerSecond_;

    mutable std::mutex channelLock_;  // guards changes of channels_
    std::vector<Source> channels_;    // in the order taken up
    BoundedChannel<Source> addChannels_{kPendingSources};
    struct EndedSource {
        Source source;
        // Found ended by its input's end mark: the seek count the mark holds
        // (a seek since makes it decode on, so it is not retired).
        std::optional<uint64_t> inputEndedAt;
    };
    std::vector<EndedSource> endedSources_;  // found ended this tick, retired at the next
    int64_t ephemeralCount_ = 0;
    int64_t trackCount_ = 0;

    std::vector<int16_t> tick_;
    std::vector<decoder::Block> usedBlocks_;           // of the source being mixed, for its Out
    std::vector<std::span<const uint8_t>> datagrams_;  // of the tick being sent
    std::vector<uint8_t> encodeBuffer_;
    std::vector<int16_t> webFifo_;  // samples waiting for a whole Opus packet
    std::size_t webFifoCount_ = 0;
    bool encoderIdle_ = true;  // no encode since the stream was last unwanted
    int64_t tickCounter_ = 0;
    player::Player player_;

    std::once_flag released_;
    std::atomic<bool> finished_{false};
    std::mutex wakeMutex_;
    std::condition_variable wake_;
    bool shutdownRequested_ = false;  // guarded by wakeMutex_
    std::atomic<bool> shutdown_{false};
    std::thread thread_;
};

}  // namespace vcjuke
