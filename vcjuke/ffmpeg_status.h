// Start-up hooks into the FFmpeg libraries: the report of the linked library
// versions and the switch to FFmpeg's own debug logging. The decoder module
// provides the bodies; until then both do nothing.
#pragma once

namespace vcjuke {

// Writes the FFmpeg status lines to the process log (run sequence).
void ReportFFmpegLibraries();

// Turns on FFmpeg's own logging (start-up, when LogLevel is above 10).
void EnableFFmpegLogging();

}  // namespace vcjuke
