// Helpers for the stand-in's tests: temporary directories, record readers,
// a small HTTP client and UDP peer on 127.0.0.1, and free ports.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace standin::test {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);
bool Exists(const std::string& path);
// Every line of a JSON-lines file; a line that does not parse fails the test.
std::vector<nlohmann::json> ReadJsonLines(const std::string& path);

// Runs SQL on an SQLite file, as the bot does before a client start.
void ExecSql(const std::string& file, const std::string& sql);

// A port that is free for both UDP and TCP on 127.0.0.1 right now.
uint16_t FreePort();

struct HttpResult {
    bool ok = false;  // false: no reply (connection failed, closed or timed out)
    int status = 0;
    std::string body;
    nlohmann::json Json() const { return nlohmann::json::parse(body, nullptr, false); }
};

struct HttpOptions {
    bool chunked = false;
    std::string content_type = "application/json";  // empty: no Content-Type header
    int timeout_ms = 10000;
};

HttpResult Http(uint16_t port, const std::string& method, const std::string& target,
                const std::string& body = "", const HttpOptions& options = {});

// A UDP socket on 127.0.0.1 standing for the bot's connected socket.
class UdpPeer {
public:
    UdpPeer();
    ~UdpPeer();
    UdpPeer(const UdpPeer&) = delete;
    UdpPeer& operator=(const UdpPeer&) = delete;
    uint16_t port() const { return port_; }
    void SendTo(uint16_t port, const std::string& bytes);
    // One datagram and its source port, or nothing within the time-out.
    std::optional<std::pair<std::string, uint16_t>> Receive(int timeout_ms);

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// Interleaved 16-bit stereo with every sample set to `value`.
std::string Pcm(size_t frames, int16_t value);

}  // namespace standin::test
