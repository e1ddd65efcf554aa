/*
 * Turns SIGINT and SIGTERM into an orderly stop. The handler only passes a byte through a pipe,
 * and the watcher thread does the logging, storing and exit, which are not allowed in a signal
 * handler. SubscribeShutdownSignals has to run before SignalWatcher, which returns at once when
 * there is no pipe.
 */
#include "app/shutdown.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <thread>

#include "core/global_state.h"
#include "core/log.h"
#include "instance/bot.h"
#include "instance/bot_instance.h"
#include "instance/instance_shutdown.h"
#include "model/media_info.h"
#include "util/child_process.h"

namespace vcjuke {

namespace {

// Self-pipe: the handler writes the signal number, the watcher reads it.
int g_signal_pipe[2] = {-1, -1};

void onSignal(int signo) {
    // The handler can interrupt code between a failed call and its look at errno, so write must
    // not leave a changed value behind.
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

void Shutdown() {
    for (const auto& bot : Global().AllBots()) {
        // Each instance is stopped before it is stored, and the bot's own configuration follows
        // after all its instances.
        for (const auto& instance : bot->InstanceList()) {
            StopInstanceForShutdown(*instance);
            instance->StoreConfig();
        }
        bot->StoreConfig();
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
}

void ExitProcess(int status) {
    // Skips static destructors and atexit handlers, so detached threads still running never meet
    // destroyed globals. Whatever must survive has to be stored before this call.
    std::_Exit(status);
}

}  // namespace vcjuke
