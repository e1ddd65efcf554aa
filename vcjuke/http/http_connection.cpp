#include "http/http_connection.h"

#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <charconv>
#include <ctime>
#include <stdexcept>

#include "http/content_sniff.h"
#include "http/deadline_socket.h"
#include "http/http_upgrade.h"
#include "router/path.h"
#include "router/router.h"

namespace vcjuke::detail {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;

namespace {

// Unread body bytes the server is willing to discard to keep a connection.
constexpr std::uint64_t kMaxDrain = 256 * 1024;
// The read buffer a connection keeps while it waits for its next request;
// one grown past it by a long request head is given back.
constexpr std::size_t kKeptReadBuffer = 64 * 1024;
// Body bytes held back before the header is sent, so that short replies get
// a Content-Length.
constexpr std::size_t kPendingLimit = 4096;

bool BodyAllowed(int status) {
    return !(status / 100 == 1 || status == 204 || status == 304);
}

std::string HttpDate() {
    // Formatted once a second per thread: every reply carries it.
    thread_local std::time_t formattedAt = -1;
    thread_local std::string formatted;
    const std::time_t now = std::time(nullptr);
    if (now != formattedAt) {
        char buf[64];
        std::tm tm{};
        gmtime_r(&now, &tm);
        const std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
        formatted.assign(buf, n);
        formattedAt = now;
    }
    return formatted;
}

std::string SanitizeHeaderValue(std::string_view v) {
    std::string out(v);
    for (char& c : out) {
        if (c == '\r' || c == '\n' || c == '\0') c = ' ';
    }
    return out;
}

bool ValidHeaderName(std::string_view name) {
    if (name.empty()) return false;
    for (unsigned char c : name) {
        if (c <= 0x20 || c >= 0x7F || c == ':') return false;
    }
    return true;
}

template <class Stream>
class Connection;

// The same descriptor as a socket of io_context `to`; none on failure (the
// descriptor is closed then).
std::optional<tcp::socket> Rebind(tcp::socket& from, net::io_context& to) {
    beast::error_code ec;
    const auto protocol = from.local_endpoint(ec).protocol();
    if (ec) return std::nullopt;
    const int fd = from.release(ec);
    if (ec) return std::nullopt;
    tcp::socket own(to);
    own.assign(protocol, fd, ec);
    if (ec) {
        ::close(fd);
        return std::nullopt;
    }
    return own;
}

template <class Stream>
class ServerRequest final : public router::Request, public UpgradableRequest {
public:
    ServerRequest(Connection<Stream>& c, const http::request_parser<http::buffer_body>& parser,
                  std::string remote)
        : c_(c), remote_(std::move(remote)) {
        const auto& msg = parser.get();
        method_ = std::string(msg.method_string());
        target_ = std::string(msg.target());
        parts_ = router::SplitTarget(target_);
        for (const auto& field : msg) {
            headers_.Add(std::string(field.name_string()), std::string(field.value()));
        }
        if (auto len = parser.content_length()) contentLength_ = *len;
    }

    std::string_view Method() const override { return method_; }
    std::string_view Target() const override { return target_; }
    std::string_view Path() const override { return parts_.path; }
    std::string_view RawQuery() const override { return parts_.query; }
    bool HasQuery() const override { return parts_.hasQuery; }
    const router::HeaderMap& Headers() const override { return headers_; }
    std::string RemoteAddress() const override { return remote_; }
    std::optional<std::uint64_t> ContentLength() const override { return contentLength_; }
    std::size_t ReadBody(std::span<char> buf, std::error_code& ec) override {
        return c_.ReadBody(buf, ec);
    }
    std::optional<UpgradedConnection> Upgrade() override { return c_.Upgrade(); }

private:
    Connection<Stream>& c_;
    std::string method_, target_;
    router::TargetParts parts_;
    router::HeaderMap headers_;
    std::string remote_;
    std::optional<std::uint64_t> contentLength_;
};

template <class Stream>
class ServerResponse final : public router::ResponseWriter {
public:
    ServerResponse(Connection<Stream>& c, unsigned version, bool keepAlive, bool head)
        : c_(c), version_(version), keepAlive_(keepAlive), head_(head) {}

