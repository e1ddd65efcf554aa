// The plug-in's UDP socket: bound on host:port, it receives the bot's hello
// and audio datagrams and sends the events, so their source port is the
// bound port (the bot's connected socket drops anything else).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "plugin.h"

namespace standin {

class UdpPort {
public:
    using Handler = std::function<void(std::string_view, const UdpEndpoint&)>;

    UdpPort(std::string host, uint16_t port, Handler handler);
    ~UdpPort();
    UdpPort(const UdpPort&) = delete;
    UdpPort& operator=(const UdpPort&) = delete;

    // Binds and starts receiving. Returns the error text, empty on success.
    std::string Open();
    // Stops receiving and closes the socket. Not from the receive thread.
    void Close();
    bool IsOpen() const;

    bool Send(std::string_view bytes, const UdpEndpoint& to);

    // The socket's receive buffer in bytes as the kernel reports it (doubled
    // for its own bookkeeping), 0 before the first Open().
    int receive_buffer() const { return receive_buffer_; }

private:
    void ReceiveLoop(int fd);

    const std::string host_;
    const uint16_t port_;
    const Handler handler_;

    mutable std::mutex mu_;  // guards fd_ and thread_
    int fd_ = -1;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> receive_buffer_{0};
};

}  // namespace standin
