#include "bot_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vcjuke::testing {

namespace fs = std::filesystem;

std::string MakeFakeClientInstallation(const std::string& dir) {
    std::string client = dir + "/client/hw3client";
    WriteFile(client, "#!/bin/sh\nexit 0\n", 0755);
    WriteFile(dir + "/client/plugins/libcastlink_plugin.so", "", 0644);
    return client;
}

std::string InstallationConfig(const std::string& dir) {
    return "HW3Path = \"" + MakeFakeClientInstallation(dir) + "\"\n";
}

std::string LinkBotBinary(const std::string& dir) {
    std::string link = dir + "/vcjuke";
    fs::create_symlink(VCJUKE_BINARY, link);
    return link;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& cwd,
                           std::optional<std::string> path_env) {
    int out_pipe[2], err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(out_pipe[1], STDOUT_FILENO);
        ::dup2(err_pipe[1], STDERR_FILENO);
        int null_fd = ::open("/dev/null", O_RDONLY);
        ::dup2(null_fd, STDIN_FILENO);
        if (::chdir(cwd.c_str()) != 0) ::_exit(126);
        if (path_env) ::setenv("PATH", path_env->c_str(), 1);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        if (path_env)
            ::execvp(args[0], args.data());
        else
            ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    out_fd_ = out_pipe[0];
    err_fd_ = err_pipe[0];
}

ChildProcess::~ChildProcess() {
    if (!reaped_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0) ::close(out_fd_);
    if (err_fd_ >= 0) ::close(err_fd_);
}

bool ChildProcess::pump(int timeout_ms) {
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    int n = ::poll(fds, 2, timeout_ms);
    if (n <= 0) return false;
    bool any = false;
    char buf[4096];
    for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
        ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
        if (r > 0) {
            (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(r));
            any = true;
        } else {
            ::close(fds[i].fd);
            (i == 0 ? out_fd_ : err_fd_) = -1;
        }
    }
    return any;
}

bool ChildProcess::WaitForOutput(
    const std::function<bool(const std::string&, const std::string&)>& done,
    std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done(out_, err_)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        if (out_fd_ < 0 && err_fd_ < 0) return done(out_, err_);
        pump(50);
    }
    return true;
}

void ChildProcess::Signal(int signo) {
    if (!reaped_) ::kill(pid_, signo);
}

ProcessResult ChildProcess::Wait(std::chrono::milliseconds timeout) {
    ProcessResult result;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!reaped_) {
        if (::waitpid(pid_, &wstatus_, WNOHANG) == pid_) {
            reaped_ = true;
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            result.timed_out = true;
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &wstatus_, 0);
            reaped_ = true;
            break;
        }
        pump(20);
    }
    // Drain what is left; the pipes close when the child (and its children) end.
    auto drain_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while ((out_fd_ >= 0 || err_fd_ >= 0) && std::chrono::steady_clock::now() < drain_deadline)
        pump(20);
    result.out = out_;
    result.err = err_;
    if (!result.timed_out && WIFEXITED(wstatus_)) {
        result.exited = true;
        result.status = WEXITSTATUS(wstatus_);
    }
    return result;
}

ProcessResult RunBot(const std::string& base_dir, std::vector<std::string> args,
                     std::chrono::milliseconds timeout) {
    std::vector<std::string> argv = {base_dir + "/vcjuke", "-RunningAsRootIsEvilAndIKnowThat"};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess child(argv, base_dir);
    return child.Wait(timeout);
}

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
