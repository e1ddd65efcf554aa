// Helpers of the core tests: a fake client installation and running the real
// vcjuke binary as a child process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "files.h"
#include "temp_dir.h"

#include "util/child_process.h"

namespace vcjuke::testing {

// Makes <dir>/client/hw3client (mode 0755) and
// <dir>/client/plugins/libcastlink_plugin.so; returns the client's path.
std::string MakeFakeClientInstallation(const std::string& dir);

// A config.ini line that points HW3Path at a fake client installation made
// in `dir` by MakeFakeClientInstallation.
std::string InstallationConfig(const std::string& dir);

// A base directory for the bot: a symbolic link "vcjuke" to the built binary
// inside `dir`, so that argument 0 names `dir`.
std::string LinkBotBinary(const std::string& dir);

struct ProcessResult {
    bool exited = false;  // false: killed by a signal or timed out
    int status = -1;      // exit status when exited
    bool timed_out = false;
    std::string out;
    std::string err;
};

// A program started by a test, its standard output and error captured: the
// bot's own child-process handle underneath, so a started bot dies with the
// test process and output is read on the handle's thread.
class ChildProcess {
public:
    // Starts `argv[0]` with `argv` in `cwd`. `path_env` replaces PATH when
    // given (a bare program name is looked up there). Throws on failure.
    ChildProcess(const std::vector<std::string>& argv, const std::string& cwd,
                 std::optional<std::string> path_env = std::nullopt);
    ~ChildProcess();  // kills and reaps a child still running

    // Waits until `done(out, err)` holds (tested on every piece of output)
    // or the time-out passes; returns whether it held.
    bool WaitForOutput(const std::function<bool(const std::string&, const std::string&)>& done,
                       std::chrono::milliseconds timeout);
    void Signal(int signo);
    // Waits for the end (killing the child after the time-out).
    ProcessResult Wait(std::chrono::milliseconds timeout);

    pid_t pid() const { return process_->pid(); }
    // What the child has written so far.
    std::string out() const;
    std::string err() const;

private:
    struct Captured {
        mutable std::mutex mutex;
        std::condition_variable changed;
        std::string out;
        std::string err;
    };
    std::shared_ptr<Captured> captured_ = std::make_shared<Captured>();
    std::unique_ptr<vcjuke::ChildProcess> process_;
};

// Runs vcjuke from `base_dir` (through its link) with `args` plus the root
// override, and waits for its end.
ProcessResult RunBot(const std::string& base_dir, std::vector<std::string> args,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Starts vcjuke from `base_dir` (through its link) with the root override,
// waits until `marker` appears on its standard output or error (a test
// failure when it does not within the time-out), then terminates it with
// SIGTERM and waits for its end.
ProcessResult RunBotUntil(const std::string& base_dir, const std::string& marker,
                          std::chrono::milliseconds timeout = std::chrono::seconds(15));

}  // namespace vcjuke::testing
