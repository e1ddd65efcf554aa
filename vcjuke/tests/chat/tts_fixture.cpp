#include "tts_fixture.h"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "support/bot_process.h"

namespace vcjuke::testing {

namespace http = boost::beast::http;
using boost::asio::ip::tcp;

TtsFixture::TtsFixture(const std::string& wav_path)
    : body_(ReadFile(wav_path)),
      acceptor_(io_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { serve(); });
}

TtsFixture::~TtsFixture() {
    stopping_ = true;
    // Wake the blocking accept with one last connection.
    boost::system::error_code ec;
    tcp::socket wake(io_);
    wake.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port_), ec);
    thread_.join();
}

std::string TtsFixture::Template() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/tts?l=__LOCALE&q=__TEXT";
}

std::vector<std::string> TtsFixture::Targets() {
    std::lock_guard lock(mutex_);
    return targets_;
}

void TtsFixture::serve() {
    while (!stopping_) {
        boost::system::error_code ec;
        tcp::socket socket(io_);
        acceptor_.accept(socket, ec);
        if (ec || stopping_) continue;
        boost::beast::flat_buffer buffer;
        http::request<http::string_body> request;
        http::read(socket, buffer, request, ec);
        if (ec) continue;
        {
            std::lock_guard lock(mutex_);
            targets_.emplace_back(request.target());
        }
        http::response<http::string_body> response{http::status::ok, request.version()};
        response.set(http::field::content_type, "audio/wav");
        response.keep_alive(false);
        response.body() = body_;
        response.prepare_payload();
        http::write(socket, response, ec);
        socket.shutdown(tcp::socket::shutdown_both, ec);
    }
}

}  // namespace vcjuke::testing
