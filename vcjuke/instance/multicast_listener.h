// Titles for raw PCM sources that arrive over UDP ("udp://" items, which
// carry no metadata): a sender announces them as JSON datagrams
// {"i": "<address>", "t": "<title>", "a": "<artist>"} to the group
// 224.0.0.1:5000 on the loopback interface. The listener sets the temporary
// title and artist of every instance whose current track was rewritten to
// "udp://<address>" and announces the track when they changed.
//
// Only datagrams whose source lies in 127.0.0.0/8 are taken: the group is
// joined on loopback, and nothing from another host may rename a stream.
//
// Threads: Serve runs on the caller's thread (the run sequence gives it one
// of its own); announcements run one after another on one worker thread the
// listener owns. Stop may be called from any thread. Track fields are
// changed under each instance's MutexInstance.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "jsonex/jsonex.h"
#include "util/fd.h"

namespace vcjuke {

class BotInstance;

// One metadata datagram. An absent or null title or artist clears the field.
struct MulticastMetadata {
    std::string StreamAddress;
    std::optional<std::string> Title;
    std::optional<std::string> Artist;

    static jsonex::Fields JsonFields() {
        return {jsonex::Field("StreamAddress", &MulticastMetadata::StreamAddress, "i"),
                jsonex::Field("Title", &MulticastMetadata::Title, "t"),
                jsonex::Field("Artist", &MulticastMetadata::Artist, "a")};
    }
};

// The datagram decoded, or nothing when it is not such a JSON object.
std::optional<MulticastMetadata> DecodeMulticastMetadata(std::string_view datagram);

// Sets the temporary title and artist of every instance of every bot whose
// current track's RewrittenTo is "udp://" + StreamAddress; returns the
// instances whose fields changed by it.
std::vector<std::shared_ptr<BotInstance>> ApplyMulticastMetadata(const MulticastMetadata& metadata);

// True for an IPv4 address (network byte order) in 127.0.0.0/8.
bool IsLoopbackSource(uint32_t address_network_order);

class MulticastMetadataListener {
public:
    // Finds the loopback interface, binds 224.0.0.1:5000 and joins the group
    // there; every step and failure is written to the process log with the
    // system's texts. Null on failure.
    static std::unique_ptr<MulticastMetadataListener> Open();

    ~MulticastMetadataListener();
    MulticastMetadataListener(const MulticastMetadataListener&) = delete;
    MulticastMetadataListener& operator=(const MulticastMetadataListener&) = delete;

    // Reads datagrams until Stop or a read error ("Read from multicast
    // failed. Stopping service."). Bad datagrams are logged and skipped.
    void Serve();
    void Stop();

private:
    MulticastMetadataListener(Fd socket, Fd wake);
    void Announce(std::vector<std::shared_ptr<BotInstance>> instances);
    void AnnounceLoop();

    Fd socket_;
    Fd wake_;  // eventfd that ends Serve

    std::mutex announce_mutex_;
    std::condition_variable announce_cv_;
    std::deque<std::weak_ptr<BotInstance>> pending_;  // guarded by announce_mutex_
    bool stopping_ = false;                           // guarded by announce_mutex_
    std::thread announcer_;
};

// The listener's whole life: Open, then Serve. Started by the run sequence
// when EnableMulticastMetadata is set.
void RunMulticastListener();

}  // namespace vcjuke
