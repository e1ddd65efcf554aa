// Loopback ports handed to the programs a test starts (the bot's web port,
// an instance's plug-in port), shared by the bot's test suites.
#pragma once

#include <cstdint>

namespace vcjuke::testing {

// A port on 127.0.0.1, free for TCP and UDP, that stays this process's until
// it ends. A port found by binding port 0 and closing again can be taken by
// any other program's port-0 bind or outgoing connection before the started
// program binds it; so the port is chosen outside the kernel's ephemeral
// range, and a lock file per port, held until the process ends, keeps every
// other test on the machine off it. Thread-safe. Throws std::runtime_error
// when no port is left.
std::uint16_t ReservedLoopbackPort();

}  // namespace vcjuke::testing
