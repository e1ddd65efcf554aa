// One-time preparation of the FFmpeg libraries and their diagnostics.
//
// Init registers networking, silences FFmpeg's own log and records the long
// names of every codec and output format. It runs once per process (later
// calls return at once) and every decoder calls it, so users need not.
#pragma once

#include <string>
#include <vector>

namespace decoder {

void Init();

// The long names of every codec FFmpeg knows (decoders and encoders) and of
// every output format, in FFmpeg's registration order. Read-only after Init.
const std::vector<std::string>& Codecs();
const std::vector<std::string>& Formats();

// Opens and closes the decoders of the common formats (MP3, AAC) once, so
// the tables they compute on first use exist before the decoder host forks
// and every worker shares them instead of computing its own copy (about
// 250 kB each). For the host only: other processes need not pay for them.
void PrepareCommonDecoders();

// Turns FFmpeg's own logging on at debug level (48) on standard error.
void EnableLogging();

// The library versions as one integer (major << 16 | minor << 8 | micro) and
// their licence texts, as FFmpeg reports them.
unsigned AVCodecVersion();
unsigned AVFormatVersion();
std::string AVCodecLicense();
std::string AVFormatLicense();

// The two status lines: "FFmpeg/avcodec v%d; license: %s; %d codecs" and
// "FFmpeg/avformat v%d; license: %s; %d formats".
std::vector<std::string> FFmpegStatusLines();

// Writes FFmpegStatusLines to the process log.
void FFmpegStatus();

}  // namespace decoder
