/*
 * Runs the bot binary as a child process with captured output, and prepares the directory it is
 * started in. The set-up functions place a fake client and a link to the binary there; RunBot and
 * RunBotUntil then start that link with the directory as working directory. Output arrives line by
 * line through callbacks that append to a buffer behind a mutex, and the waiting and reading
 * methods use the same buffer. The final result is taken after the child has ended, when its
 * output is complete.
 */
#include "bot_process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace vcjuke::testing {

namespace fs = std::filesystem;

// Creates a client script that just exits with 0 and an empty plugin file next to it, and returns
// the script's path.
std::string MakeFakeClientInstallation(const std::string& dir) {
    std::string client = dir + "/client/hw3client";
    WriteFile(client, "#!/bin/sh\nexit 0\n", 0755);
    WriteFile(dir + "/client/plugins/libcastlink_plugin.so", "", 0644);
    return client;
}

// Besides returning the config line, this creates the fake client on disk.
std::string InstallationConfig(const std::string& dir) {
    return "HW3Path = \"" + MakeFakeClientInstallation(dir) + "\"\n";
}

// create_symlink throws if the link exists, so call this once per directory.
std::string LinkBotBinary(const std::string& dir) {
    std::string link = dir + "/vcjuke";
    fs::create_symlink(VCJUKE_BINARY, link);
    return link;
}

namespace {

// A bare program name looked up in `path` as the shell would.
std::string FindProgram(const std::string& name, const std::string& path) {
    // A name with a slash is already a path and is not searched for.
    if (name.find('/') != std::string::npos) return name;
    std::stringstream dirs(path);
    for (std::string dir; std::getline(dirs, dir, ':');) {
        // An empty entry stands for the current directory: with ":/bin" the first candidate is
        // "./" plus the name.
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return name;
}

}  // namespace

// path_env serves twice, for finding argv[0] and as the child's PATH. Throws if argv is empty or
// the child cannot be started.
ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& cwd,
                           std::optional<std::string> path_env) {
    vcjuke::ChildProcessOptions options;
    options.program = path_env ? FindProgram(argv.at(0), *path_env) : argv.at(0);
    // The child sees the name as it was given, even if the search found a longer path.
    options.argument_zero = argv[0];
    options.args.assign(argv.begin() + 1, argv.end());
    options.working_directory = cwd;
    if (path_env) {
        std::vector<std::string> environment;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            // The inherited PATH is dropped first, since two entries of that name would leave it
            // open which one counts.
            if (std::string_view(*entry).substr(0, 5) != "PATH=") environment.emplace_back(*entry);
        }
        environment.push_back("PATH=" + *path_env);
        options.environment = std::move(environment);
    }
    // Each callback holds its own copy of captured_ and does not touch this. The member pointer
    // selects out or err, so one lambda serves both streams.
    auto capture = [captured = captured_](std::string Captured::*stream) {
        return vcjuke::ChildOutput::Lines([captured, stream](std::string_view line) {
            {
                std::lock_guard lock(captured->mutex);
                (*captured.*stream).append(line);
                (*captured.*stream).push_back('\n');
            }
            // Sent after the lock is released, so a woken waiter can take the mutex at once.
            captured->changed.notify_all();
        });
    };
    options.stdout_output = capture(&Captured::out);
    options.stderr_output = capture(&Captured::err);
    vcjuke::ChildStartResult started = vcjuke::ChildProcess::Start(options);
    if (!started.process) throw std::runtime_error("cannot start " + started.message);
    process_ = std::move(started.process);
}

ChildProcess::~ChildProcess() = default;

std::string ChildProcess::out() const {
    std::lock_guard lock(captured_->mutex);
    return captured_->out;
}

std::string ChildProcess::err() const {
    std::lock_guard lock(captured_->mutex);
    return captured_->err;
}

// Returns true once done accepts the output, false at the deadline, and done's last answer if the
// child ends first. done runs with the mutex held, so it must use its arguments and not call out()
// or err().
bool ChildProcess::WaitForOutput(
    const std::function<bool(const std::string&, const std::string&)>& done,
    std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(captured_->mutex);
    for (;;) {
        // Tested before the deadline, so output that is already there counts even with a timeout
        // of zero.
        if (done(captured_->out, captured_->err)) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // Output ends with the child: look at its state now and then.
        captured_->changed.wait_for(lock, std::chrono::milliseconds(50));
        if (!process_->Running()) {
            // The callbacks need the mutex to deliver the last lines, so waiting for them with the
            // lock held could block both sides.
            lock.unlock();
            process_->Wait();  // the rest of the output
            lock.lock();
            return done(captured_->out, captured_->err);
        }
    }
}

void ChildProcess::Signal(int signo) { process_->Signal(signo); }

// A child that overruns the timeout is killed and then waited for, so it does not outlive the
// call. If it ended without exiting by itself, for example by a signal, neither flag is set here.
ProcessResult ChildProcess::Wait(std::chrono::milliseconds timeout) {
    ProcessResult result;
    std::optional<vcjuke::ChildExit> exit = process_->WaitFor(timeout);
    if (!exit) {
        result.timed_out = true;
        process_->Kill();
        process_->Wait();
    } else if (exit->exited) {
        result.exited = true;
        result.status = exit->code;
    }
    // Wait has finished the output.
    result.out = out();
    result.err = err();
    return result;
}

// The link from LinkBotBinary must already be in base_dir.
ProcessResult RunBot(const std::string& base_dir, std::vector<std::string> args,
                     std::chrono::milliseconds timeout) {
    std::vector<std::string> argv = {base_dir + "/vcjuke", "-RunningAsRootIsEvilAndIKnowThat"};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess child(argv, base_dir);
    return child.Wait(timeout);
}

// The marker may appear on either stream. If it does not, the failure is recorded and the child is
// still stopped. The timeout applies to the marker and again to the exit, so 5 s can become about
// 10 s.
ProcessResult RunBotUntil(const std::string& base_dir, const std::string& marker,
                          std::chrono::milliseconds timeout) {
    ChildProcess child({base_dir + "/vcjuke", "-RunningAsRootIsEvilAndIKnowThat"}, base_dir);
    bool seen = child.WaitForOutput(
        [&](const std::string& out, const std::string& err) {
            return out.find(marker) != std::string::npos || err.find(marker) != std::string::npos;
        },
        timeout);
    EXPECT_TRUE(seen) << "stdout:\n" << child.out() << "\nstderr:\n" << child.err();
    child.Signal(SIGTERM);
    return child.Wait(timeout);
}

}  // namespace vcjuke::testing
