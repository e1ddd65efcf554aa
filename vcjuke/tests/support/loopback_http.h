// A stand-in for an outside HTTP service on 127.0.0.1: every request gets
// the answer a test function gives for its target, and every target is
// recorded. Connections are served one after the other on one thread, each
// closed after its answer.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vcjuke::testing {

struct HttpAnswer {
    int status = 200;
    std::string content_type = "text/plain";
    std::string body;
    std::string location{};  // sent as "Location" when not empty
};

class LoopbackHttp {
public:
    // `answer` runs on the server's thread with the request target
    // ("/path?query"). `address` is any loopback address (127.0.0.0/8).
    explicit LoopbackHttp(std::function<HttpAnswer(const std::string& target)> answer,
                          const std::string& address = "127.0.0.1");
    ~LoopbackHttp();
    LoopbackHttp(const LoopbackHttp&) = delete;
    LoopbackHttp& operator=(const LoopbackHttp&) = delete;

    uint16_t port() const { return port_; }
    // "http://<address>:<port>" followed by `target`.
    std::string Url(const std::string& target) const;
    // "<method> <target>" of every request so far.
    std::vector<std::string> Requests();
    // Connections accepted so far, also those that sent no HTTP request (a
    // TLS client's hello).
    std::size_t Connections();

private:
    void serve();

    std::function<HttpAnswer(const std::string&)> answer_;
    std::string address_;
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::vector<std::string> requests_;
    std::size_t connections_ = 0;
    std::thread thread_;
};

}  // namespace vcjuke::testing
