// A text-to-speech service on 127.0.0.1 for tests: records the target of
// every request and answers each with the same short WAV file.
#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vcjuke::testing {

class TtsFixture {
public:
    // Serves `wav_path` on a free port.
    explicit TtsFixture(const std::string& wav_path);
    ~TtsFixture();
    TtsFixture(const TtsFixture&) = delete;
    TtsFixture& operator=(const TtsFixture&) = delete;

    uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>/tts?l=__LOCALE&q=__TEXT"
    std::string Template() const;
    // Request targets received so far ("/tts?l=en&q=hi").
    std::vector<std::string> Targets();

private:
    void serve();

    std::string body_;
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::vector<std::string> targets_;
    std::thread thread_;
};

}  // namespace vcjuke::testing
