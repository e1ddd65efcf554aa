// A bounded first-in first-out queue between threads that can be closed.
//
// Senders wait while the queue is full, receivers while it is empty. Closing
// wakes every waiter: later sends fail (the item is dropped), receives still
// drain what is queued and then report the queue as closed. Storage is one
// ring of `capacity` slots made up front, so passing items never allocates.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace decoder {

template <class T>
class BlockQueue {
public:
    enum class Poll { kItem, kEmpty, kClosed };

    explicit BlockQueue(std::size_t capacity) : slots_(capacity > 0 ? capacity : 1) {}
    BlockQueue(const BlockQueue&) = delete;
    BlockQueue& operator=(const BlockQueue&) = delete;

    std::size_t Capacity() const { return slots_.size(); }

    // Waits while full. False when the queue is (or becomes) closed.
    bool Send(T item) {
        std::unique_lock lock(mutex_);
        notFull_.wait(lock, [&] { return closed_ || count_ < slots_.size(); });
        if (closed_) return false;
        Push(std::move(item));
        lock.unlock();
        notEmpty_.notify_one();
        return true;
    }

    // Never waits. False when full or closed; `item` is then left untouched.
    bool TrySend(T& item) {
        std::unique_lock lock(mutex_);
        if (closed_ || count_ == slots_.size()) return false;
        Push(std::move(item));
        lock.unlock();
        notEmpty_.notify_one();
        return true;
    }

    // Waits while empty and open. Empty result: closed and drained.
    std::optional<T> Receive() {
        std::unique_lock lock(mutex_);
        notEmpty_.wait(lock, [&] { return closed_ || count_ > 0; });
        return PopLocked(lock);
    }

    // Like Receive, but gives up after `timeout`; `poll` tells which case ended it.
    std::optional<T> ReceiveFor(std::chrono::milliseconds timeout, Poll& poll) {
        std::unique_lock lock(mutex_);
        notEmpty_.wait_for(lock, timeout, [&] { return closed_ || count_ > 0; });
        return Result(lock, poll);
    }

    // Never waits.
    std::optional<T> TryReceive(Poll& poll) {
        std::unique_lock lock(mutex_);
        return Result(lock, poll);
    }

    void Close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        notEmpty_.notify_all();
        notFull_.notify_all();
    }

    bool Closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }

    std::size_t Size() const {
        std::lock_guard lock(mutex_);
        return count_;
    }

private:
    void Push(T&& item) {
        slots_[(head_ + count_) % slots_.size()] = std::move(item);
        ++count_;
    }

    std::optional<T> Result(std::unique_lock<std::mutex>& lock, Poll& poll) {
        if (count_ > 0) {
            poll = Poll::kItem;
            return PopLocked(lock);
        }
        poll = closed_ ? Poll::kClosed : Poll::kEmpty;
        return std::nullopt;
    }

    std::optional<T> PopLocked(std::unique_lock<std::mutex>& lock) {
        if (count_ == 0) return std::nullopt;
        std::optional<T> item(std::move(slots_[head_]));
        slots_[head_] = T();
        head_ = (head_ + 1) % slots_.size();
        --count_;
        lock.unlock();
        notFull_.notify_one();
        return item;
    }

    mutable std::mutex mutex_;
    std::condition_variable notEmpty_;
    std::condition_variable notFull_;
    std::vector<T> slots_;
    std::size_t head_ = 0;
    std::size_t count_ = 0;
    bool closed_ = false;
};

}  // namespace decoder
