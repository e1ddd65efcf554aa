// The bot's hooks into the FFmpeg libraries' start-up and diagnostics.
//
// The libraries are prepared while the process builds its static tables
// (before start-up begins): formats, codecs and networking registered,
// FFmpeg's own log silenced, and the decoder's process-log lines routed into
// the bot's process log.
#pragma once

namespace vcjuke {

// Writes the two FFmpeg status lines ("FFmpeg/avcodec v..." and
// "FFmpeg/avformat v...") to the process log (run sequence).
void ReportFFmpegLibraries();

// Turns on FFmpeg's own logging at debug level on standard error (start-up,
// when LogLevel is above 10).
void EnableFFmpegLogging();

}  // namespace vcjuke
