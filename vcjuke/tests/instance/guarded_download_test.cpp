// Download jobs reach the outside through the fetch guard: the real
// downloader (Debian's yt-dlp) gets a refused host, or an allowed host that
// redirects to one, and neither its first request nor the redirect reaches
// the refused address, and the job's error names the refusal; an allowed
// site still downloads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "download_fixtures.h"
#include "media_fixtures.h"

namespace vcjuke::testing {
namespace {

using ::testing::IsEmpty;

class GuardedDownloadTest : public LibraryFixture {
protected:
    void SetUp() override {
        LibraryFixture::SetUp();
        bot_->LimitFiles = 0;
        MutableConfig().YoutubeDLPath = "/usr/bin/yt-dlp";
        Global().YoutubeDLAvailable = true;
        session_.user = user_;
        session_.username = "tester";
    }
    void TearDown() override {
        EXPECT_TRUE(WaitForAllJobs(*bot_));
        Global().YoutubeDLAvailable = false;
        LibraryFixture::TearDown();
    }
    DLJob run(const std::string& url) {
        DLJobAdded added = bot_->AddDLJob(url, session_);
        EXPECT_TRUE(added.ok()) << url;
        std::optional<DLJob> job = WaitForJob(*bot_, added.uuid);
        EXPECT_TRUE(job) << "job for " << url << " did not end";
        return job.value_or(DLJob{});
    }

    JobSession session_;
};

TEST_F(GuardedDownloadTest, RefusedAddressesAreNeverContacted) {
    // Made now, not on the first request: the servers answer on one thread,
    // and on a busy machine making the media there can outlast the
    // downloader's socket time-out.
    const std::string wav = ReadFile(TestMedia().plain_wav);
    LoopbackHttp inside(
        [&](const std::string&) {
            return HttpAnswer{200, "audio/wav", wav};
        },
        "127.0.0.3");
    LoopbackHttp outside([&](const std::string& target) {
        if (target == "/away") return HttpAnswer{302, "text/plain", "", inside.Url("/plain.wav")};
        return HttpAnswer{200, "audio/wav", wav};
    });

    for (const std::string& url : {inside.Url("/plain.wav"), outside.Url("/away")}) {
        SCOPED_TRACE(url);
        const DLJob job = run(url);
        EXPECT_EQ(job.Status, "error");
        // The reason the bot knows, not the downloader's report of a 403.
        EXPECT_EQ(job.Message, "The address is refused: 127.0.0.3 (see FetchAllowedNetworks)");
        EXPECT_TRUE(job.TrackUUID.empty());
    }
    EXPECT_THAT(inside.Requests(), IsEmpty());
    EXPECT_TRUE(logHas("Refused address: 127.0.0.3"));
    EXPECT_THAT(bot_->FilesSnapshot(), IsEmpty());

    // Through the same guard an allowed site downloads.
    const DLJob fetched = run(outside.Url("/plain.wav"));
    EXPECT_EQ(fetched.Status, "success") << fetched.Message;
}

}  // namespace
}  // namespace vcjuke::testing