    router::HeaderMap& Header() override { return header_; }

    void WriteHeader(int status) override {
        if (status_ == 0 && status >= 100 && status <= 999) status_ = status;
    }

    bool Write(std::string_view data) override {
        if (status_ == 0) status_ = 200;
        if (failed_) return false;
        if (data.empty()) return true;
        if (!committed_) {
            pending_.append(data);
            if (pending_.size() < kPendingLimit) return true;
            return Commit(false);
        }
        return SendBody(data);
    }

    void Flush() override {
        if (status_ == 0) status_ = 200;
        if (!committed_) Commit(false);
    }

    // Ends the reply after the handler returned.
    void Finish() {
        if (status_ == 0) status_ = 200;
        if (!committed_) {
            Commit(true);
        }
        if (failed_) return;
        if (framing_ == Framing::Chunked && !head_) {
            if (closeAfter_) c_.MarkClosing();
            if (c_.Send(http::make_chunk_last())) failed_ = true;
        }
        if (framing_ == Framing::Length && written_ < declared_ && !head_ && BodyAllowed(status_)) {
            closeAfter_ = true;  // the reply is short of its declared length
        }
    }

    bool Committed() const { return committed_; }

    // Drops everything of an uncommitted reply, headers included.
    void Reset() {
        header_ = router::HeaderMap();
        pending_.clear();
        status_ = 0;
    }
    bool Failed() const { return failed_; }
    // The connection cannot carry another request after this reply.
    bool CloseAfter() const { return closeAfter_ || failed_; }
    // The handler asked for the connection to close ("Connection: close").
    bool CloseRequested() const { return closeRequested_; }

private:
    enum class Framing { None, Length, Chunked, UntilClose };

    bool Commit(bool final) {
        committed_ = true;
        const bool bodyAllowed = BodyAllowed(status_);

        if (!header_.Has("Content-Type") && !pending_.empty() && bodyAllowed &&
            !header_.Has("Transfer-Encoding")) {
            header_.Set("Content-Type", DetectContentType(pending_));
        }
        for (std::string_view v : header_.Values("Connection")) {
            if (router::EqualsIgnoreCase(v, "close")) closeRequested_ = true;
        }
        if (closeRequested_ || !keepAlive_) closeAfter_ = true;

        http::response<http::buffer_body> res;
        res.version(version_);
        res.result(static_cast<unsigned>(status_));
        std::optional<std::uint64_t> declared;
        for (const auto& [name, value] : header_.Entries()) {
            if (!ValidHeaderName(name)) continue;
            if (router::EqualsIgnoreCase(name, "Content-Length")) {
                std::uint64_t n = 0;
                auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
                if (ec == std::errc() && p == value.data() + value.size()) declared = n;
                continue;
            }
            if (router::EqualsIgnoreCase(name, "Transfer-Encoding") ||
                router::EqualsIgnoreCase(name, "Connection")) {
                continue;
            }
            res.insert(name, SanitizeHeaderValue(value));
        }
        if (!header_.Has("Date")) res.set(http::field::date, HttpDate());

        if (!bodyAllowed) {
            framing_ = Framing::None;
        } else if (declared) {
            framing_ = Framing::Length;
            declared_ = *declared;
            res.content_length(*declared);
        } else if (final) {
            framing_ = Framing::Length;
            declared_ = pending_.size();
            res.content_length(declared_);
        } else if (version_ >= 11) {
            framing_ = Framing::Chunked;
            res.chunked(true);
        } else {
            framing_ = Framing::UntilClose;
            closeAfter_ = true;
        }
        res.keep_alive(!closeAfter_);
        // The reply ends here and the connection with it: see MarkClosing.
        if (final && closeAfter_) c_.MarkClosing();

        if (!pending_.empty() && !head_ && framing_ == Framing::Length &&
            pending_.size() <= declared_) {
            // A short reply leaves in one write, header and body together.
            res.body().data = pending_.data();
            res.body().size = pending_.size();
            res.body().more = false;
            http::response_serializer<http::buffer_body> whole{res};
            if (c_.WriteMessage(whole)) {
                failed_ = true;
                return false;
            }
            written_ += pending_.size();
            pending_.clear();
            return true;
        }
        http::response_serializer<http::buffer_body> sr{res};
        if (c_.WriteHeader(sr)) {
            failed_ = true;
            return false;
        }
        if (!pending_.empty()) {
            std::string first = std::move(pending_);
            pending_.clear();
            return SendBody(first);
        }
        return true;
    }

