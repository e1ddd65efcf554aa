/*
 * Polls in the caller's thread and tests the condition before the clock, so even a zero timeout
 * gets one evaluation.
 */
#include "wait_until.h"

#include <thread>

namespace vcjuke::testing {

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace vcjuke::testing
