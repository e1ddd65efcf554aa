/*
 * Serves a router through a TLS context built from a throwaway certificate and checks what TLS
 * clients, plain-text clients and bad key files get. The fixture writes key.pem and cert.pem into
 * a temporary directory before each test body runs. One test sends two requests over a single TLS
 * stream and then opens an unencrypted connection to the same port; the other calls the context
 * factory alone and starts no server.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/ssl.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cstdlib>
#include <filesystem>

#include "http/reply.h"
#include "support/temp_dir.h"
#include "test_server.h"

namespace {

using namespace webtest;
namespace ssl = boost::asio::ssl;
namespace fs = std::filesystem;

class TlsTest : public ::testing::Test {
protected:
    vcjuke::testing::TempDir temp_{"vcjuke-web"};
    void SetUp() override {
        dir = temp_.path();
        const std::string cmd =
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
            "-nodes -days 1 -subj /CN=127.0.0.1 -keyout '" +
            (dir / "key.pem").string() + "' -out '" + (dir / "cert.pem").string() + "' 2>/dev/null";
        // A non-zero exit, for instance when openssl is not installed, fails here, and gtest then
        // skips the test body.
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    fs::path dir;
};

TEST_F(TlsTest, ServesTheSameRouterOverTls) {
    std::string error;
    auto ctx =
        vcjuke::MakeTlsContext((dir / "cert.pem").string(), (dir / "key.pem").string(), error);
    ASSERT_TRUE(ctx) << error;

    auto r = std::make_shared<router::Router>();
    r->GET("/api/v1/botId", [](router::ResponseWriter& w, router::Request&, const router::Params&) {
        w.Write(vcjuke::toJSON(true, 0));
    });
    r->NotFound = Func(vcjuke::notFoundRedirect);
    vcjuke::HttpServerConfig config;
    config.tls = ctx;
    RunningServer server(r, config);

    net::io_context ioc;
    ssl::context clientCtx(ssl::context::tls_client);
    // The certificate is self-signed, so with peer verification on the handshake would fail.
    clientCtx.set_verify_mode(ssl::verify_none);
    ssl::stream<tcp::socket> stream(ioc, clientCtx);
    stream.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), server.Port()));
    stream.handshake(ssl::stream_base::client);

    // Both requests share one stream, so the second needs the server to keep the connection open
    // after its first reply.
    for (const char* target : {"/api/v1/botId", "/elsewhere"}) {
        http::request<http::empty_body> req{http::verb::get, target, 11};
        req.set(http::field::host, "127.0.0.1");
        http::write(stream, req);
        boost::beast::flat_buffer buffer;
        http::response<http::string_body> res;
        http::read(stream, buffer, res);
        if (std::string_view(target) == "/api/v1/botId") {
            EXPECT_EQ(res.result_int(), 200);
            EXPECT_EQ(res.body(), R"({"success":true,"code":0})");
        } else {
            EXPECT_EQ(res.result_int(), 301);
            EXPECT_EQ(res[http::field::location], "/#/elsewhere");
        }
    }

    // A plain-text client on the TLS port gets nothing served.
    RawClient plain(server.Port());
    plain.Send("GET /api/v1/botId HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string raw;
    plain.ReadUntilClosed(raw);
    EXPECT_EQ(raw.find("success"), std::string::npos);
}

TEST_F(TlsTest, MissingFilesAreReported) {
    std::string error;
    EXPECT_FALSE(
        vcjuke::MakeTlsContext((dir / "none.pem").string(), (dir / "key.pem").string(), error));
    // Checked before the next calls, which are handed the same error string.
    EXPECT_NE(error.find("none.pem"), std::string::npos);
    EXPECT_FALSE(vcjuke::MakeTlsContext("", (dir / "key.pem").string(), error));
    // cert.pem holds no private key, so it cannot stand in for one.
    EXPECT_FALSE(
        vcjuke::MakeTlsContext((dir / "cert.pem").string(), (dir / "cert.pem").string(), error));
}

}  // namespace
