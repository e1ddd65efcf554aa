// FetchProxy: a forward HTTP proxy on 127.0.0.1 through which one fetch
// (a decoder's input, a download) reaches the outside, so that every
// connection it makes, the first one and each redirect hop alike, goes only
// to an address the fetch guard allows.
//
// Why a proxy: FFmpeg's http protocol and the external downloader resolve
// names and follow redirects internally, out of the bot's sight. Through
// the proxy the bot resolves each host itself, checks every address, and
// connects to the very address it checked, so a name that changes its
// answer between check and use (DNS rebinding) gains nothing.
//
// Requests: "CONNECT host:port" (HTTPS) is tunnelled; "METHOD http://..."
// (absolute form) is sent to the origin in origin form with
// "Connection: close", one request per client connection. A refused host
// answers 403 and is reported to `on_refused`; a host that does not
// resolve or connect answers 502. Nothing is ever sent to a refused address.
//
// A read budget (ArmReadBudget) bounds what the proxy passes from origins to
// its client, over all connections: a source being opened must not make the
// bot read an endless playlist. Without one, nothing is bounded (downloads).
// Client connections have small send buffers, so what has passed exceeds
// what the client has read by little more than its own receive buffer.
//
// Threads: one accepting thread and one per client connection, all ended
// and joined by the destructor, which also cuts open connections. The
// callbacks run on those threads. The budget calls are safe on any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "util/fd.h"
#include "util/fetch_guard.h"

namespace vcjuke {

// A TCP socket listening on 127.0.0.1 at a port the kernel picks; invalid
// when none could be made.
Fd ListenOnLoopback();

class FetchProxy {
public:
    using PolicySource = std::function<FetchPolicy()>;
    using RefusalSink = std::function<void(const std::string& host)>;

    // Nullptr when no socket or thread could be made. `policy` is asked
    // afresh for every connection.
    static std::unique_ptr<FetchProxy> Start(PolicySource policy, RefusalSink on_refused);
    // As Start, serving on `listener`, a TCP socket already listening on
    // 127.0.0.1: a decoder worker's, made in its own network namespace,
    // which no other process can connect to. A worker taken over may open
    // connections only to hold them: this proxy serves 16 at once (Start's
    // 32) and fixes the buffers of its sockets (as the kernel counts them):
    // 128 KiB each way toward the worker, and toward the origin 128 KiB to
    // send and to receive 128 KiB, which the proxy grows to twice what the
    // worker takes in a round trip, up to 2 MiB (a window of some 1.3 MB,
    // which keeps 25 Mbit/s over a round trip of 100 ms and more); so that
    // they pin at most 38 MiB of kernel memory, and a source read at real
    // time from a server close by keeps no more than 128 KiB queued.
    // (Start's connections to origins grow their buffers as the kernel sees
    // fit: a download takes large files from far away.)
    static std::unique_ptr<FetchProxy> Serve(Fd listener, PolicySource policy,
                                             RefusalSink on_refused);
    ~FetchProxy();
    FetchProxy(const FetchProxy&) = delete;
    FetchProxy& operator=(const FetchProxy&) = delete;

    // "http://127.0.0.1:<port>", the listener's address
    std::string Url() const;

    // From this call on, at most `bytes` in total pass from origins to the
    // client (response heads and bodies, tunnelled bytes alike). What would
    // pass more is not passed: every open connection is cut, and every
    // later request is answered "403 Read budget exceeded" without
    // contacting anyone, for the rest of the proxy's life.
    void ArmReadBudget(std::uint64_t bytes);
    // Unbounded from now on (a source that opened streams on). False when
    // the budget was exceeded before: connections were cut, and the proxy
    // stays refusing. Atomic with the relaying: once it returned true, no
    // connection is cut for the budget.
    [[nodiscard]] bool LiftReadBudget();
    bool ReadBudgetExceeded() const;
    // Bytes passed from origins to the client since the budget was last
    // armed (or since the start): a watcher's sign that a fetch progresses.
    std::uint64_t BytesPassed() const;

    struct State;

private:
    explicit FetchProxy(std::shared_ptr<State> state) : state_(std::move(state)) {}
    // Serves on `listener`; `bounded`: as a worker's proxy (Serve).
    static std::unique_ptr<FetchProxy> Run(Fd listener, PolicySource policy, RefusalSink on_refused,
                                           bool bounded);
    std::shared_ptr<State> state_;
};

}  // namespace vcjuke
