// What the instance log says when a source cannot be opened or ends before
// its end: the reason, at a severity the default log level shows.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "core/config.h"
#include "playback_fixture.h"
#include "support/proc_facts.h"

namespace vcjuke::testing {
namespace {

using namespace std::chrono_literals;

class SourceFailureLogTest : public PlaybackFixture {
protected:
    // The warnings (or worse) of the instance that hold `text`.
    int Warnings(const std::string& text) {
        int count = 0;
        for (const LogEntry& entry : instance_->GetRLog()) {
            count += entry.Severity <= LOG_WARN && entry.Message &&
                     entry.Message->find(text) != std::string::npos;
        }
        return count;
    }
};

// The decoder workers of this process (children of its decoder host).
std::set<pid_t> Workers() {
    std::set<pid_t> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = std::stoi(name);
        if (ProcName(pid) != "decoder-worker" || ProcStatField(pid, 0) == "Z") continue;
        const pid_t host = std::atoi(ProcStatField(pid, 1).c_str());
        if (ProcName(host) == "decoder-host" &&
            std::atoi(ProcStatField(host, 1).c_str()) == ::getpid()) {
            out.insert(pid);
        }
    }
    return out;
}

// A raw stream rule whose port is taken (by another program, then by the
// same rule playing already) fails to start, and the log says why.
TEST_F(SourceFailureLogTest, AUdpRuleWhosePortIsTakenSaysSo) {
    const int holder = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t size = sizeof address;
    ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &size), 0);
    const std::string port = std::to_string(ntohs(address.sin_port));
    UpdateConfig([&](GlobalConfig& c) {
        c.StreamRewrites = std::map<std::string, std::string>{
            {"http://radio.invalid/raw", "udp://127.0.0.1:" + port}};
    });
    auto item = std::make_shared<MediaInfo>();
    item->Type = "url";
    item->Path = "http://radio.invalid/raw";

    const std::string reason = "udp://127.0.0.1:" + port + ": port " + port + " is in use";
    EXPECT_FALSE(instance_->Play(item, nullptr));
    EXPECT_EQ(Warnings(reason), 1);

    // Once free, the rule plays; a second start of it, while it plays,
    // finds the port taken by the first.
    ::close(holder);
    ASSERT_TRUE(instance_->Play(item, nullptr));
    EXPECT_FALSE(instance_->Play(item, nullptr));
    EXPECT_EQ(Warnings(reason), 2);
    EXPECT_TRUE(instance_->Playing);
    instance_->Stop();
}

// A track whose worker dies while it plays ends, and the log says why; a
// track that plays to its end or is stopped says nothing of the kind.
TEST_F(SourceFailureLogTest, ASourceThatEndsOnAnErrorSaysWhy) {
    auto shortTrack = AddTrack("Short", 0.3);
    ASSERT_TRUE(instance_->Play(shortTrack, nullptr));
    ASSERT_TRUE(WaitFor([&] { return LogHas("Done playing"); }));
    auto stopped = AddTrack("Stopped", 30.0);
    ASSERT_TRUE(instance_->Play(stopped, nullptr));
    instance_->Stop();
    ASSERT_TRUE(WaitFor([&] { return !instance_->Playing && Workers().empty(); }));
    EXPECT_FALSE(LogHas(" ended: "));

    auto track = AddTrack("Long", 30.0);
    ASSERT_TRUE(instance_->Play(track, nullptr));
    std::set<pid_t> workers;
    ASSERT_TRUE(WaitFor([&] { return (workers = Workers()).size() == 1; }));
    ::kill(*workers.begin(), SIGKILL);
    ASSERT_TRUE(WaitFor([&] { return !instance_->Playing; }));
    EXPECT_EQ(Warnings(" ended: its decoder worker ended or stopped answering"), 1);
}

}  // namespace
}  // namespace vcjuke::testing
