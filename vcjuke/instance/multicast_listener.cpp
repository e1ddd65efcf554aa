/*
 * Receives stream titles as JSON datagrams from a multicast group on the loopback interface and
 * shows them on the instances playing that stream. Open prepares the socket and a wake descriptor;
 * Serve then blocks, decoding each datagram and writing its title to the matching current tracks.
 * Changed instances go into a queue that a second thread empties, so a slow announcement does not
 * hold up receiving. The queue and the stop flag share one mutex, and Stop has to wake both
 * threads.
 */
#include "instance/multicast_listener.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/global_state.h"
#include "core/log.h"
#include "instance/bot.h"
#include "instance/bot_instance.h"
#include "model/media_info.h"

namespace vcjuke {

namespace {

constexpr uint16_t kMetadataPort = 5000;
constexpr const char* kMetadataGroup = "224.0.0.1";
// recvfrom discards what does not fit, so a longer JSON object arrives cut and fails to decode.
constexpr size_t kDatagramBuffer = 1500;

struct LoopbackInterface {
    std::string name;
    unsigned index = 0;
};

// The first interface, in the system's order, with the loopback flag.
std::optional<LoopbackInterface> FindLoopbackInterface() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    std::optional<LoopbackInterface> found;
    for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (entry->ifa_name && (entry->ifa_flags & IFF_LOOPBACK)) {
            // The name is copied into a string here, so the result stays valid after the list is
            // freed.
            found = LoopbackInterface{entry->ifa_name, ::if_nametoindex(entry->ifa_name)};
            break;
        }
    }
    ::freeifaddrs(list);
    return found;
}

}  // namespace

std::optional<MulticastMetadata> DecodeMulticastMetadata(std::string_view datagram) {
    MulticastMetadata metadata;
    // Unmarshal returns an error, so a true result means failure.
    if (jsonex::Unmarshal(datagram, metadata)) return std::nullopt;
    // "null" decodes without error into nothing: it names no stream either.
    if (datagram.find('{') == std::string_view::npos) return std::nullopt;
    return metadata;
}

std::vector<std::shared_ptr<BotInstance>> ApplyMulticastMetadata(
    const MulticastMetadata& metadata) {
    const std::string source = "udp://" + metadata.StreamAddress;
    std::vector<std::shared_ptr<BotInstance>> changed;
    for (const auto& bot : Global().AllBots()) {
        for (const auto& instance : bot->InstanceList()) {
            std::lock_guard lock(instance->MutexInstance);
            // A reference to the member, not a copy: valid only under the lock taken above.
            const std::shared_ptr<MediaInfo>& track = instance->CurrentTrack;
            if (!track || track->RewrittenTo != source) continue;
            // A sender may repeat the same title; without this check each repeat would be
            // announced again.
            if (track->TempArtist == metadata.Artist && track->TempTitle == metadata.Title)
                continue;
            track->TempArtist = metadata.Artist;
            track->TempTitle = metadata.Title;
            changed.push_back(instance);
        }
    }
    return changed;
}

bool IsLoopbackSource(uint32_t address_network_order) {
    return (ntohl(address_network_order) >> 24) == 127;
}

std::unique_ptr<MulticastMetadataListener> MulticastMetadataListener::Open() {
    LogLine("Enabling Multicast Metadata support");
    std::optional<LoopbackInterface> loopback = FindLoopbackInterface();
    if (!loopback) {
        LogLine("No loopback interface found for multicast");
        return nullptr;
    }
    LogLine("Using interface " + loopback->name + " for Multicast Metadata support");

    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(kMetadataPort);
    if (::inet_pton(AF_INET, kMetadataGroup, &group.sin_addr) != 1) {
        LogLine("Error resolving multicast address #1", kMetadataGroup);
        return nullptr;
    }

    // Bound to the group itself, so that only its datagrams arrive here.
    Fd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const int on = 1;
    // The order matters: SO_REUSEADDR only affects a later bind. It lets other sockets that also
    // set it share this group and port.
    if (!socket.valid() ||
        ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&group), sizeof group) != 0) {
        LogLine("Could not listen for multicast metadata");
        return nullptr;
    }
    // Binding only filters by destination; the kernel delivers the group's datagrams once it is
    // joined on an interface, here the loopback one by index.
    ip_mreqn membership{};
    membership.imr_multiaddr = group.sin_addr;
    membership.imr_ifindex = static_cast<int>(loopback->index);
    if (::setsockopt(socket.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) !=
        0) {
        LogLine("Error resolving multicast address #2", std::strerror(errno));
        return nullptr;
    }
    // Nothing reads this counter, so one write from Stop keeps it readable for every later poll.
    // Non-blocking mode keeps that write from hanging.
    Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake.valid()) {
        LogLine("Could not listen for multicast metadata");
        return nullptr;
    }
    return std::unique_ptr<MulticastMetadataListener>(
        new MulticastMetadataListener(std::move(socket), std::move(wake)));
}

