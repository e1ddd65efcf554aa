// A wire between two network namespaces that holds every packet for a set
// time each way, as a long path would: the kernel here has no netem.
//
//   delay_wire ONE_WAY_US NEAR_NETNS FAR_ADDRESS NEAR_ADDRESS
//
// Makes the tun device "far0" with FAR_ADDRESS/30 in its own network
// namespace, then moves into the namespace at the path NEAR_NETNS (a
// thread's /proc/<pid>/task/<tid>/ns/net) and makes "near0" there with
// NEAR_ADDRESS/30; prints "ready" once both are up, then passes every packet
// from either device to the other ONE_WAY_US microseconds after it came.
// Runs until it is killed; the devices go with it. Needs CAP_NET_ADMIN in
// both namespaces.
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
// given `address`/30 and brought up; invalid on failure.
Fd MakeDevice(const std::string& name, const std::string& address) {
    Fd tun(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
    if (!tun.valid()) return tun;
    ifreq request{};
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (::ioctl(tun.get(), TUNSETIFF, &request) != 0) return Fd();
    const std::string command =
        "ip addr add " + address + "/30 dev " + name + " && ip link set " + name + " up";
    if (std::system(command.c_str()) != 0) return Fd();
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
        std::fprintf(stderr, "usage: %s ONE_WAY_US NEAR_NETNS FAR_ADDRESS NEAR_ADDRESS\n", argv[0]);
        return 2;
    }
    const auto delay = std::chrono::microseconds(std::atol(argv[1]));
    Fd far = MakeDevice("far0", argv[3]);
    if (!far.valid()) {
        std::perror("far0");
        return 1;
    }
    Fd nearNamespace(::open(argv[2], O_RDONLY | O_CLOEXEC));
    if (!nearNamespace.valid() || ::setns(nearNamespace.get(), CLONE_NEWNET) != 0) {
        std::perror(argv[2]);
        return 1;
    }
    Fd near = MakeDevice("near0", argv[4]);
    if (!near.valid()) {
        std::perror("near0");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    std::thread back([&] { Carry(far.get(), near.get(), delay); });
    Carry(near.get(), far.get(), delay);
    back.join();
    return 0;
}
