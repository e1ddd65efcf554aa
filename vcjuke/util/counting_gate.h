// CountingGate: lets at most a fixed number of holders through at once; the
// others wait until a place is free, in no particular order.
//
// Thread-safe. A Place is held by one thread and frees its place when it is
// destroyed; the gate must outlive its places.
#pragma once

#include <condition_variable>
#include <mutex>

namespace vcjuke {

class CountingGate {
public:
    explicit CountingGate(int places) : free_(places) {}
    CountingGate(const CountingGate&) = delete;
    CountingGate& operator=(const CountingGate&) = delete;

    class Place {
    public:
        explicit Place(CountingGate& gate) : gate_(gate) {
            std::unique_lock lock(gate_.mutex_);
            gate_.changed_.wait(lock, [&] { return gate_.free_ > 0; });
            --gate_.free_;
        }
        ~Place() {
            {
                std::lock_guard lock(gate_.mutex_);
                ++gate_.free_;
            }
            gate_.changed_.notify_one();
        }
        Place(const Place&) = delete;
        Place& operator=(const Place&) = delete;

    private:
        CountingGate& gate_;
    };

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int free_;  // guarded by mutex_
};

}  // namespace vcjuke
