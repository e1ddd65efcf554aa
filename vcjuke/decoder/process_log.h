// Where the decoder writes its process-log lines (watchdog reconnects,
// recovered failures, the FFmpeg status report).
//
// By default a line goes to standard error behind the local date and time
// ("2026/01/31 12:00:00 message"), written whole in one call. The bot points
// the sink at its own process log once at start-up.
#pragma once

#include <functional>
#include <string_view>

namespace decoder {

using ProcessLogSink = std::function<void(std::string_view message)>;

// Replaces the sink; an empty function restores the default.
void SetProcessLog(ProcessLogSink sink);

void WriteProcessLog(std::string_view message);

}  // namespace decoder
