// Orderly end of the process: the signal watcher (SIGINT, SIGTERM), the
// shutdown that stores every instance and bot, and the process exit.
#pragma once

namespace vcjuke {

// Subscribes to SIGINT and SIGTERM: from now on they are queued for
// SignalWatcher instead of ending the process at once.
void SubscribeShutdownSignals();

// Waits for the first queued signal, prints an empty line, logs
// "Shutting down... Hold on...", runs Shutdown and ends the process with
// status 1. Later signals have no further effect. Never returns.
void SignalWatcher();

// Stops every instance (StopInstanceForShutdown), stores every instance and
// every bot, then pauses 2 s.
void Shutdown();

// Ends the process with `status` at once, without running destructors of
// objects that other threads may still use.
[[noreturn]] void ExitProcess(int status);

}  // namespace vcjuke
