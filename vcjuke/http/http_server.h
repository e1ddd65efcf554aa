// HTTP(S) server that hands every request to a router::Handler.
//
// One thread per connection, so that long replies (the live stream, the
// VNC bridge) never starve other clients. Per connection:
//  - a client address holds at most maxConnectionsPerAddress connections;
//  - the request header must arrive within headerTimeout, the body within
//    a total time that grows with its size at a minimum rate, each write
//    of a reply within writeTimeout (slow or idle clients are dropped);
//  - the body has no size limit and is never buffered by the server:
//    handlers pull it with Request::ReadBody (chunked bodies decoded);
//  - "100 Continue" is sent only when the handler starts reading the body;
//  - a reply without a Content-Type gets one sniffed from its first bytes,
//    an empty reply gets none;
//  - a reply is sent with Content-Length when the handler finishes before
//    writing 4 KiB and did not flush, otherwise chunked;
//  - a handler that sets "Connection: close" (the 413 reply) gets its reply
//    flushed and the connection closed without the body being read.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <system_error>

#include "http/http_server_config.h"
#include "router/http.h"

namespace vcjuke {

class HttpServer {
public:
    HttpServer(HttpServerConfig config, std::shared_ptr<router::Handler> handler);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds and listens on host:port.
    std::error_code Listen();
    // The bound port (after Listen).
    std::uint16_t Port() const;
    // Accepts connections until Stop; returns then.
    void Serve();
    // Stops accepting, ends open connections at their next network
    // operation and waits for their threads. Safe from any thread.
    void Stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A TLS server context with the PEM certificate chain and key; null with
// the reason in error when a file is missing or unusable.
std::shared_ptr<boost::asio::ssl::context> MakeTlsContext(const std::string& certFile,
                                                          const std::string& keyFile,
                                                          std::string& error);

}  // namespace vcjuke
