// The live web stream of one bot instance: the mixer hands it one Opus
// packet per 60 ms, a fan-out thread wraps each packet into one Ogg page and
// offers that page to every listener.
//
// Threads: Post (mixer), AddListener and RemoveListener (HTTP request
// threads) may be called from any thread. Each hands its item to the
// fan-out thread and waits until that thread has taken it (no buffering);
// the fan-out thread serves the items one at a time in arrival order and
// never waits on a listener, so a slow listener slows neither the mixer nor
// the others: it is dropped once kQueuedPages pages wait for it.
//
// Pages a listener receives: the OpusHead page (sequence 0, beginning of
// stream) and the OpusTags page (sequence 1), then every audio page built
// after it was added. Audio page n (n = 1, 2, ... counted over the life of
// the stream, advanced only while someone listens) has granule position
// n * 2880 and sequence number n + 1, so the first listener of a stream sees
// an unbroken sequence; a later listener sees a jump after its header pages,
// as any live Ogg stream joined midway. Every listener gets the same bytes
// of an audio page (one page per packet, no copy per listener).
//
// Lifetime: the fan-out thread runs from construction until Close or the
// destructor. Close ends every listener (their writers finish what is
// queued); after it packets are dropped and new listeners end at once.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "router/http.h"
#include "webstream/listener.h"

namespace vcjuke::webstream {

class WebStream {
public:
    WebStream();
    ~WebStream();
    WebStream(const WebStream&) = delete;
    WebStream& operator=(const WebStream&) = delete;

    // Hands a copy of one Opus packet to the stream and returns once the
    // fan-out thread took it (at once after Close). Dropped when nobody
    // listens, or when it is too long for one page.
    void Post(std::span<const std::uint8_t> packet);

    // Registers a listener: its two header pages are queued and it receives
    // every later audio page. After Close its queue is closed instead.
    void AddListener(std::shared_ptr<Listener> listener);
    // Unregisters a listener and closes its queue; one that was dropped
    // already (or never added) is ignored.
    void RemoveListener(std::shared_ptr<Listener> listener);

    // Ends the stream: every listener's queue is closed, the fan-out thread
    // ends. Idempotent.
    void Close();

    // Listeners registered now (as last updated by the fan-out thread).
    std::size_t ListenerCount() const { return listenerCount_.load(); }

private:
    struct Item {
        enum class Kind { kPacket, kAdd, kRemove } kind;
        std::vector<std::uint8_t> packet;
        std::shared_ptr<Listener> listener;
    };

    // Queues `item` and waits until the fan-out thread took it or the
    // stream closed. False (the item not queued) when already closed.
    bool HandOver(Item item);
    void FanOut();
    void Serve(Item& item);
    void Admit(const std::shared_ptr<Listener>& listener);
    void Remove(const std::shared_ptr<Listener>& listener);
    void Broadcast(std::span<const std::uint8_t> packet);
    void EndAll();

    std::mutex mutex_;
    std::condition_variable arrived_;  // the fan-out thread waits for items
    std::condition_variable taken_;    // senders wait for their item to go
    std::deque<Item> inbox_;           // guarded by mutex_
    std::uint64_t queuedCount_ = 0;    // guarded by mutex_: tickets handed out
    std::uint64_t takenCount_ = 0;     // guarded by mutex_: items taken
    bool closed_ = false;              // guarded by mutex_

    // Fan-out thread only.
    std::vector<std::shared_ptr<Listener>> listeners_;
    std::uint32_t pageNumber_ = 0;
    Page headPage_;
    Page tagsPage_;

    std::atomic<std::size_t> listenerCount_{0};
    std::thread thread_;  // last: starts once everything above is made
};

// One listening connection for the life of this object: registered on
// construction, unregistered on destruction (whatever ended the listening).
// Keeps the stream alive meanwhile.
class ListenerRegistration {
public:
    ListenerRegistration(std::shared_ptr<WebStream> stream, router::ResponseWriter& conn);
    ~ListenerRegistration();
    ListenerRegistration(const ListenerRegistration&) = delete;
    ListenerRegistration& operator=(const ListenerRegistration&) = delete;

    // Writes the stream to the connection until the listener is dropped,
    // the stream closes or a write fails (Listener::Writer).
    void Run() { listener_->Writer(); }

private:
    std::shared_ptr<WebStream> stream_;
    std::shared_ptr<Listener> listener_;
};

}  // namespace vcjuke::webstream
