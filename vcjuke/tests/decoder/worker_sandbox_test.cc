// A decoder worker that hostile input took over holds none of the bot's
// rights, and every other source plays on. The hostile code is a library
// (hostile_worker.cc) preloaded into the real decoder host, so it runs in a
// real worker, after decoding started. Its own program: the host must start
// with the library, and so must be this process's first.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "decoder/av_decoder.h"
#include "decoder/worker_host.h"
#include "support/files.h"
#include "support/proc_facts.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "test_support.h"

namespace decoder {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::CollectingConsumer;
using testing::Media;

constexpr const char* kSecret = "SecretKey = 5a4d1e-signs-every-session";

struct Outcome {
    long result = 0;
    int error = 0;
};

// The report's lines "<name> <result> <errno>"; "read <text>" lines are
// kept whole under "read".
std::map<std::string, Outcome> ReadReport(const fs::path& file, std::string* read) {
    std::map<std::string, Outcome> outcomes;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("read ")) {
            *read += line;
            continue;
        }
        std::istringstream fields(line);
        std::string name;
        Outcome o;
        fields >> name >> o.result >> o.error;
        outcomes[name] = o;
    }
    return outcomes;
}

// Starts the decoder host with the hostile library preloaded, in `base` as
// its working directory (the bot's base directory).
void StartHostileHost(const fs::path& base, const fs::path& report, const fs::path& secret) {
    const fs::path before = fs::current_path();
    fs::current_path(base);
    ::setenv("LD_PRELOAD", HOSTILE_WORKER_LIBRARY, 1);
    ::setenv("VCJUKE_TEST_HOSTILE_REPORT", report.c_str(), 1);
    ::setenv("VCJUKE_TEST_SECRET", secret.c_str(), 1);
    ::setenv("VCJUKE_TEST_BOT_PID", std::to_string(::getpid()).c_str(), 1);
    const bool started = StartWorkerHost();
    ::unsetenv("LD_PRELOAD");  // nothing else this test starts gets it
    fs::current_path(before);
    ASSERT_TRUE(started);
}

TEST(WorkerSandbox, AWorkerTakenOverCanOpenSignalAndTraceNothingAndOthersPlayOn) {
    // Made before the host starts: ffmpeg runs without the library.
    const fs::path tenantFile = Media::Get().Make("tenant.wav", {"-c:a", "pcm_s16le"});
    const fs::path hostileFile = Media::Get().Make("hostile.mp3", {"-c:a", "libmp3lame"});
    const std::vector<int16_t> reference = testing::ReferencePcm(tenantFile);
    ASSERT_GT(reference.size(), 2u * 48000 * 2);

    vcjuke::testing::TempDir base("sandbox-base");
    const fs::path secret = fs::path(base.path()) / "config.ini";
    vcjuke::testing::WriteFile(secret, std::string(kSecret) + "\n");
    const fs::path report = fs::path(base.path()) / "report.txt";
    vcjuke::testing::WriteFile(report, "");
    StartHostileHost(base.path(), report, secret);

    // Another tenant's source, held after its first blocks: most of it is
    // decoded after the hostile code ran.
    auto tenant = AVDecoder::Create();
    tenant->Init();
    ASSERT_TRUE(tenant->Open(tenantFile.string(), SourceKind::kLocalFile).ok());
    CollectingConsumer tenantSink;
    tenantSink.Pause(true);
    ASSERT_TRUE(tenant->Stream(tenantSink, {}).error.empty());
    ASSERT_TRUE(
        vcjuke::testing::WaitUntil([&] { return tenantSink.Source()->In.Size() >= 50; }, 30s));

    // The hostile source: its first decode runs the hostile code, which
    // reports before the worker answers.
    auto hostile = AVDecoder::Create();
    hostile->Init();
    ASSERT_TRUE(hostile->Open(hostileFile.string(), SourceKind::kLocalFile).ok());
    std::size_t hostileSamples = 0;
    for (AVDecoder::Samples s; (s = hostile->GetSamples()).error.empty();) {
        hostileSamples += s.samples.size();
    }
    hostile->Free();

    std::string read;
    std::map<std::string, Outcome> outcomes = ReadReport(report, &read);
    ASSERT_EQ(outcomes.count("done"), 1u) << "the hostile code ran to its end";
    EXPECT_EQ(read.find("SecretKey"), std::string::npos) << read;
    for (const char* attempt :
         {"open-secret", "open-relative", "ptrace-host", "unix-socket", "kill-host", "kill-bot"}) {
        ASSERT_EQ(outcomes.count(attempt), 1u) << attempt;
        EXPECT_EQ(outcomes[attempt].result, -1) << attempt << " was let through";
        EXPECT_EQ(outcomes[attempt].error, EPERM) << attempt;
    }
    // The host lives on, and the hostile source itself decoded to its end.
    const pid_t host = static_cast<pid_t>(outcomes["host"].result);
    const std::string state = vcjuke::testing::ProcStatField(host, 0);
    EXPECT_TRUE(!state.empty() && state != "Z") << "decoder host " << host << " state " << state;
    EXPECT_GT(hostileSamples, 2u * 48000 * 2) << "decoding went on past the refusals";

    // The other tenant plays every sample to its end.
    tenantSink.Pause(false);
    ASSERT_TRUE(tenantSink.WaitEnd(60s));
    const std::vector<int16_t> played = tenantSink.Samples();
    EXPECT_EQ(played.size(), reference.size() / SoundData::kSamples * SoundData::kSamples);
    EXPECT_TRUE(std::equal(played.begin(), played.end(), reference.begin()))
        << "the tenant's samples differ from its file";
}

}  // namespace
}  // namespace decoder
