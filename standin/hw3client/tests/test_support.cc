/*
 * Gives tests their scratch directories, file and JSON-lines reading, SQL on a database file, and
 * HTTP and UDP traffic over loopback. The free functions keep nothing between calls, while TempDir
 * and UdpPeer own a directory and a socket for as long as the object lives. Http runs a whole
 * exchange on its own io_context, so it blocks the caller until a reply, an error or the deadline.
 */
#include "test_support.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace standin::test {
namespace beast = boost::beast;
namespace http = beast::http;
namespace asio = boost::asio;

TempDir::TempDir() {
    // mkdtemp overwrites the six X's in place, so the pattern has to be a writable string and
    // holds the real path afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "standin-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    // The error_code overload reports a failed removal without throwing a filesystem error, which
    // would terminate the program if it left a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    // A missing file and an empty one both give an empty string; use Exists to tell them apart.
    text << in.rdbuf();
    return text.str();
}

void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

bool Exists(const std::string& path) {
    return std::filesystem::exists(path);
}

std::vector<nlohmann::json> ReadJsonLines(const std::string& path) {
    std::vector<nlohmann::json> lines;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        // With exceptions off, a bad line yields a discarded value. It is still appended, so
        // indexes keep matching line positions.
        auto parsed = nlohmann::json::parse(line, nullptr, false);
        EXPECT_FALSE(parsed.is_discarded()) << path << ": " << line.substr(0, 200);
        lines.push_back(std::move(parsed));
    }
    return lines;
}

void ExecSql(const std::string& file, const std::string& sql) {
    sqlite3* db = nullptr;
    // A failed ASSERT returns from this function only; the calling test runs on.
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
        << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
}

uint16_t FreePort() {
    for (int attempt = 0; attempt < 50; ++attempt) {
        const int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
        // The port stays 0, so the kernel picks one for TCP; getsockname writes it back and the
        // UDP bind then tries that same number.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(tcp, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::getsockname(tcp, reinterpret_cast<sockaddr*>(&address), &length);
        const int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
        const bool udp_free =
            ::bind(udp, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(udp);
        ::close(tcp);
        if (udp_free) return ntohs(address.sin_port);
    }
    throw std::runtime_error("no free port");
}

HttpResult Http(uint16_t port, const std::string& method, const std::string& target,
                const std::string& body, const HttpOptions& options) {
    HttpResult result;
    asio::io_context io;
    beast::tcp_stream stream(io);
    // Asynchronous steps, because only those honour the stream's deadline.
    beast::error_code ec;
    auto step = [&io](auto&& start) {
        // Once run() has finished its work the context counts as stopped, and without a restart
        // the next step would return at once.
        io.restart();
        start();
        io.run();
    };
    // Set once, so connecting, writing and reading share this one time budget.
    stream.expires_after(std::chrono::milliseconds(options.timeout_ms));
    step([&] {
        stream.async_connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                             [&ec](beast::error_code e) { ec = e; });
    });
    if (ec) return result;
    http::request<http::string_body> request{http::string_to_verb(method), target, 11};
    request.set(http::field::host, "127.0.0.1");
    if (!options.content_type.empty()) request.set(http::field::content_type, options.content_type);
    request.body() = body;
    if (options.chunked) {
        // Chunked bodies carry no Content-Length; otherwise prepare_payload sets it, even for an
        // empty POST, which sends a length of 0.
        request.chunked(true);
    } else if (!body.empty() || method == "POST") {
        request.prepare_payload();
    }
    request.keep_alive(false);
    step([&] {
        http::async_write(stream, request, [&ec](beast::error_code e, size_t) { ec = e; });
    });
    if (ec) return result;
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    step([&] {
        http::async_read(stream, buffer, parser, [&ec](beast::error_code e, size_t) { ec = e; });
    });
    if (ec) return result;
    // Any complete reply counts as ok, including a 404 or 500; check the status separately.
    result.ok = true;
    result.status = static_cast<int>(parser.get().result_int());
    result.body = parser.get().body();
    return result;
}

UdpPeer::UdpPeer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
}

UdpPeer::~UdpPeer() {
    ::close(fd_);
}

void UdpPeer::SendTo(uint16_t port, const std::string& bytes) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&address),
             sizeof address);
}

std::optional<std::pair<std::string, uint16_t>> UdpPeer::Receive(int timeout_ms) {
    pollfd waiting{fd_, POLLIN, 0};
    if (::poll(&waiting, 1, timeout_ms) <= 0) return std::nullopt;
    // Larger than any IPv4 UDP payload (65507 bytes), so no datagram is cut short.
    std::string buffer(70000, '\0');
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0,
                                 reinterpret_cast<sockaddr*>(&from), &length);
    // Zero is a valid length: an empty datagram returns an empty string, not nullopt.
    if (n < 0) return std::nullopt;
    buffer.resize(static_cast<size_t>(n));
    return std::make_pair(buffer, ntohs(from.sin_port));
}

std::string Pcm(size_t frames, int16_t value) {
    std::string out;
    out.reserve(frames * 4);
    // Unsigned bits make the shift below well defined for negative samples. Low byte goes first:
    // -2 is 0xfffe, so each frame becomes fe ff fe ff.
    const auto bits = static_cast<uint16_t>(value);
    for (size_t i = 0; i < frames * 2; ++i) {
        out.push_back(static_cast<char>(bits & 0xff));
        out.push_back(static_cast<char>(bits >> 8));
    }
    return out;
}

}  // namespace standin::test
