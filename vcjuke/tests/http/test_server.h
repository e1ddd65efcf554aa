// A server on an ephemeral loopback port and a small raw client for tests.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <zlib.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "http/http_server.h"
#include "router/router.h"

namespace webtest {

namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;

// Runs the server on its own thread for as long as the object lives. The thread holds a pointer to
// this object, which can be neither copied nor moved.
class RunningServer {
public:
    explicit RunningServer(std::shared_ptr<router::Handler> handler,
                           vcjuke::HttpServerConfig config = {}) {
        config.host = "127.0.0.1";
        config.port = 0;
        // Exactly 60 seconds is replaced by 5, so tests wait less. Other values pass through, 2
        // stays 2, but a test cannot ask for 60 itself.
        if (config.headerTimeout == std::chrono::seconds(60)) {
            config.headerTimeout = std::chrono::seconds(5);
        }
        server_ = std::make_unique<vcjuke::HttpServer>(config, std::move(handler));
        // Listening starts before the thread does, so Port() can be used and clients can connect
        // as soon as the constructor returns.
        auto ec = server_->Listen();
        EXPECT_FALSE(ec) << ec.message();
        thread_ = std::thread([this] { server_->Serve(); });
    }
    ~RunningServer() {
        // Stop must come first: it makes Serve return, and join would otherwise wait without end.
        // Skipping join would end the process, as a joinable std::thread may not be destroyed.
        server_->Stop();
        thread_.join();
    }
    std::uint16_t Port() const { return server_->Port(); }
    vcjuke::HttpServer& Server() { return *server_; }

private:
    std::unique_ptr<vcjuke::HttpServer> server_;
    std::thread thread_;
};

// A loopback web server with one file, served at "/" + name with the given
// content type (read anew on every request).
class FileWebServer {
public:
    FileWebServer(std::string path, std::string name, std::string contentType)
        : name_(std::move(name)) {
        auto routes = std::make_shared<router::Router>();
        routes->GET("/" + name_,
                    [path = std::move(path), type = std::move(contentType)](
                        router::ResponseWriter& w, router::Request&, const router::Params&) {
                        std::ifstream in(path, std::ios::binary);
                        std::ostringstream bytes;
                        // A file that is empty or cannot be opened puts nothing in the stream, so
                        // the reply has an empty body.
                        bytes << in.rdbuf();
                        w.Header().Set("Content-Type", type);
                        w.Write(bytes.str());
                    });
        server_ = std::make_unique<RunningServer>(routes);
    }
    std::uint16_t Port() const { return server_->Port(); }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(Port()) + "/" + name_; }

private:
    std::string name_;
    std::unique_ptr<RunningServer> server_;
};

// A client connection that sends raw bytes and parses responses.
class RawClient {
public:
    explicit RawClient(std::uint16_t port) : socket_(ioc_) {
        socket_.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    }
    // Connects from the given local address (another loopback address
    // stands for another client).
    RawClient(std::uint16_t port, const net::ip::address& from) : socket_(ioc_) {
        // The socket must be open before it can be bound. It is opened for IPv4, so `from` must be
        // an IPv4 address; port 0 lets the system pick the source port.
        socket_.open(tcp::v4());
        socket_.bind(tcp::endpoint(from, 0));
        socket_.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    }

    // Blocks until all bytes are written and throws on failure. Nothing checks the bytes, so
    // malformed or partial requests can be sent too.
    void Send(std::string_view bytes) { net::write(socket_, net::buffer(bytes)); }

