// Download jobs: the real downloader (Debian's yt-dlp) fetching media made by
// ffmpeg from a loopback site into the library, and a scripted downloader
// for failures, warnings and aborts. After every job data/tmp is empty.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "download_fixtures.h"
#include "media_fixtures.h"
#include "model/media_info.h"
#include "support/wait_until.h"
#include "util/child_process.h"
#include "util/crypto_util.h"
#include "util/encodings.h"

namespace vcjuke::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// An absolute path, so the program must be installed there for the tests that keep it; those
// calling useScriptedDownloader() replace it.
constexpr const char* kYtDlp = "/usr/bin/yt-dlp";

TEST(DownloaderArguments, PassLimitsWithDefaultsAndTheUrlAsOperand) {
    const struct {
        int64_t size, rate;
        const char *size_arg, *rate_arg;
    } cases[] = {
        {0, 0, "400M", "104857600"}, {50, 200000, "50M", "200000"}, {-1, -5, "400M", "104857600"}};
    for (const auto& c : cases) {
        EXPECT_THAT(DownloaderArguments("/b/data/tmp/x", c.size, c.rate, "-http://odd"),
                    ElementsAre("-f", "bestaudio", "-o", "/b/data/tmp/x", "--max-downloads", "1",
                                "--max-filesize", c.size_arg, "--rate-limit", c.rate_arg,
                                "--no-playlist", "--write-info-json", "--write-thumbnail",
                                "--no-call-home", "--", "-http://odd"));
    }
}

// A progress line counts only when it carries all four fields. The closing "100% of ... in ..."
// line has no ETA and is therefore not reported as progress.
TEST(DownloaderOutput, ProgressAndNoticesAreFoundAnywhereInTheirChunk) {
    const struct {
        const char* chunk;
        bool found;
        // Rows that expect no match leave these empty; the loop skips them before comparing
        // fields.
        const char *perc = "", *size = "", *bw = "", *eta = "";
    } progress[] = {
        {"[download]  45.2% of 3.45MiB at  1.20MiB/s ETA 00:03", true, "45.2", "3.45MiB", "1.20MiB",
         "00:03"},
        // The downloader pads after "of"; the line may follow other output.
        {"[download] Destination: x\n[download]  18.6% of   16.14KiB at    2.76MiB/s ETA 00:00  ",
         true, "18.6", "16.14KiB", "2.76MiB", "00:00"},
        {"[download] Unknown % of N/A at 10.00KiB/s ETA 01:02:03", true, "Unknown ", "N/A",
         "10.00KiB", "01:02:03"},
        {"[download]   6.2% of   16.14KiB at  Unknown B/s ETA Unknown", false},
        {"[download] 100% of   16.14KiB in 00:00:00 at 1.32MiB/s   ", false},
        {"", false},
    };
    // The percentage is the text up to the percent sign, so "Unknown % of" yields "Unknown " with
    // its trailing space. The bandwidth loses its "/s": "1.20MiB/s" becomes "1.20MiB".
    for (const auto& c : progress) {
        DownloadProgress p;
        ASSERT_EQ(ParseDownloadProgress(c.chunk, &p), c.found) << c.chunk;
        if (!c.found) continue;
        EXPECT_EQ(p.percentage, c.perc);
        EXPECT_EQ(p.size, c.size);
        EXPECT_EQ(p.bandwidth, c.bw);
        EXPECT_EQ(p.eta, c.eta);
    }
    // A long run of digits without the rest of the line is no progress
    // (and costs time linear in its length).
    DownloadProgress none;
    // 1 << 20 is 1,048,576 digits; rescanning the rest of the run from each of them would take
    // some 2^39 steps and stall the test.
    EXPECT_FALSE(ParseDownloadProgress(std::string(1 << 20, '9') + "% of ", &none));

    DownloaderNotice n;
    ASSERT_TRUE(ParseDownloaderNotice("ERROR: Unsupported URL: http://x", &n));
    EXPECT_EQ(n.kind, "ERROR");
    EXPECT_EQ(n.text, "Unsupported URL: http://x");
    // Text before the kind is skipped, and the colon and space after it belong to neither field.
    ASSERT_TRUE(ParseDownloaderNotice("[x] WARNING: slow", &n));
    EXPECT_EQ(n.kind, "WARNING");
    EXPECT_EQ(n.text, "slow");
    EXPECT_FALSE(ParseDownloaderNotice("[info] Writing video metadata", &n));
    // The kind alone is not enough: with nothing after the colon there is no notice.
    EXPECT_FALSE(ParseDownloaderNotice("ERROR: ", &n));
}

