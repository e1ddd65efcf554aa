// IP addresses and networks in one form for both families: an IPv4 address
// is held as its IPv4-mapped IPv6 address (::ffff:a.b.c.d), so a mapped
// address and the plain IPv4 address compare equal and fall into the same
// networks.
//
// Plain values; every function is safe on any thread and throws nothing
// but std::bad_alloc.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vcjuke {

struct IpAddress {
    std::array<std::uint8_t, 16> bytes{};

    // Whether the address is IPv4 (held mapped).
    bool IsV4() const;
    // "a.b.c.d" for IPv4, the RFC 5952 text otherwise.
    std::string Text() const;

    bool operator==(const IpAddress&) const = default;
};

// Only literal addresses in their standard text ("127.0.0.1", "::1"; no
// brackets, no zone); nothing otherwise.
std::optional<IpAddress> ParseIpAddress(std::string_view text);

// The address of an AF_INET or AF_INET6 socket address; nothing otherwise.
std::optional<IpAddress> IpAddressOf(const sockaddr* address);

struct IpNetwork {
    IpAddress base;        // host bits cleared
    int prefixLength = 0;  // in the 128-bit form: an IPv4 /8 is /104

    bool Contains(const IpAddress& address) const;
};

// "address/prefix" (IPv4 prefix 0-32, IPv6 0-128) or a lone address (a
// network of that one address). Host bits set in the address are cleared.
// Nothing when the text is no such network.
std::optional<IpNetwork> ParseCidr(std::string_view text);

}  // namespace vcjuke
