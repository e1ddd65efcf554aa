// Starting and stopping an instance's client: settings rows, identity file,
// connect URL, command line and environment, and the end of the process.
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "clientlink/client_files.h"
#include "clientlink/client_settings.h"
#include "clientlink/connect_url.h"
#include "clientlink/plugin_requests.h"
#include "core/config.h"
#include "instance/bot_instance.h"
#include "util/child_process.h"
#include "util/guarded_thread.h"
#include "util/oneshot_timer.h"

namespace vcjuke {

namespace {

constexpr auto kHelloDelay = std::chrono::seconds(4);

bool pathExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::shared_ptr<ChildProcess> BotInstance::CurrentClientProcess() {
    std::lock_guard lock(process_lock_);
    return current_client_;
}

void BotInstance::Spawn() {
    {
        std::lock_guard lock(SpawnLock);
        // HasRun brings the client back after a restart: the first run of a
        // new instance, which stops by itself, is not recorded, unless a
        // start was asked for meanwhile (Start clears the pending stop).
        const bool wanted = !FirstRunStopPending;
        if (Running) {
            if (wanted && !HasRun) {
                HasRun = true;
                Dirty = true;
            }
            Log(LOG_INFO, "Already online.");
            return;
        }
        Running = true;
        HasRun = wanted;
        Dirty = true;
    }

    const std::string dir = ClientDir();
    if (dir.empty()) {
        Log(LOG_ERROR, "Error spawning instance", ": unusable instance identifier");
        ClientExitSteps();
        return;
    }

    std::string url;
    {
        std::lock_guard lock(MutexInstance);
        url = BuildConnectUrl(
            {ServerHost, ServerPort, Nick, ServerPassword, ServerChannel, ServerChannelPassword});
    }
    const GlobalConfig config = ConfigSnapshot();

    // The client's files are written and its process started under
    // process_lock_: a deletion sets Destroy and then takes this lock, so it
    // either keeps the client from starting (and its directory from being
    // written again after removal) or finds the started client to kill.
    std::unique_lock process_lock(process_lock_);
    if (Destroy) {
        process_lock.unlock();
        ClientExitSteps();
        return;
    }

    const std::string settings = dir + "/" + std::string(kClientSettingsFile);
    if (pathExists(settings)) {
        const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
        bool written = WriteClientSettings(
            settings, now,
            [this](int64_t severity, const std::string& text, const std::string& error) {
                if (error.empty()) return Log(severity, text);
                Log(severity, text + ": " + error);
            });
        if (!written) {
            process_lock.unlock();
            ClientExitSteps();
            return;
        }
    }

    // A failed write leaves the client with the file it had.
    WriteIdentityFile(dir, Identity);

    ChildProcessOptions options;
    options.program = config.HW3Path;
    options.args = {"-nosingleinstance", url};
    options.environment = ClientEnvironment(OwnEnvironment(), {config.HW3Path, Screen, Port, dir});
    const ChildOutput output =
        config.LogLevel > LOG_NOTICE ? ChildOutput::Inherit() : ChildOutput::Discard();
    options.stdout_output = output;
    options.stderr_output = output;

    Log(LOG_INFO, "Starting instance ", MaskConnectUrlSecrets(url));
    OneShotTimer::StartFor(kHelloDelay, shared_from_this(),
                           [](BotInstance& self) { self.SendHello(); });

    ChildStartResult started = ChildProcess::Start(options);
    if (!started.process) {
        process_lock.unlock();
        Log(LOG_ERROR, "Error spawning instance: ", started.message);
        ClientExitSteps();
        return;
    }
    std::shared_ptr<ChildProcess> process = std::move(started.process);
    current_client_ = process;
    process_lock.unlock();
    process->Wait();
    ClientExitSteps();
}

void BotInstance::ClientExitSteps() {
    Log(LOG_INFO, "HWClient quit.");
    {
        std::lock_guard lock(SpawnLock);
        Running = false;
        if (!KeepHasRun) HasRun = false;
        Dirty = true;
    }
    MemUsage = 0;
    {
        std::lock_guard lock(process_lock_);
        current_client_.reset();
    }
    if (Respawn.exchange(false)) {
        GuardedThread("Client respawn", [self = shared_from_this()] { self->Spawn(); }).detach();
    }
}

bool BotInstance::Kill(bool respawn) {
    // The plug-in gets the chance to leave the server; the client is killed
    // whatever it answers, so no client is ever left holding the plug-in port.
    SendPluginRequest(plugin_requests::Disconnect());
    std::shared_ptr<ChildProcess> client = CurrentClientProcess();
    if (!Running || !client) return false;
    Respawn = respawn;
    client->Kill();
    return true;
}

}  // namespace vcjuke
