/*
 * Packs descriptors into a message's SCM_RIGHTS control data for the caller to send, and on the
 * receiving side unpacks them into owned Fds next to the bytes read.
 */
#include "decoder/fd_passing.h"

#include <cstring>

namespace decoder {

void AttachFds(msghdr* msg, FdControl* control, std::span<const int> fds) {
    if (fds.empty() || fds.size() > static_cast<std::size_t>(kMaxPassedFds)) return;
    msg->msg_control = control->bytes;
    // CMSG_SPACE counts the trailing padding, CMSG_LEN below does not: for one descriptor on
    // 64-bit Linux, 24 and 20 bytes.
    msg->msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
    cmsghdr* c = CMSG_FIRSTHDR(msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
}

ssize_t ReceiveWithFds(int socket, void* data, std::size_t size, int flags,
                       std::vector<vcjuke::Fd>* fds) {
    iovec iov{data, size};
    FdControl control;
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.bytes;
    msg.msg_controllen = sizeof control.bytes;
    // The flag sets close-on-exec as the descriptors arrive, leaving no gap in which another
    // thread's exec could inherit them.
    const ssize_t n = ::recvmsg(socket, &msg, flags | MSG_CMSG_CLOEXEC);
    if (n < 0) return n;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        // The header's length gives the count: on 64-bit Linux, (24 - 16) / 4 = 2 descriptors.
        const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            fds->emplace_back(fd);
        }
    }
    return n;
}

}  // namespace decoder
