// Whether the kernel delivers a connection to an address to this machine
// itself, asked of its routing table (rtnetlink RTM_GETROUTE) as an
// outbound connection from the calling thread's network namespace would be
// routed. This covers every address of the machine's interfaces and every
// range it answers for without one (`ip route add local ...`), for both
// families; an IPv4-mapped address is asked as IPv4, as a connection to it
// is routed.
//
// One LocalRouteQuery holds one netlink socket for any number of
// questions; it is not shared between threads. Errors are values: a
// question the kernel could not be asked answers nothing.
#pragma once

#include <cstdint>
#include <optional>

#include "util/fd.h"
#include "util/ip_network.h"

namespace vcjuke {

class LocalRouteQuery {
public:
    LocalRouteQuery();

    // True when the route to `address` delivers here (a local, broadcast,
    // anycast or multicast route); false when it leads elsewhere or
    // nowhere (unreachable, prohibited); nothing when the kernel could not
    // be asked or gave no plain answer.
    std::optional<bool> DeliveredHere(const IpAddress& address);

private:
    Fd socket_;
    std::uint32_t sequence_ = 0;
};

}  // namespace vcjuke
