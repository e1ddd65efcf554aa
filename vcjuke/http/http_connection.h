// One HTTP connection: internal to the server. A TLS connection is served
// on its own thread, a plain one by the server's workers (PooledConnection).
//
// A plain connection reads and writes with blocking calls bounded by
// deadlines (DeadlineSocket): one system call per operation. A TLS
// connection starts every network operation asynchronously on the
// connection's own io_context and runs it to completion right away, so that
// Beast's per-operation time-outs apply while the code reads as blocking
// calls.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "http/http_server_config.h"
#include "router/http.h"

namespace vcjuke::detail {

class PooledConnection;

// What the server keeps of a connection: its io_context (to stop it), its
// thread (TLS) or its pooled state (plain).
struct ConnectionControl {
    // Where a pooled connection is: on a worker, or parked between requests
    // (no thread holds it), or expired while parked (its socket shut down).
    enum class Park : int { Running, Parked, Expired };

    boost::asio::io_context ioc{1};
    boost::asio::ip::address client;  // set before the connection is served
    std::atomic<bool> stopping{false};
    std::atomic<bool> finished{false};
    // Closing: its last reply is on the way, or it lingers or closes. No
    // longer one of the client's open connections (a client that reconnects
    // at once after each reply must not run into its address's cap).
    std::atomic<bool> closing{false};
    std::thread thread;

    // Pooled connections only. `pooled` belongs to whoever holds the
    // connection: the worker serving it, or the server while it is parked.
    std::unique_ptr<PooledConnection> pooled;
    std::atomic<Park> park{Park::Running};
    // While parked: when the next request's header must have arrived
    // (steady clock, nanoseconds since its epoch).
    std::atomic<std::int64_t> parkedUntil{0};

    void Stop() {
        stopping = true;
        ioc.stop();
        ShutDownSocket();
    }

    // Ends blocking calls on the watched socket (and wakes a parked one).
    void ShutDownSocket() {
        std::lock_guard lock(blockingMutex);
        if (blockingFd >= 0) ::shutdown(blockingFd, SHUT_RDWR);
    }

    // The socket the connection's thread may block on outside the
    // io_context (a plain connection's, a taken-over connection's); -1
    // before the descriptor is closed.
    void WatchSocket(int fd) {
        std::lock_guard lock(blockingMutex);
        blockingFd = fd;
        if (stopping && fd >= 0) ::shutdown(fd, SHUT_RDWR);
    }

private:
    std::mutex blockingMutex;
    int blockingFd = -1;
};

// Serves requests on an accepted socket until the client leaves, the
// connection must close, or the server stops.
void RunConnection(ConnectionControl& control, boost::asio::ip::tcp::socket socket,
                   const HttpServerConfig& config, router::Handler& handler);

// A plain connection served request by request by whichever worker thread
// is free, parked in between. Called by one thread at a time.
class PooledConnection {
public:
    virtual ~PooledConnection() = default;
    // Serves the requests whose bytes have arrived or are arriving. True
    // when the connection waits for its next request (park it until
    // bytes arrive), false when it has ended and is closed.
    virtual bool ServeAvailable() = 0;
    // When the next request's header must have arrived.
    virtual std::chrono::steady_clock::time_point HeaderDeadline() const = 0;
    virtual int NativeHandle() const = 0;
};

// `socket` may belong to an io_context that never runs: the connection uses
// it only through blocking calls, and moves it to control.ioc when a handler
// takes the connection over.
std::unique_ptr<PooledConnection> MakePooledConnection(ConnectionControl& control,
                                                       boost::asio::ip::tcp::socket socket,
                                                       const HttpServerConfig& config,
                                                       router::Handler& handler);

}  // namespace vcjuke::detail
