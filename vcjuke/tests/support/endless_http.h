// A stand-in for an outside HTTP service that never finishes an answer: on
// 127.0.0.0/8, every connection gets a head and then one chunk again and
// again, until the peer goes away or the server is destroyed. What is sent
// may depend on the request's head (for a tunnel, the CONNECT request).
//
// Each connection is served on a thread of its own. The destructor cuts
// every connection, so it never waits on a peer that stopped reading.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace vcjuke::testing {

class EndlessHttp {
public:
    struct Answer {
        std::string head;   // sent once
        std::string chunk;  // then sent for ever; must not be empty
    };
    // `answer` runs on a connection's thread with the request's head (up to
    // its blank line). `address` is any loopback address.
    explicit EndlessHttp(std::function<Answer(const std::string& request)> answer,
                         const std::string& address = "127.0.0.1");
    ~EndlessHttp();
    EndlessHttp(const EndlessHttp&) = delete;
    EndlessHttp& operator=(const EndlessHttp&) = delete;

    // "<address>:<port>"
    std::string HostPort() const;

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace vcjuke::testing
