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
    // Total time for a request's header to arrive.
    std::chrono::milliseconds headerTimeout = std::chrono::seconds(60);
    // Idle time allowed between two reads of a request body.
    std::chrono::milliseconds bodyReadTimeout = std::chrono::minutes(5);
    // Total time for a request body: bodyTimeBase, plus one second for every
    // minBodyBytesPerSecond bytes read (a client slower on average is cut).
    std::chrono::milliseconds bodyTimeBase = std::chrono::minutes(2);
    std::uint64_t minBodyBytesPerSecond = 16 * 1024;
    // Time allowed for each write of a reply (a client that stops reading
    // is dropped).
    std::chrono::milliseconds writeTimeout = std::chrono::seconds(60);
    std::size_t maxHeaderBytes = 1 << 20;
    std::size_t maxConnections = 4096;
    // Time a closing connection waits after its last reply so that the
    // client reads it before unread request bytes make the kernel reset the
    // socket.
    std::chrono::milliseconds closeLinger = std::chrono::milliseconds(500);
    // Connections one client address may hold at once, well below
    // maxConnections so that one address cannot lock out the others;
    // connections beyond it are closed at once.
    std::size_t maxConnectionsPerAddress = 64;
    // Set: serve HTTPS with this context.
    std::shared_ptr<boost::asio::ssl::context> tls;
};

}  // namespace vcjuke
