// Passes a raw PCM source's datagrams from the socket the bot bound
// (udp_input.h) on to the source's worker, which holds no socket of the
// bot's network: a worker taken over by hostile input could otherwise send
// from the bot's network to any address (another instance's plug-in port,
// the metadata group, a broadcast).
//
// The worker gets one end of an AF_UNIX SOCK_SEQPACKET pair: each datagram
// arrives whole, in order, as one record. A connected SEQPACKET socket
// ignores any address given to a send and cannot be connected elsewhere, and
// the bot's end is shut down for reading: the worker can send nothing
// through it, to anyone. A zero-length datagram carries no samples and is
// not passed on, so reading zero bytes means the bot has closed its end.
//
// One thread of the bot (started with the first stream; it lives until the
// process ends) serves every relayed socket with epoll, in rounds that start
// at most every 50 ms (waking for each datagram cost more than relaying it;
// a worker holds far more than a round's worth). It never blocks on a
// worker: a datagram that does not fit into the pair's buffer (some 2 s of
// 48 kHz stereo samples, as the bound socket's own receive buffer holds) is
// dropped, as a full receive buffer drops it. While no worker is relayed for
// a socket, nothing reads it: its datagrams wait in it for the next worker
// (a reconnect of the same source).
//
// Thread-safe.
#pragma once

#include <cstdint>
#include <memory>

#include "util/fd.h"

namespace decoder {

class UdpRelay {
public:
    // Relays the datagrams that arrive on `udp` (a bound non-blocking
    // datagram socket, which must outlive the returned object) to
    // `*worker_end`, the end to hand to the worker. nullptr with errno set
    // when no pair or relay thread could be made.
    static std::unique_ptr<UdpRelay> Start(int udp, vcjuke::Fd* worker_end);
    // Stops relaying: once it returns, the relay thread no longer touches
    // `udp`, and the worker's end reads the end of the stream after what
    // was passed on.
    ~UdpRelay();
    UdpRelay(const UdpRelay&) = delete;
    UdpRelay& operator=(const UdpRelay&) = delete;

private:
    explicit UdpRelay(uint64_t id) : id_(id) {}

    uint64_t id_;
};

}  // namespace decoder
