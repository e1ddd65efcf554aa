// The VNC websocket bridge in process, against a small VNC-like server on a
// free port: admission, both directions of traffic, origin and the end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <condition_variable>
#include <future>
#include <thread>

#include "api/auth.h"
#include "clientlink/standin_support.h"
#include "core/config.h"
#include "core/global_state.h"
#include "instance/bot_instance.h"
#include "route_fixture.h"
#include "support/guarded_websocket.h"
#include "support/reserved_port.h"

namespace vcjuke::routestest {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::Not;
namespace net = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;

constexpr std::string_view kBanner = "RFB 003.008\n";

// Greets every connection with the protocol banner and keeps what it
// receives; counts the connections that ended.
class FakeVncServer {
public:
    FakeVncServer() : acceptor_(ioc_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
        thread_ = std::thread([this] { AcceptLoop(); });
    }
    ~FakeVncServer() {
        // Wakes the blocked accept; connections end with the bridges.
        ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
        thread_.join();
    }
    std::uint16_t Port() const { return acceptor_.local_endpoint().port(); }

    bool WaitForReceived(std::string_view bytes) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s,
                                 [&] { return received_.find(bytes) != std::string::npos; });
    }
    bool WaitForEnded(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return ended_ >= count; });
    }

private:
    void AcceptLoop() {
        for (;;) {
            boost::system::error_code ec;
            tcp::socket socket(ioc_);
            acceptor_.accept(socket, ec);
            if (ec) return;
            net::write(socket, net::buffer(kBanner), ec);
            char buffer[4096];
            for (;;) {
                const std::size_t n = socket.read_some(net::buffer(buffer), ec);
                std::lock_guard lock(mutex_);
                received_.append(buffer, n);
                if (ec) ++ended_;
                changed_.notify_all();
                if (ec) break;
            }
        }
    }

    net::io_context ioc_;
    tcp::acceptor acceptor_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string received_;
    int ended_ = 0;
};

// The token as a query value: Base64's "+", "/" and "=" escaped.
std::string QueryEscaped(const std::string& token) {
    return boost::urls::encode(token, boost::urls::unreserved_chars);
}

class VncBridgeTest : public RouteFixture {
protected:
    void SetUp() override {
        RouteFixture::SetUp();
        MutableConfig().EnableDebugConsole = true;
        options_.vncPort = vnc_.Port();
        Serve();
        ASSERT_EQ(botA_->InstanceList().at(0)->Screen, 0);
    }

    std::string Target(const std::string& token) {
        return "/api/v1/bot/vnc?token=" + QueryEscaped(token);
    }
    std::string AdminToken() { return SessionToken(*botA_, adminA_, UnixNow()); }

    // A websocket client with the subprotocol "binary"; `origin` when given.
    // No operation on it waits for ever: a hang fails the test.
    std::unique_ptr<testing::GuardedWebSocket> Open(const std::string& token,
                                                    websocket::response_type& res,
                                                    boost::system::error_code& ec,
                                                    std::string origin = {}) {
        auto ws =
            std::make_unique<testing::GuardedWebSocket>(ioc_, Port(), std::chrono::seconds(60));
        ws->set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
            req.set(boost::beast::http::field::sec_websocket_protocol, "binary");
            if (!origin.empty()) req.set(boost::beast::http::field::origin, origin);
        }));
        ws->handshake(res, "127.0.0.1:" + std::to_string(Port()), Target(token), ec);
        return ws;
    }

    net::io_context ioc_;
    FakeVncServer vnc_;
};

TEST_F(VncBridgeTest, AdmitsOnlyEditorsOfTheBotOnScreenZero) {
    const TestUser editorWithoutLogin = AddUser(*botA_, "nologin", PRIV_EDITBOT);
    const TestUser otherBotsEditor = AddUser(*botB_, "bobeditor", PRIV_LOGIN | PRIV_EDITBOT);
    UserSession unknownUser{"no-such-id", botA_->Id, "ghost", UnixNow(), ""};
    Sign(unknownUser, *Config().SecretKey);
    UserSession unknownBot{adminA_.id, "no-such-bot", "admin", UnixNow(), ""};
    Sign(unknownBot, *Config().SecretKey);
    std::string forged = AdminToken();
    forged = EncodeToken([&] {
        UserSession s = *DecodeToken(forged);
        s.Username = "alice";
        return s;
    }());
    // One token for the row and its check: two would differ in time, and
    // only one might hold a '+'.
    const std::string unescaped = AdminToken();

    struct Case {
        const char* what;
        std::string target;
        int status;
    } cases[] = {
        {"no token", "/api/v1/bot/vnc", 403},
        {"bad signature", Target(forged), 403},
        {"unknown bot", Target(EncodeToken(unknownBot)), 404},
        {"unknown user", Target(EncodeToken(unknownUser)), 401},
        {"no EDITBOT", Target(SessionToken(*botA_, userA_, UnixNow())), 403},
        {"no LOGIN", Target(SessionToken(*botA_, editorWithoutLogin, UnixNow())), 403},
        {"another bot's editor", Target(SessionToken(*botB_, otherBotsEditor, UnixNow())), 403},
        {"older than a day", Target(SessionToken(*botA_, adminA_, UnixNow() - 86401)), 403},
        {"unescaped '+' in the query", "/api/v1/bot/vnc?token=" + unescaped, 403},
    };
    for (const auto& c : cases) {
        if (c.what == std::string("unescaped '+' in the query") &&
            unescaped.find('+') == std::string::npos) {
            continue;
        }
        auto res = Get(c.target);
        EXPECT_EQ(res.result_int(), c.status) << c.what;
        EXPECT_EQ(res.body(), std::string(router::StatusText(c.status)) + "\n") << c.what;
    }
    EXPECT_THAT(Messages(*botA_), Contains("VNC User may not loginalice"));
    EXPECT_THAT(Messages(*botA_), Contains("VNC User may not loginnologin"));
    EXPECT_THAT(Messages(*botA_), Not(Contains("VNC [admin] OK")));

    // Without the debug console, and for a locked user or bot, nobody.
    MutableConfig().EnableDebugConsole = false;
    EXPECT_EQ(Get(Target(AdminToken())).result_int(), 403);
    EXPECT_THAT(Messages(*botA_), Contains("VNC [admin] refused: the debug console is off."));
    EXPECT_THAT(Messages(*botA_), Not(Contains("VNC User locked.admin")));
    MutableConfig().EnableDebugConsole = true;
    botA_->Locked = 1;
    EXPECT_EQ(Get(Target(AdminToken())).result_int(), 403);
    botA_->Locked = 0;

    // A password change ends older sessions here too.
    const std::string before = SessionToken(*botA_, adminA_, UnixNow() - 10);
    UserPatch patch;
    patch.Password = "changed";
    const User admin = *botA_->GetUserById(adminA_.id);
    ASSERT_FALSE(botA_->UpdateUser(adminA_.id, patch, &admin));
    EXPECT_EQ(Get(Target(before)).result_int(), 403);
}

