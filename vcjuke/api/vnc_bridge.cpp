#include "api/vnc_bridge.h"

#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <optional>
#include <vector>

#include "api/auth.h"
#include "api/session_token.h"
#include "core/config.h"
#include "core/global_state.h"
#include "core/log.h"
#include "http/http_upgrade.h"
#include "http/query_values.h"
#include "http/reply.h"
#include "instance/bot.h"
#include "instance/bot_instance.h"
#include "util/encodings.h"
#include "util/fd.h"

namespace vcjuke {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;

// The refusal status, or 0 when the request's token admits it to the bridge.
int AdmissionStatus(const router::Request& r) {
    const std::optional<std::string> token = QueryValue(r.RawQuery(), "token");
    if (!token) return 403;
    std::optional<UserSession> session = DecodeToken(*token);
    const std::int64_t now = UnixNow();
    if (!session || !VerifySessionSignature(*session, ConfiguredSigningKey(), now)) return 403;

    std::shared_ptr<Bot> bot = Global().FindBot(session->BotId);
    if (!bot) return 404;
    if (bot->Locked > 0) return 403;
    // The signature covers the name, not the identifier.
    std::optional<User> user = bot->GetUserById(session->Id);
    if (!user || user->Name != session->Username) return 401;
    // The log says which of the two refused: a closed console is no lock.
    if (!Config().EnableDebugConsole) {
        bot->Logf(LOG_DEBUG, "VNC [%s] refused: the debug console is off.", user->Name.c_str());
        return 403;
    }
    if (user->Locked > 0) {
        bot->Log(LOG_DEBUG, "VNC User locked.", user->Name);
        return 403;
    }
    if (!User::HasPrivilege(&*user, PRIV_LOGIN) || !User::HasPrivilege(&*user, PRIV_EDITBOT)) {
        bot->Log(LOG_DEBUG, "VNC User may not login", user->Name);
        return 403;
    }
    if (!SessionLifetimeValid(session->Timestamp, now, PasswordChangedAt(*user))) return 403;
    // The VNC server shows screen 0 only: that instance's bot alone may see it.
    bool ownsScreenZero = false;
    for (const auto& instance : bot->InstanceList()) {
        if (instance->Screen == 0) ownsScreenZero = true;
    }
    if (!ownsScreenZero) return 403;

    bot->Logf(LOG_INFO, "VNC [%s] OK", user->Name.c_str());
    return 0;
}

// False when "Origin" is present and names another host (and port) than
// "Host": a page of another site must not drive the bridge.
bool SameOrigin(const router::Request& r) {
    const std::optional<std::string_view> origin = r.Headers().Find("Origin");
    if (!origin) return true;
    auto url = boost::urls::parse_absolute_uri(*origin);
    if (!url) return false;
    return router::EqualsIgnoreCase(url->encoded_host_and_port(), r.Headers().Get("Host"));
}

// A connected descriptor: the socket object would outlive the event loop it
// was made on, so only the descriptor leaves this function.
Fd ConnectToVnc(const VncBridgeOptions& options, std::string& error) {
    net::io_context ioc;
    tcp::socket socket(ioc);
    boost::system::error_code ec;
    const auto address = net::ip::make_address(options.vncHost, ec);
    if (!ec) socket.connect(tcp::endpoint(address, options.vncPort), ec);
    if (ec) {
        error = "dial tcp " + options.vncHost + ":" + std::to_string(options.vncPort) + ": " +
                ec.message();
        return Fd();
    }
    return Fd(socket.release());
}

// Both directions of one bridge on the connection's event loop. Each
// direction has one operation outstanding at a time; the websocket stream
// allows one read and one write at once.
template <class Next>
class Bridge {
public:
    Bridge(websocket::stream<Next&>& browser, tcp::socket& vnc) : browser_(browser), vnc_(vnc) {}

