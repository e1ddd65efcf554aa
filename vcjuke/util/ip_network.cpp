/*
 * Parses addresses and CIDR networks and tests whether one lies in the other. Both families share
 * one 16-byte form, with IPv4 stored as ::ffff:a.b.c.d, so a single prefix comparison serves both.
 * ParseCidr shifts IPv4 prefixes by 96 bits to match that form and clears the host bits, which
 * Contains relies on.
 */
#include "util/ip_network.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <cstring>

namespace vcjuke {

namespace {

constexpr std::array<std::uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

IpAddress FromV4(const void* four) {
    IpAddress a;
    std::memcpy(a.bytes.data(), kMappedPrefix.data(), kMappedPrefix.size());
    std::memcpy(a.bytes.data() + 12, four, 4);
    return a;
}

}  // namespace

bool IpAddress::IsV4() const {
    return std::memcmp(bytes.data(), kMappedPrefix.data(), kMappedPrefix.size()) == 0;
}

std::string IpAddress::Text() const {
    char text[INET6_ADDRSTRLEN] = {};
    if (IsV4()) {
        inet_ntop(AF_INET, bytes.data() + 12, text, sizeof text);
    } else {
        inet_ntop(AF_INET6, bytes.data(), text, sizeof text);
    }
    return text;
}

std::optional<IpAddress> ParseIpAddress(std::string_view text) {
    const std::string s(text);  // inet_pton wants a terminated string
    std::uint8_t buffer[16];
    if (inet_pton(AF_INET, s.c_str(), buffer) == 1) return FromV4(buffer);
    IpAddress a;
    if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) return a;
    return std::nullopt;
}

std::optional<IpAddress> IpAddressOf(const sockaddr* address) {
    if (address == nullptr) return std::nullopt;
    if (address->sa_family == AF_INET) {
        return FromV4(&reinterpret_cast<const sockaddr_in*>(address)->sin_addr);
    }
    if (address->sa_family == AF_INET6) {
        IpAddress a;
        std::memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, 16);
        return a;
    }
    return std::nullopt;
}

bool IpNetwork::Contains(const IpAddress& address) const {
    int bits = prefixLength;
    for (std::size_t i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
        const std::uint8_t mask = bits >= 8 ? 0xff : static_cast<std::uint8_t>(0xff << (8 - bits));
        if ((address.bytes[i] & mask) != base.bytes[i]) return false;
    }
    return true;
}

std::optional<IpNetwork> ParseCidr(std::string_view text) {
    const std::size_t slash = text.find('/');
    auto address = ParseIpAddress(text.substr(0, slash));
    if (!address) return std::nullopt;
    const int most = address->IsV4() ? 32 : 128;
    int prefix = most;
    if (slash != std::string_view::npos) {
        const std::string_view digits = text.substr(slash + 1);
        const auto [end, error] =
            std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
        // from_chars stops at the first non-digit, so the end check refuses "24x"; it accepts a
        // minus sign, hence the test for a negative prefix.
        if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() ||
            prefix < 0 || prefix > most) {
            return std::nullopt;
        }
    }
    IpNetwork network;
    // An IPv4 /8 becomes 8 + 96 = 104.
    network.prefixLength = prefix + (128 - most);
    int bits = network.prefixLength;
    for (std::size_t i = 0; i < 16; ++i, bits -= 8) {
        const std::uint8_t mask = bits >= 8  ? 0xff
                                  : bits > 0 ? static_cast<std::uint8_t>(0xff << (8 - bits))
                                             : 0;
        network.base.bytes[i] = address->bytes[i] & mask;
    }
    return network;
}

}  // namespace vcjuke
