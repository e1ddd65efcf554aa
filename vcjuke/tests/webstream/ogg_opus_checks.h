// Checks of live Ogg Opus streams for the tests: reading pages back, and
// running the Ogg/Opus tools of the system (opusinfo, ffprobe, ffmpeg) on a
// captured stream.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vcjuke::webstream_test {

// One page as read back from the bytes.
struct PageFields {
    std::uint8_t version = 0;
    std::uint8_t headerType = 0;
    std::uint64_t granule = 0;
    std::uint32_t serial = 0;
    std::uint32_t sequence = 0;
    std::uint32_t checksum = 0;
    std::vector<std::uint8_t> lacing;
    std::string packet;  // the lacing values' bytes, concatenated
    std::string bytes;   // the whole page
};

// The whole pages at the front of `bytes` ("OggS" each); `consumed` gets the
// length they cover. Nothing when the bytes do not start with a page.
std::optional<std::vector<PageFields>> ReadPages(std::string_view bytes,
                                                 std::size_t* consumed = nullptr);

// Audio pages (those after the two header pages) in `pages`.
std::size_t AudioPageCount(const std::vector<PageFields>& pages);

struct ToolRun {
    bool started = false;
    int status = -1;     // exit status
    std::string output;  // standard output and error, line by line
};
// Runs `program` (looked up in PATH) with `args`; no shell.
ToolRun RunTool(const std::string& program, const std::vector<std::string>& args);

// Expects the file to be a live Ogg Opus stream from its first page on that
// opusinfo takes without complaint (only the missing end of stream, normal
// for a live capture), ffprobe reads as 48 kHz stereo Opus and ffmpeg
// decodes; returns the decoded tone's frequency in Hz (zero crossings of
// the left channel after the first `skipSeconds`), 0 when a step failed.
double ExpectPlayableToneFrequency(const std::string& path, double skipSeconds);

// Writes `seconds` of a sine of `frequency` Hz at half scale, 48 kHz stereo
// interleaved, starting at `phase` (advanced).
std::vector<std::int16_t> Sine(double frequency, double seconds, double& phase);

}  // namespace vcjuke::webstream_test
