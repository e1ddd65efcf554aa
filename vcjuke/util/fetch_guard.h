// Which addresses the bot may fetch from on a user's behalf.
//
// A user's URL must not make the bot reach the host's own network: the
// loopback and link-local ranges (where cloud metadata services and local
// daemons answer), unspecified, multicast and broadcast addresses, every
// address the kernel delivers to this machine itself (an address of one of
// its interfaces, or of a range it answers for without one, `ip route add
// local ...`: either reaches every service bound to all interfaces, from
// inside the host's firewall), and the addresses the bot itself listens
// on. Other LAN addresses stay allowed (a media server on the LAN is a real
// use), and the administrator may allow any network after all.
//
// Which addresses are delivered here is asked of the kernel's routing table
// at each check (local_route.h), as the connection would be routed: they
// change while the bot runs (DHCP, a VPN coming up). An address whose route
// cannot be asked is refused.
//
// Plain functions; safe on any thread. ResolveFetchHost blocks on name
// resolution.
#pragma once

#include <sys/socket.h>

#include <string>
#include <vector>

#include "util/ip_network.h"

namespace vcjuke {

struct FetchPolicy {
    std::vector<IpNetwork> allowed;  // allowed whatever their class
    std::vector<IpAddress> own;      // the bot's listen addresses
};

// Whether the bot refuses to fetch from `address` under `policy`.
bool RefusedFetchAddress(const IpAddress& address, const FetchPolicy& policy);

struct ResolvedFetchHost {
    // Every address the name resolved to, in resolver order; empty when the
    // name was refused or did not resolve.
    std::vector<sockaddr_storage> addresses;
    bool refused = false;  // some address of the name is refused
    std::string error;     // resolution failure; empty otherwise
};

// Resolves `host` (a name, or an address in any form the resolver takes,
// such as "2130706433" or "0177.0.0.1"; brackets around an IPv6 literal are
// removed) for TCP to `port`. The host is refused when any of its addresses
// is: a name that also resolves to a refused address must not be used.
ResolvedFetchHost ResolveFetchHost(const std::string& host, const std::string& port,
                                   const FetchPolicy& policy);

}  // namespace vcjuke
