/*
 * Gives both hooks empty bodies, so callers link and may call them in any order.
 */
#include "ffmpeg_status.h"

namespace vcjuke {

void ReportFFmpegLibraries() {}

void EnableFFmpegLogging() {}

}  // namespace vcjuke