    bool SendBody(std::string_view data) {
        if (head_ || framing_ == Framing::None) return true;
        if (framing_ == Framing::Length) {
            const std::uint64_t room = declared_ - written_;
            if (data.size() > room) {
                data = data.substr(0, room);  // never write past the declared length
            }
            if (data.empty()) return false;
            if (closeAfter_ && data.size() == room) c_.MarkClosing();
        }
        beast::error_code ec;
        if (framing_ == Framing::Chunked) {
            ec = c_.Send(http::make_chunk(net::const_buffer(data.data(), data.size())));
        } else {
            ec = c_.Send(net::const_buffer(data.data(), data.size()));
        }
        if (ec) {
            failed_ = true;
            return false;
        }
        written_ += data.size();
        return true;
    }

    Connection<Stream>& c_;
    unsigned version_;
    bool keepAlive_;
    bool head_;
    router::HeaderMap header_;
    int status_ = 0;
    bool committed_ = false;
    bool failed_ = false;
    bool closeAfter_ = false;
    bool closeRequested_ = false;
    std::string pending_;
    Framing framing_ = Framing::None;
    std::uint64_t declared_ = 0;
    std::uint64_t written_ = 0;
};

template <class Stream>
class Connection {
public:
    Connection(ConnectionControl& control, Stream stream, const HttpServerConfig& config,
               router::Handler& handler, std::string remote)
        : control_(control),
          stream_(std::move(stream)),
          config_(config),
          handler_(handler),
          remote_(std::move(remote)),
          io_(beast::get_lowest_layer(stream_).socket().native_handle()) {
        if constexpr (!kTls) {
            control_.WatchSocket(io_.NativeHandle());
            if (!io_.MakeBlocking()) dead_ = true;
        }
    }

    // Serves the connection on the calling thread until it ends.
    void Run() {
        if constexpr (kTls) {
            Tcp().expires_after(config_.headerTimeout);
            if (Drive([&](auto h) { stream_.async_handshake(net::ssl::stream_base::server, h); })) {
                return;
            }
        }
        while (!dead_ && ServeOne()) {
        }
        Close();
    }

    // Serves requests while their bytes are at hand; true when the
    // connection waits for the next request with nothing buffered.
    bool ServeAvailable() {
        while (!dead_ && ServeOne()) {
            if (buffer_.size() == 0) return true;
        }
        Close();
        return false;
    }

    std::chrono::steady_clock::time_point HeaderDeadline() const {
        return headerStart_ + config_.headerTimeout;
    }

    int NativeHandle() const { return io_.NativeHandle(); }

    // Operations used by request and response.

