// What the instance log says when a source ends before its end: the reason,
// at a severity the default log level shows.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>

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
    EXPECT_EQ(Warnings(" ended: its decoder worker ended"), 1);
}

}  // namespace
}  // namespace vcjuke::testing
