#include "playback/ffmpeg_status.h"

#include <string>

#include "core/log.h"
#include "decoder/ffmpeg_setup.h"
#include "decoder/process_log.h"

namespace vcjuke {

namespace {

void PrepareFFmpeg() {
    decoder::SetProcessLog([](std::string_view message) { LogLine(std::string(message)); });
    decoder::Init();
}

// Runs before main, as the libraries are to be ready before start-up.
[[maybe_unused]] const bool ffmpegPrepared = (PrepareFFmpeg(), true);

}  // namespace

void ReportFFmpegLibraries() {
    decoder::FFmpegStatus();
}

void EnableFFmpegLogging() {
    decoder::EnableLogging();
}

}  // namespace vcjuke
