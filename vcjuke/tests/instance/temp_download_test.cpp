// A download played once ("!yt") on a live instance: the job is done as soon
// as its file is there, before its play starts.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/config.h"
#include "core/global_state.h"
#include "download_fixtures.h"
#include "media_fixtures.h"
#include "playback_fixture.h"

namespace vcjuke::testing {
namespace {

using namespace std::chrono_literals;

class TempDownloadTest : public PlaybackFixture {
protected:
    void SetUp() override {
        PlaybackFixture::SetUp();
        std::filesystem::create_directories(dir_.path() + "/data/tmp");
        MutableConfig().YoutubeDLPath = WriteScriptedDownloader(dir_.path(), TestMedia().plain_wav);
        Global().YoutubeDLAvailable = true;
        session_.username = "tester";
    }
    void TearDown() override {
        EXPECT_TRUE(WaitForAllJobs(*bot_));
        Global().YoutubeDLAvailable = false;
        PlaybackFixture::TearDown();
    }

    JobSession session_;
};

TEST_F(TempDownloadTest, JobIsDoneBeforeItsPlayStarts) {
    std::optional<DLJob> done;
    {
        // The play opens its source and then waits for this lock; the job
        // must not wait for the play.
        std::lock_guard play(instance_->MutexPlay);
        DLJobAdded added =
            bot_->AddChatDLJob("http://192.0.2.1/watch?v=1", session_, instance_, true);
        ASSERT_TRUE(added.ok());
        done = WaitForJob(*bot_, added.uuid, 60s);
    }
    ASSERT_TRUE(done) << "the job waited for its play";
    EXPECT_EQ(done->Status, "success") << done->Message;
    ASSERT_TRUE(WaitFor(
        [&] {
            std::lock_guard lock(instance_->MutexInstance);
            return instance_->CurrentTrack != nullptr;
        },
        30s));
    {
        std::lock_guard lock(instance_->MutexInstance);
        EXPECT_EQ(instance_->CurrentTrack->Type, kMediaTypeTemp);
        EXPECT_EQ(instance_->CurrentTrack->Title, "Scripted Title");
    }

    // The play went well: the status stays.
    EXPECT_EQ(FindJob(*bot_, done->UUID)->Status, "success");
}

}  // namespace
}  // namespace vcjuke::testing
