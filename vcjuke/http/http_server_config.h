// The settings of an HttpServer, shared by the server and its connections.
// A plain value: copied into the server at construction.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace vcjuke {

struct HttpServerConfig {
    std::string host = "127.0.0.1";  // empty: every interface
    std::uint16_t port = 8087;       // 0: an ephemeral port
    std::chrono::milliseconds headerTimeout = std::chrono::seconds(60);
    // Idle time allowed between two reads of a request body.
    std::chrono::milliseconds bodyReadTimeout = std::chrono::minutes(5);
    std::size_t maxHeaderBytes = 1 << 20;
    std::size_t maxConnections = 4096;
    // Time a closing connection waits after its last reply so that the
    // client reads it before unread request bytes make the kernel reset the
    // socket.
    std::chrono::milliseconds closeLinger = std::chrono::milliseconds(500);
    // Set: serve HTTPS with this context.
    std::shared_ptr<boost::asio::ssl::context> tls;
};

}  // namespace vcjuke
