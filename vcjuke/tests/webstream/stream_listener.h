// A listener of an instance's live web stream over HTTP, as a browser's
// audio element opens it: a GET of the stream read as it arrives, every
// read with a time-out so that a silent stream fails the test instead of
// hanging it. One thread uses one listener.
#pragma once

#include <gtest/gtest.h>

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "http/test_server.h"
#include "webstream/ogg_opus_checks.h"

namespace vcjuke::webstream_test {

// The token as a path segment, as the browser's encodeURIComponent gives it.
inline std::string TokenPathSegment(const std::string& token) {
    std::string out;
    for (char c : token) {
        if (c == '/') {
            out += "%2F";
        } else if (c == '+') {
            out += "%2B";
        } else if (c == '=') {
            out += "%3D";
        } else {
            out += c;
        }
    }
    return out;
}

class StreamListener {
public:
    // Connects to 127.0.0.1:`port`, sends the GET and reads the reply's head.
    StreamListener(std::uint16_t port, const std::string& target) : stream_(ioc_) {
        stream_.connect(webtest::tcp::endpoint(webtest::net::ip::make_address("127.0.0.1"), port));
        webtest::http::request<webtest::http::empty_body> request{webtest::http::verb::get, target,
                                                                  11};
        request.set(webtest::http::field::host, "127.0.0.1");
        webtest::http::write(stream_, request);
        parser_.body_limit(boost::none);
        while (!parser_.is_header_done() && ReadSome()) {
        }
    }

    int Status() const { return parser_.is_header_done() ? parser_.get().result_int() : 0; }
    std::string Header(std::string_view name) const {
        return std::string(parser_.get()[std::string(name)]);
    }
    const std::string& Body() const { return parser_.get().body(); }

    // Reads until `count` whole pages arrived; the pages read so far.
    std::vector<PageFields> ReadPages(std::size_t count) {
        for (;;) {
            auto pages = webstream_test::ReadPages(Body());
            EXPECT_TRUE(pages);
            if (!pages || pages->size() >= count || parser_.is_done() || !ReadSome()) {
                return pages.value_or(std::vector<PageFields>{});
            }
        }
    }

    bool Ended() const { return parser_.is_done(); }
    void Close() { stream_.close(); }

private:
    bool ReadSome() {
        stream_.expires_after(std::chrono::seconds(20));
        boost::beast::error_code result = boost::beast::error::timeout;
        webtest::http::async_read_some(
            stream_, buffer_, parser_,
            [&](boost::beast::error_code ec, std::size_t) { result = ec; });
        ioc_.restart();
        ioc_.run();
        EXPECT_FALSE(result) << result.message();
        return !result;
    }

    webtest::net::io_context ioc_;
    boost::beast::tcp_stream stream_;
    boost::beast::flat_buffer buffer_;
    webtest::http::response_parser<webtest::http::string_body> parser_;
};

}  // namespace vcjuke::webstream_test
