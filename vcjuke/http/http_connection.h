// One HTTP connection served on its own thread: internal to the server.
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
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "http/http_server_config.h"
#include "router/http.h"

namespace vcjuke::detail {

// What the server keeps of a running connection: its io_context (to stop
// it) and its thread.
struct ConnectionControl {
    boost::asio::io_context ioc{1};
    boost::asio::ip::address client;  // set before the thread starts
    std::atomic<bool> stopping{false};
    std::atomic<bool> finished{false};
    // Replied and half-closed, waiting out the short linger: no longer one of
    // the client's open connections (a client that reconnects at once after
    // each reply must not run into its address's cap).
    std::atomic<bool> closing{false};
    std::thread thread;

    void Stop() {
        stopping = true;
        ioc.stop();
        // Blocking calls run outside the io_context: shutting the socket
        // down ends them.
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

}  // namespace vcjuke::detail
