/*
 * Asks the kernel's routing table one question per call and turns the answer into a yes, a no or
 * nothing. A call builds a route request in a local buffer, sends it over the netlink socket
 * opened by the constructor, reads one datagram and walks its messages. The sequence number,
 * raised on each call, ties a reply to its question.
 */
#include "util/local_route.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace vcjuke {

LocalRouteQuery::LocalRouteQuery()
    : socket_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {}

std::optional<bool> LocalRouteQuery::DeliveredHere(const IpAddress& address) {
    if (!socket_.valid()) return std::nullopt;
    const bool v4 = address.IsV4();
    const std::size_t length = v4 ? 4 : 16;

    // Sized for the larger IPv6 address; nlmsg_len below says how much is really sent: 28 + 8 = 36
    // bytes for IPv4, 28 + 20 = 48 for IPv6.
    alignas(nlmsghdr) char request[NLMSG_SPACE(sizeof(rtmsg)) + RTA_SPACE(16)] = {};
    auto* header = reinterpret_cast<nlmsghdr*>(request);
    header->nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg)) + RTA_SPACE(length);
    header->nlmsg_type = RTM_GETROUTE;
    header->nlmsg_flags = NLM_F_REQUEST;
    header->nlmsg_seq = ++sequence_;
    auto* route = static_cast<rtmsg*>(NLMSG_DATA(header));
    route->rtm_family = v4 ? AF_INET : AF_INET6;
    route->rtm_dst_len = static_cast<unsigned char>(length * 8);
    auto* destination = reinterpret_cast<rtattr*>(request + NLMSG_SPACE(sizeof(rtmsg)));
    destination->rta_type = RTA_DST;
    destination->rta_len = static_cast<unsigned short>(RTA_LENGTH(length));
    // A mapped IPv4 address has its four bytes at the end, so the copy starts at byte 12; an IPv6
    // address is copied from byte 0.
    std::memcpy(RTA_DATA(destination), address.bytes.data() + (16 - length), length);

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(socket_.get(), request, header->nlmsg_len, 0,
                 reinterpret_cast<const sockaddr*>(&kernel),
                 sizeof kernel) != static_cast<ssize_t>(header->nlmsg_len)) {
        return std::nullopt;
    }
    // The kernel answers within the send: a reply that is not there yet
    // will not come.
    alignas(nlmsghdr) char reply[8192];
    ssize_t got;
    do {
        // MSG_TRUNC makes recv return the datagram's full length even when it did not fit, which
        // lets the check below refuse a cut-off reply.
        got = ::recv(socket_.get(), reply, sizeof reply, MSG_DONTWAIT | MSG_TRUNC);
    } while (got < 0 && errno == EINTR);
    if (got < 0 || got > static_cast<ssize_t>(sizeof reply)) return std::nullopt;

    int left = static_cast<int>(got);
    for (auto* message = reinterpret_cast<const nlmsghdr*>(reply); NLMSG_OK(message, left);
         message = NLMSG_NEXT(message, left)) {
        if (message->nlmsg_seq != sequence_) continue;
        if (message->nlmsg_type == NLMSG_ERROR) {
            if (message->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return std::nullopt;
            // Netlink reports errors as negative errno values, hence the sign change.
            const int error = -static_cast<const nlmsgerr*>(NLMSG_DATA(message))->error;
            // No route, or one that refuses: the connection goes nowhere.
            if (error == ENETUNREACH || error == EHOSTUNREACH || error == EACCES) return false;
            return std::nullopt;
        }
        if (message->nlmsg_type != RTM_NEWROUTE ||
            message->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) {
            return std::nullopt;
        }
        switch (static_cast<const rtmsg*>(NLMSG_DATA(message))->rtm_type) {
            case RTN_LOCAL:
            case RTN_BROADCAST:
            case RTN_ANYCAST:
            case RTN_MULTICAST:
                return true;
            default:
                return false;
        }
    }
    return std::nullopt;
}

}  // namespace vcjuke