    std::size_t ReadBody(std::span<char> buf, std::error_code& ec) {
        ec.clear();
        if (!parser_ || parser_->is_done() || buf.empty()) return 0;
        if (bodyError_) {
            ec = bodyError_;
            return 0;
        }
        if (expectContinue_ && !sentContinue_) {
            sentContinue_ = true;
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            if (auto e = Send(net::const_buffer(kContinue.data(), kContinue.size()))) {
                bodyError_ = e;
                ec = e;
                return 0;
            }
        }
        for (;;) {
            if (parser_->is_done()) return 0;
            auto& body = parser_->get().body();
            body.data = buf.data();
            body.size = buf.size();
            const auto now = std::chrono::steady_clock::now();
            const auto deadline = BodyDeadline();
            if (deadline <= now) {
                bodyError_ = beast::error::timeout;
                ec = bodyError_;
                return 0;
            }
            const auto readBy = std::min(now + config_.bodyReadTimeout, deadline);
            beast::error_code e;
            if constexpr (kTls) {
                Tcp().expires_at(readBy);
                e = Drive([&](auto h) { http::async_read_some(stream_, buffer_, *parser_, h); });
                if (!dead_) Tcp().expires_never();
            } else {
                io_.SetReadDeadline(readBy);
                e = Blocking(
                    [&](beast::error_code& ec) { http::read_some(io_, buffer_, *parser_, ec); });
            }
            if (e == http::error::need_buffer) e = {};
            const std::size_t n = buf.size() - parser_->get().body().size;
            bodyBytesRead_ += n;
            if (e) {
                bodyError_ = e;
                ec = e;
                return n;
            }
            if (n > 0) return n;
        }
    }

    std::optional<UpgradedConnection> Upgrade() {
        if (upgraded_ || dead_ || !response_ || response_->Committed()) return std::nullopt;
        if constexpr (!kTls) {
            // The handler runs the stream's io_context: it must be this
            // connection's own.
            if (!OnOwnContext() && !MoveToOwnContext()) return std::nullopt;
            io_.ClearTimeouts();
        }
        // Ready for the handler's own operations. A stop that came before
        // this restart would be lost by it: the flag, set before the stop,
        // catches that case.
        control_.ioc.restart();
        if (control_.stopping) {
            dead_ = true;
            return std::nullopt;
        }
        upgraded_ = true;
        Tcp().expires_never();
        control_.WatchSocket(Tcp().socket().native_handle());
        UpgradedConnection u;
        u.request = &parser_->get();
        if constexpr (kTls) {
            u.tls = &stream_;
        } else {
            u.plain = &Tcp();
        }
        u.buffered = &buffer_;
        return u;
    }

    // Called before the last bytes of a reply after which the connection
    // closes: once the client has them it may connect again at once, and
    // this connection must no longer count against its address's cap.
    void MarkClosing() { control_.closing = true; }

    template <class Buffers>
    beast::error_code Send(const Buffers& buffers) {
        return TimedWrite([&](auto h) { net::async_write(stream_, buffers, h); },
                          [&](beast::error_code& ec) { net::write(io_, buffers, ec); });
    }

    beast::error_code WriteHeader(http::response_serializer<http::buffer_body>& sr) {
        return TimedWrite([&](auto h) { http::async_write_header(stream_, sr, h); },
                          [&](beast::error_code& ec) { http::write_header(io_, sr, ec); });
    }

    // A whole message, or what a serializer has left of one.
    template <class MessageOrSerializer>
    beast::error_code WriteMessage(MessageOrSerializer& sr) {
        return TimedWrite([&](auto h) { http::async_write(stream_, sr, h); },
                          [&](beast::error_code& ec) { http::write(io_, sr, ec); });
    }

private:
    static constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;

    beast::tcp_stream& Tcp() {
        if constexpr (!kTls) {
            if (moved_) return *moved_;
        }
        return beast::get_lowest_layer(stream_);
    }

    bool OnOwnContext() { return &Tcp().socket().get_executor().context() == &control_.ioc; }

    // Rebinds the plain socket to control_.ioc (same descriptor).
    bool MoveToOwnContext() {
        std::optional<tcp::socket> own = Rebind(Tcp().socket(), control_.ioc);
        if (!own) {
            dead_ = true;
            return false;
        }
        moved_.emplace(std::move(*own));
        return true;
    }

