// The socket of a raw PCM source ("udp://host:port"), made and kept by the
// bot, which reads it and passes each datagram on to the source's worker
// (udp_relay.h): inside its own network namespace (worker_namespaces.h) a
// worker receives none of the machine's datagrams, and it never holds this
// socket, from which it could send to any address.
//
// Made as FFmpeg's udp protocol makes it for reading: the host is resolved
// here (a name such as "localhost" too; for "localhost" IPv4 first); a
// unicast host only picks the address family, and the socket is bound to
// every address of that family at the port; a multicast group is bound to
// and joined (address reuse on, as several listeners of a group are
// usual). Of the query, "localaddr" is honoured (the address bound for
// unicast, the interface joined for IPv4 multicast); other options are
// ignored. The receive buffer holds some 2 s of 48 kHz stereo samples.
//
// Stateless and thread-safe.
#pragma once

#include <string>

#include "util/fd.h"

namespace decoder {

// What a raw stream's socket, and the worker's end of its relay, hold: some
// 2 s of 48 kHz stereo samples.
inline constexpr int kRawStreamBufferBytes = 384 * 1024;

// A bound (and, for a group, joined) non-blocking datagram socket;
// invalid with errno set when the source names no usable address, port or
// socket.
vcjuke::Fd OpenUdpInput(const std::string& source);

}  // namespace decoder
