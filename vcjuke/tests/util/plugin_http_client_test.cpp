#include "util/plugin_http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>

namespace vcjuke {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using namespace std::chrono_literals;

// A small HTTP/1.1 server on 127.0.0.1 with an ephemeral port, one thread per
// connection. Routes:
//   /echo    replies 200 with "<method> <content-type or -> <body>"
//   /fail    replies 500 "oops"
//   /silent  reads the request and never replies
//   /big     replies with 100000 bytes
//   /count   replies with the size of the request body and its first bytes
//   /moved   replies 302 to /echo
// Every request is recorded with its headers.
class TestHttpServer {
public:
    TestHttpServer() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        accept_thread_ = std::thread([this] { AcceptLoop(); });
    }
    ~TestHttpServer() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        stop_cv_.notify_all();
        // A blocking accept does not wake on close; a last connection does.
        beast::error_code ignored;
        tcp::socket wake(io_);
        wake.connect(acceptor_.local_endpoint(), ignored);
        accept_thread_.join();
        acceptor_.close(ignored);
        for (auto& t : connections_) t.join();
    }

    std::string Url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + path;
    }

    // The header block of the last request, lower-case names.
    std::string LastHeaders() {
        std::lock_guard lock(mutex_);
        return last_headers_;
    }

private:
    void AcceptLoop() {
        for (;;) {
            beast::error_code ec;
            tcp::socket socket(io_);
            acceptor_.accept(socket, ec);
            if (ec) return;
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            connections_.emplace_back(
                [this, s = std::move(socket)]() mutable { Serve(std::move(s)); });
        }
    }

    void Serve(tcp::socket socket) {
        beast::flat_buffer buffer;
        http::request_parser<http::string_body> parser;
        parser.body_limit(16 * 1024 * 1024);
        beast::error_code ec;
        http::read(socket, buffer, parser, ec);
        if (ec) return;
        const auto& request = parser.get();
        {
            std::lock_guard lock(mutex_);
            std::string headers;
            for (const auto& field : request) {
                std::string name(field.name_string());
                for (char& c : name) c = static_cast<char>(std::tolower(c));
                headers += name + ": " + std::string(field.value()) + "\n";
            }
            last_headers_ = headers;
        }
        http::response<http::string_body> response(http::status::ok, request.version());
        const std::string target(request.target());
        if (target == "/silent") {
            std::unique_lock lock(mutex_);
            stop_cv_.wait(lock, [&] { return stopping_; });
            return;
        } else if (target == "/fail") {
            response.result(http::status::internal_server_error);
            response.body() = "oops";
        } else if (target == "/moved") {
            response.result(http::status::found);
            response.set(http::field::location, "/echo");
        } else if (target == "/big") {
            response.body() = std::string(100000, 'b');
        } else if (target == "/count") {
            response.body() =
                std::to_string(request.body().size()) + " " + request.body().substr(0, 8);
        } else {
            const auto type = request.find(http::field::content_type);
            response.body() = std::string(request.method_string()) + " " +
                              (type == request.end() ? "-" : std::string(type->value())) + " " +
                              request.body();
        }
        response.prepare_payload();
        http::write(socket, response, ec);
        socket.shutdown(tcp::socket::shutdown_both, ec);
    }

    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::thread accept_thread_;
    std::mutex mutex_;
    std::condition_variable stop_cv_;
    bool stopping_ = false;
    std::list<std::thread> connections_;
    std::string last_headers_;
};

class PluginHttpClientTest : public ::testing::Test {
protected:
    TestHttpServer server_;
    PluginHttpClient client_;
};

TEST_F(PluginHttpClientTest, SendsMethodsAndBodiesWithoutExtraHeaders) {
    const struct {
        HttpResult (*call)(PluginHttpClient&, const std::string&);
        const char* expected;
    } cases[] = {
        {[](PluginHttpClient& c, const std::string& url) {
             return c.PostJson(url, R"({"mode":1})", 2s);
         },
         R"(POST - {"mode":1})"},
        {[](PluginHttpClient& c, const std::string& url) { return c.PostJson(url, "", 2s); },
         "POST - "},
        {[](PluginHttpClient& c, const std::string& url) { return c.Get(url, 2s); }, "GET - "},
        {[](PluginHttpClient& c, const std::string& url) { return c.Delete(url, 2s); },
         "DELETE - "},
    };
    for (const auto& c : cases) {
        const HttpResult result = c.call(client_, server_.Url("/echo"));
        ASSERT_TRUE(result.ok()) << result.failure.message;
        EXPECT_EQ(result.response->status, 200);
        EXPECT_EQ(result.response->body, c.expected);
        const std::string headers = server_.LastHeaders();
        EXPECT_EQ(headers.find("accept:"), std::string::npos) << headers;
        EXPECT_EQ(headers.find("expect:"), std::string::npos) << headers;
        EXPECT_EQ(headers.find("user-agent:"), std::string::npos) << headers;
    }

    HttpRequest typed;
    typed.method = "PATCH";
    typed.url = server_.Url("/echo");
    typed.body = "x=1";
    typed.content_type = "application/json";
    const HttpResult result = client_.Perform(typed);
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result.response->body, "PATCH application/json x=1");
}

