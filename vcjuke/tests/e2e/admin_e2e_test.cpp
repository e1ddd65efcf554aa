// The administrator's side of the real program: the restart route, HTTPS
// with the certificate the program makes, and the VNC bridge to the x11vnc
// it starts for screen 0 under Xvfb.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>

#include "clientlink/standin_support.h"
#include "http/test_server.h"
#include "support/bot_process.h"
#include "support/files.h"
#include "support/guarded_websocket.h"
#include "support/reserved_port.h"
#include "support/shell.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace vcjuke {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Json = nlohmann::json;
namespace fs = std::filesystem;
namespace net = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;

// Runs a shell command; its standard output and error, and its status.
std::pair<std::string, int> Shell(const std::string& command) {
    // Standard error is merged in so that a message such as curl's ends up in the text a failed
    // expectation prints.
    testing::ShellResult result = testing::RunShell(command, /*with_stderr=*/true);
    return {result.output, result.status};
}

// The token as a query value: Base64's "+", "/" and "=" escaped.
std::string QueryEscaped(const std::string& token) {
    // Characters outside the unreserved set become percent escapes, so "a+b=" is sent as
    // "a%2Bb%3D"; a bare "+" could be read as a space.
    return boost::urls::encode(token, boost::urls::unreserved_chars);
}

// Gives each test its own base directory and port. A test writes config.ini first, then makes a
// token if it needs one, as the digest goes into the same file, and starts the program last.
class AdminE2eTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::LinkBotBinary(base());
        port_ = testing::ReservedLoopbackPort();
    }
    void TearDown() override {
        // Null when a test skipped before its start or has already seen the program end. This also
        // runs after a failed ASSERT, so the program is stopped then too.
        if (bot_) {
            bot_->Signal(SIGTERM);
            bot_->Wait(20s);
        }
    }

    const std::string& base() const { return dir_.path(); }

    // `extra` follows directly after the two common keys, so each line in it must bring its own
    // newline, as in "UseSSL = true\n".
    void WriteConfig(const std::string& extra) {
        testing::WriteFile(base() + "/config.ini",
                           "HW3Path = \"" + clientlink_test::StandinClientPath() +
                               "\"\nListenPort = " + std::to_string(port_) + "\n" + extra);
    }

    // A new admin token (its digest stored in config.ini).
    std::string GenerateAdminToken() {
        testing::ProcessResult made = testing::RunBot(base(), {"-gentoken"});
        std::smatch match;
        // `match` points into made.out, so `made` has to stay alive and unchanged until the token
        // is copied out below.
        EXPECT_TRUE(std::regex_search(made.out, match, std::regex("AUTH-TOKEN: (\\S+)")))
            << made.out;
        // Without a match the expectation has already failed; the empty string only avoids reading
        // a group that is not there.
        return match.size() > 1 ? match[1].str() : "";
    }

    // Starts the program and waits until `ready` holds.
    void Start(const std::function<bool()>& ready) {
        bot_ = std::make_unique<testing::ChildProcess>(
            std::vector<std::string>{base() + "/vcjuke", "-RunningAsRootIsEvilAndIKnowThat"},
            base());
        // A failed ASSERT leaves only this function, not the test that called it.
        ASSERT_TRUE(testing::WaitUntil(
            [&] {
                // The condition is never true, so the call uses up its 10 ms; it is made for the
                // output that arrives meanwhile, and it spaces out the calls of `ready`.
                bot_->WaitForOutput([](const std::string&, const std::string&) { return false; },
                                    10ms);
                return ready();
            },
            30s))
            << bot_->err();
    }
    void StartHttp() {
        Start([&] {
            try {
                // Until the listener is up the fetch throws; that counts as not ready yet, and
                // WaitUntil tries again.
                return webtest::Fetch(port_, "GET", "/api/v1/botId").result_int() == 200;
            } catch (const std::exception&) {
                return false;
            }
        });
    }

    std::string Login(const std::string& botId, const std::string& password) {
        auto res = webtest::Fetch(
            port_, "POST", "/api/v1/bot/login", "",
            Json{{"username", "admin"}, {"password", password}, {"botId", botId}}.dump());
        // With exceptions off, a body that is not JSON gives a discarded value, for which
        // contains() is false, so the expectation can print the body.
        auto reply = Json::parse(res.body(), nullptr, false);
        EXPECT_TRUE(reply.contains("token")) << res.body();
        return reply.value("token", "");
    }

    std::string DefaultBotId() {
        return Json::parse(webtest::Fetch(port_, "GET", "/api/v1/botId").body())["defaultBotId"];
    }

    // Members are destroyed in reverse order: the child process goes before the directory it runs
    // in.
    testing::TempDir dir_;
    net::io_context ioc_;
    std::uint16_t port_ = 0;
    std::unique_ptr<testing::ChildProcess> bot_;
};

