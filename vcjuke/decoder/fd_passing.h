// Descriptors sent along a message on a unix socket (SCM_RIGHTS): the
// bot's, the decoder host's and the workers' one way of doing it.
// Stateless; the buffers are the caller's.
#pragma once

#include <sys/socket.h>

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

// Makes `msg` ready to receive descriptors into `control`.
void ExpectFds(msghdr* msg, FdControl* control);

// Takes every descriptor that arrived with `msg` (receive it with
// MSG_CMSG_CLOEXEC), in the order sent.
void TakeFds(const msghdr& msg, std::vector<vcjuke::Fd>* fds);

}  // namespace decoder
