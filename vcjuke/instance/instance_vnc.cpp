// The BotInstance side of the VNC server (x11vnc) that shows the screen of
// the instance on screen 0: its start and end.
#include <string>

#include "clientlink/vnc_server.h"
#include "instance/bot_instance.h"
#include "util/child_process.h"

namespace vcjuke {

std::shared_ptr<ChildProcess> BotInstance::VNCProcess() {
    std::lock_guard lock(process_lock_);
    return vnc_;
}

void BotInstance::RunVNC() {
    {
        // One server per instance.
        std::lock_guard lock(process_lock_);
        if (vnc_ || vnc_starting_) return;
        vnc_starting_ = true;
    }
    ChildProcessOptions options;
    options.program = "x11vnc";
    options.args = VncArguments(Screen);
    ChildStartResult started = ChildProcess::Start(options);
    std::shared_ptr<ChildProcess> process = std::move(started.process);
    bool killed = false;
    {
        std::lock_guard lock(process_lock_);
        vnc_ = process;
        vnc_starting_ = false;
        killed = vnc_killed_;
        vnc_killed_ = false;
    }
    // KillVNC ran while the server was being started.
    if (process && killed) process->Kill();
    if (process) process->Wait();
    {
        std::lock_guard lock(process_lock_);
        vnc_.reset();
    }
    Log(LOG_DEBUG, "VNC quit.");
}

void BotInstance::KillVNC() {
    std::shared_ptr<ChildProcess> process;
    {
        std::lock_guard lock(process_lock_);
        if (vnc_starting_) vnc_killed_ = true;
        process = vnc_;
    }
    if (process) process->Kill();
}

}  // namespace vcjuke
