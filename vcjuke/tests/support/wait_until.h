// Polling for a condition that another thread or process makes true.
#pragma once

#include <chrono>
#include <functional>

namespace vcjuke::testing {

// Polls `condition` every 20 ms until it holds or `timeout` passes; returns
// whether it held.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

}  // namespace vcjuke::testing
