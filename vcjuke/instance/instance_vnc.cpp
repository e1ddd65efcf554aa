// The BotInstance side of the VNC server (x11vnc) that shows the screen of
// the instance on screen 0: its start and end.
#include <string>

#include "clientlink/vnc_server.h"
#include "instance/bot_instance.h"
#include "util/child_process.h"

namespace vcjuke {

std::shared_ptr<ChildProcess> BotInstance::VNCProcess() {
    std::lock_guard lock(ProcessLock);
    return VNC;
}

void BotInstance::RunVNC() {
    {
        // One server per instance.
        std::lock_guard lock(ProcessLock);
        if (VNC || VNCStarting) return;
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