TEST_F(PluginHttpClientTest, AnyStatusIsAReply) {
    const HttpResult result = client_.PostJson(server_.Url("/fail"), "{}", 2s);
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result.response->status, 500);
    EXPECT_EQ(result.response->body, "oops");
}

TEST_F(PluginHttpClientTest, FollowsRedirectsOnlyWhenAsked) {
    const HttpResult plain = client_.Get(server_.Url("/moved"), 2s);
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ(plain.response->status, 302);

    HttpRequest following;
    following.url = server_.Url("/moved");
    following.timeout = 2s;
    following.follow_redirects = true;
    const HttpResult followed = client_.Perform(following);
    ASSERT_TRUE(followed.ok()) << followed.failure.message;
    EXPECT_EQ(followed.response->status, 200);
    EXPECT_EQ(followed.response->body, "GET - ");
}

TEST_F(PluginHttpClientTest, SilentPeerTimesOut) {
    const auto start = std::chrono::steady_clock::now();
    const HttpResult result = client_.PostJson(server_.Url("/silent"), "{}", 300ms);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.failure.kind, HttpFailureKind::kTimeout);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);  // libcurl may fire a bit early

    HttpRequest idle;
    idle.method = "POST";
    idle.url = server_.Url("/silent");
    idle.body = "x";
    idle.idle_timeout = 1s;
    const HttpResult idled = client_.Perform(idle);
    ASSERT_FALSE(idled.ok());
    EXPECT_EQ(idled.failure.kind, HttpFailureKind::kTimeout);
}

TEST_F(PluginHttpClientTest, FailuresAreValues) {
    // A port nobody listens on: bind one, note it, close it.
    asio::io_context io;
    tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto port = probe.local_endpoint().port();
    probe.close();
    const HttpResult refused = client_.Get("http://127.0.0.1:" + std::to_string(port) + "/x", 2s);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.failure.kind, HttpFailureKind::kTransport);
    EXPECT_FALSE(refused.failure.message.empty());

    for (const char* url : {"http://bad host:1/x", "ftp://127.0.0.1/x", "file:///etc/passwd", ""}) {
        const HttpResult invalid = client_.Get(url, 2s);
        ASSERT_FALSE(invalid.ok()) << url;
        EXPECT_EQ(invalid.failure.kind, HttpFailureKind::kInvalidRequest) << url;
    }
    HttpRequest odd;
    odd.method = "BREW";
    odd.url = server_.Url("/echo");
    EXPECT_EQ(client_.Perform(odd).failure.kind, HttpFailureKind::kInvalidRequest);

    HttpRequest capped;
    capped.url = server_.Url("/big");
    capped.max_response_bytes = 1000;
    EXPECT_EQ(client_.Perform(capped).failure.kind, HttpFailureKind::kResponseTooLarge);
    capped.max_response_bytes = 100000;
    EXPECT_TRUE(client_.Perform(capped).ok());
}

TEST_F(PluginHttpClientTest, StreamsBodiesChunkedOrWithLength) {
    const std::string payload(300000, 'p');
    for (bool known_size : {false, true}) {
        size_t offset = 0;
        HttpRequest upload;
        upload.method = "POST";
        upload.url = server_.Url("/count");
        upload.idle_timeout = 2s;
        upload.body_source = [&](char* buffer, size_t capacity) -> std::ptrdiff_t {
            const size_t n = std::min(capacity, payload.size() - offset);
            std::memcpy(buffer, payload.data() + offset, n);
            offset += n;
            return static_cast<std::ptrdiff_t>(n);
        };
        if (known_size) upload.body_source_size = payload.size();
        const HttpResult result = client_.Perform(upload);
        ASSERT_TRUE(result.ok()) << result.failure.message;
        EXPECT_EQ(result.response->body, "300000 pppppppp");
        const std::string headers = server_.LastHeaders();
        EXPECT_EQ(headers.find("transfer-encoding: chunked") != std::string::npos, !known_size)
            << headers;
        EXPECT_EQ(headers.find("content-type:"), std::string::npos) << headers;
    }

    HttpRequest aborted;
    aborted.method = "POST";
    aborted.url = server_.Url("/count");
    aborted.body_source = [](char*, size_t) -> std::ptrdiff_t { return -1; };
    EXPECT_EQ(client_.Perform(aborted).failure.kind, HttpFailureKind::kAborted);
}

TEST_F(PluginHttpClientTest, ConcurrentRequests) {
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            const auto body = "n" + std::to_string(i);
            const HttpResult r = client_.PostJson(server_.Url("/echo"), body, 5s);
            if (r.ok() && r.response->body == "POST - " + body) ++ok;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 8);
}

}  // namespace
}  // namespace vcjuke