    void Start() {
        BrowserToVnc();
        VncToBrowser();
    }

private:
    void BrowserToVnc() {
        browser_.async_read(fromBrowser_, [this](beast::error_code ec, std::size_t) {
            if (ec) return End();
            if (browser_.got_text()) {
                const auto* data = static_cast<const char*>(fromBrowser_.cdata().data());
                auto decoded = Base64Decode(std::string_view(data, fromBrowser_.size()));
                if (!decoded) return End();
                decoded_ = std::move(*decoded);
                fromBrowser_.clear();
                return WriteToVnc(net::buffer(decoded_));
            }
            WriteToVnc(fromBrowser_.cdata());
        });
    }

    void WriteToVnc(net::const_buffer bytes) {
        net::async_write(vnc_, bytes, [this](beast::error_code ec, std::size_t) {
            if (ec) return End();
            fromBrowser_.clear();
            BrowserToVnc();
        });
    }

    void VncToBrowser() {
        vnc_.async_read_some(net::buffer(fromVnc_), [this](beast::error_code ec, std::size_t n) {
            if (ec) return End();
            browser_.binary(true);
            browser_.async_write(net::buffer(fromVnc_.data(), n),
                                 [this](beast::error_code e, std::size_t) {
                                     if (e) return End();
                                     VncToBrowser();
                                 });
        });
    }

    // The first failure of either side ends both: the pending operations
    // then complete with errors and start nothing new.
    void End() {
        if (ended_) return;
        ended_ = true;
        beast::error_code ignored;
        vnc_.shutdown(tcp::socket::shutdown_both, ignored);
        vnc_.close(ignored);
        auto& socket = beast::get_lowest_layer(browser_).socket();
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.cancel(ignored);
        // A failed read leaves the keep-alive timer armed, which would hold
        // the event loop, and with it this connection's thread, for minutes.
        const auto never = websocket::stream_base::none();
        browser_.set_option(websocket::stream_base::timeout{never, never, false});
    }

    websocket::stream<Next&>& browser_;
    tcp::socket& vnc_;
    beast::flat_buffer fromBrowser_;
    std::vector<std::uint8_t> decoded_;
    std::array<char, kVncCopyBufferBytes> fromVnc_{};
    bool ended_ = false;
};

template <class Next>
void RunBridge(Next& next, const UpgradedConnection& connection, Fd vncSocket) {
    auto& ioc =
        static_cast<net::io_context&>(net::query(next.get_executor(), net::execution::context));
    tcp::socket vnc(ioc);
    boost::system::error_code ec;
    vnc.assign(tcp::v4(), vncSocket.get(), ec);
    if (ec) return LogLine(ec.message());
    vncSocket.Release();  // owned by `vnc` now

    websocket::stream<Next&> browser(next);
    browser.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
        res.set(beast::http::field::sec_websocket_protocol, "binary");
    }));
    websocket::stream_base::timeout timeouts =
        websocket::stream_base::timeout::suggested(beast::role_type::server);
    timeouts.keep_alive_pings = true;  // a vanished browser releases its VNC connection
    browser.set_option(timeouts);
    browser.read_message_max(kMaxBrowserMessageBytes);
    browser.accept(*connection.request, ec);
    if (ec) return LogLine(ec.message());

    Bridge<Next> bridge(browser, vnc);
    bridge.Start();
    ioc.run();
}

void ServeBridge(router::ResponseWriter& w, router::Request& r, const VncBridgeOptions& options) {
    if (const int status = AdmissionStatus(r)) return WriteStatusReply(w, status);

    std::string error;
    Fd vnc = ConnectToVnc(options, error);
    if (!vnc.valid()) return LogLine(error);
    if (!SameOrigin(r)) return WriteStatusReply(w, 403);

    std::optional<UpgradedConnection> connection = UpgradeConnection(r);
    if (!connection) return LogLine("VNC: the connection cannot be taken over");
    if (connection->tls) {
        RunBridge(*connection->tls, *connection, std::move(vnc));
    } else {
        RunBridge(*connection->plain, *connection, std::move(vnc));
    }
}

}  // namespace

router::HandlerFunc MakeVncBridge(VncBridgeOptions options) {
    return [options = std::move(options)](router::ResponseWriter& w, router::Request& r) {
        ServeBridge(w, r, options);
    };
}

}  // namespace vcjuke
