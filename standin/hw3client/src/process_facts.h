// What the stand-in can see of how it was started: ids, working directory,
// the open descriptors (only 0, 1 and 2 are expected; anything else leaked
// from the bot), where they point, and the signal mask and ignored signals
// it inherited (a blocked SIGTERM means the bot leaked its own mask).
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace standin {

// Call first in main, before anything opens a descriptor.
nlohmann::json CollectProcessFacts();

// Signal numbers set in a hexadecimal mask of /proc/<pid>/status.
std::vector<int> SignalsInMask(const std::string& hex);

double MonotonicSeconds();
double RealtimeSeconds();

}  // namespace standin
