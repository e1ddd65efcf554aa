#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>

#include "http/gzip_writer.h"
#include "http/reply.h"
#include "http/request_body.h"
#include "support/temp_dir.h"
#include "test_server.h"

namespace {

using namespace webtest;
using router::Params;
using router::Request;
using router::ResponseWriter;

std::string Header(const http::response<http::string_body>& res, std::string_view name) {
    auto it = res.find(name);
    return it == res.end() ? std::string() : std::string(it->value());
}
bool HasHeader(const http::response<http::string_body>& res, std::string_view name) {
    return res.find(name) != res.end();
}

std::shared_ptr<router::Router> AppRouter() {
    auto r = std::make_shared<router::Router>();
    r->GET("/", [](ResponseWriter& w, Request&, const Params&) {
        w.Write("<!DOCTYPE html><html><body>index</body></html>");
    });
    r->GET("/json",
           [](ResponseWriter& w, Request&, const Params&) { w.Write(vcjuke::toJSON(true, 0)); });
    r->GET("/typed", [](ResponseWriter& w, Request&, const Params&) {
        w.Header().Set("Content-Type", "application/json");
        w.Write(vcjuke::kJsonSuccess);
    });
    r->GET("/empty", [](ResponseWriter&, Request&, const Params&) {});
    r->GET("/big", [](ResponseWriter& w, Request&, const Params&) {
        for (int i = 0; i < 100; ++i) w.Write(std::string(1000, 'a' + i % 26));
    });
    r->GET("/forbidden",
           [](ResponseWriter& w, Request&, const Params&) { vcjuke::WriteStatusReply(w, 403); });
    r->GET("/page", vcjuke::compress([](ResponseWriter& w, Request&, const Params&) {
               w.Write("<html><body>");
               w.Write(std::string(10000, 'x'));
               w.Write("</body></html>");
           }));
    r->GET("/gzjson", vcjuke::compress([](ResponseWriter& w, Request&, const Params&) {
               w.Write(R"({"a":1})");
           }));
    r->Handler("GET", "/js/*all",
               vcjuke::compressHandler(Func([](ResponseWriter& w, Request&) { w.Write("x=1;"); })));
    r->GET("/throw", [](ResponseWriter& w, Request&, const Params&) {
        w.Write("partial");
        throw std::runtime_error("handler failed");
    });
    r->POST("/echo", [](ResponseWriter& w, Request& req, const Params&) {
        std::error_code ec;
        auto body = vcjuke::ReadBodyToString(req, 1 << 20, ec);
        if (!body) {
            vcjuke::WriteStatusReply(w, 400);
            return;
        }
        w.Write(*body);
    });
    r->POST("/ignore", [](ResponseWriter& w, Request&, const Params&) { w.Write("ignored"); });
    r->NotFound = Func(vcjuke::notFoundRedirect);
    return r;
}

class ServerTest : public ::testing::Test {
protected:
    RunningServer server{AppRouter()};
    std::uint16_t port = server.Port();
};

TEST_F(ServerTest, RoutesRedirectsAndStatusReplies) {
    auto res = Fetch(port, "GET", "/");
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_EQ(res.body(), "<!DOCTYPE html><html><body>index</body></html>");

    struct Case {
        const char* method;
        const char* target;
        int status;
        const char* location;
    };
    const Case redirects[] = {
        {"GET", "/some/client/path", 301, "/#/some/client/path"},
        {"GET", "/x?y=1", 301, "/#/x?y=1"},
        {"GET", "/a//b/", 301, "/#/a/b/"},
        {"POST", "/nothing", 301, "/#/nothing"},
        {"GET", "/JSON", 301, "/json"},
        {"POST", "/echo/", 307, "/echo"},
    };
    for (const auto& c : redirects) {
        auto r = Fetch(port, c.method, c.target);
        EXPECT_EQ(r.result_int(), c.status) << c.target;
        EXPECT_EQ(Header(r, "Location"), c.location) << c.target;
    }

    for (const char* method : {"POST", "HEAD", "OPTIONS"}) {
        auto r = Fetch(port, method, "/");
        EXPECT_EQ(r.result_int(), 405) << method;
        EXPECT_EQ(Header(r, "Content-Type"), "text/plain; charset=utf-8");
        if (std::string_view(method) != "HEAD") {
            EXPECT_EQ(r.body(), "Method Not Allowed\n");
        }
    }
    auto forbidden = Fetch(port, "GET", "/forbidden");
    EXPECT_EQ(forbidden.result_int(), 403);
    EXPECT_EQ(forbidden.body(), "Forbidden\n");
    EXPECT_EQ(Header(forbidden, "Content-Type"), "text/plain; charset=utf-8");
}

TEST_F(ServerTest, ContentTypeIsSniffedOnlyWhenUnset) {
    auto json = Fetch(port, "GET", "/json");
    EXPECT_EQ(json.body(), R"({"success":true,"code":0})");
    EXPECT_EQ(Header(json, "Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(Header(json, "Content-Length"), "25");

    EXPECT_EQ(Header(Fetch(port, "GET", "/"), "Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(Header(Fetch(port, "GET", "/typed"), "Content-Type"), "application/json");

    auto empty = Fetch(port, "GET", "/empty");
    EXPECT_EQ(empty.result_int(), 200);
    EXPECT_FALSE(HasHeader(empty, "Content-Type"));
    EXPECT_EQ(Header(empty, "Content-Length"), "0");
}

TEST_F(ServerTest, LongRepliesAreChunked) {
    RawClient c(port);
    c.Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
    auto res = c.Read();
    EXPECT_TRUE(c.LastWasChunked());
    EXPECT_FALSE(HasHeader(res, "Content-Length"));
    ASSERT_EQ(res.body().size(), 100000u);
    EXPECT_EQ(res.body().substr(99000, 3), "vvv");

    // The connection stays usable for the next request.
    c.Send("GET /json HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(c.Read().body(), R"({"success":true,"code":0})");
}

TEST_F(ServerTest, GzipOnlyWhenAccepted) {
    auto gz = Fetch(port, "GET", "/page", "Accept-Encoding: gzip, deflate\r\n");
    EXPECT_EQ(Header(gz, "Content-Encoding"), "gzip");
    EXPECT_EQ(Header(gz, "Content-Type"), "text/html; charset=utf-8");
    EXPECT_FALSE(HasHeader(gz, "Vary"));
    EXPECT_EQ(Gunzip(gz.body()), "<html><body>" + std::string(10000, 'x') + "</body></html>");

    auto json = Fetch(port, "GET", "/gzjson", "Accept-Encoding: gzip\r\n");
    EXPECT_EQ(Header(json, "Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(Gunzip(json.body()), R"({"a":1})");

    auto plain = Fetch(port, "GET", "/page", "Accept-Encoding: deflate, br\r\n");
    EXPECT_FALSE(HasHeader(plain, "Content-Encoding"));
    EXPECT_EQ(plain.body().size(), 10026u);

    auto js = Fetch(port, "GET", "/js/base.js");
    EXPECT_EQ(Header(js, "Vary"), "Accept-Encoding");
    EXPECT_EQ(js.body(), "x=1;");
    auto jsGz = Fetch(port, "GET", "/js/base.js", "Accept-Encoding: gzip\r\n");
    EXPECT_EQ(Header(jsGz, "Vary"), "Accept-Encoding");
    EXPECT_EQ(Gunzip(jsGz.body()), "x=1;");
}

TEST_F(ServerTest, FailingHandlerGets500AndClose) {
    RawClient c(port);
    c.Send("GET /throw HTTP/1.1\r\nHost: x\r\n\r\n");
    auto res = c.Read();
    EXPECT_EQ(res.result_int(), 500);
    EXPECT_EQ(res.body(), "Internal Server Error\n");
    std::string rest;
    EXPECT_TRUE(c.ReadUntilClosed(rest));
}

TEST_F(ServerTest, MalformedRequestsGet400) {
    for (const char* raw : {"GARBAGE\r\n\r\n", "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n",
                            "GET nopath HTTP/1.1\r\nHost: x\r\n\r\n"}) {
        RawClient c(port);
        c.Send(raw);
        boost::system::error_code ec;
        auto res = c.Read(ec);
        ASSERT_FALSE(ec) << raw;
        EXPECT_EQ(res.result_int(), 400) << raw;
    }
}

TEST_F(ServerTest, HugeHeaderFieldsGet431AndTheServerGoesOn) {
    // Beyond 64 KiB a single name or value no longer fits Beast's fields.
    const std::string huge(65534, 'a');
    for (const std::string& field : {"X: " + huge, huge + ": x", "X: " + huge + huge}) {
        RawClient c(port);
        boost::system::error_code ec;
        net::write(c.Socket(), net::buffer("GET / HTTP/1.1\r\nHost: x\r\n" + field + "\r\n\r\n"),
                   ec);
        auto res = c.Read(ec);
        ASSERT_FALSE(ec) << ec.message();
        EXPECT_EQ(res.result_int(), 431);
    }
    EXPECT_EQ(Fetch(port, "GET", "/json").body(), R"({"success":true,"code":0})");
}

// A connection that waits for its next request keeps nothing of its last
// one: twenty clients that each sent a head of a megabyte and hold their
// connections open cost the server next to nothing.
TEST_F(ServerTest, AWaitingConnectionKeepsNoLongHead) {
    const auto heapInUse = [] {
        const struct mallinfo2 m = ::mallinfo2();
        return m.uordblks + m.hblkhd;
    };
    const std::string request =
        "GET /json?x=" + std::string(1'000'000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n";
    std::vector<std::unique_ptr<RawClient>> clients;
    clients.reserve(20);
    const std::size_t before = heapInUse();
    for (int i = 0; i < 20; ++i) {
        clients.push_back(std::make_unique<RawClient>(port));
        clients.back()->Send(request);
        EXPECT_EQ(clients.back()->Read().body(), R"({"success":true,"code":0})") << i;
    }
    // A second, short request on each: once it is answered, the server is
    // done with the first one.
    for (auto& client : clients) {
        client->Send("GET /json HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_EQ(client->Read().body(), R"({"success":true,"code":0})");
    }
    const std::size_t held = heapInUse() - before;
    EXPECT_LT(held, 4u << 20) << "bytes";
}

TEST_F(ServerTest, TransferCodingsNotEndingInChunkedGet400AndClose) {
    for (const char* codings : {"gzip", "chunked, gzip", "identity", "gzip, chunked, br"}) {
        RawClient c(port);
        // What follows the head would be a second request to a server that
        // guessed the body's end.
        c.Send(std::string("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: ") + codings +
               "\r\n\r\nGET /json HTTP/1.1\r\nHost: x\r\n\r\n");
        boost::system::error_code ec;
        auto res = c.Read(ec);
        ASSERT_FALSE(ec) << codings << ": " << ec.message();
        EXPECT_EQ(res.result_int(), 400) << codings;
        std::string rest;
        EXPECT_TRUE(c.ReadUntilClosed(rest)) << codings;
        EXPECT_EQ(rest, "") << codings;
    }
    RawClient c(port);
    c.Send(
        "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
        "3\r\nabc\r\n0\r\n\r\n");
    EXPECT_EQ(c.Read().body(), "abc");
}

TEST_F(ServerTest, UnreadSmallBodyIsDrainedForKeepAlive) {
    RawClient c(port);
    c.Send("POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello");
    EXPECT_EQ(c.Read().body(), "ignored");
    c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc");
    EXPECT_EQ(c.Read().body(), "abc");
}

// Bodies: streamed, chunked or not, beyond any buffer limit.
class BodyTest : public ::testing::Test {
protected:
    vcjuke::testing::TempDir temp_{"vcjuke-web"};
    void SetUp() override {
        dir = temp_.path();
        auto r = std::make_shared<router::Router>();
        r->POST("/upload", [this](ResponseWriter& w, Request& req, const Params&) {
            std::error_code ec;
            auto path = vcjuke::SaveBodyToTempFile(req, dir, 64 << 20, ec);
            if (!path) {
                failures++;
                w.Write(ec.message());
                return;
            }
            w.Write(std::to_string(std::filesystem::file_size(*path)));
            saved = *path;
        });
        r->POST("/limited", [this](ResponseWriter& w, Request& req, const Params&) {
            if (req.ContentLength().value_or(0) > 1000) {
                vcjuke::ReplyRequestTooLarge(w);
                return;
            }
            reads++;
            std::error_code ec;
            w.Write(vcjuke::ReadBodyToString(req, 1000, ec).value_or("error"));
        });
        server = std::make_unique<RunningServer>(r);
    }
    void TearDown() override { server.reset(); }

    std::filesystem::path dir;
    std::filesystem::path saved;
    std::atomic<int> reads{0};
    std::atomic<int> failures{0};
    std::unique_ptr<RunningServer> server;
};

std::string Pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 1000) & 0xFF);
    return s;
}

std::string ReadFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(BodyTest, LargeBodiesAreStreamedToFile) {
    const std::string data = Pattern(5 << 20);
    auto res = Fetch(server->Port(), "POST", "/upload", "", data);
    EXPECT_EQ(res.body(), std::to_string(data.size()));
    EXPECT_EQ(ReadFile(saved), data);
    std::filesystem::remove(saved);

    // Chunked, in uneven chunks.
    RawClient c(server->Port());
    c.Send("POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
    const std::string chunked = Pattern(3 << 20);
    std::size_t pos = 0, step = 1;
    while (pos < chunked.size()) {
        const std::size_t n = std::min(step, chunked.size() - pos);
        char len[32];
        std::snprintf(len, sizeof len, "%zx\r\n", n);
        c.Send(len);
        c.Send(std::string_view(chunked).substr(pos, n));
        c.Send("\r\n");
        pos += n;
        step = step * 3 + 17;
    }
    c.Send("0\r\n\r\n");
    EXPECT_EQ(c.Read().body(), std::to_string(chunked.size()));
    EXPECT_EQ(ReadFile(saved), chunked);
}

TEST_F(BodyTest, BrokenUploadLeavesNoFile) {
    {
        RawClient c(server->Port());
        c.Send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n");
        c.Send(Pattern(5000));
    }  // the client leaves mid-body
    for (int i = 0; i < 250 && failures == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(failures, 1);
    EXPECT_TRUE(std::filesystem::is_empty(dir));
}

TEST_F(BodyTest, ContinueOnlyWhenTheHandlerReads) {
    RawClient c(server->Port());
    c.Send(
        "POST /limited HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
    auto interim = c.Read();
    EXPECT_EQ(interim.result_int(), 100);
    c.Send("data");
    auto res = c.Read();
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_EQ(res.body(), "data");
}

TEST_F(BodyTest, TooLargeRepliesAtOnceAndCloses) {
    RawClient c(server->Port());
    c.Send(
        "POST /limited HTTP/1.1\r\nHost: x\r\nContent-Length: 50000000\r\n"
        "Expect: 100-continue\r\n\r\n");
    std::string raw;
    EXPECT_TRUE(c.ReadUntilClosed(raw));
    EXPECT_TRUE(raw.starts_with("HTTP/1.1 413 ")) << raw;
    EXPECT_EQ(raw.find("100 Continue"), std::string::npos);
    EXPECT_NE(raw.find("\r\nConnection: close\r\n"), std::string::npos) << raw;
    EXPECT_NE(raw.find("\r\nContent-Length: 17\r\n"), std::string::npos) << raw;
    EXPECT_TRUE(raw.ends_with("\r\n\r\nRequest too large")) << raw;
    EXPECT_EQ(reads, 0);

    // Also when the client sends the body straight away.
    RawClient eager(server->Port());
    eager.Send("POST /limited HTTP/1.1\r\nHost: x\r\nContent-Length: 300000\r\n\r\n");
    eager.Send(Pattern(60000));
    boost::system::error_code ec;
    auto res = eager.Read(ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(res.result_int(), 413);
    EXPECT_EQ(res.body(), "Request too large");
}

TEST(ServerTimeouts, SilentClientsAreDropped) {
    vcjuke::HttpServerConfig config;
    config.headerTimeout = std::chrono::milliseconds(300);
    RunningServer server(AppRouter(), config);
    RawClient silent(server.Port());
    RawClient partial(server.Port());
    partial.Send("GET / HTTP/1.1\r\nHost:");
    const auto start = std::chrono::steady_clock::now();
    std::string ignored;
    EXPECT_TRUE(silent.ReadUntilClosed(ignored));
    EXPECT_TRUE(partial.ReadUntilClosed(ignored));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));

    // A reply that takes longer than the header time-out is not cut.
    auto r = std::make_shared<router::Router>();
    r->GET("/slow", [](ResponseWriter& w, Request&, const Params&) {
        w.Write("a");
        w.Flush();
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        w.Write("b");
    });
    RunningServer slowServer(r, config);
    EXPECT_EQ(Fetch(slowServer.Port(), "GET", "/slow").body(), "ab");
}

// A raw client whose connection comes from another loopback address.
std::unique_ptr<RawClient> ClientFrom(const char* address, std::uint16_t port) {
    return std::make_unique<RawClient>(port, net::ip::make_address(address));
}

TEST(ServerLimits, OneAddressCannotLockOutTheOthers) {
    vcjuke::HttpServerConfig config;
    config.maxConnectionsPerAddress = 2;
    config.headerTimeout = std::chrono::minutes(10);  // idle clients stay
    RunningServer server(AppRouter(), config);
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < 2; ++i) {
        idle.push_back(ClientFrom("127.0.0.2", server.Port()));
        idle.back()->Send("GET / HTTP/1.1\r\n");
    }
    // Connections are accepted in order: the third is over the cap.
    auto refused = ClientFrom("127.0.0.2", server.Port());
    ASSERT_TRUE(refused->ReadableWithin(std::chrono::seconds(30)));  // a hang guard: closed at once
    std::string got;
    EXPECT_TRUE(refused->ReadUntilClosed(got));
    EXPECT_EQ(got, "");
    // Everyone else is served meanwhile.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Fetch(server.Port(), "GET", "/json").body(), R"({"success":true,"code":0})");
    }
    // A closed connection gives its place back.
    idle.pop_back();
    bool served = false;
    for (int attempt = 0; attempt < 400 && !served; ++attempt) {
        auto again = ClientFrom("127.0.0.2", server.Port());
        again->Send("GET /json HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        boost::system::error_code ec;
        served = again->Read(ec).result_int() == 200 && !ec;
        if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(served);
}

TEST(ServerLimits, AClientThatReconnectsAfterEachReplyStaysWithinItsCap) {
    vcjuke::HttpServerConfig config;
    config.maxConnectionsPerAddress = 1;
    RunningServer server(AppRouter(), config);
    // Each connection closes after its reply; the client has read the whole
    // reply before it connects again, so it never holds two at once.
    for (int i = 0; i < 300; ++i) {
        auto c = ClientFrom("127.0.0.3", server.Port());
        c->Send("GET /json HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        boost::system::error_code ec;
        ASSERT_EQ(c->Read(ec).body(), R"({"success":true,"code":0})") << "request " << i;
    }
}

// GET /hold: each request waits in its handler until Release, then
// answers "held". (At most two minutes: a test that fails before Release
// must not hang in the server's stop.)
struct HoldRoute {
    explicit HoldRoute(router::Router& r) {
        r.GET("/hold", [this](ResponseWriter& w, Request&, const Params&) {
            ++entered;
            released.wait_for(std::chrono::minutes(2));
            w.Write("held");
        });
    }
    void Release() { release.set_value(); }

    std::atomic<int> entered{0};  // requests that reached the handler
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
};

TEST(ServerLimits, AtTheCapTheConnectionIdleLongestMakesRoom) {
    vcjuke::HttpServerConfig config;
    config.maxConnections = 3;
    config.headerTimeout = std::chrono::minutes(10);  // idle clients stay
    auto r = AppRouter();
    HoldRoute hold(*r);
    RunningServer server(r, config);

    // Three idle clients, oldest first. Connections are accepted in order on
    // one thread, and one that has sent nothing waits from its accept on; the
    // last is served once, so its wait starts again after that reply. (The
    // start of a wait after a reply is not ordered against another
    // client's: the worker may set it after the client has read the reply.)
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < 3; ++i) idle.push_back(std::make_unique<RawClient>(server.Port()));
    idle[2]->Send("GET /json HTTP/1.1\r\nHost: x\r\n\r\n");
    boost::system::error_code ec;
    ASSERT_EQ(idle[2]->Read(ec).result_int(), 200);
    // A new client is served: the oldest idle one was closed for it.
    EXPECT_EQ(Fetch(server.Port(), "GET", "/json").result_int(), 200);
    std::string got;
    ASSERT_TRUE(idle[0]->ReadableWithin(std::chrono::seconds(60)));  // a hang guard: closed at once
    EXPECT_TRUE(idle[0]->ReadUntilClosed(got));
    EXPECT_EQ(got, "");
    for (int i = 1; i < 3; ++i) {
        idle[i]->Send("GET /json HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_EQ(idle[i]->Read(ec).result_int(), 200) << "idle client " << i;
    }

    // Busy connections are never closed for a newcomer: with every place
    // taken by a request in progress, the newcomer is the one refused.
    idle.clear();
    std::vector<std::unique_ptr<RawClient>> busy;
    // A hang guard: places of closed clients come back once the server has
    // seen them go, which a busy machine may delay.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (busy.size() < 3 && std::chrono::steady_clock::now() < giveUp) {
        // Counted before the request leaves: it may reach the handler at once.
        const int before = hold.entered;
        auto c = std::make_unique<RawClient>(server.Port());
        // A refused client may be closed already: ec may be set.
        net::write(c->Socket(),
                   net::buffer(std::string_view("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n")), ec);
        // Either the request reaches the handler or the server closes the
        // connection (nothing else makes it readable before the release).
        bool closed = false;
        while (hold.entered == before && !closed && std::chrono::steady_clock::now() < giveUp) {
            closed = c->ReadableWithin(std::chrono::milliseconds(5));
        }
        if (hold.entered > before) {
            busy.push_back(std::move(c));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ASSERT_EQ(busy.size(), 3u);
    auto refused = std::make_unique<RawClient>(server.Port());
    ASSERT_TRUE(refused->ReadableWithin(std::chrono::seconds(60)));  // a hang guard: closed at once
    EXPECT_TRUE(refused->ReadUntilClosed(got));
    EXPECT_EQ(got, "");
    hold.Release();
    for (auto& c : busy) {
        EXPECT_EQ(c->Read(ec).body(), "held");
    }
}

TEST(ServerLimits, HandlersThatBlockDoNotStarveTheOtherClients) {
    auto r = AppRouter();
    HoldRoute hold(*r);
    RunningServer server(r);
    // More blocked requests than this machine has CPUs, so more than the
    // server's base of free threads.
    const int blocked = 2 * static_cast<int>(std::max(2u, std::thread::hardware_concurrency())) + 2;
    std::vector<std::unique_ptr<RawClient>> holders;
    for (int i = 0; i < blocked; ++i) {
        holders.push_back(std::make_unique<RawClient>(server.Port()));
        holders.back()->Send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
    }
    for (int i = 0; i < 6000 && hold.entered < blocked; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(hold.entered, blocked);
    // Every one of them blocked, and still others are served.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(Fetch(server.Port(), "GET", "/json").body(), R"({"success":true,"code":0})");
    }
    hold.Release();
    for (auto& c : holders) {
        boost::system::error_code ec;
        EXPECT_EQ(c->Read(ec).body(), "held");
    }
}

TEST(ServerLimits, AClientThatStopsReadingIsDropped) {
    vcjuke::HttpServerConfig config;
    config.writeTimeout = std::chrono::milliseconds(200);
    auto r = std::make_shared<router::Router>();
    std::promise<std::uint64_t> handlerEnded;
    r->GET("/endless", [&](ResponseWriter& w, Request&, const Params&) {
        const std::string block(64 * 1024, 'x');
        std::uint64_t written = 0;
        // Bounded: far more than any socket buffer holds.
        while (written < (std::uint64_t{1} << 32) && w.Write(block)) written += block.size();
        handlerEnded.set_value(written);
    });
    RunningServer server(r, config);
    RawClient c(server.Port());
    c.Send("GET /endless HTTP/1.1\r\nHost: x\r\n\r\n");
    auto ended = handlerEnded.get_future();
    // A hang guard, not a measurement: the write time-out is 200 ms.
    ASSERT_EQ(ended.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_LT(ended.get(), std::uint64_t{1} << 32);
    std::string got;
    EXPECT_TRUE(c.ReadUntilClosed(got));
}

TEST(ServerLimits, ABodyTrickledBelowTheMinimumRateIsCut) {
    vcjuke::HttpServerConfig config;
    config.bodyReadTimeout = std::chrono::minutes(10);  // every single read is quick
    config.bodyTimeBase = std::chrono::milliseconds(300);
    config.minBodyBytesPerSecond = 1000;
    RunningServer server(AppRouter(), config);
    RawClient c(server.Port());
    c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n");
    // One byte every 20 ms (50 B/s) until the server answers, at most 2000.
    bool answered = false;
    for (int sent = 0; sent < 2000 && !answered; ++sent) {
        boost::system::error_code ec;
        net::write(c.Socket(), net::buffer("x", 1), ec);
        answered = ec || c.ReadableWithin(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(answered);
    // Cut before the body is complete: a 400 when the deadline passed
    // between two reads, a bare close when it passed during one.
    boost::system::error_code ec;
    auto res = c.Read(ec);
    if (!ec) {
        EXPECT_EQ(res.result_int(), 400);
    }
}

TEST(ServerStop, EndsIdleAndBusyConnections) {
    auto r = std::make_shared<router::Router>();
    std::atomic<bool> inHandler{false};
    r->POST("/wait", [&](ResponseWriter& w, Request& req, const Params&) {
        inHandler = true;
        std::error_code ec;
        vcjuke::ReadBodyToString(req, 1000, ec);  // the body never comes
        w.Write(ec ? "aborted" : "done");
    });
    auto server = std::make_unique<RunningServer>(r);
    RawClient idle(server->Port());
    RawClient busy(server->Port());
    busy.Send("POST /wait HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n");
    for (int i = 0; i < 200 && !inHandler; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(inHandler);
    const auto start = std::chrono::steady_clock::now();
    server.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

}  // namespace

namespace {

TEST(ServerRobustness, GarbageAndManyClients) {
    RunningServer server(AppRouter());
    std::mt19937 rng(1234);
    const std::string prefixes[] = {"", "GET ", "GET /", "POST /echo HTTP/1.1\r\n",
                                    "GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"};
    for (int i = 0; i < 60; ++i) {
        std::string junk = prefixes[i % std::size(prefixes)];
        const int n = static_cast<int>(rng() % 300);
        for (int k = 0; k < n; ++k) junk += static_cast<char>(rng() & 0xFF);
        if (i % 3 == 0) junk += "\r\n\r\n";
        RawClient c(server.Port());
        boost::system::error_code ec;
        net::write(c.Socket(), net::buffer(junk), ec);
        c.Socket().shutdown(tcp::socket::shutdown_send, ec);
        std::string ignored;
        c.ReadUntilClosed(ignored);
    }

    std::vector<std::thread> clients;
    std::atomic<int> ok{0};
    for (int t = 0; t < 16; ++t) {
        clients.emplace_back([&] {
            RawClient c(server.Port());
            for (int k = 0; k < 20; ++k) {
                c.Send("GET /json HTTP/1.1\r\nHost: x\r\n\r\n");
                boost::system::error_code ec;
                if (c.Read(ec).body() == R"({"success":true,"code":0})" && !ec) ++ok;
            }
        });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(ok, 16 * 20);
}

}  // namespace
