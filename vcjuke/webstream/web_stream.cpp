/*
 * Passes Opus packets and listener changes from any thread to one fan-out thread, which turns
 * packets into Ogg pages and offers them to the listeners. HandOver queues an item and blocks
 * until FanOut takes it; Serve then acts on it outside the lock. The listener list and page
 * counter belong to the fan-out thread alone, so they need no lock. Close only sets a flag and
 * wakes both sides; EndAll cleans up on the fan-out thread.
 */
#include "webstream/web_stream.h"

#include <algorithm>
#include <utility>

#include "util/guarded_thread.h"
#include "webstream/ogg_page.h"

namespace vcjuke::webstream {

namespace {

Page MakeHeaderPage(std::uint8_t headerType, std::uint32_t sequence,
                    std::span<const std::uint8_t> packet) {
    return std::make_shared<const std::string>(*BuildOggPage(headerType, 0, sequence, packet));
}

}  // namespace

WebStream::WebStream()
    : headPage_(MakeHeaderPage(kBeginningOfStream, 0, OpusHeadPacket())),
      tagsPage_(MakeHeaderPage(0, 1, OpusTagsPacket())),
      thread_(GuardedThread("Web stream", [this] { FanOut(); })) {}

WebStream::~WebStream() {
    Close();
    if (thread_.joinable()) thread_.join();
}

void WebStream::Post(std::span<const std::uint8_t> packet) {
    HandOver(
        Item{Item::Kind::kPacket, std::vector<std::uint8_t>(packet.begin(), packet.end()), {}});
}

void WebStream::AddListener(std::shared_ptr<Listener> listener) {
    if (!listener) return;
    Listener& added = *listener;
    if (!HandOver(Item{Item::Kind::kAdd, {}, std::move(listener)})) added.Send().Close();
}

void WebStream::RemoveListener(std::shared_ptr<Listener> listener) {
    if (!listener) return;
    HandOver(Item{Item::Kind::kRemove, {}, std::move(listener)});
}

void WebStream::Close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    arrived_.notify_all();
    taken_.notify_all();
}

bool WebStream::HandOver(Item item) {
    std::unique_lock lock(mutex_);
    if (closed_) return false;
    const std::uint64_t ticket = ++queuedCount_;
    inbox_.push_back(std::move(item));
    arrived_.notify_one();
    // Items leave in order, so a count is enough: after four earlier items this one holds ticket 5
    // and waits until five were taken. If the stream closes during the wait the result is still
    // true, and EndAll deals with an item left in the inbox.
    taken_.wait(lock, [&] { return closed_ || takenCount_ >= ticket; });
    return true;
}

void WebStream::FanOut() {
    for (;;) {
        std::unique_lock lock(mutex_);
        arrived_.wait(lock, [&] { return closed_ || !inbox_.empty(); });
        // Tested before the inbox is read, so items still queued at close go to EndAll unserved.
        if (closed_) break;
        Item item = std::move(inbox_.front());
        inbox_.pop_front();
        ++takenCount_;
        lock.unlock();
        taken_.notify_all();
        Serve(item);
    }
    EndAll();
}

void WebStream::EndAll() {
    std::deque<Item> left;
    {
        std::lock_guard lock(mutex_);
        left.swap(inbox_);
        takenCount_ = queuedCount_;
    }
    for (Item& item : left) {
        // This listener was never admitted, so it is not in listeners_; without this its Writer
        // would keep waiting for pages.
        if (item.kind == Item::Kind::kAdd) item.listener->Send().Close();
    }
    for (const auto& listener : listeners_) listener->Send().Close();
    listeners_.clear();
    listenerCount_ = 0;
}

void WebStream::Serve(Item& item) {
    switch (item.kind) {
        case Item::Kind::kPacket:
            Broadcast(item.packet);
            break;
        case Item::Kind::kAdd:
            Admit(item.listener);
            break;
        case Item::Kind::kRemove:
            Remove(item.listener);
            break;
    }
    listenerCount_ = listeners_.size();
}

void WebStream::Admit(const std::shared_ptr<Listener>& listener) {
    // A second add would otherwise queue the header pages again and offer each audio page twice.
    if (std::find(listeners_.begin(), listeners_.end(), listener) != listeners_.end()) return;
    // A new queue is empty: both header pages fit.
    Page head = headPage_;
    Page tags = tagsPage_;
    listener->Send().TrySend(head);
    listener->Send().TrySend(tags);
    listeners_.push_back(listener);
}

void WebStream::Remove(const std::shared_ptr<Listener>& listener) {
    auto found = std::find(listeners_.begin(), listeners_.end(), listener);
    if (found == listeners_.end()) return;
    (*found)->Send().Close();
    *found = std::move(listeners_.back());
    listeners_.pop_back();
}

void WebStream::Broadcast(std::span<const std::uint8_t> packet) {
    if (listeners_.empty() || packet.size() > kMaxPacketBytes) return;
    // Advanced only once the packet is sure to become a page, so dropped packets leave no gap.
    // Page 1 gets granule position 2880 and sequence number 2.
    ++pageNumber_;
    // The header pages hold sequence numbers 0 and 1.
    const Page page = std::make_shared<const std::string>(
        *BuildOggPage(0, std::uint64_t{pageNumber_} * kSamplesPerPacket, pageNumber_ + 1, packet));
    for (std::size_t i = 0; i < listeners_.size();) {
        Page offered = page;
        if (listeners_[i]->Send().TrySend(offered) == SendResult::kSent) {
            ++i;
            continue;
        }
        // Too far behind: it gets no more pages.
        listeners_[i]->Send().Close();
        // The last listener fills the gap and i stays put, so it is tried next: dropping B from A,
        // B, C leaves A, C with C up next.
        listeners_[i] = std::move(listeners_.back());
        listeners_.pop_back();
    }
}

ListenerRegistration::ListenerRegistration(std::shared_ptr<WebStream> stream,
                                           router::ResponseWriter& conn)
    : stream_(std::move(stream)), listener_(std::make_shared<Listener>(conn)) {
    stream_->AddListener(listener_);
}

// Once the stream is closed HandOver refuses the removal, and EndAll closes the queue instead.
ListenerRegistration::~ListenerRegistration() {
    stream_->RemoveListener(listener_);
}

}  // namespace vcjuke::webstream
