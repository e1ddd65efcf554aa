#pragma once

// BoundedChannel<T>: a first-in first-out queue of at most `capacity` values
// shared by any number of senders and receivers, with close.
//
// - Send blocks while the channel is full and returns false once it is closed
//   (the value is then dropped). TrySend never blocks. SendAll is Send for a
//   batch: the values go in order, and the receivers are woken once for the
//   lot (and whenever the batch must wait for room), not once per value.
// - Receive blocks while the channel is empty and open; it returns nullopt only
//   when the channel is closed and empty, so values sent before Close are
//   still delivered.
// - TryReceive never blocks and tells apart a value, an empty open channel and
//   a closed empty one.
// - Close wakes every waiting sender and receiver; closing twice is harmless.
//
// A capacity of 0 is treated as 1 (this is a buffered channel; there is no
// rendezvous form). All operations are thread-safe.
//
// Storage is one ring of `capacity` slots made up front, so passing values
// never allocates (the mixer and the decode threads rely on that).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace vcjuke {

enum class SendResult { kSent, kFull, kClosed };
enum class ReceiveStatus { kValue, kEmpty, kClosed };

template <class T>
struct TryReceiveResult {
    ReceiveStatus status;
    std::optional<T> value;  // set exactly when status is kValue
};

template <class T>
class BoundedChannel {
public:
    explicit BoundedChannel(size_t capacity) : slots_(capacity == 0 ? 1 : capacity) {}
    BoundedChannel(const BoundedChannel&) = delete;
    BoundedChannel& operator=(const BoundedChannel&) = delete;

    bool Send(T value) {
        std::unique_lock lock(mutex_);
        not_full_.wait(lock, [&] { return closed_ || count_ < slots_.size(); });
        if (closed_) return false;
        PushLocked(std::move(value));
        lock.unlock();
        not_empty_.notify_one();
        return true;
    }

    // Moves every value of `values` in, in order. False once the channel is
    // closed; the values not sent by then are left in `values`.
    bool SendAll(std::span<T> values) {
        std::unique_lock lock(mutex_);
        std::size_t pushed = 0;
        for (T& value : values) {
            if (count_ >= slots_.size() && pushed > 0) {
                // Full: let the receivers take what is there before waiting.
                lock.unlock();
                not_empty_.notify_all();
                lock.lock();
            }
            not_full_.wait(lock, [&] { return closed_ || count_ < slots_.size(); });
            if (closed_) break;
            PushLocked(std::move(value));
            ++pushed;
        }
        const bool open = !closed_;
        lock.unlock();
        if (pushed > 0) not_empty_.notify_all();
        return open;
    }

    // On kFull or kClosed `value` is left untouched, so the caller keeps it.
    SendResult TrySend(T& value) {
        std::unique_lock lock(mutex_);
        if (closed_) return SendResult::kClosed;
        if (count_ >= slots_.size()) return SendResult::kFull;
        PushLocked(std::move(value));
        lock.unlock();
        not_empty_.notify_one();
        return SendResult::kSent;
    }
    SendResult TrySend(T&& value) { return TrySend(value); }

    std::optional<T> Receive() {
        std::unique_lock lock(mutex_);
        not_empty_.wait(lock, [&] { return closed_ || count_ > 0; });
        return PopLocked(lock);
    }

    // As Receive, but gives up after `timeout`; nullopt then means "timed out
    // or closed and empty" (check Closed() to tell them apart).
    template <class Rep, class Period>
    std::optional<T> ReceiveFor(std::chrono::duration<Rep, Period> timeout) {
        std::unique_lock lock(mutex_);
        not_empty_.wait_for(lock, timeout, [&] { return closed_ || count_ > 0; });
        return PopLocked(lock);
    }

    TryReceiveResult<T> TryReceive() {
        std::unique_lock lock(mutex_);
        if (count_ == 0) return {closed_ ? ReceiveStatus::kClosed : ReceiveStatus::kEmpty, {}};
        return {ReceiveStatus::kValue, PopLocked(lock)};
    }

    void Close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        not_full_.notify_all();
        not_empty_.notify_all();
    }

    bool Closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }
    size_t Size() const {
        std::lock_guard lock(mutex_);
        return count_;
    }
    size_t Capacity() const { return slots_.size(); }

private:
    void PushLocked(T&& value) {
        slots_[(head_ + count_) % slots_.size()].emplace(std::move(value));
        ++count_;
    }

    std::optional<T> PopLocked(std::unique_lock<std::mutex>& lock) {
        if (count_ == 0) return std::nullopt;
        std::optional<T> value(std::move(slots_[head_]));
        slots_[head_].reset();
        head_ = (head_ + 1) % slots_.size();
        --count_;
        lock.unlock();
        not_full_.notify_one();
        return value;
    }

    mutable std::mutex mutex_;
    std::condition_variable not_full_;
    std::condition_variable not_empty_;
    std::vector<std::optional<T>> slots_;
    size_t head_ = 0;   // slot of the oldest value
    size_t count_ = 0;  // values held
    bool closed_ = false;
};

}  // namespace vcjuke
