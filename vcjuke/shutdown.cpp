#include "shutdown.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <thread>

#include "bot.h"
#include "bot_instance.h"
#include "child_process.h"
#include "global_state.h"
#include "log.h"
#include "media_info.h"

namespace vcjuke {

namespace {

// Self-pipe: the handler writes the signal number, the watcher reads it.
int g_signal_pipe[2] = {-1, -1};

void onSignal(int signo) {
    int saved = errno;
    char byte = static_cast<char>(signo);
    [[maybe_unused]] ssize_t n = ::write(g_signal_pipe[1], &byte, 1);
    errno = saved;
}

}  // namespace

void SubscribeShutdownSignals() {
    if (g_signal_pipe[0] >= 0) return;
    if (::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    // The watcher blocks on the read end; only the handler's end must never block.
    int flags = ::fcntl(g_signal_pipe[0], F_GETFL);
    ::fcntl(g_signal_pipe[0], F_SETFL, flags & ~O_NONBLOCK);
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

void SignalWatcher() {
    char byte = 0;
    for (;;) {
        ssize_t n = ::read(g_signal_pipe[0], &byte, 1);
        if (n == 1) break;
        if (n < 0 && errno == EINTR) continue;
        return;  // no signal pipe: nothing to watch
    }
    Print("");
    LogLine("Shutting down... Hold on...");
    Shutdown();
    ExitProcess(1);
}

namespace {

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The library item the instance plays, if any; transient sources (URLs
// without an identifier) cannot be resumed.
std::optional<std::string> playingItem(BotInstance& instance) {
    if (!instance.Playing) return std::nullopt;
    std::lock_guard lock(instance.MutexInstance);
    if (!instance.CurrentTrack || instance.CurrentTrack->UUID.empty()) return std::nullopt;
    return instance.CurrentTrack->UUID;
}

}  // namespace

void StopInstanceForShutdown(BotInstance& instance) {
    if (instance.Running) {
        // Stop() forgets the playing item; the next start resumes it.
        const std::optional<std::string> resume = playingItem(instance);
        instance.Stop();
        {
            std::lock_guard queue(instance.QueueLock);  // the stored document is read under it
            instance.HasRunTrack = resume;
        }
        bool killed = instance.Kill(false);
        if (!killed) {
            // A client still being prepared has no process yet: it must not
            // start after the process is gone.
            waitFor([&] { return instance.CurrentClientProcess() || !instance.Running; },
                    std::chrono::seconds(2));
            if (auto client = instance.CurrentClientProcess()) killed = client->Kill();
        }
        // The client's exit steps clear HasRun on its own thread; wait for
        // them (a killed process ends at once) before setting it again.
        if (killed) waitFor([&] { return !instance.Running; }, std::chrono::seconds(2));
        instance.HasRun = true;
    }
    instance.DeinitMode();
}

void Shutdown() {
    for (const auto& bot : Global().AllBots()) {
        for (const auto& instance : bot->InstanceList()) {
            StopInstanceForShutdown(*instance);
            instance->StoreConfig();
        }
        bot->StoreConfig();
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
}

void ExitProcess(int status) {
    std::_Exit(status);
}

}  // namespace vcjuke