TEST_F(AdminE2eTest, RestartAnswersThenStartsTheProgramAgainDelayed) {
    // The restart starts the file the program runs from: a file of the base
    // directory's own, not the link to the build.
    const std::string built = fs::canonical(base() + "/vcjuke");
    // The link's target was resolved above, since it can no longer be followed once the link is
    // gone.
    fs::remove(base() + "/vcjuke");
    std::error_code linked;
    // A hard link cannot cross file systems; the error code form reports that without throwing,
    // and the copy below takes over.
    fs::create_hard_link(built, base() + "/vcjuke", linked);
    if (linked) fs::copy_file(built, base() + "/vcjuke");
    WriteConfig("");
    const std::string token = GenerateAdminToken();
    StartHttp();
    // What the restart starts: a script in the program's place that notes
    // its arguments.
    fs::remove(base() + "/vcjuke");
    // The old name had to be removed first: it may be a hard link to the build's binary, and
    // writing through it would hit that file. Mode 0755 lets the script be executed.
    testing::WriteFile(base() + "/vcjuke",
                       "#!/bin/sh\necho \"$@\" > '" + base() + "/restarted-with'\n", 0755);

    auto res = webtest::Fetch(port_, "POST", "/api/v1/restart",
                              "X-Authorization: Bearer " + token + "\r\n");
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_EQ(res.body(), R"({"success": true})");
    testing::ProcessResult ended = bot_->Wait(20s);
    // The result is already in `ended`; with the pointer cleared, TearDown does not signal a
    // process that is gone.
    bot_.reset();
    EXPECT_TRUE(ended.exited);
    EXPECT_EQ(ended.status, 0);
    // The script runs on its own after the program has ended, so its file is polled for. Comparing
    // the whole line also passes over a file the shell has created but not yet filled.
    EXPECT_TRUE(testing::WaitUntil(
        [&] {
            return testing::ReadFile(base() + "/restarted-with") ==
                   "-delay -RunningAsRootIsEvilAndIKnowThat\n";
        },
        10s));
}

