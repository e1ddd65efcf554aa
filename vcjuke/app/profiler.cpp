/*
 * Answers plain-text diagnostic requests over HTTP on the loopback address, with the process
 * figures read from /proc at the moment of the request. The accept loop runs on the caller's
 * thread and hands each accepted socket to a detached thread, so a slow client does not hold up
 * the others. That thread answers requests one after another until reading or writing fails or the
 * connection is not to be kept alive.
 */
#include "app/profiler.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <thread>

#include "core/log.h"
#include "util/guarded_thread.h"

namespace vcjuke {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Reads until end of file instead of asking for the size first, because files under /proc commonly
// report a size of 0. A file that cannot be opened gives an empty string, and a read error keeps
// what was read so far.
std::string readFile(const char* path) {
    std::string out;
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return out;
}

// What each path reports: the kernel's view of the process (memory, threads,
// CPU times), its command line, and a symbol count stub.
std::optional<std::string> bodyFor(std::string_view target) {
    // The query is cut off before matching, so "/debug/pprof/profile?seconds=5" is answered like
    // "/debug/pprof/profile".
    if (auto q = target.find('?'); q != std::string_view::npos) target = target.substr(0, q);
    if (target == "/debug/pprof/" || target == "/debug/pprof")
        return "profiles:\n  /debug/pprof/cmdline\n  /debug/pprof/profile\n  "
               "/debug/pprof/symbol\n\n" +
               readFile("/proc/self/status");
    // The kernel separates the arguments with NUL bytes, which the string keeps because it is
    // filled by length.
    if (target == "/debug/pprof/cmdline") return readFile("/proc/self/cmdline");
    if (target == "/debug/pprof/profile") return readFile("/proc/self/stat");
    if (target == "/debug/pprof/symbol") return std::string("num_symbols: 0\n");
    return std::nullopt;
}

void serveConnection(tcp::socket socket) {
    // Lives outside the loop because one read may take in bytes of the next request, which the
    // next round must still find.
    beast::flat_buffer buffer;
    beast::error_code ec;
    for (;;) {
        http::request<http::string_body> request;
        http::read(socket, buffer, request, ec);
        if (ec) return;
        http::response<http::string_body> response;
        response.version(request.version());
        response.keep_alive(request.keep_alive());
        auto body = bodyFor(request.target());
        response.result(body ? http::status::ok : http::status::not_found);
        response.set(http::field::content_type, "text/plain; charset=utf-8");
        response.body() = body ? *body : "404 page not found\n";
        // Sets Content-Length from the body, so it has to follow the body's assignment.
        response.prepare_payload();
        http::write(socket, response, ec);
        if (ec || !response.keep_alive()) return;
    }
}

}  // namespace

void ServeProfiler() {
    try {
        asio::io_context io;
        tcp::acceptor acceptor(io);
        tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), kProfilerPort);
        acceptor.open(endpoint.protocol());
        ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
        // Must precede bind to have effect; it lets a restarted process take the port while old
        // connections linger in TIME_WAIT.
        acceptor.set_option(asio::socket_base::reuse_address(true));
        acceptor.bind(endpoint);
        acceptor.listen();
        for (;;) {
            tcp::socket socket(io);
            acceptor.accept(socket);
            ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
            GuardedThread("Profiler connection", [s = std::move(socket)]() mutable {
                serveConnection(std::move(s));
            }).detach();
        }
    } catch (const std::exception& e) {
        LogLine("profiler:", e.what());
    }
}

}  // namespace vcjuke
