/*
 * Answers HTTP requests on one background thread, which accepts, reads, records, calls the
 * callback, responds and closes before taking the next connection. The request list and connection
 * count are shared with the test's thread under a mutex, while an atomic flag and a final
 * connection to itself end the loop.
 */
#include "loopback_http.h"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace vcjuke::testing {

namespace http = boost::beast::http;
using boost::asio::ip::tcp;

LoopbackHttp::LoopbackHttp(std::function<HttpAnswer(const std::string& target)> answer,
                           const std::string& address)
    : answer_(std::move(answer)),
      address_(address),
      acceptor_(io_, tcp::endpoint(boost::asio::ip::make_address(address), 0)) {
    // The acceptor was bound to port 0, so the real number is known only from its local endpoint.
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { serve(); });
}

LoopbackHttp::~LoopbackHttp() {
    // Set before the wake-up connection, so that the loop sees the flag once accept returns.
    stopping_ = true;
    // Wake the blocking accept with one last connection.
    boost::system::error_code ec;
    tcp::socket wake(io_);
    wake.connect(tcp::endpoint(boost::asio::ip::make_address(address_), port_), ec);
    thread_.join();
}

std::string LoopbackHttp::Url(const std::string& target) const {
    return "http://" + address_ + ":" + std::to_string(port_) + target;
}

std::vector<std::string> LoopbackHttp::Requests() {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t LoopbackHttp::Connections() {
    std::lock_guard lock(mutex_);
    return connections_;
}

void LoopbackHttp::serve() {
    while (!stopping_) {
        boost::system::error_code ec;
        tcp::socket socket(io_);
        acceptor_.accept(socket, ec);
        // After the wake-up connection this goes back to the loop condition, which ends the thread
        // without counting that connection.
        if (ec || stopping_) continue;
        {
            std::lock_guard lock(mutex_);
            ++connections_;
        }
        boost::beast::flat_buffer buffer;
        http::request<http::string_body> request;
        http::read(socket, buffer, request, ec);
        if (ec) continue;
        const std::string target(request.target());
        {
            std::lock_guard lock(mutex_);
            // Recorded before the answer is sent, so a client that has its response finds its
            // request in the list.
            requests_.push_back(std::string(request.method_string()) + " " + target);
        }
        const HttpAnswer answer = answer_(target);
        http::response<http::string_body> response{static_cast<http::status>(answer.status),
                                                   request.version()};
        response.set(http::field::content_type, answer.content_type);
        if (!answer.location.empty()) response.set(http::field::location, answer.location);
        response.keep_alive(false);
        response.body() = answer.body;
        response.prepare_payload();
        // A HEAD response carries the headers of the full answer, with the length prepared from
        // its body, but not the body itself.
        if (request.method() == http::verb::head) {
            http::response_serializer<http::string_body> header_only{response};
            http::write_header(socket, header_only, ec);
        } else {
            http::write(socket, response, ec);
        }
        socket.shutdown(tcp::socket::shutdown_both, ec);
    }
}

}  // namespace vcjuke::testing
