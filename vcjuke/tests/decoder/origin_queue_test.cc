// What a URL source played at real time keeps queued at its fetch proxy's
// end toward the media server: a fast server sends ahead of the player for
// the whole play, so that queue stays as full as the socket lets it be.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/sock_diag.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <string>

#include "decoder/av_decoder.h"
#include "test_support.h"

namespace decoder {
namespace {

using namespace std::chrono_literals;
using testing::CollectingConsumer;
using testing::Media;
using testing::MediaServer;

namespace fs = std::filesystem;

struct Queued {
    long memory = 0;  // kernel memory of the queue (`ss -m`, skmem r)
    long bytes = 0;   // payload bytes not read yet
};

// What this process's TCP sockets connected to 127.0.0.1:`port` hold
// received and unread: the bot's fetch proxies' connections to that server
// (the worker's sockets are in its own process, the server's in its own).
Queued QueuedFrom(int port) {
    Queued queued;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        int protocol = 0;
        socklen_t size = sizeof protocol;
        sockaddr_in peer{};
        socklen_t peerSize = sizeof peer;
        if (::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &size) != 0 ||
            protocol != IPPROTO_TCP ||
            ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0 ||
            peer.sin_family != AF_INET || ntohs(peer.sin_port) != port ||
            peer.sin_addr.s_addr != htonl(INADDR_LOOPBACK)) {
            continue;
        }
        uint32_t info[SK_MEMINFO_VARS] = {};
        size = sizeof info;
        int unread = 0;
        if (::getsockopt(fd, SOL_SOCKET, SO_MEMINFO, info, &size) == 0) {
            queued.memory += info[SK_MEMINFO_RMEM_ALLOC];
        }
        if (::ioctl(fd, SIOCINQ, &unread) == 0) queued.bytes += unread;
    }
    return queued;
}

// A 320 kbit/s MP3 by URL from a server on this machine, played at real
// time by the real decoder (worker and proxy): the proxy's connection to
// the server holds at most 512 KiB queued, at every point sampled from 5 s
// of play to 20 s (with 70 s of the file still to come). The queue follows
// what the source needs; fixed buffers of 2 MiB held 2 MiB for the whole
// play.
TEST(UrlSourceAtRealTime, KeepsLittleQueuedTowardItsServer) {
    const fs::path file = Media::Get().Make(
        "noise-90s-320k.mp3", {"-f", "lavfi", "-i", "anoisesrc=a=0.3:d=90:r=44100", "-map", "1:a",
                               "-ac", "2", "-c:a", "libmp3lame", "-b:a", "320k"});
    const MediaServer server(Media::Get().dir());
    const std::string base = server.Url("");
    const int port = std::stoi(base.substr(base.rfind(':') + 1));

    auto dec = AVDecoder::Create();
    dec->Init();
    ASSERT_TRUE(dec->Open(server.Url("/file/" + file.filename().string()), SourceKind::kUrl).ok());
    CollectingConsumer consumer;
    consumer.SetPace(10ms);  // one 10 ms block at a time, as the mixer takes them
    ASSERT_TRUE(dec->Stream(consumer, {}).error.empty());

    Queued most;
    for (std::size_t block = 500; block <= 2000; block += 250) {  // 5 s to 20 s of audio
        ASSERT_TRUE(consumer.WaitBlocks(block, 120s))
            << "the source stopped before " << block / 100 << " s";
        const Queued now = QueuedFrom(port);
        std::cerr << block / 100.0 << " s played: " << now.memory << " bytes of memory queued ("
                  << now.bytes << " unread)\n";
        most.memory = std::max(most.memory, now.memory);
        most.bytes = std::max(most.bytes, now.bytes);
    }
    dec->Stop();
    EXPECT_TRUE(consumer.WaitEnd(30s));
    RecordProperty("most_queued_memory", std::to_string(most.memory));
    RecordProperty("most_queued_bytes", std::to_string(most.bytes));
    EXPECT_GT(most.bytes, 0) << "no connection to the server seen queuing";
    EXPECT_LE(most.memory, 512l << 10) << "kernel memory queued toward the server";
}

}  // namespace
}  // namespace decoder
