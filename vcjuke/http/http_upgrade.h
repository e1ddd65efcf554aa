// Taking a request's connection over for another protocol, such as a
// websocket. The handler speaks on the stream until it returns; the server
// then closes the connection and writes no HTTP reply of its own. Stopping
// the server shuts the socket down, which ends blocking reads and writes, and
// stops the stream's io_context: the handler runs it as handed over (it is
// ready to run) and must not restart it, or a stop could be lost.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <optional>

#include "router/http.h"

namespace vcjuke {

struct UpgradedConnection {
    // The request header as received (for websocket::stream::accept).
    const boost::beast::http::request<boost::beast::http::buffer_body>* request = nullptr;
    // Exactly one of these is set: the plain or the TLS stream.
    boost::beast::tcp_stream* plain = nullptr;
    boost::beast::ssl_stream<boost::beast::tcp_stream>* tls = nullptr;
    // Bytes the server read past the request header.
    boost::beast::flat_buffer* buffered = nullptr;
};

// Implemented by the requests of HttpServer.
class UpgradableRequest {
public:
    virtual ~UpgradableRequest() = default;
    // None when the reply has already begun or the transport cannot be
    // handed over.
    virtual std::optional<UpgradedConnection> Upgrade() = 0;
};

// The upgrade of a request that supports it; none otherwise.
inline std::optional<UpgradedConnection> UpgradeConnection(router::Request& r) {
    if (auto* u = dynamic_cast<UpgradableRequest*>(&r)) return u->Upgrade();
    return std::nullopt;
}

}  // namespace vcjuke