TEST_F(AdminE2eTest, HttpsWithTheCertificateTheProgramMakes) {
    WriteConfig("UseSSL = true\n");
    const std::string url = "https://127.0.0.1:" + std::to_string(port_);
    // -k is needed here because the certificate does not exist before this start. Without -f, curl
    // exits with 0 for any HTTP status, so this waits for TLS and an answer, not for a 200.
    Start([&] { return Shell("curl -sk " + url + "/api/v1/botId").second == 0; });
    // The log line may still be on its way when the listener answers.
    EXPECT_TRUE(bot_->WaitForOutput(
        [](const std::string& out, const std::string& err) {
            return (out + err).find("Generating new certificate...") != std::string::npos;
        },
        30s))
        << bot_->out() << bot_->err();
    EXPECT_THAT(testing::ReadFile(base() + "/config.ini"),
                HasSubstr("SSLCertFile = 'sslcert.pem'"));
    struct stat st {};
    ASSERT_EQ(::stat((base() + "/sslkey.pem").c_str(), &st), 0);
    // The private key is for its owner alone: read and write, nothing for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // curl trusts exactly that certificate, and finds the same router.
    auto [botId, status] =
        Shell("curl -sS --cacert '" + base() + "/sslcert.pem' " + url + "/api/v1/botId");
    // Verification is on in this call, so status 0 also means that the certificate is valid for
    // the address 127.0.0.1.
    EXPECT_EQ(status, 0) << botId;
    EXPECT_THAT(botId, HasSubstr("defaultBotId"));
    auto [redirect, _] =
        Shell("curl -sS -o /dev/null -w '%{http_code} %{redirect_url}' --cacert '" + base() +
              "/sslcert.pem' " + url + "/settings");
    // curl does not follow the redirect without -L; it prints the status and the absolute target,
    // which moves the path behind the "#".
    EXPECT_EQ(redirect, "301 " + url + "/#/settings");

    // Other TLS clients of the system that trust the certificate and take
    // P-521 (OpenSSL in python and node, GnuTLS in wget).
    const std::string cert = base() + "/sslcert.pem";
    // The certificate and the URL are passed as arguments after the script; in both python3 -c and
    // node -e they arrive as argv[1] and argv[2].
    const struct {
        const char* client;
        const char* program;
        std::string command;
    } clients[] = {
        {"wget (GnuTLS)", "/usr/bin/wget",
         "wget -qO- --ca-certificate='" + cert + "' " + url + "/api/v1/botId"},
        {"python3 ssl", "/usr/bin/python3",
         "python3 -c 'import ssl,sys,urllib.request as u; "
         "print(u.urlopen(sys.argv[2], context=ssl.create_default_context(cafile=sys.argv[1]))"
         ".read().decode())' '" +
             cert + "' " + url + "/api/v1/botId"},
        {"node https", "/usr/bin/node",
         "node -e 'require(\"https\").get(process.argv[2], {ca: "
         "require(\"fs\").readFileSync(process.argv[1])}, r => r.pipe(process.stdout))"
         ".on(\"error\", e => { console.error(e.message); process.exit(1); })' '" +
             cert + "' " + url + "/api/v1/botId"},
    };
    for (const auto& c : clients) {
        // A client that is not installed is passed over, so how many are tried depends on the
        // machine.
        if (::access(c.program, X_OK) != 0) continue;
        auto [answer, code] = Shell(c.command);
        EXPECT_EQ(code, 0) << c.client << ": " << answer;
        EXPECT_THAT(answer, HasSubstr("defaultBotId")) << c.client;
    }

    // Chromium's TLS library offers no ECDSA signatures on P-521: it refuses
    // the handshake whatever it would think of a self-signed certificate.
    if (::access("/usr/bin/chromium", X_OK) == 0) {
        // The exit status is left unchecked: what counts is the error page in the dumped DOM. The
        // timeout ends a browser that hangs.
        auto [dom, ignored] = Shell(
            "timeout 60 /usr/bin/chromium --headless --no-sandbox --disable-gpu "
            "--ignore-certificate-errors --dump-dom " +
            url + "/");
        EXPECT_THAT(dom, HasSubstr("ERR_SSL_VERSION_OR_CIPHER_MISMATCH"));
    }
}

TEST_F(AdminE2eTest, ChromiumLoadsTheApplicationOverHttpsWithAP256Certificate) {
    if (::access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/chromium";
    // -nodes leaves the key without a passphrase, so it can be loaded unattended.
    ASSERT_EQ(Shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                    "-days 1 -subj /O=Melodrift -addext subjectAltName=IP:127.0.0.1 -keyout '" +
                    base() + "/own-key.pem' -out '" + base() + "/own-cert.pem'")
                  .second,
              0);
    WriteConfig("UseSSL = true\nSSLCertFile = \"own-cert.pem\"\nSSLKeyFile = \"own-key.pem\"\n");
    const std::string url = "https://127.0.0.1:" + std::to_string(port_);
    Start([&] { return Shell("curl -sk " + url + "/api/v1/botId").second == 0; });
    auto [dom, status] = Shell(
        "timeout 60 /usr/bin/chromium --headless --no-sandbox --disable-gpu "
        "--ignore-certificate-errors --dump-dom " +
        url + "/");
    EXPECT_THAT(dom, HasSubstr("id=\"login-user\"")) << dom;
    // The program's own certificate would appear under this name, as in the test above; its
    // absence shows that the configured pair was used.
    EXPECT_FALSE(testing::PathExists(base() + "/sslcert.pem"));
}

