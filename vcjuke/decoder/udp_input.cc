#include "decoder/udp_input.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

namespace decoder {
namespace {

constexpr std::string_view kScheme = "udp://";

struct Target {
    std::string host;
    std::string port;
    std::string localAddress;
};

// "udp://host:port?opts", "udp://[v6]:port", "udp://:port" (any host).
bool ParseSource(std::string_view source, Target* target) {
    if (!source.starts_with(kScheme)) return false;
    source.remove_prefix(kScheme.size());
    std::string_view query;
    // The query is cut off first, so a slash or colon inside an option cannot be taken for part of
    // the host. From "localhost:5004/live?a=1&localaddr=x" this leaves "localhost:5004/live", and
    // the next step drops "/live".
    if (const auto mark = source.find('?'); mark != std::string_view::npos) {
        query = source.substr(mark + 1);
        source = source.substr(0, mark);
    }
    if (const auto slash = source.find('/'); slash != std::string_view::npos) {
        source = source.substr(0, slash);
    }
    std::string_view host;
    std::string_view port;
    // An IPv6 address holds colons of its own, so brackets mark where it ends; they are not part
    // of the host passed to the resolver.
    if (source.starts_with('[')) {
        const auto close = source.find(']');
        if (close == std::string_view::npos) return false;
        host = source.substr(1, close - 1);
        source.remove_prefix(close + 1);
        if (!source.starts_with(':')) return false;
        port = source.substr(1);
    } else {
        const auto colon = source.rfind(':');
        if (colon == std::string_view::npos) return false;
        host = source.substr(0, colon);
        port = source.substr(colon + 1);
    }
    // These checks keep std::stoi from throwing: it sees one to five digits, at most 99999, which
    // fits an int. 65535 passes and 65536 is refused.
    if (port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string_view::npos ||
        std::stoi(std::string(port)) > 65535) {
        return false;
    }
    target->host = host;
    target->port = port;
    while (!query.empty()) {
        const auto amp = query.find('&');
        // Without a further '&', amp is npos and substr takes the whole rest. When localaddr is
        // given twice, the last one wins.
        const std::string_view option = query.substr(0, amp);
        if (option.starts_with("localaddr=")) target->localAddress = option.substr(10);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    }
    return true;
}

using AddressList = std::unique_ptr<addrinfo, void (*)(addrinfo*)>;

AddressList Resolve(const std::string& host, const std::string& port, int family, bool passive) {
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_DGRAM;
    // With no host, AI_PASSIVE yields the wildcard address for binding; without the flag it would
    // be loopback.
    hints.ai_flags = passive ? AI_PASSIVE : 0;
    addrinfo* list = nullptr;
    if (::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &list) != 0) {
        list = nullptr;
    }
    return AddressList(list, ::freeaddrinfo);
}

bool IsMulticast(const sockaddr* address) {
    if (address->sa_family == AF_INET) {
        // IN_MULTICAST expects host byte order, while sin_addr is in network order.
        return IN_MULTICAST(ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr));
    }
    return address->sa_family == AF_INET6 &&
           IN6_IS_ADDR_MULTICAST(&reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
}

bool Join(int fd, const addrinfo& group, const std::string& localAddress) {
    if (group.ai_family == AF_INET) {
        ip_mreq request{};
        request.imr_multiaddr = reinterpret_cast<const sockaddr_in*>(group.ai_addr)->sin_addr;
        request.imr_interface.s_addr = htonl(INADDR_ANY);
        if (!localAddress.empty()) {
            AddressList local = Resolve(localAddress, "0", AF_INET, false);
            if (!local) return false;
            request.imr_interface = reinterpret_cast<const sockaddr_in*>(local->ai_addr)->sin_addr;
        }
        return ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) == 0;
    }
    ipv6_mreq request{};
    // The interface index stays zero, which leaves the choice of interface to the system;
    // localAddress plays no part for IPv6.
    request.ipv6mr_multiaddr = reinterpret_cast<const sockaddr_in6*>(group.ai_addr)->sin6_addr;
    return ::setsockopt(fd, IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, &request, sizeof request) == 0;
}

}  // namespace

vcjuke::Fd OpenUdpInput(const std::string& source) {
    Target target;
    if (!ParseSource(source, &target)) {
        errno = EINVAL;
        return vcjuke::Fd();
    }
    // Which family, and for a group which address: FFmpeg takes the first
    // address; "localhost" gives IPv4 first, which senders mostly use.
    const int family = target.host == "localhost" ? AF_INET : AF_UNSPEC;
    AddressList remote = Resolve(target.host, target.port, family, target.host.empty());
    if (!remote) {
        errno = EADDRNOTAVAIL;
        return vcjuke::Fd();
    }
    const addrinfo& first = *remote;
    vcjuke::Fd fd(::socket(first.ai_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) return fd;
    const bool multicast = IsMulticast(first.ai_addr);
    const int on = 1;
    // Must come before bind, or a second listener on the same group and port would be refused.
    if (multicast && ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        return vcjuke::Fd();
    }
    // A group is bound to itself (only its datagrams arrive); anything
    // else to the local address asked for, or to every one.
    AddressList local = multicast ? AddressList(nullptr, ::freeaddrinfo)
                                  : Resolve(target.localAddress, target.port, first.ai_family,
                                            target.localAddress.empty());
    if (!multicast && !local) {
        errno = EADDRNOTAVAIL;
        return vcjuke::Fd();
    }
    const addrinfo& bound = multicast ? first : *local;
    if (::bind(fd.get(), bound.ai_addr, bound.ai_addrlen) != 0) return vcjuke::Fd();
    if (multicast && !Join(fd.get(), first, target.localAddress)) return vcjuke::Fd();
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &kRawStreamBufferBytes,
                 sizeof kRawStreamBufferBytes);
    // The receive buffer's size is only a request, and its failure is ignored: the socket still
    // works with a smaller one.
    return fd;
}

}  // namespace decoder
