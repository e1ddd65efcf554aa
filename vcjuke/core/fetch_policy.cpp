#include "core/fetch_policy.h"

#include <netdb.h>

#include <memory>

#include "core/config.h"

namespace vcjuke {

namespace {

// A wildcard listens on the interfaces' addresses, which the guard refuses
// anyway (fetch_guard.h): only a named host adds addresses of its own.
std::vector<IpAddress> ListenAddresses(const std::string& listen_host) {
    if (listen_host.empty()) return {};
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (getaddrinfo(listen_host.c_str(), nullptr, &hints, &list) != 0) return {};
    const std::unique_ptr<addrinfo, void (*)(addrinfo*)> owned(list, freeaddrinfo);
    std::vector<IpAddress> addresses;
    for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
        auto address = IpAddressOf(entry->ai_addr);
        if (!address) continue;
        if (*address == *ParseIpAddress("0.0.0.0") || *address == *ParseIpAddress("::")) {
            return {};
        }
        addresses.push_back(*address);
    }
    return addresses;
}

}  // namespace

FetchPolicy CurrentFetchPolicy() {
    const GlobalConfig config = ConfigSnapshot();
    FetchPolicy policy;
    for (const std::string& text : config.FetchAllowedNetworks) {
        // Checked when read; an entry set in the record directly may be bad.
        if (auto network = ParseCidr(text)) policy.allowed.push_back(*network);
    }
    policy.own = ListenAddresses(config.ListenHost);
    return policy;
}

}  // namespace vcjuke
