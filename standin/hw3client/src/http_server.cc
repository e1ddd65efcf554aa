/*
 * Serves HTTP with blocking calls, using one thread to accept and one thread per connection. The
 * accept thread polls the listening socket and starts a connection thread, which reads requests in
 * a loop, passes each to the handler and carries out the reply: answer, delay, hang or close. The
 * listener can be closed and opened again while accepted connections go on; stopping ends both.
 * Two mutexes keep this apart, one for the listener and one for the connection list and its
 * descriptors.
 */
#include "http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace standin {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// Waits until the peer closes, `ms` pass (0: no limit) or `stopping` is set.
// Returns true when the peer closed.
bool WaitForPeerClose(int fd, int64_t ms, const std::atomic<bool>& stopping) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!stopping) {
        // The wait is cut into slices of at most 100 ms so that a change of `stopping` is noticed
        // soon, even without a limit.
        int timeout = 100;
        if (ms > 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0) return false;
            timeout = static_cast<int>(std::min<int64_t>(left, 100));
        }
        // POLLIN is not asked for, so further request bytes from the peer do not end the wait;
        // only a closed or broken connection does.
        pollfd waiting{fd, POLLRDHUP, 0};
        if (::poll(&waiting, 1, timeout) > 0 &&
            (waiting.revents & (POLLRDHUP | POLLHUP | POLLERR))) {
            return true;
        }
    }
    return false;
}

}  // namespace

HttpServer::HttpServer(std::string host, uint16_t port, Handler handler)
    : host_(std::move(host)), port_(port), handler_(std::move(handler)) {}

HttpServer::~HttpServer() {
    Stop();
}

// Returns an empty text on success, also when the listener is already open, and otherwise the
// reason. A failed call leaves the state unchanged, so it can be tried again.
std::string HttpServer::Open() {
    std::lock_guard lock(listener_mu_);
    if (listen_fd_ >= 0) return "";
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    if (::inet_pton(AF_INET, host_.c_str(), &address.sin_addr) != 1) {
        return "not an IPv4 address: " + host_;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::string("socket: ") + std::strerror(errno);
    // Lets a restarted client bind over connections in TIME_WAIT, never over
    // a listener that still runs.
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 64) != 0) {
        const std::string error = std::string("bind tcp ") + host_ + ":" + std::to_string(port_) +
                                  ": " + std::strerror(errno);
        ::close(fd);
        return error;
    }
    listen_fd_ = fd;
    // Must be cleared before the thread starts; left over from an earlier CloseListener, it would
    // end the new loop at once.
    accept_stop_ = false;
    accept_thread_ = std::thread([this, fd] { AcceptLoop(fd); });
    return "";
}

void HttpServer::CloseListener() {
    std::lock_guard lock(listener_mu_);
    accept_stop_ = true;
    // The thread is joined before the descriptor is closed, so the loop never polls a number that
    // may already belong to something else. Joining with listener_mu_ held is possible because
    // AcceptLoop does not take that mutex.
    if (accept_thread_.joinable()) accept_thread_.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = -1;
}

bool HttpServer::IsListening() const {
    std::lock_guard lock(listener_mu_);
    return listen_fd_ >= 0;
}

// Must not be called from a connection's own thread, for instance in the handler, since it joins
// those threads. The accept thread ends first, so no connection can be added after the list is
// taken.
void HttpServer::Stop() {
    stopping_ = true;
    CloseListener();
    std::list<std::unique_ptr<Connection>> connections;
    {
        std::lock_guard lock(connections_mu_);
        // Wakes threads that are blocked in a read or write on their socket.
        for (auto& connection : connections_) ::shutdown(connection->fd, SHUT_RDWR);
        connections.swap(connections_);
    }
    // Joined without connections_mu_, which Serve needs for its last steps; holding it here would
    // deadlock.
    for (auto& connection : connections) {
        if (connection->thread.joinable()) connection->thread.join();
    }
}

// The caller holds connections_mu_. Serve sets `done` under the same mutex as its last step, so
// the join waits only for a thread that is about to return. Finished connections stay in the list
// until the next accept or Stop.
void HttpServer::ReapFinished() {
    for (auto it = connections_.begin(); it != connections_.end();) {
        if ((*it)->done) {
            (*it)->thread.join();
            it = connections_.erase(it);
        } else {
            ++it;
        }
    }
}

