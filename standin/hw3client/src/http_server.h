// The plug-in's HTTP/1.1 server on the same port number as its UDP socket.
// One thread per connection, because the bot sends from several threads at
// once and long-polls and hang faults block. Bodies may come with
// Content-Length or chunked; every reply carries Content-Length.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "plugin.h"

namespace standin {

class HttpServer {
public:
    using Handler = std::function<HttpReply(const HttpRequest&)>;

    // Bodies above this are refused with 413 (the bot cuts avatars at 1 MiB).
    static constexpr uint64_t kBodyLimit = 16 * 1024 * 1024;

    HttpServer(std::string host, uint16_t port, Handler handler);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds, listens and starts accepting. Returns the error text, empty on success.
    std::string Open();
    // Stops accepting; open connections carry on. Safe from a connection thread.
    void CloseListener();
    bool IsListening() const;
    // Closes the listener and every connection and waits for their threads.
    // Not from a connection thread.
    void Stop();

private:
    struct Connection {
        int fd = -1;
        std::thread thread;
        std::atomic<bool> done{false};
    };

    void AcceptLoop(int listen_fd);
    void Serve(Connection& connection);
    void ReapFinished();  // caller holds connections_mu_

    const std::string host_;
    const uint16_t port_;
    const Handler handler_;

    mutable std::mutex listener_mu_;  // guards listen_fd_ and accept_thread_
    int listen_fd_ = -1;
    std::thread accept_thread_;
    std::atomic<bool> accept_stop_{false};

    std::mutex connections_mu_;  // taken after listener_mu_ when both are held
    std::list<std::unique_ptr<Connection>> connections_;
    std::atomic<bool> stopping_{false};
};

}  // namespace standin