    // A write that must complete within the write time-out: started
    // asynchronously on TLS, run blocking on a plain socket.
    template <class Initiate, class Run>
    beast::error_code TimedWrite(Initiate&& initiate, Run&& run) {
        if constexpr (kTls) {
            Tcp().expires_after(config_.writeTimeout);
            beast::error_code ec = Drive(std::forward<Initiate>(initiate));
            if (!dead_) Tcp().expires_never();
            return ec;
        } else {
            io_.SetWriteDeadline(std::chrono::steady_clock::now() + config_.writeTimeout);
            return Blocking(std::forward<Run>(run));
        }
    }

    // Runs one blocking operation of a plain connection; the server's Stop
    // shuts the socket down, which ends it.
    template <class Run>
    beast::error_code Blocking(Run&& run) {
        if (dead_) return net::error::operation_aborted;
        if (control_.stopping) {
            dead_ = true;
            return net::error::operation_aborted;
        }
        beast::error_code ec;
        try {
            run(ec);
        } catch (const std::length_error&) {
            return http::error::header_limit;  // as in Drive
        }
        if (control_.stopping) dead_ = true;
        return ec;
    }

    // When the next body bytes must have arrived: a client that keeps the
    // minimum average rate is always ahead of it.
    std::chrono::steady_clock::time_point BodyDeadline() const {
        const std::uint64_t rate = std::max<std::uint64_t>(config_.minBodyBytesPerSecond, 1);
        const auto allowance = std::chrono::milliseconds(bodyBytesRead_ * 1000 / rate);
        return bodyStart_ + config_.bodyTimeBase + allowance;
    }

    // Runs one asynchronous operation to completion on this thread.
    template <class Initiate>
    beast::error_code Drive(Initiate&& initiate) {
        if (dead_) return net::error::operation_aborted;
        control_.ioc.restart();
        if (control_.stopping) {
            dead_ = true;
            return net::error::operation_aborted;
        }
        beast::error_code result;
        bool done = false;
        initiate([&result, &done](beast::error_code ec, auto&&...) {
            result = ec;
            done = true;
        });
        try {
            control_.ioc.run();
        } catch (const std::length_error&) {
            // Beast's header fields cannot hold a single name or value of
            // 64 KiB or more and throw while such a header is read: that is
            // a header too large, whatever the total header limit says.
            return http::error::header_limit;
        }
        if (!done) {
            // Stopped while the operation was pending: nothing may run on
            // this io_context again.
            dead_ = true;
            return net::error::operation_aborted;
        }
        return result;
    }

    // Serves one request; false when the connection must end.
    bool ServeOne() {
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(config_.maxHeaderBytes));
        parser_->body_limit(boost::none);
        expectContinue_ = sentContinue_ = false;
        bodyError_ = {};

        beast::error_code ec;
        if constexpr (kTls) {
            Tcp().expires_after(config_.headerTimeout);
            ec = Drive([&](auto h) { http::async_read_header(stream_, buffer_, *parser_, h); });
            if (dead_) return false;
            Tcp().expires_never();
        } else {
            io_.SetReadDeadline(headerStart_ + config_.headerTimeout);
            ec = Blocking(
                [&](beast::error_code& e) { http::read_header(io_, buffer_, *parser_, e); });
            if (dead_) return false;
        }
        bodyStart_ = std::chrono::steady_clock::now();
        bodyBytesRead_ = 0;
        if (ec) {
            if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
                ec == net::error::eof || ec == net::error::connection_reset) {
                return false;
            }
            SendPlainError(ec == http::error::header_limit ? 431 : 400);
            return false;
        }