MulticastMetadataListener::MulticastMetadataListener(Fd socket, Fd wake)
    : socket_(std::move(socket)), wake_(std::move(wake)) {
    // Started in the body, when every member the loop uses has been constructed.
    announcer_ = std::thread([this] { AnnounceLoop(); });
}

// The join waits for an announcement in progress. Serve must have returned before this runs, since
// it uses the descriptors.
MulticastMetadataListener::~MulticastMetadataListener() {
    Stop();
    announcer_.join();
}

// The flag is set under the mutex so that the announcer cannot miss it between testing its
// condition and going to sleep.
void MulticastMetadataListener::Stop() {
    {
        std::lock_guard lock(announce_mutex_);
        stopping_ = true;
    }
    announce_cv_.notify_all();
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
}

void MulticastMetadataListener::Serve() {
    char buffer[kDatagramBuffer];
    for (;;) {
        pollfd fds[2] = {{socket_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            LogLine("Read from multicast failed. Stopping service.");
            return;
        }
        // Tested before the socket, so a stop wins even when datagrams are waiting.
        if (fds[1].revents) return;
        if (!fds[0].revents) continue;
        sockaddr_in from{};
        socklen_t from_size = sizeof from;
        const ssize_t n = ::recvfrom(socket_.get(), buffer, sizeof buffer, 0,
                                     reinterpret_cast<sockaddr*>(&from), &from_size);
        if (n < 0) {
            if (errno == EINTR) continue;
            LogLine("Read from multicast failed. Stopping service.");
            return;
        }
        // Binding to the group does not limit who sends to it; datagrams from other sources are
        // skipped without a log line.
        if (from.sin_family != AF_INET || !IsLoopbackSource(from.sin_addr.s_addr)) continue;
        std::optional<MulticastMetadata> metadata =
            DecodeMulticastMetadata(std::string_view(buffer, static_cast<size_t>(n)));
        if (!metadata) {
            LogLine("Received invalid meta data from multicast");
            continue;
        }
        Announce(ApplyMulticastMetadata(*metadata));
    }
}

void MulticastMetadataListener::Announce(std::vector<std::shared_ptr<BotInstance>> instances) {
    if (instances.empty()) return;
    {
        std::lock_guard lock(announce_mutex_);
        // The queue holds weak pointers, so a waiting announcement does not keep a deleted
        // instance alive.
        for (auto& instance : instances) pending_.push_back(instance);
    }
    announce_cv_.notify_one();
}

void MulticastMetadataListener::AnnounceLoop() {
    std::unique_lock lock(announce_mutex_);
    for (;;) {
        announce_cv_.wait(lock, [&] { return stopping_ || !pending_.empty(); });
        // Announcements still queued at a stop are dropped.
        if (stopping_) return;
        std::shared_ptr<BotInstance> instance = pending_.front().lock();
        pending_.pop_front();
        if (!instance) continue;
        // Announcing runs unlocked so that Announce and Stop need not wait for it.
        lock.unlock();
        instance->AnnounceTrack(std::nullopt);
        // Released before locking again: if this was the last reference, the instance's destructor
        // must not run under the mutex.
        instance.reset();
        lock.lock();
    }
}

// Blocks the calling thread while serving; returns at once if the listener could not be opened.
void RunMulticastListener() {
    std::unique_ptr<MulticastMetadataListener> listener = MulticastMetadataListener::Open();
    if (listener) listener->Serve();
}

}  // namespace vcjuke
