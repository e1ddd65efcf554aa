/*
 * Accepts HTTP and HTTPS connections on one thread and hands them to others to be served. Serve
 * drives two self-renewing chains on its io_context: Accept, which passes new sockets to Start,
 * and Tick, which tends the worker pool and expires overdue connections. Start applies the limits,
 * then gives a TLS socket its own thread or parks a plain one with the workers. The connection
 * list and the stopped flag are shared under one mutex, so Stop can come from another thread.
 * Serve does nothing unless Listen has succeeded first.
 */
#include "http/http_server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <list>
#include <mutex>

#include "http/connection_workers.h"
#include "http/http_connection.h"
#include "util/guarded_thread.h"

namespace vcjuke {

namespace net = boost::asio;
using tcp = net::ip::tcp;

struct HttpServer::Impl {
    Impl(HttpServerConfig c, std::shared_ptr<router::Handler> h)
        : config(std::move(c)), handler(std::move(h)) {}

    void Accept() {
        auto control = std::make_shared<detail::ConnectionControl>();
        // The new socket belongs to dormant, while this handler runs on ioc. One accept is
        // outstanding at a time: the next is started here or by the retry timer, so a single timer
        // is enough.
        acceptor.async_accept(
            dormant, [this, control](boost::system::error_code ec, tcp::socket socket) {
                if (ec) {
                    if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
                    // Out of descriptors or similar: try again shortly rather
                    // than spinning.
                    retry.expires_after(std::chrono::milliseconds(50));
                    retry.async_wait([this](boost::system::error_code e) {
                        if (!e) Accept();
                    });
                    return;
                }
                Start(control, std::move(socket));
                Accept();
            });
    }

    void Start(const std::shared_ptr<detail::ConnectionControl>& control, tcp::socket socket) {
        // Held to the end, so that Stop either finds the new connection in the list or makes this
        // call see stopped. Reaping first keeps finished connections from counting towards the
        // cap.
        std::lock_guard lock(mutex);
        Reap();
        if (stopped) return;  // the socket closes
        // At the cap, a connection that waits idle for a request makes room.
        if (connections.size() >= config.maxConnections && !ExpireOldestParked()) return;
        boost::system::error_code ec;
        control->client = socket.remote_endpoint(ec).address();
        // The new connection is not in the list yet, hence >=: with a limit of 64, the 64th is
        // admitted and the 65th refused.
        if (ec || ConnectionsOf(control->client) >= config.maxConnectionsPerAddress) return;
        if (config.tls) {
            // TLS keeps a thread per connection.
            control->thread = std::thread([this, control, s = std::move(socket)]() mutable {
                RunGuarded("HTTP connection", [&] {
                    detail::RunConnection(*control, std::move(s), config, *handler);
                });
                // Set last: Reap joins under the mutex once it sees this, and then waits only for
                // the thread to wind up.
                control->finished = true;
            });
            connections.push_back(control);
            return;
        }
        control->pooled =
            detail::MakePooledConnection(*control, std::move(socket), config, *handler);
        // The workers get a reference; the shared pointer in the list keeps the control alive
        // until Reap or Stop. A refused connection is dropped and never listed.
        if (!workers.Park(*control)) {
            control->pooled.reset();
            return;
        }
        connections.push_back(control);
    }

    // Every few milliseconds on the accepting thread: keeps enough workers
    // free, and ends parked connections whose request header is overdue.
    void Tick() {
        workers.Supervise();
        // Ten ticks of 10 ms make an expiry pass about every 100 ms, so an overdue connection can
        // outstay its deadline by about that much.
        if (++ticks % kTicksPerExpiry == 0) ExpireOverdue();
        tick.expires_after(kTick);
        tick.async_wait([this](boost::system::error_code ec) {
            if (!ec) Tick();
        });
    }

    // Shuts a parked connection's socket down: the worker that takes it
    // next reads its end and closes it. False when it was taken meanwhile.
    static bool Expire(detail::ConnectionControl& c) {
        auto parked = detail::ConnectionControl::Park::Parked;
        // The exchange succeeds only from Parked, so a connection that has just left that state
        // keeps its socket.
        if (!c.park.compare_exchange_strong(parked, detail::ConnectionControl::Park::Expired)) {
            return false;
        }
        c.closing = true;  // no longer one of its address's connections
        c.ShutDownSocket();
        return true;
    }

    void ExpireOverdue() {
        std::lock_guard lock(mutex);
        const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count();
        for (const auto& c : connections) {
            if (c->park == detail::ConnectionControl::Park::Parked && c->parkedUntil <= now) {
                Expire(*c);
            }
        }
    }

    // The parked connection that has waited longest; mutex held.
    bool ExpireOldestParked() {
        // The state can change between the scan and Expire, so a lost race scans again, three
        // times at most. An expired connection stays listed until it is finished and reaped.
        for (int attempt = 0; attempt < 3; ++attempt) {
            detail::ConnectionControl* oldest = nullptr;
            for (const auto& c : connections) {
                if (c->park != detail::ConnectionControl::Park::Parked) continue;
                if (!oldest || c->parkedUntil < oldest->parkedUntil) oldest = c.get();
            }
            if (!oldest) return false;
            if (Expire(*oldest)) return true;
        }
        return false;
    }

