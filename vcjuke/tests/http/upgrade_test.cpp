/*
 * Lets a route handler take its connection away from the HTTP server and run a websocket echo on
 * it, driven by a real websocket client. The handler thread stays in a blocking read between
 * messages, so the first test also checks that destroying the server wakes it. The second test
 * asks for the connection after part of a reply is out and expects a refusal.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>

#include "http/http_upgrade.h"
#include "test_server.h"

namespace {

using namespace webtest;
namespace websocket = boost::beast::websocket;
using router::Params;
using router::Request;
using router::ResponseWriter;

// Echoes websocket messages on the taken-over connection.
void EchoSocket(ResponseWriter& w, Request& r, std::atomic<int>& sessions) {
    auto conn = vcjuke::UpgradeConnection(r);
    if (!conn || !conn->plain) {
        router::StatusReply(w, 500);
        return;
    }
    ++sessions;
    // The stream only refers to the socket that conn owns. conn is declared first and so is
    // destroyed after ws.
    websocket::stream<boost::beast::tcp_stream&> ws(*conn->plain);
    ws.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
        res.set(http::field::sec_websocket_protocol, "binary");
    }));
    boost::system::error_code ec;
    // The server has already read the handshake request, so it is passed in instead of being read
    // from the socket.
    ws.accept(*conn->request, ec);
    if (ec) return;
    for (;;) {
        boost::beast::flat_buffer msg;
        ws.read(msg, ec);
        if (ec) return;
        // Answers with the frame type just received, text or binary.
        ws.binary(ws.got_binary());
        ws.write(msg.data(), ec);
        if (ec) return;
    }
}

TEST(Upgrade, WebsocketSessionOnTheTakenOverConnection) {
    // Declared before the server because the handler refers to it until the server is gone.
    std::atomic<int> sessions{0};
    auto r = std::make_shared<router::Router>();
    r->HandlerFunc("GET", "/api/v1/bot/vnc",
                   [&](ResponseWriter& w, Request& req) { EchoSocket(w, req, sessions); });
    auto server = std::make_unique<RunningServer>(r);

    net::io_context ioc;
    websocket::stream<tcp::socket> ws(ioc);
    ws.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), server->Port()));
    ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
        req.set(http::field::sec_websocket_protocol, "binary");
    }));
    websocket::response_type res;
    ws.handshake(res, "127.0.0.1", "/api/v1/bot/vnc");
    EXPECT_EQ(res[http::field::sec_websocket_protocol], "binary");

    for (bool binary : {true, false}) {
        ws.binary(binary);
        ws.write(net::buffer(std::string_view("RFB 003.008\n")));
        boost::beast::flat_buffer got;
        ws.read(got);
        EXPECT_EQ(ws.got_binary(), binary);
        EXPECT_EQ(boost::beast::buffers_to_string(got.data()), "RFB 003.008\n");
    }

    // POST on the same path is no upgrade.
    EXPECT_EQ(Fetch(server->Port(), "POST", "/api/v1/bot/vnc").result_int(), 405);

    // Stopping the server ends the blocked session.
    const auto start = std::chrono::steady_clock::now();
    // The client is still connected and silent, so the handler sits in ws.read at this point.
    server.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ(sessions, 1);
}

TEST(Upgrade, RefusedOnceTheReplyHasBegun) {
    auto r = std::make_shared<router::Router>();
    r->GET("/late", [](ResponseWriter& w, Request& req, const Params&) {
        w.Write("already");
        // Puts the first piece on the wire, after which the connection is in the middle of an HTTP
        // reply.
        w.Flush();
        w.Write(vcjuke::UpgradeConnection(req) ? " upgraded" : " refused");
    });
    RunningServer server(r);
    EXPECT_EQ(Fetch(server.Port(), "GET", "/late").body(), "already refused");
}

}  // namespace
