// An instance's part in the orderly end of the process.
#pragma once

namespace vcjuke {

class BotInstance;

// Stops a running instance for the end of the process: its playback, its
// client and VNC server. It is recorded as running (hasRun) with the library
// item it played (hasRunTrack), so that the next start resumes both. Waits
// at most about 4 s for the client to end.
void StopInstanceForShutdown(BotInstance& instance);

// Stops an instance of a bot that is being locked: its playback, its client
// (killed without a new start, also when the plug-in does not answer or the
// client is still being started) and its VNC server. Its run flags are left
// to the client's exit steps, so a locked bot does not resume it. Waits at
// most about 4 s for the client to end.
void StopInstanceForLock(BotInstance& instance);

}  // namespace vcjuke
