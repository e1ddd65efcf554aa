// Media files for tests, made by the ffmpeg command-line tool.
#pragma once

#include <string>
#include <vector>

namespace vcjuke::testing {

// Runs "ffmpeg -nostdin -loglevel error -y <args>" from PATH and waits for
// it; true when it ended with status 0.
bool RunFfmpeg(const std::vector<std::string>& args);

// A 48 kHz stereo WAV file of a sine tone; true when it was written.
bool MakeToneWav(const std::string& path, double seconds, int frequency = 440);

}  // namespace vcjuke::testing
