// An instance's part in the orderly end of the process.
#pragma once

namespace vcjuke {

class BotInstance;

// Stops a running instance for the end of the process: its playback, its
// client and VNC server. It is recorded as running (hasRun) with the library
// item it played (hasRunTrack), so that the next start resumes both. Waits
// at most about 4 s for the client to end.
void StopInstanceForShutdown(BotInstance& instance);

}  // namespace vcjuke
