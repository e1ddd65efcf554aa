// What the instance log says when a source ends before its end: the reason,
// at a severity the default log level shows.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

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

// A playlist refused while it plays, by a segment or a reload that is a
// master playlist, ends with the bot's reason, as any end on an error does.
// Opening reads a segment or two; FFmpeg's HLS reader starts a live
// playlist three segments before its end, so the last comes only once the
// source plays.
TEST_F(SourceFailureLogTest, APlaylistRefusedWhileItPlaysSaysWhy) {
    TempDir media;
    ASSERT_TRUE(RunFfmpeg({"-f", "lavfi", "-i", "sine=f=440:d=6", "-c:a", "aac", "-f", "hls",
                           "-hls_time", "1", "-hls_segment_filename", media.path() + "/s%d.ts",
                           media.path() + "/made.m3u8"}));
    std::string playlist = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n";
    for (int i = 0; i < 5; ++i) playlist += "#EXTINF:1,\ns" + std::to_string(i) + ".ts\n";
    const std::string master = "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nother.m3u8\n";
    struct Row {
        const char* what;
        bool live;  // a live playlist is a master once reloaded after its
                    // last segment was fetched; of the other, that segment is
    };
    for (const Row row : {Row{"a segment", false}, Row{"a live playlist's reload", true}}) {
        SCOPED_TRACE(row.what);
        bool lastFetched = false;  // on the server's thread
        LoopbackHttp server([&](const std::string& target) -> HttpAnswer {
            const std::string type = "application/vnd.apple.mpegurl";
            if (target == "/list.m3u8") {
                if (!row.live) return {200, type, playlist + "#EXT-X-ENDLIST\n"};
                return {200, type, lastFetched ? master : playlist};
            }
            if (target == "/s4.ts" && !row.live) return {200, type, master};
            const std::string file = media.path() + target;
            if (!target.starts_with("/s") || !target.ends_with(".ts") || !PathExists(file)) {
                return {404, "text/plain", ""};
            }
            lastFetched = lastFetched || target == "/s4.ts";
            return {200, "video/mp2t", ReadFile(file)};
        });
        auto item = std::make_shared<MediaInfo>();
        item->Type = kMediaTypeUrl;
        item->Path = server.Url("/list.m3u8");
        const int done = Lines("Done playing");
        ASSERT_TRUE(instance_->Play(item, nullptr));
        ASSERT_TRUE(WaitFor([&] { return Lines("Done playing") == done + 1; }));
        EXPECT_EQ(Warnings("Playback of " + item->Path +
                           " ended: a later fetch for the playlist gave a master playlist"),
                  1);
    }
}

}  // namespace
}  // namespace vcjuke::testing
