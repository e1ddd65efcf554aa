// Descriptors sent along a message on a unix socket (SCM_RIGHTS): the
// bot's, the decoder host's and the workers' one way of doing it.
// Stateless; the buffers are the caller's.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <span>
#include <vector>

#include "util/fd.h"

namespace decoder {

// Room for the descriptors of one message; more that arrive are closed by
// the kernel.
inline constexpr int kMaxPassedFds = 4;
struct FdControl {
    alignas(cmsghdr) char bytes[CMSG_SPACE(sizeof(int) * kMaxPassedFds)] = {};
};

// Attaches `fds` (at most kMaxPassedFds; none leaves `msg` as it is) to
// `msg`, with `control` as its buffer. The descriptors go with the first
// byte that is sent.
void AttachFds(msghdr* msg, FdControl* control, std::span<const int> fds);

// One recvmsg of at most `size` bytes into `data`, with `flags`; the
// descriptors sent along are appended to `fds` (close-on-exec), in the order
// sent. The byte count, or -1 with errno set (EINTR is the caller's).
ssize_t ReceiveWithFds(int socket, void* data, std::size_t size, int flags,
                       std::vector<vcjuke::Fd>* fds);

}  // namespace decoder