// Runs each test against a bot set to the real downloader. Tests start a job with add() and wait
// for it with finished(), which hands back a copy, so the checks need not hold the bot's Lock.
class DownloadTest : public LibraryFixture {
protected:
    // The base goes first because bot_ and user_, used below, are inherited from it.
    void SetUp() override {
        LibraryFixture::SetUp();
        // With 0 the number of files does not hold back the imports;
        // RefusedImportRemovesTheStoredCopy sets 1 to provoke a refusal.
        bot_->LimitFiles = 0;
        MutableConfig().YoutubeDLPath = kYtDlp;
        // Without this flag a job ends at once with "error, youtube-dl not available", which the
        // last two tests use on purpose.
        Global().YoutubeDLAvailable = true;
        session_.user = user_;
        session_.username = "tester";
    }
    void TearDown() override {
        // Running jobs still use the bot, so they must end before the base tears it down. A test
        // that leaves an unfinished job in DLJobs fails here after the 60 s time-out.
        EXPECT_TRUE(WaitForAllJobs(*bot_));
        Global().YoutubeDLAvailable = false;
        LibraryFixture::TearDown();
    }

    // Uses EXPECT, since ASSERT needs a function returning void; a refused job is recorded as a
    // failure and the test goes on with the uuid it got.
    std::string add(const std::string& url) {
        DLJobAdded added = bot_->AddDLJob(url, session_);
        EXPECT_TRUE(added.ok()) << url;
        return added.uuid;
    }
    // On a time-out the caller gets a default DLJob, so its later checks fail normally instead of
    // reading an empty optional.
    DLJob finished(const std::string& id) {
        std::optional<DLJob> job = WaitForJob(*bot_, id);
        EXPECT_TRUE(job) << "job " << id << " did not end";
        return job.value_or(DLJob{});
    }
    // Call it before add(). For an ordinary URL the script delivers plain_wav, for which no server
    // is needed.
    void useScriptedDownloader() {
        MutableConfig().YoutubeDLPath = WriteScriptedDownloader(dir_.path(), TestMedia().plain_wav);
    }
    // Gives -1 when either level of the result is empty, which cannot be mistaken for an empty
    // table's 0.
    int64_t fileRows() {
        auto n = bot_->Database->QueryInt("SELECT COUNT(*) FROM files");
        return n && *n ? **n : -1;
    }

    // A member, so the server still answers while TearDown() waits for jobs that fetch from it.
    MediaSite site_;
    JobSession session_;
};