// The X1 here belongs to the ":1" given to Xvfb below; the two must change together.
constexpr const char* kDisplayOneSocket = "/tmp/.X11-unix/X1";

// Connecting tells a live server from a socket file left behind: the file alone still exists, but
// refuses the connection.
bool DisplayOneAnswers() {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The structure starts zeroed and one byte is held back, so the path stays terminated.
    std::strncpy(address.sun_path, kDisplayOneSocket, sizeof address.sun_path - 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool answers =
        fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0) ::close(fd);
    return answers;
}

// X display :1: the one that runs, or an Xvfb of our own, ended with
// SIGTERM so that it removes its socket (a killed one leaves it behind).
class DisplayOne {
public:
    explicit DisplayOne(const std::string& dir) {
        if (DisplayOneAnswers()) return;
        fs::remove(kDisplayOneSocket);  // left by a killed server
        // The VNC test reads this 320x240 back from the bridge, so a new size has to be changed
        // there as well.
        xvfb_ = std::make_unique<testing::ChildProcess>(
            std::vector<std::string>{"/usr/bin/Xvfb", ":1", "-screen", "0", "320x240x24",
                                     "-nolisten", "tcp"},
            dir);
    }
    ~DisplayOne() {
        // A display that was already running is not ours and is left alone.
        if (!xvfb_) return;
        xvfb_->Signal(SIGTERM);
        xvfb_->Wait(10s);
    }
    bool Up() { return testing::WaitUntil(DisplayOneAnswers, 10s); }

private:
    std::unique_ptr<testing::ChildProcess> xvfb_;
};

// Reads websocket messages into one byte stream.
class RfbReader {
public:
    explicit RfbReader(websocket::stream<tcp::socket>& ws) : ws_(ws) {}
    std::string Take(std::size_t n) {
        // Message borders need not match the protocol's fields: if 12 bytes are wanted and a
        // message brings 20, the other 8 stay for the next call. A failed read throws, which the
        // test catches.
        while (bytes_.size() < n) {
            boost::beast::flat_buffer message;
            ws_.read(message);
            EXPECT_TRUE(ws_.got_binary());
            bytes_ += boost::beast::buffers_to_string(message.data());
        }
        std::string out = bytes_.substr(0, n);
        bytes_.erase(0, n);
        return out;
    }
    void Send(const std::string& bytes) {
        ws_.binary(true);
        ws_.write(net::buffer(bytes));
    }

private:
    // Only a reference, so the stream must outlive the reader.
    websocket::stream<tcp::socket>& ws_;
    std::string bytes_;
};

