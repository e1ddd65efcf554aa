// The mixer of an instance: how a BotInstance runs its MixLoop. The loop sees
// the instance only through MixerHost, implemented here by forwarding to the
// instance's fields and operations.
#include <atomic>
#include <filesystem>
#include <thread>

#include "core/config.h"
#include "instance/bot_instance.h"
#include "model/media_info.h"
#include "playback/mix_loop.h"
#include "playback/mixer_host.h"
#include "util/guarded_thread.h"

namespace vcjuke {

namespace {

// Holds a plain reference, so the instance has to outlive this object. The forwarding methods take
// no lock themselves: InstanceMutex hands the mutex out, and whoever needs CurrentTrack or the
// ducking settings to stay consistent across calls has to hold it.
class InstanceMixerHost final : public MixerHost {
public:
    explicit InstanceMixerHost(BotInstance& instance) : instance_(instance) {}

    bool DestroyRequested() const override { return instance_.Destroy.load(); }
    int64_t Volume() const override { return instance_.VolumeNow(); }
    int64_t TalkerCount() const override { return instance_.TalkerCount.load(); }
    // The listener count is asked for only when the configuration enables the web stream.
    bool WebStreamWanted() const override {
        return Config().EnableWebStream && instance_.WebStreamHasListeners();
    }

    std::mutex& InstanceMutex() override { return instance_.MutexInstance; }
    bool DuckingEnabled() const override { return instance_.EnableDucking; }
    int64_t DuckingVolume() const override { return instance_.DuckingVolume; }
    void SetPlaying(bool playing) override { instance_.Playing = playing; }
    // StartPlay gives each source its item's UUID as Ref. A source that has been replaced, or
    // speech laid over the track, therefore does not match unless it carries the same UUID;
    // without a current track nothing matches.
    bool IsCurrentTrack(const std::string& ref) const override {
        return instance_.CurrentTrack && instance_.CurrentTrack->UUID == ref;
    }
    void SetCurrentPosition(int64_t milliseconds) override {
        instance_.CurrentPosition = milliseconds;
    }
    // Writes the temporary title fields, which StartPlay clears for each new run; nullopt clears a
    // field here too. A title that arrives without a current track is dropped.
    void SetStreamTitle(std::optional<std::string> artist,
                        std::optional<std::string> title) override {
        if (!instance_.CurrentTrack) return;
        instance_.CurrentTrack->TempArtist = std::move(artist);
        instance_.CurrentTrack->TempTitle = std::move(title);
    }

    void ResetActionCount() override { instance_.RefillActionQuota(); }
    // Reads and clears in one step. A change marked just after the exchange leaves the flag set
    // for the next call, whereas a separate load and store could wipe it out.
    bool TakeDirty() override { return instance_.Dirty.exchange(false); }
    void StartStoreConfig() override {
        // The thread keeps the instance alive while it stores. The reference
        // is moved there: the mixer thread must never drop the last one (the
        // instance's destructor joins this thread).
        auto self = instance_.weak_from_this().lock();
        // The lock yields null once no shared_ptr owns the instance, and then nothing is stored.
        if (self)
            GuardedThread("Configuration store", [self = std::move(self)] {
                self->StoreConfig();
            }).detach();
    }
    void StartAnnounceTrack() override { instance_.StartAnnounceTrack(std::nullopt); }
    void PlayDone() override { instance_.PlayDone(); }

    void SendBytes(std::span<const uint8_t> datagram) override { instance_.SendBytes(datagram); }
    void SendDatagrams(std::span<const std::span<const uint8_t>> datagrams) override {
        instance_.SendDatagrams(datagrams);
    }
    opus::Encoder::Result EncodeTo(std::span<const int16_t> samples,
                                   std::span<uint8_t> out) override {
        return instance_.EncodeTo(samples, out);
    }
    void ResetEncoder() override { instance_.OpusEncoder.Reset(); }
    void PostWebStreamPacket(std::span<const uint8_t> packet) override {
        instance_.PostWebStreamPacket(packet);
    }
    void Log(const std::string& message) override { instance_.Log(LOG_DEBUG, message); }
    void LogWarning(const std::string& message) override { instance_.Log(LOG_WARN, message); }

private:
    BotInstance& instance_;
};

}  // namespace

// Volume is a plain integer, so access that may overlap with another thread goes through
// atomic_ref here and in SetVolume. The const_cast is needed because atomic_ref takes a non-const
// object; relaxed order is enough as the value guards no other data.
int64_t BotInstance::VolumeNow() const {
    return std::atomic_ref<int64_t>(const_cast<int64_t&>(Volume)).load(std::memory_order_relaxed);
}

void BotInstance::SetVolume(int64_t volume) {
    std::atomic_ref<int64_t>(Volume).store(volume, std::memory_order_relaxed);
}

// Calling it again is harmless: an existing mixer is kept. A failed encoder is only logged, and
// the mixer starts regardless.
void BotInstance::InitSound() {
    if (mixer_) return;
    if (!OpusEncoder.Initialized() && !OpusEncoder.Init()) {
        Log(LOG_WARN, "Could not create the Opus encoder; the web stream gets no audio");
    }
    // An interval set on the instance wins; zero or less takes the configured one. The normalized
    // value is written back below, so SampleInterval matches what the loop runs with.
    if (SampleInterval <= 0) SampleInterval = Config().SampleInterval;
    MixerSettings settings;
    settings.sampleInterval = MixLoop::NormalizeSampleInterval(SampleInterval);
    settings.localPlayback = Config().LocalPlayback;
    SampleInterval = settings.sampleInterval;
    // The host comes before the loop, which is built on a reference to it.
    mixer_host_ = std::make_unique<InstanceMixerHost>(*this);
    mixer_ = std::make_unique<MixLoop>(*mixer_host_, settings);
    mixer_->Start();
}

// Returns null until InitSound has made the mixer.
std::shared_ptr<decoder::ChanInfo> BotInstance::NewStream(
    std::shared_ptr<decoder::AVDecoder> decoder, const decoder::SourceAttributes& attributes) {
    if (!mixer_) return nullptr;
    return mixer_->NewStream(std::move(decoder), attributes);
}

opus::Encoder::Result BotInstance::EncodeTo(std::span<const int16_t> samples,
                                            std::span<uint8_t> out) {
    return OpusEncoder.EncodeTo(samples, out);
}

// StartNext and StartQueueEntry use this after a failed start: at 0 nothing else sounds, so they
// clear Playing.
std::size_t BotInstance::MixedSourceCount() const {
    return mixer_ ? mixer_->SourceCount() : 0;
}

}  // namespace vcjuke