TEST_F(DownloadTest, RealDownloaderImportsIntoTheLibraryUnderTheContentHash) {
    // The song is some 16 kB: unthrottled, a quiet machine fetches it within the millisecond
    // the downloader needs before it reports a speed, and no progress line is ever drawn.
    bot_->LimitDownloadRate = 32768;
    const std::string url = site_.Url("/song.mp3");
    const std::string id = add(url);
    ASSERT_FALSE(id.empty());
    EXPECT_TRUE(IsCanonicalUuid(id));
    DLJob job = finished(id);
    EXPECT_EQ(job.Status, "success") << job.Message;
    EXPECT_EQ(job.Url, url);
    // Jobs from AddDLJob() are neither played nor temporary; the chat job in the refusal test
    // comes back with Play set.
    EXPECT_FALSE(job.Play);
    EXPECT_FALSE(job.Temp);
    // The progress line was read while it downloaded.
    EXPECT_FALSE(job.Percentage.empty());
    EXPECT_THAT(job.Size, ::testing::EndsWith("iB"));
    EXPECT_FALSE(job.Bandwidth.empty());
    EXPECT_FALSE(job.ETA.empty());

    // The expected name is the hex SHA-256 of the served file, so a match also shows that the
    // download arrived byte for byte.
    const std::string hash = HexEncode(*Sha256File(TestMedia().tagged_mp3));
    auto item = bot_->FindFile(job.TrackUUID);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->Path, hash);
    EXPECT_TRUE(fs::exists(storePath(hash)));
    EXPECT_EQ(item->FileName, url);
    // Title and artist come from the downloader's metadata, not the tags.
    EXPECT_EQ(item->Title, "song");
    EXPECT_EQ(item->Artist, "");
    auto row =
        bot_->Database->QueryText("SELECT createdby FROM files WHERE uuid = ?", {item->UUID});
    ASSERT_TRUE(row && *row);
    EXPECT_EQ(**row, user_.Id);
    EXPECT_TRUE(logHas("DOWNLOAD [tester] " + url + " OK"));
    EXPECT_TRUE(logHas("youtube-dl[out] "));
    EXPECT_THAT(DirectoryNames(tmpDir()), IsEmpty());

    // The same content again: no second item, the new file is dropped.
    DLJob again = finished(add(url));
    EXPECT_EQ(again.Status, "duplicate");
    // The job does not point at the item already there; the status is the only sign of it.
    EXPECT_EQ(again.TrackUUID, "");
    EXPECT_EQ(fileRows(), 1);
    EXPECT_THAT(DirectoryNames(tmpDir()), IsEmpty());
}

// Duplicates are recognised by the library's items, not by what lies in the store. A file left
// there without a row must not block its content, so the job reports "success" and adds the one
// row.
TEST_F(DownloadTest, AStoreFileWithoutItsItemIsImportedAgain) {
    const std::string hash = HexEncode(*Sha256File(TestMedia().plain_wav));
    CopyTo(TestMedia().plain_wav, bot_->StoreDir(), hash);
    DLJob job = finished(add(site_.Url("/plain.wav")));
    EXPECT_EQ(job.Status, "success") << job.Message;
    auto item = bot_->FindFile(job.TrackUUID);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->Path, hash);
    EXPECT_EQ(fileRows(), 1);
    EXPECT_THAT(DirectoryNames(tmpDir()), IsEmpty());
}

TEST_F(DownloadTest, RefusedImportRemovesTheStoredCopy) {
    bot_->LimitSpace = 0;
    bot_->LimitFiles = 1;
    // Takes the only place the limit allows. The job below brings different content, so it is
    // refused for the limit and not as a duplicate.
    ASSERT_TRUE(import(TestMedia().tagged_mp3, "first.mp3"));
    const std::string url = site_.Url("/plain.wav");
    DLJob job = finished(add(url));
    // "fail" means the download worked but the import was refused; a downloader that fails gives
    // "error".
    EXPECT_EQ(job.Status, "fail");
    EXPECT_EQ(job.TrackUUID, "");
    EXPECT_FALSE(fs::exists(storePath(HexEncode(*Sha256File(TestMedia().plain_wav)))));
    EXPECT_TRUE(logHas("DOWNLOAD [tester] " + url + " NOK"));
    EXPECT_THAT(DirectoryNames(tmpDir()), IsEmpty());
}

TEST_F(DownloadTest, FailuresEndInErrorWithTheLastErrorLine) {
    // A site that does not exist, for the real downloader.
    DLJob missing = finished(add(site_.Url("/gone.mp3")));
    EXPECT_EQ(missing.Status, "error");
    EXPECT_THAT(missing.Message, ::testing::HasSubstr("404"));
    EXPECT_THAT(DirectoryNames(tmpDir()), IsEmpty());

    useScriptedDownloader();
    // The script never opens this address; it only looks for "fail" in the text.
    DLJob failed = finished(add("http://127.0.0.1:9/fail"));
    EXPECT_EQ(failed.Status, "error");
    // The message is the notice's text without its kind, while the log lines below join kind and
    // text with a space and no colon.
    EXPECT_EQ(failed.Message, "Unsupported URL");
    EXPECT_TRUE(logHas("youtube-dl[err] WARNING falling back on generic information extractor"));
    EXPECT_TRUE(logHas("youtube-dl[err] ERROR Unsupported URL"));
    // Its side files and partial file are gone too.
    EXPECT_THAT(DirectoryNames(tmpDir()), IsEmpty());

    // A downloader that cannot be started.
    MutableConfig().YoutubeDLPath = dir_.path() + "/no-such-downloader";
    DLJob unstartable = finished(add("http://127.0.0.1:9/x"));
    EXPECT_EQ(unstartable.Status, "error");
    EXPECT_THAT(unstartable.Message, ::testing::HasSubstr("No such file or directory"));
}

