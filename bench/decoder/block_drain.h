// A stand-in mixer for the decoder benchmarks: takes a source's filled
// blocks on a thread of its own and gives them back.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "decoder/av_decoder.h"
#include "decoder/chan_info.h"

namespace bench {

class BlockDrain : public decoder::AudioConsumer {
public:
    enum class Pace {
        kReady,     // every 20 ms, every block that is ready (a live source paces itself)
        kRealTime,  // one 10 ms block per 10 ms, as the mixer plays a file
    };

    explicit BlockDrain(Pace pace) : pace_(pace) {}
    ~BlockDrain() override { Close(); }

    std::shared_ptr<decoder::ChanInfo> NewStream(std::shared_ptr<decoder::AVDecoder> d,
                                                 const decoder::SourceAttributes& a) override {
        source_ = std::make_shared<decoder::ChanInfo>(std::move(d), a);
        thread_ = std::thread([this] { Run(); });
        return source_;
    }
    long Blocks() const { return blocks_.load(); }
    void Close() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
        if (source_) {
            source_->Out.Close();
            source_->In.Close();
        }
    }

private:
    void Run() {
        const auto period = std::chrono::milliseconds(pace_ == Pace::kReady ? 20 : 10);
        auto next = std::chrono::steady_clock::now();
        while (!done_) {
            for (;;) {
                auto got = source_->In.TryReceive();
                if (got.status != vcjuke::ReceiveStatus::kValue) break;
                ++blocks_;
                source_->Out.TrySend(std::move(*got.value));
                if (pace_ == Pace::kRealTime) break;
            }
            next += period;
            std::this_thread::sleep_until(next);
        }
    }

    const Pace pace_;
    std::shared_ptr<decoder::ChanInfo> source_;
    std::thread thread_;
    std::atomic<bool> done_{false};
    std::atomic<long> blocks_{0};
};

}  // namespace bench
