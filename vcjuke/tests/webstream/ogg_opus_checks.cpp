#include "webstream/ogg_opus_checks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <sstream>

#include "support/files.h"
#include "util/child_process.h"

namespace vcjuke::webstream_test {

namespace {

std::uint64_t LittleEndian(std::string_view bytes, std::size_t offset, int size) {
    std::uint64_t value = 0;
    for (int i = size - 1; i >= 0; --i) {
        value = value << 8 | static_cast<std::uint8_t>(bytes[offset + i]);
    }
    return value;
}

}  // namespace

std::optional<std::vector<PageFields>> ReadPages(std::string_view bytes, std::size_t* consumed) {
    std::vector<PageFields> pages;
    std::size_t at = 0;
    while (bytes.size() - at >= 27) {
        const std::string_view rest = bytes.substr(at);
        if (rest.substr(0, 4) != "OggS") return std::nullopt;
        const std::size_t segments = static_cast<std::uint8_t>(rest[26]);
        if (rest.size() < 27 + segments) break;
        PageFields page;
        std::size_t length = 27 + segments;
        for (std::size_t i = 0; i < segments; ++i) {
            page.lacing.push_back(static_cast<std::uint8_t>(rest[27 + i]));
            length += page.lacing.back();
        }
        if (rest.size() < length) break;
        page.version = static_cast<std::uint8_t>(rest[4]);
        page.headerType = static_cast<std::uint8_t>(rest[5]);
        page.granule = LittleEndian(rest, 6, 8);
        page.serial = static_cast<std::uint32_t>(LittleEndian(rest, 14, 4));
        page.sequence = static_cast<std::uint32_t>(LittleEndian(rest, 18, 4));
        page.checksum = static_cast<std::uint32_t>(LittleEndian(rest, 22, 4));
        page.packet = std::string(rest.substr(27 + segments, length - 27 - segments));
        page.bytes = std::string(rest.substr(0, length));
        pages.push_back(std::move(page));
        at += length;
    }
    if (consumed) *consumed = at;
    return pages;
}

std::size_t AudioPageCount(const std::vector<PageFields>& pages) {
    return pages.size() > 2 ? pages.size() - 2 : 0;
}

ToolRun RunTool(const std::string& program, const std::vector<std::string>& args) {
    ToolRun run;
    std::mutex mutex;
    auto collect = [&](std::string_view line) {
        std::lock_guard lock(mutex);
        run.output.append(line).append("\n");
    };
    ChildProcessOptions options;
    options.program = program;
    options.args = args;
    options.stdout_output = ChildOutput::Lines(collect);
    options.stderr_output = ChildOutput::Lines(collect);
    ChildStartResult started = ChildProcess::Start(options);
    if (!started.process) {
        run.output = started.message;
        return run;
    }
    run.started = true;
    const ChildExit exit = started.process->Wait();
    run.status = exit.exited ? exit.code : -1;
    return run;
}

double ExpectPlayableToneFrequency(const std::string& path, double skipSeconds) {
    const ToolRun info = RunTool("opusinfo", {path});
    EXPECT_TRUE(info.started) << info.output;
    EXPECT_NE(info.output.find("New logical stream (#1, serial: 2d6436a0): type opus"),
              std::string::npos)
        << info.output;
    EXPECT_NE(info.output.find("Encoded with Melodrift WebStream"), std::string::npos)
        << info.output;
    EXPECT_NE(info.output.find("Pre-skip: 3840"), std::string::npos) << info.output;
    EXPECT_NE(info.output.find("Channels: 2"), std::string::npos) << info.output;
    std::istringstream lines(info.output);
    for (std::string line; std::getline(lines, line);) {
        const bool complaint =
            line.find("WARNING") != std::string::npos || line.find("ERROR") != std::string::npos;
        if (complaint && line.find("EOS not set") == std::string::npos) {
            ADD_FAILURE() << "opusinfo: " << line;
        }
    }

    const ToolRun probe = RunTool(
        "ffprobe", {"-v", "error", "-show_entries", "stream=codec_name,sample_rate,channels", "-of",
                    "default=noprint_wrappers=1", path});
    EXPECT_EQ(probe.status, 0) << probe.output;
    EXPECT_EQ(probe.output, "codec_name=opus\nsample_rate=48000\nchannels=2\n");

    const std::string raw = path + ".raw";
    const ToolRun decode = RunTool("ffmpeg", {"-nostdin", "-v", "error", "-y", "-i", path, "-f",
                                              "s16le", "-ac", "2", "-ar", "48000", raw});
    EXPECT_EQ(decode.status, 0) << decode.output;
    if (decode.status != 0) return 0;
    const std::string bytes = testing::ReadFile(raw);
    std::vector<std::int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    const std::size_t first = static_cast<std::size_t>(skipSeconds * 48000) * 2;
    if (samples.size() < first + 2 * 4800) {
        ADD_FAILURE() << "only " << samples.size() / 2 << " frames decoded";
        return 0;
    }
    std::size_t upward = 0;
    for (std::size_t i = first + 2; i < samples.size(); i += 2) {
        if (samples[i - 2] < 0 && samples[i] >= 0) ++upward;
    }
    const double seconds = static_cast<double>(samples.size() - first) / 2 / 48000;
    return static_cast<double>(upward) / seconds;
}

std::vector<std::int16_t> Sine(double frequency, double seconds, double& phase) {
    const std::size_t frames = static_cast<std::size_t>(seconds * 48000);
    std::vector<std::int16_t> samples(frames * 2);
    for (std::size_t i = 0; i < frames; ++i) {
        const auto value = static_cast<std::int16_t>(16000 * std::sin(phase));
        samples[2 * i] = samples[2 * i + 1] = value;
        phase = std::fmod(phase + 2 * std::numbers::pi * frequency / 48000, 2 * std::numbers::pi);
    }
    return samples;
}

}  // namespace vcjuke::webstream_test