TEST_F(DownloadTest, ScriptedDownloadUsesItsMetadataAndLeavesNoSideFiles) {
    useScriptedDownloader();
    bot_->LimitDownloadSize = 50;
    bot_->LimitDownloadRate = 200000;
    const std::string url = "http://127.0.0.1:9/track";
    DLJob job = finished(add(url));
    EXPECT_EQ(job.Status, "success");
    // The script's last progress line has an ETA, unlike the real downloader's closing line, so
    // its 100.0 is parsed.
    EXPECT_EQ(job.Percentage, "100.0");
    auto item = bot_->FindFile(job.TrackUUID);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->Title, "Scripted Title");
    // The artist is taken from the metadata's "uploader".
    EXPECT_EQ(item->Artist, "Scripted Artist");
    EXPECT_THAT(DirectoryNames(tmpDir()), IsEmpty());
    const std::string args = ReadFile(dir_.path() + "/args.txt");
    // args.txt holds one argument per line, so this match also proves that each value directly
    // follows its option.
    EXPECT_THAT(args, ::testing::HasSubstr("--max-filesize\n50M\n--rate-limit\n200000\n"));
    EXPECT_THAT(args, ::testing::EndsWith("--\n" + url + "\n"));
}

TEST_F(DownloadTest, AbortKillsTheDownloaderAndTheJobEndsInError) {
    useScriptedDownloader();
    const std::string id = add("http://127.0.0.1:9/slow");
    // The progress line shows the downloader runs.
    ASSERT_TRUE(WaitUntil(
        [&] {
            auto job = FindJob(*bot_, id);
            return job && job->Percentage == "12.5";
        },
        30s));
    auto running = FindJob(*bot_, id);
    ASSERT_TRUE(running && running->Command);
    EXPECT_EQ(running->Status, "downloading");
    EXPECT_EQ(running->Size, "3.45MiB");
    EXPECT_EQ(running->Bandwidth, "1.20MiB");
    EXPECT_EQ(running->ETA, "00:03");
    // An unknown id gives false and leaves the running job alone.
    EXPECT_FALSE(bot_->AbortDLJob("unknown"));
    EXPECT_TRUE(bot_->AbortDLJob(id));

    // The script sleeps for 600 s and finished() gives up after 60 s, so a job that ends in time
    // was ended by the abort.
    DLJob job = finished(id);
    EXPECT_EQ(job.Status, "error");
    EXPECT_THAT(DirectoryNames(tmpDir()), IsEmpty());
    // The ended downloader is reaped and is never signalled again.
    EXPECT_FALSE(job.Command->Running());
    // A reaped process's id can be given to another process, so a late signal could hit a
    // stranger; false says none was sent.
    EXPECT_FALSE(job.Command->SignalGroup(SIGKILL));
    // True says that the job was found, not that anything was killed: it has already ended but is
    // still listed.
    EXPECT_TRUE(bot_->AbortDLJob(id));
}