void HttpServer::AcceptLoop(int listen_fd) {
    while (!accept_stop_) {
        pollfd waiting{listen_fd, POLLIN, 0};
        // A timeout and an error both lead back to the check of accept_stop_, at most 100 ms apart
        // while nothing arrives.
        if (::poll(&waiting, 1, 100) <= 0) continue;
        const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard lock(connections_mu_);
        ReapFinished();
        if (stopping_) {
            ::close(fd);
            continue;
        }
        auto connection = std::make_unique<Connection>();
        connection->fd = fd;
        // The list owns the connection through a pointer, so this reference stays valid while
        // other entries come and go.
        Connection& ref = *connection;
        connections_.push_back(std::move(connection));
        // Started with the mutex held: Serve cannot set `done` before it is released, so `thread`
        // is assigned by the time anyone joins it.
        ref.thread = std::thread([this, &ref] { Serve(ref); });
    }
}

void HttpServer::Serve(Connection& connection) {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    beast::error_code ec;
    socket.assign(asio::ip::tcp::v4(), connection.fd, ec);
    if (ec) ::close(connection.fd);  // not adopted by the socket
    // Lives across requests, because a read may already have fetched the start of the next one.
    // The parser takes one message only and is made anew each time.
    beast::flat_buffer buffer;
    while (!ec && !stopping_) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(kBodyLimit);
        // The header is read apart from the body so that the 100-continue below can go out before
        // the body is awaited.
        http::read_header(socket, buffer, parser, ec);
        if (!ec && beast::iequals(parser.get()[http::field::expect], "100-continue")) {
            // curl waits a second for this before it sends a large body.
            http::response<http::empty_body> go_on{http::status::continue_, 11};
            http::write(socket, go_on, ec);
        }
        if (!ec && !parser.is_done()) http::read(socket, buffer, parser, ec);
        // Checked ahead of the general error exit so that the client gets a 413. The connection
        // then ends, as the rest of the body is still unread.
        if (ec == http::error::body_limit) {
            http::response<http::string_body> refusal{http::status::payload_too_large, 11};
            refusal.set(http::field::content_type, "application/json");
            refusal.body() = R"({"success":false,"error":"body too large"})";
            refusal.keep_alive(false);
            refusal.prepare_payload();
            http::write(socket, refusal, ec);
            break;
        }
        if (ec) break;
        const auto& message = parser.get();
        HttpRequest request;
        request.method = std::string(message.method_string());
        request.target = std::string(message.target());
        request.body = message.body();
        request.chunked = parser.chunked();
        request.content_type = std::string(message[http::field::content_type]);

        // Runs on this connection's thread, so the handler may be called by several threads at
        // once. Whichever way the reply is carried out, its `after` runs once, when the answer,
        // wait or close has been decided.
        HttpReply reply = handler_(request);
        if (reply.action == HttpReply::Action::kClose) {
            if (reply.after) reply.after();
            break;
        }
        if (reply.action == HttpReply::Action::kHang) {
            WaitForPeerClose(connection.fd, reply.hang_ms, stopping_);
            if (reply.after) reply.after();
            break;
        }
        // If the peer leaves during the delay, no answer is written. When Stop cuts the delay
        // short, the wait returns false and the answer is still tried.
        if (reply.delay_ms > 0 && WaitForPeerClose(connection.fd, reply.delay_ms, stopping_)) {
            if (reply.after) reply.after();
            break;
        }
        http::response<http::string_body> response{static_cast<http::status>(reply.status),
                                                   message.version()};
        response.set(http::field::server, "hw3client-standin");
        response.set(http::field::content_type, "application/json");
        response.keep_alive(message.keep_alive());
        response.body() = std::move(reply.body);
        response.prepare_payload();
        http::write(socket, response, ec);
        if (reply.after) reply.after();
        if (!message.keep_alive()) break;
    }
    socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    // The descriptor is closed with the socket; Stop() may still shut it down
    // until this connection is reaped, so keep the number reserved until then.
    std::lock_guard lock(connections_mu_);
    socket.close(ec);
    connection.fd = -1;
    connection.done = true;
}

}  // namespace standin
