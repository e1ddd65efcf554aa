// The self-signed certificate, read back by the openssl command-line tool,
// and served over HTTPS to curl.
#include "api/tls_certificate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "http/http_server.h"
#include "http/reply.h"
#include "http/test_server.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "token_oracles.h"

namespace vcjuke {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::RunCommand;

class TlsCertificateTest : public ::testing::Test {
protected:
    CertificateRequest Request(std::string listenHost, std::string hostname) {
        return {std::move(listenHost), std::move(hostname), dir_.path() + "/sslcert.pem",
                dir_.path() + "/sslkey.pem"};
    }
    std::string Text(const CertificateRequest& request) {
        return RunCommand("openssl x509 -noout -text -in '" + request.certFile + "'");
    }
    testing::TempDir dir_;
};

TEST_F(TlsCertificateTest, NamesTheListenAddressAndHostName) {
    struct Case {
        std::string listenHost, hostname, names;
    } cases[] = {
        {"127.0.0.1", "", "IP Address:127.0.0.1\n"},
        {"192.0.2.7", "bot.example",
         "IP Address:127.0.0.1, IP Address:192.0.2.7, DNS:bot.example\n"},
        {"bot.local", "", "IP Address:127.0.0.1, DNS:bot.local\n"},
        {"::1", "", "IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1\n"},
    };
    for (const auto& c : cases) {
        const CertificateRequest request = Request(c.listenHost, c.hostname);
        ASSERT_TRUE(GenerateCertificateFiles(request)) << c.listenHost;
        const std::string text = Text(request);
        EXPECT_THAT(text,
                    HasSubstr("X509v3 Subject Alternative Name: \n                " + c.names))
            << text;
    }
}

TEST_F(TlsCertificateTest, IsASelfSignedP521ServerCertificateWithAPrivateKey) {
    const CertificateRequest request = Request("127.0.0.1", "");
    ASSERT_TRUE(GenerateCertificateFiles(request));
    const std::string text = Text(request);
    for (const char* part :
         {"Version: 3 (0x2)", "Signature Algorithm: ecdsa-with-SHA512", "Issuer: O = Melodrift\n",
          "Subject: O = Melodrift\n", "Public-Key: (521 bit)", "NIST CURVE: P-521",
          "X509v3 Key Usage: critical\n                Digital Signature, Key Encipherment\n",
          "X509v3 Extended Key Usage: \n                TLS Web Server Authentication\n",
          "X509v3 Basic Constraints: critical\n                CA:FALSE\n"}) {
        EXPECT_THAT(text, HasSubstr(part));
    }
    // Valid from now for 365 days.
    const std::string start =
        RunCommand("openssl x509 -noout -checkend 0 -in '" + request.certFile + "' && echo valid");
    EXPECT_EQ(start, "Certificate will not expire\nvalid\n");
    EXPECT_THAT(
        RunCommand("openssl x509 -noout -checkend 31535000 -in '" + request.certFile + "' || true"),
        HasSubstr("will not expire"));
    EXPECT_THAT(
        RunCommand("openssl x509 -noout -checkend 31537000 -in '" + request.certFile + "' || true"),
        HasSubstr("will expire"));
    // Signed by its own key.
    EXPECT_THAT(RunCommand("openssl verify -check_ss_sig -CAfile '" + request.certFile + "' '" +
                           request.certFile + "'"),
                HasSubstr(": OK"));

    const std::string key = testing::ReadFile(request.keyFile);
    EXPECT_TRUE(key.starts_with("-----BEGIN EC PRIVATE KEY-----\n")) << key.substr(0, 40);
    struct stat st {};
    ASSERT_EQ(::stat(request.keyFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(RunCommand("openssl pkey -pubout -in '" + request.keyFile + "'"),
              RunCommand("openssl x509 -noout -pubkey -in '" + request.certFile + "'"));

    // Two certificates never share a key or a serial number.
    const std::string first =
        RunCommand("openssl x509 -noout -serial -pubkey -in '" + request.certFile + "'");
    ASSERT_TRUE(GenerateCertificateFiles(request));
    EXPECT_NE(RunCommand("openssl x509 -noout -serial -pubkey -in '" + request.certFile + "'"),
              first);
}

TEST_F(TlsCertificateTest, AnUnnamedListenAddressMakesNoFiles) {
    for (const auto& [listenHost, hostname] :
         {std::pair<std::string, std::string>{"0.0.0.0", ""}, {"127.0.0.1", "bad name"}}) {
        const CertificateRequest request = Request(listenHost, hostname);
        EXPECT_FALSE(GenerateCertificateFiles(request));
        EXPECT_FALSE(testing::PathExists(request.keyFile)) << listenHost << hostname;
    }
}

TEST_F(TlsCertificateTest, CurlConnectsWithTheCertificateAsItsOnlyTrust) {
    const CertificateRequest request = Request("127.0.0.1", "");
    ASSERT_TRUE(GenerateCertificateFiles(request));
    std::string error;
    HttpServerConfig config;
    config.tls = MakeTlsContext(request.certFile, request.keyFile, error);
    ASSERT_TRUE(config.tls) << error;
    auto r = std::make_shared<router::Router>();
    r->GET("/api/v1/botId", [](router::ResponseWriter& w, router::Request&, const router::Params&) {
        w.Write(R"({"defaultBotId":null})");
    });
    webtest::RunningServer server(r, config);
    EXPECT_EQ(RunCommand("curl -sS --cacert '" + request.certFile +
                         "' https://127.0.0.1:" + std::to_string(server.Port()) + "/api/v1/botId"),
              R"({"defaultBotId":null})");
}

}  // namespace
}  // namespace vcjuke