        const auto& msg = parser_->get();
        const router::TargetParts parts = router::SplitTarget(msg.target());
        if (!(parts.path.starts_with('/') || parts.path == "*") ||
            !router::PercentDecode(parts.path)) {
            SendPlainError(400);
            return false;
        }
        // Transfer codings that do not end in "chunked" leave the body's end
        // to guesswork, so a proxy in front could see a second request where
        // this server sees a body (RFC 9112, 6.3): refuse and close.
        if (msg.count(http::field::transfer_encoding) > 0 && !parser_->chunked()) {
            SendPlainError(400);
            return false;
        }
        expectContinue_ = msg.version() >= 11 &&
                          router::EqualsIgnoreCase(msg[http::field::expect], "100-continue");

        if constexpr (!kTls) {
            // A handler that takes the connection over finds its event loop
            // made before it runs (and before the handler makes others).
            if (msg.count(http::field::upgrade) > 0 && !OnOwnContext()) MoveToOwnContext();
        }
        ServerRequest<Stream> request(*this, *parser_, remote_);
        ServerResponse<Stream> response(*this, msg.version(), msg.keep_alive(),
                                        msg.method() == http::verb::head);
        response_ = &response;
        struct ResetResponse {
            ServerResponse<Stream>*& r;
            ~ResetResponse() { r = nullptr; }
        } resetResponse{response_};
        try {
            handler_.ServeHTTP(response, request);
        } catch (...) {
            if (upgraded_) return EndUpgrade();
            // A failing handler ends its connection; the client gets a 500
            // when nothing was sent yet.
            if (!response.Committed()) {
                response.Reset();
                response.Header().Set("Connection", "close");
                router::StatusReply(response, 500);
            }
            response.Finish();
            return false;
        }
        if (upgraded_) return EndUpgrade();
        response.Finish();
        if (dead_ || response.Failed()) return false;
        if (response.CloseRequested()) {
            Linger();
            return false;
        }
        if (response.CloseAfter() || control_.stopping) {
            if (!parser_->is_done()) Linger();
            return false;
        }
        if (!DrainBody()) {
            Linger();  // the client may still be sending what nobody reads
            return false;
        }
        // A waiting connection keeps nothing of its last request: a client
        // could otherwise hold a megabyte head per connection as long as it
        // keeps the connection open.
        parser_.reset();
        if (buffer_.capacity() > kKeptReadBuffer) buffer_.shrink_to_fit();
        headerStart_ = std::chrono::steady_clock::now();
        return true;
    }

    // After a taken-over connection: nothing more is served on it.
    bool EndUpgrade() {
        control_.WatchSocket(-1);
        dead_ = true;  // the handler may have left operations behind
        return false;
    }

    // Discards what the handler left of a small body so that the connection
    // can carry the next request.
    bool DrainBody() {
        if (parser_->is_done()) return true;
        if (bodyError_) return false;
        if (expectContinue_ && !sentContinue_) return false;  // the client still waits
        if (auto len = parser_->content_length_remaining(); len && *len > kMaxDrain) return false;
        char scratch[16384];
        std::uint64_t drained = 0;
        std::error_code ec;
        while (!parser_->is_done()) {
            const std::size_t n = ReadBody(std::span<char>(scratch, sizeof scratch), ec);
            if (ec) return false;
            drained += n;
            if (drained > kMaxDrain) return false;
        }
        return true;
    }

    void SendPlainError(int status) {
        http::response<http::string_body> res;
        res.version(11);
        res.result(static_cast<unsigned>(status));
        res.set(http::field::content_type, "text/plain; charset=utf-8");
        res.set(http::field::date, HttpDate());
        res.keep_alive(false);
        res.body() = std::string(router::StatusText(status)) + "\n";
        res.prepare_payload();
        WriteMessage(res);
        Linger();
    }

    // Half-closes and waits briefly, so that a reply sent before the request
    // was read reaches the client.
    void Linger() {
        if (dead_) return;
        MarkClosing();
        if constexpr (kTls) {
            net::steady_timer timer(control_.ioc, config_.closeLinger);
            Drive([&](auto h) { timer.async_wait(h); });
        } else {
            beast::error_code ignored;
            Tcp().socket().shutdown(tcp::socket::shutdown_send, ignored);
            io_.WaitForHangUp(std::chrono::steady_clock::now() + config_.closeLinger);
        }
    }

