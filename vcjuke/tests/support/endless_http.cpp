/*
 * Keeps HTTP responses running without end. An acceptor thread gives each connection its own
 * thread, which reads a request head, asks the callback for an answer, sends the head once and
 * repeats the chunk. The mutex-guarded set of live descriptors lets the destructor shut down
 * sockets on which those threads may be blocked.
 */
#include "support/endless_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vcjuke::testing {

struct EndlessHttp::State {
    std::function<Answer(const std::string&)> answer;
    std::string address;
    int listener = -1;
    uint16_t port = 0;
    std::atomic<bool> stopping{false};
    std::mutex mutex;
    std::set<int> live;  // guarded by mutex
    std::thread acceptor;
    std::vector<std::thread> connections;  // only the acceptor adds, before the join

    static bool SendAll(int fd, const std::string& data) {
        std::size_t done = 0;
        while (done < data.size()) {
            // MSG_NOSIGNAL turns a write to a departed peer into an error return; without it
            // SIGPIPE could end the whole test process.
            const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    void Serve(int fd) {
        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            request.append(buffer, static_cast<std::size_t>(n));
        }
        // The callback also runs when the peer closed early, then with a partial or empty request.
        const Answer a = answer(request);
        if (SendAll(fd, a.head)) {
            while (!stopping && SendAll(fd, a.chunk)) {
            }
        }
        // Erasing and closing under one lock keeps the destructor from shutting down a number that
        // is already closed and perhaps reused.
        std::lock_guard lock(mutex);
        live.erase(fd);
        ::close(fd);
    }

    void Accept() {
        for (;;) {
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            {
                std::lock_guard lock(mutex);
                // Checked under the mutex the destructor holds while it walks the set: a socket is
                // either in the set by then or closed here.
                if (stopping) {
                    ::close(fd);
                    return;
                }
                live.insert(fd);
            }
            connections.emplace_back([this, fd] { Serve(fd); });
        }
    }
};

EndlessHttp::EndlessHttp(std::function<Answer(const std::string& request)> answer,
                         const std::string& address)
    : state_(std::make_unique<State>()) {
    state_->answer = std::move(answer);
    state_->address = address;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    socklen_t size = sizeof addr;
    state_->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address asks for port 0, so the kernel picks a free one and getsockname writes it
    // back for HostPort.
    if (state_->listener < 0 || ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1 ||
        ::bind(state_->listener, reinterpret_cast<sockaddr*>(&addr), size) != 0 ||
        ::listen(state_->listener, 64) != 0 ||
        ::getsockname(state_->listener, reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
        if (state_->listener >= 0) ::close(state_->listener);
        throw std::runtime_error("EndlessHttp: no listening socket on " + address);
    }
    state_->port = ntohs(addr.sin_port);
    state_->acceptor = std::thread([s = state_.get()] { s->Accept(); });
}

EndlessHttp::~EndlessHttp() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
        for (int fd : state_->live) ::shutdown(fd, SHUT_RDWR);
    }
    ::shutdown(state_->listener, SHUT_RDWR);  // ends the waiting accept
    // The acceptor must end first, since it could otherwise still add to the vector walked next.
    state_->acceptor.join();
    for (auto& t : state_->connections) t.join();
    ::close(state_->listener);
}

std::string EndlessHttp::HostPort() const {
    return state_->address + ":" + std::to_string(state_->port);
}

}  // namespace vcjuke::testing
