// What the instance log says when a source cannot be opened or ends before
// its end: the reason, at a severity the default log level shows.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "core/config.h"
#include "playback_fixture.h"

namespace vcjuke::testing {
namespace {

class SourceFailureLogTest : public PlaybackFixture {
protected:
    // The lines of the instance log at `severity` or worse that hold `text`.
    int Lines(const std::string& text, int64_t severity = LOG_DEBUG) {
        int count = 0;
        for (const LogEntry& entry : instance_->GetRLog()) {
            count += entry.Severity <= severity && entry.Message &&
                     entry.Message->find(text) != std::string::npos;
        }
        return count;
    }
    int Warnings(const std::string& text) { return Lines(text, LOG_WARN); }
};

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
    ASSERT_TRUE(instance_->Play(AddTrack("Short", 0.3), nullptr));
    ASSERT_TRUE(WaitFor([&] { return Lines("Done playing") == 1; }));
    ASSERT_TRUE(instance_->Play(AddTrack("Stopped", 30.0), nullptr));
    instance_->Stop();
    ASSERT_TRUE(WaitFor([&] { return Lines("Done playing") == 2; }));
    EXPECT_EQ(Lines(" ended: "), 0);

    ASSERT_TRUE(instance_->Play(AddTrack("Long", 30.0), nullptr));
    pid_t worker = -1;
    {
        std::lock_guard lock(instance_->MutexPlay);
        worker = instance_->CurrentDecoder->WorkerPid();
    }
    ASSERT_GT(worker, 0);
    ::kill(worker, SIGKILL);
    ASSERT_TRUE(WaitFor([&] { return Lines("Done playing") == 3; }));
    EXPECT_EQ(Warnings(" ended: its decoder worker ended or stopped answering"), 1);
}

}  // namespace
}  // namespace vcjuke::testing
