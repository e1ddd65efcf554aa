// One listening HTTP connection of a live web stream.
//
// The stream's fan-out thread queues pages on the listener (`Send`, at most
// kQueuedPages waiting) without ever waiting for it; the connection's own
// thread runs Writer, which writes them out. A listener that falls
// kQueuedPages behind is dropped by the fan-out thread: its queue is closed,
// Writer writes what was already queued and returns.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "router/http.h"
#include "util/bounded_channel.h"

namespace vcjuke::webstream {

// One Ogg page, built once and shared by every listener it goes to.
using Page = std::shared_ptr<const std::string>;

class Listener {
public:
    static constexpr std::size_t kQueuedPages = 256;

    // `conn` must outlive the listener's Writer; only Writer touches it.
    explicit Listener(router::ResponseWriter& conn) : conn_(conn), send_(kQueuedPages) {}
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Writes the queued pages in order, flushing after each so that it
    // leaves at once, until the queue is closed and empty or a write fails.
    // Runs on the connection's thread.
    void Writer();

    // The page queue; thread-safe. Filled and closed by the fan-out thread.
    BoundedChannel<Page>& Send() { return send_; }

private:
    router::ResponseWriter& conn_;
    BoundedChannel<Page> send_;
};

}  // namespace vcjuke::webstream
