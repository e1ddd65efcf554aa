// What the instance log says when a source ends before its end: the reason,
// at a severity the default log level shows.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <set>
#include <string>

#include "playback_fixture.h"
#include "support/ffmpeg.h"
#include "support/files.h"
#include "support/loopback_http.h"
#include "support/proc_facts.h"
#include "support/stderr_capture.h"
#include "support/temp_dir.h"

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

// Speech that ends on an error is named by its service: its address is made
// from a setting only the instance's editors read, and holds the key.
TEST_F(SourceFailureLogTest, SpeechThatEndsOnAnErrorIsNamedByItsService) {
    TempDir media;
    const std::string wav = media.path() + "/speech.wav";
    ASSERT_TRUE(MakeToneWav(wav, 30.0));
    const std::string body = ReadFile(wav);
    LoopbackHttp service([&](const std::string&) { return HttpAnswer{200, "audio/wav", body}; });
    const std::string key = "K3y-of-the-speech-service";
    auto speech = std::make_shared<MediaInfo>();
    speech->Type = kMediaTypeUrl;
    speech->Path = service.Url("/tts?key=" + key + "&hl=en&text=hello");
    speech->Ephemeral = true;

    StderrCapture processLog;
    const std::set<pid_t> before = DecoderWorkers();
    ASSERT_TRUE(instance_->Play(speech, nullptr));
    std::set<pid_t> started;
    for (pid_t pid : DecoderWorkers()) {
        if (!before.count(pid)) started.insert(pid);
    }
    ASSERT_EQ(started.size(), 1u);
    ::kill(*started.begin(), SIGKILL);
    ASSERT_TRUE(WaitFor([&] { return Warnings(" ended: ") == 1; }));
    const std::string written = processLog.Take();

    const std::string line = "Playback of the speech service ended: its decoder worker ended";
    EXPECT_EQ(Warnings(line), 1);
    EXPECT_NE(written.find(line), std::string::npos) << written;
    EXPECT_EQ(Lines(key), 0);
    EXPECT_EQ(written.find(key), std::string::npos) << written;
}

}  // namespace
}  // namespace vcjuke::testing
