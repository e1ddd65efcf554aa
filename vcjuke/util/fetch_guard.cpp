#include "util/fetch_guard.h"

#include <netdb.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

#include "util/local_route.h"

namespace vcjuke {

namespace {

// The ranges refused unless allowed: loopback, link-local, unspecified
// ("this network" as a whole: Linux connects 0.0.0.0 to the host itself),
// multicast and broadcast, for both families.
const std::vector<IpNetwork>& RefusedRanges() {
    static const std::vector<IpNetwork> kRanges = [] {
        std::vector<IpNetwork> ranges;
        for (const char* text :
             {"127.0.0.0/8", "::1/128", "169.254.0.0/16", "fe80::/10", "0.0.0.0/8", "::/128",
              "224.0.0.0/4", "ff00::/8", "255.255.255.255/32"}) {
            ranges.push_back(*ParseCidr(text));
        }
        return ranges;
    }();
    return kRanges;
}

struct AddrInfoDeleter {
    void operator()(addrinfo* info) const { freeaddrinfo(info); }
};

// The check of RefusedFetchAddress; `routes` is opened at the first address
// that needs it, so that one resolution asks the kernel through one socket.
bool Refused(const IpAddress& address, const FetchPolicy& policy,
             std::optional<LocalRouteQuery>& routes) {
    for (const IpNetwork& network : policy.allowed)
        if (network.Contains(address)) return false;
    for (const IpNetwork& range : RefusedRanges())
        if (range.Contains(address)) return true;
    if (std::find(policy.own.begin(), policy.own.end(), address) != policy.own.end()) return true;
    if (!routes) routes.emplace();
    // A route the kernel could not be asked about is taken as local.
    return routes->DeliveredHere(address).value_or(true);
}

}  // namespace

bool RefusedFetchAddress(const IpAddress& address, const FetchPolicy& policy) {
    std::optional<LocalRouteQuery> routes;
    return Refused(address, policy, routes);
}

ResolvedFetchHost ResolveFetchHost(const std::string& host, const std::string& port,
                                   const FetchPolicy& policy) {
    std::string name = host;
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
        name = name.substr(1, name.size() - 2);
    }
    ResolvedFetchHost result;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const int status = getaddrinfo(name.c_str(), port.c_str(), &hints, &list);
    const std::unique_ptr<addrinfo, AddrInfoDeleter> owned(list);
    if (status != 0) {
        result.error = gai_strerror(status);
        return result;
    }
    std::optional<LocalRouteQuery> routes;
    for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
        const auto address = IpAddressOf(entry->ai_addr);
        if (!address) continue;
        if (Refused(*address, policy, routes)) {
            result.refused = true;
            result.addresses.clear();
            return result;
        }
        sockaddr_storage copy{};
        std::memcpy(&copy, entry->ai_addr, std::min<std::size_t>(entry->ai_addrlen, sizeof copy));
        result.addresses.push_back(copy);
    }
    if (result.addresses.empty()) result.error = "no address";
    return result;
}

}  // namespace vcjuke