TEST_F(AdminE2eTest, VncBridgeToTheScreenOfTheFirstInstance) {
    if (::access("/usr/bin/Xvfb", X_OK) != 0 || ::access("/usr/bin/x11vnc", X_OK) != 0) {
        GTEST_SKIP() << "Xvfb and x11vnc are not installed";
    }
    // The display has to be up before the program starts, as x11vnc needs a screen to attach to.
    DisplayOne display(base());
    ASSERT_TRUE(display.Up());
    WriteConfig("StartVNC = true\nEnableDebugConsole = true\n");
    const std::string adminToken = GenerateAdminToken();
    StartHttp();
    const std::string botId = DefaultBotId();
    const std::string session = Login(botId, "wicker");

    auto open = [&](const std::string& token, const std::string& origin,
                    websocket::response_type& res, boost::system::error_code& ec) {
        // A slow machine gets far more than the exchange needs; a hang fails.
        auto ws = std::make_unique<testing::GuardedWebSocket>(ioc_, port_, 60s);
        ws->set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
            req.set(boost::beast::http::field::sec_websocket_protocol, "binary");
            req.set(boost::beast::http::field::origin, origin);
        }));
        // With an error code a refused handshake does not throw, and `res` still holds the HTTP
        // answer, from which the refusals below read their 403.
        ws->handshake(res, "127.0.0.1:" + std::to_string(port_),
                      "/api/v1/bot/vnc?token=" + QueryEscaped(token), ec);
        return ws;
    };
    const std::string self = "http://127.0.0.1:" + std::to_string(port_);
    websocket::response_type res;
    boost::system::error_code ec;
    std::unique_ptr<testing::GuardedWebSocket> ws;
    // x11vnc comes up shortly after the instance.
    ASSERT_TRUE(testing::WaitUntil(
        [&] {
            // Each try opens a new connection, since a stream whose handshake failed cannot be
            // used again.
            ws = open(session, self, res, ec);
            return !ec;
        },
        20s))
        << ec.message() << " " << res.result_int() << "\n"
        << bot_->err();
    EXPECT_EQ(res[boost::beast::http::field::sec_websocket_protocol], "binary");

    // The RFB handshake, then one whole framebuffer; a read that fails (or
    // outlasts the guard) fails the test with the bot's log.
    try {
        RfbReader rfb(*ws);
        EXPECT_EQ(rfb.Take(12), "RFB 003.008\n");
        rfb.Send("RFB 003.008\n");
        // The inner Take reads the count byte, the outer one that many security types. The cast
        // keeps a count above 127 from turning negative.
        const std::string types = rfb.Take(static_cast<unsigned char>(rfb.Take(1)[0]));
        ASSERT_NE(types.find('\x01'), std::string::npos) << "no security type None";
        rfb.Send(std::string(1, '\x01'));
        // Four zero bytes report that the security step succeeded.
        EXPECT_EQ(rfb.Take(4), std::string(4, '\0'));
        rfb.Send(std::string(1, '\x01'));  // shared
        const std::string init = rfb.Take(24);
        // Sizes come high byte first: 320 arrives as 0x01 0x40, that is 256 + 64.
        const int width =
            (static_cast<unsigned char>(init[0]) << 8) | static_cast<unsigned char>(init[1]);
        const int height =
            (static_cast<unsigned char>(init[2]) << 8) | static_cast<unsigned char>(init[3]);
        EXPECT_EQ(width, 320);
        EXPECT_EQ(height, 240);
        // The name's length is a four-byte field at offset 20; the lower two bytes are enough for
        // names under 65536 bytes.
        const auto nameLength =
            (static_cast<unsigned char>(init[22]) << 8) | static_cast<unsigned char>(init[23]);
        // The name is read only to be dropped; otherwise its bytes would be taken for the start of
        // the update.
        rfb.Take(nameLength);
        // Message type 3, then 0 for a full rather than an incremental update, then x and y as 0.
        // A list is used because a string literal would end at the first zero byte.
        std::string request = {'\x03', '\x00', '\x00', '\x00', '\x00', '\x00'};
        request += {static_cast<char>(width >> 8), static_cast<char>(width & 0xff),
                    static_cast<char>(height >> 8), static_cast<char>(height & 0xff)};
        rfb.Send(request);
        // Type, padding and a two-byte rectangle count; the pixel data after them is not read.
        const std::string update = rfb.Take(4);
        EXPECT_EQ(update[0], '\0') << "FramebufferUpdate";
        EXPECT_GE((static_cast<unsigned char>(update[2]) << 8) | static_cast<unsigned char>(update[3]),
                  1);
        ws->close(websocket::close_code::normal);
    } catch (const std::exception& e) {
        FAIL() << e.what() << (ws->TimedOut() ? " (the exchange timed out)" : "") << "\n"
               << bot_->err();
    }

    // Another site's page, and another bot's administrator, are refused.
    open(session, "http://evil.example", res, ec);
    // The session token is the one that was accepted above, so the Origin header alone makes the
    // difference.
    EXPECT_EQ(res.result_int(), 403);
    auto created = webtest::Fetch(port_, "POST", "/api/v1/bots",
                                  "X-Authorization: Bearer " + adminToken + "\r\n",
                                  R"({"adminPassword":"other-secret","alias":"other"})");
    ASSERT_EQ(created.result_int(), 201) << created.body();
    const std::string otherSession = Login("other", "other-secret");
    // Here the origin is the accepted one and the session is valid for its own bot, but the VNC
    // screen is not that bot's.
    open(otherSession, self, res, ec);
    EXPECT_EQ(res.result_int(), 403);
}

}  // namespace
}  // namespace vcjuke
