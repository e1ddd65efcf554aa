// The FFmpeg status report of the start-up.
#include <gtest/gtest.h>

#include <csignal>
#include <regex>

#include "playback/ffmpeg_status.h"
#include "support/bot_process.h"

namespace vcjuke::testing {
namespace {

using namespace std::chrono_literals;

// Both lines must be adjacent and in this order. `v\\d+;` takes a bare number only, so "v60;"
// matches and "v60.3;" does not, and `[1-9]\\d*` rejects a count of 0.
const std::regex kReport(
    "\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d FFmpeg/avcodec v\\d+; license: [^;\n]+; [1-9]\\d* "
    "codecs\n\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d FFmpeg/avformat v\\d+; license: [^;\n]+; "
    "[1-9]\\d* formats\n");

TEST(FFmpegReport, TwoLinesInTheProcessLogWithPlainVersionNumbers) {
    ::testing::internal::CaptureStderr();
    ReportFFmpegLibraries();
    const std::string err = ::testing::internal::GetCapturedStderr();
    // regex_match spans the whole capture, so any extra output on stderr fails the test.
    EXPECT_TRUE(std::regex_match(err, kReport)) << err;
}

TEST(FFmpegReport, PrintedByTheRunSequence) {
    TempDir dir;
    LinkBotBinary(dir.path());
    WriteFile(dir.path() + "/config.ini", InstallationConfig(dir.path()));
    ChildProcess child({dir.path() + "/vcjuke", "-RunningAsRootIsEvilAndIKnowThat"}, dir.path());
    const bool seen = child.WaitForOutput(
        [](const std::string&, const std::string& err) {
            // This text ends the report's second line, so both lines are complete once it appears.
            return err.find(" formats\n") != std::string::npos;
        },
        15s);
    // Stop the child before the ASSERT below, which returns from the test on failure.
    child.Signal(SIGTERM);
    child.Wait(15s);
    ASSERT_TRUE(seen) << child.err();
    const std::string err = child.err();
    std::smatch match;
    // A search, because the running program may log other lines around the report.
    EXPECT_TRUE(std::regex_search(err, match, kReport)) << err;
}

}  // namespace
}  // namespace vcjuke::testing