    void Close() {
        beast::error_code ignored;
        if constexpr (kTls) {
            if (!dead_) {
                Tcp().expires_after(std::chrono::seconds(2));
                Drive([&](auto h) { stream_.async_shutdown(h); });
            }
        }
        control_.WatchSocket(-1);
        MarkClosing();  // the client may see the end before the server has reaped it
        Tcp().socket().shutdown(tcp::socket::shutdown_both, ignored);
        Tcp().socket().close(ignored);
    }

    ConnectionControl& control_;
    Stream stream_;
    const HttpServerConfig& config_;
    router::Handler& handler_;
    std::string remote_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::buffer_body>> parser_;
    bool expectContinue_ = false;
    bool sentContinue_ = false;
    beast::error_code bodyError_;
    std::chrono::steady_clock::time_point bodyStart_;
    std::uint64_t bodyBytesRead_ = 0;
    bool dead_ = false;
    bool upgraded_ = false;
    ServerResponse<Stream>* response_ = nullptr;
    DeadlineSocket io_;  // a plain connection's blocking calls
    // A plain connection's socket moved to control_.ioc for a takeover.
    std::optional<beast::tcp_stream> moved_;
    // When the wait for the next request's header began.
    std::chrono::steady_clock::time_point headerStart_ = std::chrono::steady_clock::now();
};

class PlainPooledConnection final : public PooledConnection {
public:
    PlainPooledConnection(ConnectionControl& control, tcp::socket socket,
                          const HttpServerConfig& config, router::Handler& handler,
                          std::string remote)
        : control_(control),
          c_(control, beast::tcp_stream(std::move(socket)), config, handler, std::move(remote)) {}
    ~PlainPooledConnection() override {
        control_.WatchSocket(-1);  // before the descriptor closes
    }

    bool ServeAvailable() override { return c_.ServeAvailable(); }
    std::chrono::steady_clock::time_point HeaderDeadline() const override {
        return c_.HeaderDeadline();
    }
    int NativeHandle() const override { return c_.NativeHandle(); }

private:
    ConnectionControl& control_;
    Connection<beast::tcp_stream> c_;
};

std::string FormatEndpoint(const tcp::socket& s) {
    beast::error_code ec;
    auto ep = s.remote_endpoint(ec);
    if (ec) return {};
    const std::string addr = ep.address().to_string();
    if (ep.address().is_v6()) return "[" + addr + "]:" + std::to_string(ep.port());
    return addr + ":" + std::to_string(ep.port());
}

}  // namespace

std::unique_ptr<PooledConnection> MakePooledConnection(ConnectionControl& control,
                                                       tcp::socket socket,
                                                       const HttpServerConfig& config,
                                                       router::Handler& handler) {
    std::string remote = FormatEndpoint(socket);
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    return std::make_unique<PlainPooledConnection>(control, std::move(socket), config, handler,
                                                   std::move(remote));
}

void RunConnection(ConnectionControl& control, tcp::socket socket, const HttpServerConfig& config,
                   router::Handler& handler) {
    if (&socket.get_executor().context() != &control.ioc) {
        std::optional<tcp::socket> own = Rebind(socket, control.ioc);
        if (!own) return;
        socket = std::move(*own);
    }
    std::string remote = FormatEndpoint(socket);
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    beast::tcp_stream tcpStream(std::move(socket));
    if (config.tls) {
        Connection<beast::ssl_stream<beast::tcp_stream>> c(
            control, beast::ssl_stream<beast::tcp_stream>(std::move(tcpStream), *config.tls),
            config, handler, std::move(remote));
        c.Run();
    } else {
        Connection<beast::tcp_stream> c(control, std::move(tcpStream), config, handler,
                                        std::move(remote));
        c.Run();
    }
}

}  // namespace vcjuke::detail
