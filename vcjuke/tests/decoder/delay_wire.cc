// A wire between two network namespaces that holds every packet for a set
// time each way, as a long path would: the kernel here has no netem.
//
//   delay_wire ONE_WAY_US NEAR_NETNS NEAR_ADDRESS PREFIX_LENGTH
//
// Makes the tun device "far0" in its own network namespace, with a route
// to NEAR_ADDRESS; then moves into the namespace at the path NEAR_NETNS (a
// thread's /proc/<pid>/task/<tid>/ns/net) and makes "near0" there with
// NEAR_ADDRESS/PREFIX_LENGTH, so that the other addresses of that prefix,
// which the far namespace holds (on any of its devices), are reached
// through the wire. Prints "ready" once both are up, then passes every
// packet from either device to the other ONE_WAY_US microseconds after it
// came. Runs until it is killed; the devices go with it. Needs
// CAP_NET_ADMIN in both namespaces.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "util/fd.h"

namespace {

using Clock = std::chrono::steady_clock;
using vcjuke::Fd;

// A layer-3 tun device named `name` in this thread's network namespace,
// set up by the shell command `setup`; invalid on failure.
Fd MakeDevice(const std::string& name, const std::string& setup) {
    Fd tun(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
    if (!tun.valid()) return tun;
    ifreq request{};
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (::ioctl(tun.get(), TUNSETIFF, &request) != 0) return Fd();
    if (std::system(setup.c_str()) != 0) return Fd();
    return tun;
}

// Passes packets from `from` to `to`, each `delay` after it arrived.
void Carry(int from, int to, Clock::duration delay) {
    struct Held {
        Clock::time_point due;
        std::vector<char> bytes;
    };
    std::deque<Held> held;
    std::vector<char> buffer(65536);
    for (;;) {
        timespec wait{};
        const timespec* timeout = nullptr;
        if (!held.empty()) {
            const auto left = std::max(Clock::duration::zero(), held.front().due - Clock::now());
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            wait = {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
            timeout = &wait;
        }
        pollfd ready{from, POLLIN, 0};
        if (::ppoll(&ready, 1, timeout, nullptr) > 0) {
            const ssize_t got = ::read(from, buffer.data(), buffer.size());
            if (got > 0)
                held.push_back({Clock::now() + delay, {buffer.begin(), buffer.begin() + got}});
        }
        for (const auto now = Clock::now(); !held.empty() && held.front().due <= now;
             held.pop_front()) {
            [[maybe_unused]] const ssize_t put =
                ::write(to, held.front().bytes.data(), held.front().bytes.size());
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s ONE_WAY_US NEAR_NETNS NEAR_ADDRESS PREFIX_LENGTH\n",
                     argv[0]);
        return 2;
    }
    const auto delay = std::chrono::microseconds(std::atol(argv[1]));
    const std::string nearAddress = argv[3];
    Fd far = MakeDevice("far0", "ip link set far0 up && ip route add " + nearAddress + " dev far0");
    if (!far.valid()) {
        std::fprintf(stderr, "delay_wire: could not make far0\n");
        return 1;
    }
    Fd nearNamespace(::open(argv[2], O_RDONLY | O_CLOEXEC));
    if (!nearNamespace.valid() || ::setns(nearNamespace.get(), CLONE_NEWNET) != 0) {
        std::perror(argv[2]);
        return 1;
    }
    Fd near = MakeDevice("near0", "ip addr add " + nearAddress + "/" + argv[4] +
                                      " dev near0 && ip link set near0 up");
    if (!near.valid()) {
        std::fprintf(stderr, "delay_wire: could not make near0\n");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    std::thread back([&] { Carry(far.get(), near.get(), delay); });
    Carry(near.get(), far.get(), delay);
    back.join();
    return 0;
}