TEST_F(VncBridgeTest, CopiesBothWaysUntilTheBrowserLeaves) {
    websocket::response_type res;
    boost::system::error_code ec;
    auto ws = Open(AdminToken(), res, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(res[boost::beast::http::field::sec_websocket_protocol], "binary");
    EXPECT_THAT(Messages(*botA_), Contains("VNC [admin] OK"));

    boost::beast::flat_buffer got;
    ws->read(got);
    EXPECT_TRUE(ws->got_binary());
    EXPECT_EQ(boost::beast::buffers_to_string(got.data()), kBanner);

    // Binary messages pass as they are, text messages as their Base64 bytes.
    ws->binary(true);
    ws->write(net::buffer(std::string_view("RFB 003.008\n")));
    ws->text(true);
    ws->write(net::buffer(std::string_view("AQID/w==")));  // 01 02 03 ff
    EXPECT_TRUE(vnc_.WaitForReceived(std::string("RFB 003.008\n\x01\x02\x03\xff", 16)));

    // Text that is not Base64 ends the bridge, and the VNC connection with it.
    ws->write(net::buffer(std::string_view("not base64!")));
    EXPECT_TRUE(vnc_.WaitForEnded(1));

    // A browser that closes its view releases its VNC connection too.
    auto second = Open(AdminToken(), res, ec);
    ASSERT_FALSE(ec) << ec.message();
    second->read(got);
    second->close(websocket::close_code::normal);
    EXPECT_TRUE(vnc_.WaitForEnded(2));
}

TEST_F(VncBridgeTest, ForeignOriginsAreRefused) {
    websocket::response_type res;
    boost::system::error_code ec;
    const std::string self = "http://127.0.0.1:" + std::to_string(Port());
    for (const std::string& origin : {std::string("http://evil.example"), std::string("null"),
                                      "http://127.0.0.1:" + std::to_string(Port() + 1)}) {
        Open(AdminToken(), res, ec, origin);
        EXPECT_TRUE(ec) << origin;
        EXPECT_EQ(res.result_int(), 403) << origin;
    }
    auto ws = Open(AdminToken(), res, ec, self);
    ASSERT_FALSE(ec) << ec.message();
    // The page's own origin is bridged: the server's greeting arrives.
    boost::beast::flat_buffer got;
    ws->read(got, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(boost::beast::buffers_to_string(got.data()), kBanner);
    ws->close(websocket::close_code::normal, ec);
}

// A browser that leaves without reading, with the server stopped at once: the
// stop used to be lost when it came before the bridge ran its event loop, and
// the stop then waited for the bridge for minutes.
TEST_F(VncBridgeTest, StoppingRightAfterTheBrowserLeavesEndsTheBridge) {
    websocket::response_type res;
    boost::system::error_code ec;
    Open(AdminToken(), res, ec, "http://evil.example");
    EXPECT_EQ(res.result_int(), 403);
    auto ws = Open(AdminToken(), res, ec, "http://127.0.0.1:" + std::to_string(Port()));
    ASSERT_FALSE(ec) << ec.message();
    ws.reset();
    auto stopped = std::async(std::launch::async, [this] { StopServer(); });
    ASSERT_EQ(stopped.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(vnc_.WaitForEnded(1));
}

TEST_F(VncBridgeTest, WithoutAVncServerTheRequestEndsEmpty) {
    options_.vncPort = testing::ReservedLoopbackPort();
    Serve();
    auto res = Get(Target(AdminToken()), "Upgrade: websocket\r\n");
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_EQ(res.body(), "");
    EXPECT_EQ(webtest::Fetch(Port(), "POST", Target(AdminToken())).result_int(), 405);
}

}  // namespace
}  // namespace vcjuke::routestest