TEST_F(DownloadTest, JobsAreRefusedForOtherAddressesDisallowedBotsAndTooManyJobs) {
    for (const char* url : {"ftp://127.0.0.1/x", "", "not a url", "file:///etc/passwd"})
        EXPECT_EQ(bot_->AddDLJob(url, session_).admission, DLJobAdmission::kInvalidUrl) << url;
    bot_->DisallowDownload = 1;
    EXPECT_EQ(bot_->AddDLJob(site_.Url("/song.mp3"), session_).admission,
              DLJobAdmission::kDownloadsDisallowed);
    EXPECT_EQ(bot_->AddChatDLJob(site_.Url("/song.mp3"), session_, nullptr, true).admission,
              DLJobAdmission::kDownloadsDisallowed);
    bot_->DisallowDownload = 0;
    {
        // Refused requests must leave no entry behind, not even a finished one.
        std::lock_guard lock(bot_->Lock);
        EXPECT_THAT(bot_->DLJobs, IsEmpty());
    }

    // 28 unfinished and 2 done jobs: the done ones make room.
    Global().YoutubeDLAvailable = false;  // new jobs end at once
    std::vector<std::shared_ptr<DLJob>> waiting;
    {
        // The block releases Lock before finished() below, which takes it for each look at the
        // job.
        std::lock_guard lock(bot_->Lock);
        for (int i = 0; i < 30; ++i) {
            auto job = std::make_shared<DLJob>();
            job->UUID = "job-" + std::to_string(i);
            job->Done = i == 3 || i == 17;
            if (!job->Done) waiting.push_back(job);
            bot_->DLJobs.push_back(job);
        }
    }
    DLJobAdded added = bot_->AddDLJob(site_.Url("/song.mp3"), session_);
    ASSERT_TRUE(added.ok());
    DLJob unavailable = finished(added.uuid);
    EXPECT_EQ(unavailable.Status, "error, youtube-dl not available");
    {
        std::lock_guard lock(bot_->Lock);
        // 30 - 2 done + 1 new = 29. The others keep their order, so job-4 moves into the place of
        // job-3.
        ASSERT_EQ(bot_->DLJobs.size(), 29u);
        EXPECT_EQ(bot_->DLJobs[3]->UUID, "job-4");
        // Brings the list to 31 entries: 28 + 2 unfinished and the one that just ended.
        for (int i = 0; i < 2; ++i) {
            waiting.push_back(std::make_shared<DLJob>());
            bot_->DLJobs.push_back(waiting.back());
        }
    }
    // The finished one is cleared, but 30 unfinished remain.
    EXPECT_EQ(bot_->AddDLJob(site_.Url("/song.mp3"), session_).admission,
              DLJobAdmission::kTooManyJobs);
    // Chat jobs do not count against the limit.
    DLJobAdded chat = bot_->AddChatDLJob(site_.Url("/song.mp3"), session_, nullptr, false);
    ASSERT_TRUE(chat.ok());
    EXPECT_TRUE(finished(chat.uuid).Play);

    bot_->ClearJobs();
    // Held until the test body returns, which is before TearDown() needs it for its own wait.
    std::lock_guard lock(bot_->Lock);
    // Compares pointers, so the very same unfinished jobs must remain, in order, with the ended
    // chat job gone.
    EXPECT_THAT(bot_->DLJobs, ElementsAreArray(waiting));
    for (auto& job : bot_->DLJobs) job->Done = true;  // lets TearDown go on
}

TEST_F(DownloadTest, JobListEncodesTheVisibleFields) {
    EXPECT_EQ(bot_->DLJobsJson(), "[]");
    Global().YoutubeDLAvailable = false;
    const std::string id = add("http://127.0.0.1:9/a");
    // Waits only so that "done" and "status" have their final values in the list below.
    finished(id);
    auto list = nlohmann::json::parse(bot_->DLJobsJson());
    ASSERT_EQ(list.size(), 1u);
    std::vector<std::string> keys;
    for (auto& [key, value] : list[0].items()) keys.push_back(key);
    // The key set must match exactly: a field added to the list, or one leaking into it, fails
    // here.
    EXPECT_THAT(
        keys, ::testing::UnorderedElementsAre("uuid", "url", "size", "perc", "status", "trackuuid",
                                              "msg", "eta", "bw", "play", "done", "temp"));
    EXPECT_EQ(list[0]["uuid"], id);
    EXPECT_EQ(list[0]["done"], true);
    EXPECT_EQ(list[0]["status"], "error, youtube-dl not available");
    bot_->ClearJobs();
    EXPECT_EQ(bot_->DLJobsJson(), "[]");
}

}  // namespace
}  // namespace vcjuke::testing