    // Reads one response; the error is set when none could be read.
    http::response<http::string_body> Read(boost::system::error_code& ec, bool head = false) {
        http::response_parser<http::string_body> parser;
        parser.body_limit(boost::none);
        // A reply to HEAD may announce a length but carries no body; without this the parser would
        // wait for bytes that never come.
        parser.skip(head);
        // Bytes read past this response stay in buffer_ and start the next Read on the same
        // connection.
        http::read(socket_, buffer_, parser, ec);
        // The header check comes first because chunked() has no meaning until the header is
        // parsed; a failed read therefore records false.
        lastChunked_ = parser.is_header_done() && parser.chunked();
        return parser.release();
    }
    http::response<http::string_body> Read(bool head = false) {
        boost::system::error_code ec;
        auto res = Read(ec, head);
        EXPECT_FALSE(ec) << ec.message();
        return res;
    }

    bool LastWasChunked() const { return lastChunked_; }

    // Reads raw bytes until the server closes; true when it did.
    bool ReadUntilClosed(std::string& out) {
        boost::system::error_code ec;
        // An earlier Read may have taken in more than its response, so those leftovers go first;
        // whatever `out` held is replaced.
        out.assign(static_cast<const char*>(buffer_.data().data()), buffer_.size());
        buffer_.consume(buffer_.size());
        char buf[4096];
        for (;;) {
            std::size_t n = socket_.read_some(net::buffer(buf), ec);
            out.append(buf, n);
            // A reset counts as closed just like a normal end; any other error gives false. The
            // loop blocks while the server keeps the connection open.
            if (ec) return ec == net::error::eof || ec == net::error::connection_reset;
        }
    }

    // True when bytes or the end arrive within `limit` (nothing is read).
    bool ReadableWithin(std::chrono::milliseconds limit) {
        pollfd p{socket_.native_handle(), POLLIN, 0};
        // Looks at the socket only, so bytes already held in buffer_ do not count. A timeout
        // returns 0 and a failure -1, and both give false.
        return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
    }

    tcp::socket& Socket() { return socket_; }
    boost::beast::flat_buffer& Buffer() { return buffer_; }

private:
    // Declared before socket_ so that it is built first and destroyed last; the socket depends on
    // it.
    net::io_context ioc_;
    tcp::socket socket_;
    boost::beast::flat_buffer buffer_;
    bool lastChunked_ = false;
};

// One request on a new connection.
inline http::response<http::string_body> Fetch(std::uint16_t port, std::string_view method,
                                               std::string_view target,
                                               std::string_view extraHeaders = {},
                                               std::string_view body = {}) {
    RawClient c(port);
    // Each line in extraHeaders must end with \r\n, as in "X-A: 1\r\n", because the next header is
    // appended straight after it.
    std::string req = std::string(method) + " " + std::string(target) +
                      " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(extraHeaders);
    // A POST without a body still states a length of 0, while a bodiless GET states none.
    if (!body.empty() || method == "POST") {
        req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    req += "Connection: close\r\n\r\n";
    req += body;
    c.Send(req);
    return c.Read(method == "HEAD");
}

inline std::string Gunzip(std::string_view in) {
    // Zeroed fields make zlib use its default allocator and must be set before inflateInit2.
    z_stream zs{};
    // 15 is the largest window and the added 16 accepts only a gzip header, so plain zlib data
    // fails.
    EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    std::string out;
    char buf[16384];
    int rc = Z_OK;
    do {
        zs.next_out = reinterpret_cast<Bytef*>(buf);
        zs.avail_out = sizeof buf;
        rc = inflate(&zs, Z_NO_FLUSH);
        // Adds just the part filled this round: 20000 bytes of output arrive as 16384 and then
        // 3616.
        out.append(buf, sizeof buf - zs.avail_out);
    } while (rc == Z_OK);
    // Truncated input ends the loop with another code, so the test fails here, though the bytes
    // decoded so far are still returned.
    EXPECT_EQ(rc, Z_STREAM_END);
    inflateEnd(&zs);
    return out;
}

// Wraps a plain function or lambda as the shared handler that RunningServer takes.
inline std::shared_ptr<router::Handler> Func(router::HandlerFunc f) {
    return std::make_shared<router::FuncHandler>(std::move(f));
}

}  // namespace webtest
