// The owner's login as the login throttle sees it, with the table empty and
// with it full (the route's 100,000 keys, all of recent failures, as in a
// flood from many addresses): the owner mistypes the password once, then
// logs in, from an address of their own (checked, failure recorded,
// checked, success recorded). A full table must not make this slower than
// a few times the empty one: making room for a new key may not look at the
// others.
//
// The iterations are fixed, so that the empty table stays far from full
// (each owner's address keeps its count) and the full one stays full.
#include <benchmark/benchmark.h>

#include <string>

#include "api/login_throttle.h"

namespace {

using vcjuke::LoginLimits;
using vcjuke::LoginThrottle;

constexpr int kIterations = 20000;

// A distinct IPv4 address for each number below 2^24.
std::string Address(unsigned first, unsigned n) {
    return std::to_string(first) + "." + std::to_string((n >> 16) & 255) + "." +
           std::to_string((n >> 8) & 255) + "." + std::to_string(n & 255);
}

void BM_OwnersLogin(benchmark::State& state) {
    const auto filled = static_cast<std::size_t>(state.range(0));
    LoginThrottle throttle;
    const std::string bot = "0f8b4a52-3b7e-4c4e-9d1f-6f5e2a1c9b00";
    // A stranger's failures from 200 addresses, each for a name of its own:
    // one key per address and one per name.
    const unsigned strangers = 200;
    for (std::size_t i = 0; i + strangers < filled; ++i) {
        throttle.Failed(Address(10, static_cast<unsigned>(i % strangers)), bot,
                        "guess" + std::to_string(i));
    }
    unsigned owner = 0;
    for (auto _ : state) {
        const std::string address = Address(172, owner++);
        const bool waited = throttle.Check(address, bot, "admin").has_value();
        throttle.Failed(address, bot, "admin");
        const bool waitedAgain = throttle.Check(address, bot, "admin").has_value();
        throttle.Succeeded(address, bot, "admin");
        if (waited || waitedAgain) {
            state.SkipWithError("the owner had to wait");
            break;
        }
    }
    state.counters["keys"] = static_cast<double>(filled);
}
BENCHMARK(BM_OwnersLogin)
    ->Arg(0)
    ->Arg(static_cast<long>(LoginLimits{}.maxKeys))
    ->Iterations(kIterations)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
