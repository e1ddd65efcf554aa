// Request heads and bodies (Content-Length, chunked, pipelined, "Expect:
// 100-continue") through the server's own connection code: the input is
// what a client sends on one connection, fed through a socket pair whose
// other end then closes for writing. The handler reads every body to its
// end and echoes it, so long bodies leave as chunked replies.
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <system_error>
#include <thread>

#include "http/http_connection.h"
#include "router/http.h"
#include "router/router.h"

using namespace vcjuke;

namespace {

class EchoHandler final : public router::Handler {
public:
    void ServeHTTP(router::ResponseWriter& w, router::Request& r) override {
        (void)r.Headers().Get("Content-Type");
        (void)r.ContentLength();
        std::array<char, 1500> buf;
        std::string body;
        std::error_code ec;
        while (const size_t n = r.ReadBody(std::span<char>(buf), ec)) body.append(buf.data(), n);
        if (ec) return router::StatusReply(w, 400);
        w.Header().Set("X-Path", r.Path());
        w.Write(body);
    }
};

// Reads everything the server sends until it closes, so that it never blocks.
void drain(int fd) {
    char buf[16384];
    while (read(fd, buf, sizeof buf) > 0) {
    }
}

bool writeAll(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) __builtin_trap();
    const int client = fds[0];
    // The whole request fits the socket buffer; the client then only reads.
    const int bufferBytes = 1 << 20;
    setsockopt(client, SOL_SOCKET, SO_SNDBUF, &bufferBytes, sizeof bufferBytes);
    setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes);
    if (!writeAll(client, data, size)) __builtin_trap();
    shutdown(client, SHUT_WR);
    std::thread reader(drain, client);

    HttpServerConfig config;
    config.port = 0;
    config.closeLinger = std::chrono::milliseconds(0);
    static EchoHandler handler;
    {
        detail::ConnectionControl control;
        boost::asio::ip::tcp::socket socket(control.ioc);
        boost::system::error_code ec;
        socket.assign(boost::asio::ip::tcp::v4(), fds[1], ec);
        if (ec) __builtin_trap();
        detail::RunConnection(control, std::move(socket), config, handler);
    }
    reader.join();
    close(client);
    return 0;
}