    // Open connections of a client address; mutex held.
    std::size_t ConnectionsOf(const net::ip::address& client) const {
        std::size_t n = 0;
        for (const auto& c : connections) {
            if (!c->finished && !c->closing && c->client == client) ++n;
        }
        return n;
    }

    // Joins the threads of finished connections; mutex held.
    void Reap() {
        for (auto it = connections.begin(); it != connections.end();) {
            if ((*it)->finished) {
                // A std::thread that is still joinable when destroyed terminates the program, so
                // the join comes before the erase.
                if ((*it)->thread.joinable()) (*it)->thread.join();
                it = connections.erase(it);
            } else {
                ++it;
            }
        }
    }

    static constexpr std::chrono::milliseconds kTick{10};
    static constexpr unsigned kTicksPerExpiry = 10;

    // The order of these members matters: workers is built from config, and the acceptor and
    // timers need ioc to outlive them.
    HttpServerConfig config;
    std::shared_ptr<router::Handler> handler;
    net::io_context ioc{1};
    // Never run: plain sockets are accepted onto it and used through
    // blocking calls, so that no connection makes an event loop of its own.
    net::io_context dormant{1};
    tcp::acceptor acceptor{ioc};
    net::steady_timer retry{ioc};
    net::steady_timer tick{ioc};
    unsigned ticks = 0;
    detail::ConnectionWorkers workers{config.maxConnections};
    std::mutex mutex;  // guards connections and stopped
    std::list<std::shared_ptr<detail::ConnectionControl>> connections;
    bool stopped = false;
};

HttpServer::HttpServer(HttpServerConfig config, std::shared_ptr<router::Handler> handler)
    : impl_(std::make_unique<Impl>(std::move(config), std::move(handler))) {}

// Connections use the config and handler inside Impl by reference, so they are ended before impl_
// goes.
HttpServer::~HttpServer() {
    Stop();
}

std::error_code HttpServer::Listen() {
    boost::system::error_code ec;
    tcp::resolver resolver(impl_->ioc);
    const std::string host = impl_->config.host.empty() ? "0.0.0.0" : impl_->config.host;
    // numeric_service keeps the port from being looked up as a service name. Only the first
    // address found is bound.
    auto results = resolver.resolve(host, std::to_string(impl_->config.port),
                                    tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec) return ec;
    if (results.empty()) return std::make_error_code(std::errc::address_not_available);
    const tcp::endpoint endpoint = *results.begin();
    auto& acceptor = impl_->acceptor;
    acceptor.open(endpoint.protocol(), ec);
    if (ec) return ec;
    // Set before bind, so that a restart is not refused the port while old connections sit in
    // TIME_WAIT. A failure here is not fatal: bind overwrites ec.
    acceptor.set_option(net::socket_base::reuse_address(true), ec);
    acceptor.bind(endpoint, ec);
    if (ec) {
        acceptor.close();
        return ec;
    }
    acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) acceptor.close();
    return ec;
}

std::uint16_t HttpServer::Port() const {
    boost::system::error_code ec;
    auto ep = impl_->acceptor.local_endpoint(ec);
    return ec ? 0 : ep.port();
}

void HttpServer::Serve() {
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->stopped || !impl_->acceptor.is_open()) return;
    }
    impl_->Accept();
    impl_->Tick();
    // Tick keeps a wait pending, so this blocks until Stop stops ioc. If Stop came after the check
    // above, ioc is already stopped and run returns at once.
    impl_->ioc.run();
    boost::system::error_code ignored;
    impl_->acceptor.close(ignored);
}

void HttpServer::Stop() {
    std::list<std::shared_ptr<detail::ConnectionControl>> open;
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->stopped) return;
        impl_->stopped = true;
        // Taken out so that the waiting below happens without the mutex; Start sees stopped and
        // adds no more.
        open = std::move(impl_->connections);
        impl_->connections.clear();
    }
    impl_->ioc.stop();
    // All are told to stop before any thread is joined, so they wind down side by side.
    for (auto& c : open) c->Stop();
    impl_->workers.Stop();
    for (auto& c : open) {
        c->pooled.reset();  // parked ones: no worker runs, none is in the epoll set
        if (c->thread.joinable()) c->thread.join();
    }
}

std::shared_ptr<net::ssl::context> MakeTlsContext(const std::string& certFile,
                                                  const std::string& keyFile, std::string& error) {
    if (certFile.empty() || keyFile.empty()) {
        error = "certificate and key files must both be set";
        return nullptr;
    }
    auto ctx = std::make_shared<net::ssl::context>(net::ssl::context::tls_server);
    boost::system::error_code ec;
    ctx->set_options(net::ssl::context::default_workarounds | net::ssl::context::no_sslv2 |
                         net::ssl::context::no_sslv3 | net::ssl::context::no_tlsv1 |
                         net::ssl::context::no_tlsv1_1 | net::ssl::context::single_dh_use,
                     ec);
    if (!ec) ctx->use_certificate_chain_file(certFile, ec);
    if (ec) {
        error = certFile + ": " + ec.message();
        return nullptr;
    }
    // Loaded after the certificate, so that OpenSSL also checks that the two belong together; a
    // mismatch is reported under the key file's name.
    ctx->use_private_key_file(keyFile, net::ssl::context::pem, ec);
    if (ec) {
        error = keyFile + ": " + ec.message();
        return nullptr;
    }
    return ctx;
}

}  // namespace vcjuke
