#include "playback/mix_loop.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>

#include "core/log.h"
#include "playback/audio_framing.h"
#include "playback/mixing.h"
#include "playback/stream_title.h"
#include "util/guarded_thread.h"

namespace vcjuke {
namespace {

using decoder::BlockChannel;
using decoder::SoundData;

constexpr int64_t kSamplesPerMillisecond = 96;  // 48 frames of two channels
constexpr int64_t kStoreEverySeconds = 30;

// Gives the blocks mixed from one source back to its decode thread at once.
class HandBack {
public:
    HandBack(std::vector<decoder::Block>& blocks, BlockChannel& out) : blocks_(blocks), out_(out) {}
    ~HandBack() {
        out_.SendAll(blocks_);
        blocks_.clear();
    }
    HandBack(const HandBack&) = delete;
    HandBack& operator=(const HandBack&) = delete;

private:
    std::vector<decoder::Block>& blocks_;
    BlockChannel& out_;
};

void StopAndClose(decoder::ChanInfo& source) {
    if (source.Decoder) source.Decoder->Stop();
    source.In.Close();
    source.Out.Close();
}

// Removing a downloaded file can be slow; the tick must not wait for it.
void DeleteFileInBackground(std::string path) {
    auto remove = [path = std::move(path)] {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
    };
    try {
        GuardedThread("Source removal", remove).detach();
    } catch (const std::system_error&) {
        remove();
    }
}

}  // namespace

int64_t MixLoop::NormalizeSampleInterval(int64_t milliseconds) {
    const int64_t clamped = std::clamp<int64_t>(milliseconds, 10, 1000);
    return (clamped + 5) / 10 * 10;
}

MixLoop::MixLoop(MixerHost& host, MixerSettings settings)
    : host_(host),
      sampleInterval_(NormalizeSampleInterval(settings.sampleInterval)),
      localPlayback_(settings.localPlayback),
      ticksPerSecond_(1000 / sampleInterval_),
      tick_(static_cast<std::size_t>(sampleInterval_ * kSamplesPerMillisecond)),
      encodeBuffer_(kEncodeBufferBytes),
      webFifo_(kWebPacketSamples + tick_.size()) {
    channels_.reserve(kPendingSources);
    endedSources_.reserve(kPendingSources);
    usedBlocks_.reserve(tick_.size() / SoundData::kSamples + 1);
    datagrams_.reserve(tick_.size() * sizeof(int16_t) / kAudioDatagramBytes + 1);
}

MixLoop::~MixLoop() {
    Shutdown();
}

void MixLoop::Start() {
    if (thread_.joinable() || Ended()) return;
    thread_ = GuardedThread("Mixer", [this] { Run(); });
}

void MixLoop::Shutdown() {
    {
        std::lock_guard lock(wakeMutex_);
        shutdownRequested_ = true;
    }
    shutdown_ = true;
    wake_.notify_all();
    if (thread_.joinable()) {
        if (thread_.get_id() == std::this_thread::get_id()) return;  // ends at its next tick
        thread_.join();
    }
    Release();
}

void MixLoop::Run() {
    using Clock = std::chrono::steady_clock;
    const auto interval = std::chrono::milliseconds(sampleInterval_);
    if (localPlayback_) player_.Init();
    auto next = Clock::now() + interval;
    for (;;) {
        {
            std::unique_lock lock(wakeMutex_);
            wake_.wait_until(lock, next, [&] { return shutdownRequested_; });
        }
        try {
            if (!Tick()) return;
        } catch (const std::exception& e) {
            // A failing callback costs one tick, never the instance's sound.
            host_.Log(std::string("Mixer tick failed: ") + e.what());
        }
        // Like a ticker with room for one pending tick: a round that overran
        // is followed by one tick at once, the rest of the missed ones are dropped.
        next += interval;
        const auto now = Clock::now();
        if (now > next) next += (now - next) / interval * interval;
    }
}

void MixLoop::Release() {
    std::call_once(released_, [&] {
        addChannels_.Close();
        while (std::optional<Source> pending = addChannels_.TryReceive().value) {
            if (*pending) StopAndClose(**pending);
        }
        std::vector<Source> sources;
        {
            std::lock_guard lock(channelLock_);
            sources.swap(channels_);
        }
        for (const Source& source : sources) StopAndClose(*source);
        endedSources_.clear();
        ephemeralCount_ = trackCount_ = 0;
    });
    finished_ = true;
}

std::shared_ptr<decoder::ChanInfo> MixLoop::NewStream(std::shared_ptr<decoder::AVDecoder> decoder,
                                                      const decoder::SourceAttributes& attributes) {
    auto source = std::make_shared<decoder::ChanInfo>(std::move(decoder), attributes);
    if (!addChannels_.Send(source)) return nullptr;  // the loop has ended
    return source;
}

void MixLoop::StopSources() {
    std::lock_guard lock(channelLock_);
    for (const Source& source : channels_) {
        if (source->Decoder) source->Decoder->Stop();
    }
}

std::size_t MixLoop::SourceCount() const {
    std::lock_guard lock(channelLock_);
    return channels_.size();
}

bool MixLoop::Tick() {
    if (Ended()) return false;
    if (shutdown_ || host_.DestroyRequested()) {
        Release();
        return false;
    }

    const int64_t volume = host_.Volume();
    float trackGain;
    {
        std::lock_guard lock(host_.InstanceMutex());
        trackGain = mixing::TrackGain(volume, host_.DuckingEnabled(),
                                      host_.TalkerCount() + ephemeralCount_, host_.DuckingVolume());
    }

    ++tickCounter_;
    if (tickCounter_ % ticksPerSecond_ == 0) host_.ResetActionCount();
    if (tickCounter_ % (kStoreEverySeconds * ticksPerSecond_) == 0) {
        if (host_.TakeDirty()) {
            host_.StartStoreConfig();
            host_.Log("Storing configuration.");
        }
        tickCounter_ = 0;
    }

    std::fill(tick_.begin(), tick_.end(), int16_t{0});
    TakeUpNewSources();
    RetireEndedSources();
    const std::size_t filled = MixSources(trackGain);
    Output(filled);
    return true;
}

void MixLoop::TakeUpNewSources() {
    while (std::optional<Source> next = addChannels_.TryReceive().value) {
        Source& source = *next;
        if (!source) continue;
        host_.Log("New channel");
        {
            std::lock_guard lock(channelLock_);
            channels_.push_back(source);
        }
        if (source->Ephemeral) {
            ++ephemeralCount_;
            LimitSpeech();
        } else {
            ++trackCount_;
            std::lock_guard lock(host_.InstanceMutex());
            host_.SetPlaying(true);
        }
        host_.SendBytes(HelloBytes());
    }
}

void MixLoop::LimitSpeech() {
    // Speech still heard, oldest first; a stopped one is silent already and
    // only waits for its decode thread to end.
    std::vector<decoder::ChanInfo*> heard;
    for (const Source& source : channels_) {
        if (source->Ephemeral && !(source->Decoder && source->Decoder->StopRequested()))
            heard.push_back(source.get());
    }
    for (std::size_t i = 0; i + kMaxSpeechSources < heard.size(); ++i) {
        host_.Log("Too much speech, stopping the oldest");
        if (heard[i]->Decoder) {
            heard[i]->Decoder->Stop();
        } else {
            heard[i]->In.Close();  // nothing to stop: it ends at once
        }
    }
}

void MixLoop::RetireEndedSources() {
    for (const EndedSource& ended : endedSources_) {
        const Source& source = ended.source;
        auto found = std::find(channels_.begin(), channels_.end(), source);
        if (found == channels_.end()) continue;
        // Sought since its input ended: it decodes on. Otherwise it is
        // stopped, so no seek from now on claims to move it.
        if (ended.inputEndedAt && source->Decoder &&
            !source->Decoder->StopUnlessSoughtSince(*ended.inputEndedAt)) {
            continue;
        }
        host_.Log("Deleting channel");
        // A source that ended early says why; an end or a stop says nothing.
        if (const std::string reason = source->EndReason(); !reason.empty()) {
            const std::string name = source->Decoder ? source->Decoder->Url() : "";
            // Speech is the only ephemeral source.
            host_.LogWarning("Playback of " + LoggedSourceName(name, source->Ephemeral) +
                             " ended: " + reason);
        }
        {
            std::lock_guard lock(channelLock_);
            channels_.erase(found);
        }
        if (source->Ephemeral) {
            --ephemeralCount_;
        } else if (--trackCount_ == 0) {
            // Only the end of the last track advances; speech never does.
            host_.Log("Channels now zero");
            {
                std::lock_guard lock(host_.InstanceMutex());
                host_.SetPlaying(false);
            }
            host_.PlayDone();
        }
        if (source->DeleteAfter && source->Decoder) {
            host_.Log("Deleting temporary file");
            DeleteFileInBackground(source->Decoder->Url());
        }
        source->Out.Close();
    }
    endedSources_.clear();
}

std::size_t MixLoop::MixSources(float trackGain) {
    std::size_t filled = 0;
    std::size_t rank = 0;  // position among the sources mixed this tick
    for (std::size_t i = 0; i < channels_.size(); ++i) {
        decoder::ChanInfo& source = *channels_[i];
        if (source.Decoder && source.Decoder->StopRequested()) {
            // Stopped: silent from now on, not only once its queued blocks
            // (up to 4 s) have played out.
            if (DrainStopped(source)) endedSources_.push_back({channels_[i], std::nullopt});
            continue;
        }
        const uint64_t seeks = source.Decoder ? source.Decoder->Seeks() : 0;
        const bool first = rank++ == 0;
        const float gain = source.Ephemeral ? 1.0f : trackGain;
        // Handed back together, the blocks wake the decode thread once per
        // tick rather than once per block; also when a host callback throws.
        const HandBack handBack(usedBlocks_, source.Out);
        std::size_t p = 0;
        for (;;) {
            vcjuke::TryReceiveResult<decoder::Block> polled = source.In.TryReceive();
            std::optional<decoder::Block>& taken = polled.value;
            if (!taken) {
                if (polled.status == ReceiveStatus::kClosed) {
                    endedSources_.push_back({channels_[i], std::nullopt});
                } else if (std::optional<uint64_t> at = source.InputEndedAt();
                           at && *at == seeks && source.In.Size() == 0) {
                    // Its decoding ended and all it queued is heard. (The mark
                    // follows the last block, so In read after it holds that.)
                    endedSources_.push_back({channels_[i], at});
                }
                break;
            }
            decoder::Block& block = *taken;
            if (!block) continue;
            if (block->Seeks < seeks) {
                // Read ahead before a seek: handed back unheard, so a seek
                // is heard at once, not once that (up to 4 s) has played.
                // Out has room for every block of the source.
                source.Out.TrySend(block);
                continue;
            }
            const std::size_t count = std::min<std::size_t>(SoundData::kSamples, tick_.size() - p);
            int16_t* out = tick_.data() + p;
            const int16_t* in = block->Bytes.data();
            if (first) {
                for (std::size_t k = 0; k < count; ++k) out[k] = mixing::FirstSample(in[k], gain);
            } else {
                for (std::size_t k = 0; k < count; ++k) {
                    out[k] = mixing::BlendSample(out[k], in[k], gain);
                }
            }
            p += count;
            // Titles as they come; the position only of the tick's last block.
            if (block->HasMeta) FollowTrack(source, *block);
            filled = std::max(filled, p);
            usedBlocks_.push_back(std::move(block));
            if (p >= tick_.size()) break;
        }
        if (!usedBlocks_.empty()) FollowTrack(source, *usedBlocks_.back());
    }
    return filled;
}

bool MixLoop::DrainStopped(decoder::ChanInfo& source) {
    for (;;) {
        vcjuke::TryReceiveResult<decoder::Block> polled = source.In.TryReceive();
        if (!polled.value) return polled.status == ReceiveStatus::kClosed;
        // Out has room for every block of the source; never waits.
        source.Out.TrySend(*polled.value);
    }
}

void MixLoop::FollowTrack(const decoder::ChanInfo& source, SoundData& block) {
    // The title is matched before the lock is taken; it comes once a second.
    std::optional<StreamTitle> title;
    const bool titled = block.HasMeta && block.Title && !block.Title->empty();
    if (titled) title = MatchStreamTitle(*block.Title);
    bool announce = false;
    {
        std::lock_guard lock(host_.InstanceMutex());
        if (!host_.IsCurrentTrack(source.Ref)) return;
        if (block.HasMeta) {
            block.HasMeta = false;
            if (titled) {
                if (title) {
                    host_.SetStreamTitle(std::move(title->artist), std::move(title->title));
                    announce = true;
                } else {
                    host_.SetStreamTitle(std::nullopt, std::nullopt);
                }
            }
        }
        host_.SetCurrentPosition(block.Position);
    }
    if (announce) host_.StartAnnounceTrack();
}

void MixLoop::FeedWebStream(std::size_t filled) {
    if (!host_.WebStreamWanted()) {
        webFifoCount_ = 0;
        encoderIdle_ = true;
        return;
    }
    if (encoderIdle_) {
        host_.ResetEncoder();
        encoderIdle_ = false;
    }
    if (filled > 0) {
        // The whole tick, as the plug-in gets it, keeps the stream in real time.
        std::copy(tick_.begin(), tick_.end(), webFifo_.begin() + webFifoCount_);
        webFifoCount_ += tick_.size();
    } else if (webFifoCount_ > 0) {
        // Playback stopped: pad the rest of the last packet with silence.
        std::fill(webFifo_.begin() + webFifoCount_, webFifo_.begin() + kWebPacketSamples,
                  int16_t{0});
        webFifoCount_ = kWebPacketSamples;
    }
    std::size_t used = 0;
    while (webFifoCount_ - used >= kWebPacketSamples) {
        const opus::Encoder::Result encoded = host_.EncodeTo(
            std::span<const int16_t>(webFifo_).subspan(used, kWebPacketSamples), encodeBuffer_);
        used += kWebPacketSamples;
        if (encoded.ok && encoded.count > 0) {
            host_.PostWebStreamPacket(std::span<const uint8_t>(encodeBuffer_)
                                          .first(static_cast<std::size_t>(encoded.count)));
        }
    }
    if (used > 0) {
        std::copy(webFifo_.begin() + used, webFifo_.begin() + webFifoCount_, webFifo_.begin());
        webFifoCount_ -= used;
    }
}

void MixLoop::Output(std::size_t filled) {
    if (localPlayback_) {
        player_.Play(tick_);
        return;
    }
    FeedWebStream(filled);
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(tick_.data()),
                                         tick_.size() * sizeof(int16_t));
    // One call for the tick: the host sends them in few system calls.
    ForEachAudioDatagram(
        bytes, filled, [&](std::span<const uint8_t> datagram) { datagrams_.push_back(datagram); });
    if (!datagrams_.empty()) host_.SendDatagrams(datagrams_);
    datagrams_.clear();
}

}  // namespace vcjuke
