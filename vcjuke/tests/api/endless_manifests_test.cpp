// Parallel opens of manifests that never end: what they cost stays within
// bounds, and goes back once they have failed. Memory is the PSS of this
// process (the bot) and its decoder processes together.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "http/reply.h"
#include "instance_route_fixture.h"
#include "support/endless_http.h"
#include "support/proc_facts.h"
#include "support/wait_until.h"

namespace vcjuke::routestest {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kMiB = 1 << 20;

// Answers every request with the head of a manifest and then its entries
// without end: an MPD for a name ending in .mpd, else an HLS playlist.
testing::EndlessHttp::Answer EndlessManifest(const std::string& request) {
    const bool dash = request.find(".mpd") != std::string::npos;
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: ";
    head += dash ? "application/dash+xml\r\n\r\n"
                   "<?xml version=\"1.0\"?>\n<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" "
                   "type=\"static\" mediaPresentationDuration=\"PT10S\">\n<Period>\n"
                   "<AdaptationSet mimeType=\"audio/mp4\">\n<SegmentList duration=\"1\">\n"
                 : "application/vnd.apple.mpegurl\r\n\r\n"
                   "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n";
    std::string entries;
    for (int i = 0; i < 512; ++i) {
        entries += dash ? "<SegmentURL media=\"s" + std::to_string(i) + ".m4s\"/>\n"
                        : "#EXTINF:2.0,\ns" + std::to_string(i) + ".ts\n";
    }
    return {head, entries};
}

int64_t Pss(pid_t pid) {
    return std::max<int64_t>(testing::SmapsRollupKib(pid, "Pss"), 0) * 1024;
}

pid_t Parent(pid_t pid) {
    return std::atoi(testing::ProcStatField(pid, 1).c_str());
}

// PSS of this process, its decoder host and the host's workers.
int64_t TogetherPss() {
    int64_t total = Pss(::getpid());
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = std::atoi(name.c_str());
        const pid_t parent = Parent(pid);
        if (parent == ::getpid() || Parent(parent) == ::getpid()) total += Pss(pid);
    }
    return total;
}

class EndlessManifestsTest : public InstanceRouteFixture {};

TEST_F(EndlessManifestsTest, ParallelOpensStayBoundedAndGiveTheirMemoryBack) {
    testing::EndlessHttp server(EndlessManifest);
    const auto play = [&](const std::string& url) {
        return Call("POST", PathOf(*instanceA_, "/playUrl?url=" + url), adminA_).body();
    };
    // The decoder host runs from the first source on: idle includes it.
    ASSERT_EQ(play("http://127.0.0.1:1/none.mp3"), kJsonFailure);
    const int64_t idle = TogetherPss();

    std::atomic<int64_t> peak{idle};
    std::atomic<bool> sampling{true};
    std::thread sampler([&] {
        while (sampling) {
            const int64_t now = TogetherPss();
            if (now > peak) peak = now;
            std::this_thread::sleep_for(20ms);
        }
    });
    for (int round = 0; round < 3; ++round) {
        for (const char* name : {"endless.mpd", "endless.m3u8"}) {
            std::vector<std::future<std::string>> opens;
            for (int i = 0; i < 6; ++i) {
                opens.push_back(std::async(std::launch::async, play,
                                           "http://" + server.HostPort() + "/" + name));
            }
            for (auto& open : opens) EXPECT_EQ(open.get(), kJsonFailure) << name;
        }
    }
    sampling = false;
    sampler.join();
    int64_t after = 0;
    // The workers of the failed opens are gone once reaped.
    EXPECT_TRUE(testing::WaitUntil(
        [&] {
            after = TogetherPss();
            return after - idle < 128 * kMiB;
        },
        10s));
    EXPECT_LT(peak - idle, 256 * kMiB) << "peak " << peak / kMiB << " MiB, idle " << idle / kMiB;
    EXPECT_LT(after - idle, 128 * kMiB) << "after " << after / kMiB << " MiB";
    std::cout << "idle " << idle / kMiB << " MiB, peak " << peak / kMiB << " MiB, after "
              << after / kMiB << " MiB\n";
}

}  // namespace
}  // namespace vcjuke::routestest
