// The VNC server (x11vnc) that shows the screen of the instance on screen 0.
#include "vnc_server.h"

#include <string>

#include "bot_instance.h"
#include "child_process.h"

namespace vcjuke {

std::vector<std::string> VncArguments(int64_t screen) {
    return {"-quiet", "-localhost", "-shared",  "-forever",
            "-nopw",  "-solid",     "-display", ":1." + std::to_string(screen)};
}

std::shared_ptr<ChildProcess> BotInstance::VNCProcess() {
    std::lock_guard lock(ProcessLock);
    return VNC;
}

// Blocks until the server exits, so the caller needs a thread to spare; a call while one is
// starting or running returns at once.
void BotInstance::RunVNC() {
    {
        // One server per instance.
        std::lock_guard lock(ProcessLock);
        if (VNC || VNCStarting) return;
        // Start runs without the lock, so this flag keeps a second call out while VNC is still
        // null.
        VNCStarting = true;
    }
    ChildProcessOptions options;
    options.program = "x11vnc";
    options.args = VncArguments(Screen);
    ChildStartResult started = ChildProcess::Start(options);
    std::shared_ptr<ChildProcess> process = std::move(started.process);
    bool killed = false;
    {
        std::lock_guard lock(ProcessLock);
        VNC = process;
        VNCStarting = false;
        killed = VNCKilled;
        // Cleared in the same locked section that publishes VNC, so a kill meant for this start
        // cannot hit the next one.
        VNCKilled = false;
    }
    // KillVNC ran while the server was being started.
    if (process && killed) process->Kill();
    if (process) process->Wait();
    {
        std::lock_guard lock(ProcessLock);
        VNC.reset();
    }
    Log(LOG_DEBUG, "VNC quit.");
}

// During startup there is no process to kill yet, so the request is left in VNCKilled for RunVNC
// to carry out.
void BotInstance::KillVNC() {
    std::shared_ptr<ChildProcess> process;
    {
        std::lock_guard lock(ProcessLock);
        if (VNCStarting) VNCKilled = true;
        process = VNC;
    }
    if (process) process->Kill();
}

}  // namespace vcjuke
