// A test's websocket client over loopback TCP whose blocking operations end
// within a limit.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdint>

#include "support/socket_watchdog.h"

namespace vcjuke::testing {

// Connected to 127.0.0.1:`port` on construction; `limit` after that its
// socket is shut down, so a read that would wait longer fails with an error
// (and the test with it) instead of hanging the suite.
class GuardedWebSocket
    : public boost::beast::websocket::stream<boost::asio::ip::tcp::socket> {
public:
    GuardedWebSocket(boost::asio::io_context& ioc, std::uint16_t port,
                     std::chrono::milliseconds limit)
        : stream(ioc), watchdog_(Connect(port), limit) {}

    bool TimedOut() const { return watchdog_.Fired(); }

private:
    int Connect(std::uint16_t port) {
        next_layer().connect(boost::asio::ip::tcp::endpoint(
            boost::asio::ip::make_address("127.0.0.1"), port));
        return next_layer().native_handle();
    }

    // A member ends before the base class: disarmed before the socket closes.
    SocketWatchdog watchdog_;
};

}  // namespace vcjuke::testing
