/*
 * Starts real programs such as sh, sleep, grep and python3 and checks what they print, what they
 * inherit and how they end. A typical test fills ChildProcessOptions, often through Shell or
 * Sleeper, hands them to StartOrFail and reads the end from Wait, TryWait or WaitFor. Output
 * arrives through callbacks while the test thread does other things, so the collected lines sit
 * behind a mutex. After Wait the tests compare the output without polling, so it must have been
 * delivered in full by then.
 */
#include "util/child_process.h"

#include <sys/resource.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/test_dir.h"
#include "support/wait_until.h"
#include "util/open_file_limit.h"

namespace vcjuke {
namespace {

using testing::TestDir;

// Collects the lines of one output stream.
class Lines {
public:
    // The callback keeps a pointer to this object, which therefore has to outlive the child;
    // declaring it before the child sees to that. The text is copied out of the view into a string
    // of its own.
    ChildOutput Output() {
        return ChildOutput::Lines([this](std::string_view line) {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(line);
        });
    }
    // Returns a copy, so a test can look at it without the lock while more lines arrive.
    std::vector<std::string> Get() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Uses EXPECT_TRUE because the fatal ASSERT macros work only in functions that return void. After
// a failed start the result is null, so a test that goes on to use it checks it first.
std::unique_ptr<ChildProcess> StartOrFail(const ChildProcessOptions& options) {
    auto started = ChildProcess::Start(options);
    EXPECT_TRUE(started.process) << started.message;
    return std::move(started.process);
}

ChildProcessOptions Shell(const std::string& script, std::vector<std::string> args = {}) {
    ChildProcessOptions options;
    options.program = "/bin/sh";
    // sh -c takes the word after the script as $0, here "sh", so the caller's arguments start at
    // $1 and "$@" gives exactly those.
    options.args = {"-c", script, "sh"};
    options.args.insert(options.args.end(), args.begin(), args.end());
    options.stderr_output = ChildOutput::Discard();
    return options;
}

// A child that runs until it is killed.
ChildProcessOptions Sleeper() {
    ChildProcessOptions options;
    // Run without a shell, so a signal to the child reaches the sleeping program itself.
    options.program = "/bin/sleep";
    options.args = {"30"};
    return options;
}

TEST(ChildProcess, RoutesOutputLinesAndReportsTheExitCode) {
    Lines out, err;
    // The last printf writes no newline: text left over when the stream ends still has to arrive
    // as a line.
    auto options = Shell("echo out1; echo err1 >&2; echo out2; printf 'no end'; exit 3");
    options.stdout_output = out.Output();
    options.stderr_output = err.Output();
    auto child = StartOrFail(options);
    ASSERT_TRUE(child);
    const ChildExit exit = child->Wait();
    EXPECT_TRUE(exit.exited);
    EXPECT_EQ(exit.code, 3);
    EXPECT_FALSE(exit.Success());
    EXPECT_EQ(out.Get(), (std::vector<std::string>{"out1", "out2", "no end"}));
    EXPECT_EQ(err.Get(), std::vector<std::string>{"err1"});
}

TEST(ChildProcess, StandardErrorCanShareStandardOutputInWriteOrder) {
    Lines out;
    auto options = Shell("echo 1; echo 2 >&2; echo 3; echo 4 >&2");
    options.stdout_output = out.Output();
    // With both streams going to one place the order of the writes is kept; two separate pipes
    // would not tell which line came first.
    options.stderr_output = ChildOutput::WithStdout();
    auto child = StartOrFail(options);
    ASSERT_TRUE(child);
    EXPECT_TRUE(child->Wait().Success());
    EXPECT_EQ(out.Get(), (std::vector<std::string>{"1", "2", "3", "4"}));
}

TEST(ChildProcess, PassesArgumentsVerbatimWithoutAShell) {
    // Each of these would be split, expanded, dropped or run as a command if a shell read it as
    // part of a command line.
    const std::vector<std::string> args = {"a b", "$HOME", "'quoted'", "*", "", "x;y|z"};
    Lines out;
    // The script is the child; our arguments reach it as they are.
    auto options = Shell("for a in \"$@\"; do echo \"[$a]\"; done", args);
    options.stdout_output = out.Output();
    auto child = StartOrFail(options);
    ASSERT_TRUE(child);
    EXPECT_TRUE(child->Wait().Success());
    std::vector<std::string> expected;
    for (const auto& a : args) expected.push_back("[" + a + "]");
    EXPECT_EQ(out.Get(), expected);
}

TEST(ChildProcess, SetsEnvironmentWorkingDirectoryAndSearchPath) {
    TestDir dir;
    Lines out;
    ChildProcessOptions options;
    options.program = "/usr/bin/env";
    // The list replaces our environment instead of adding to it, so env prints these two entries
    // and nothing else.
    options.environment = std::vector<std::string>{"FOO=bar baz", "EMPTY="};
    options.stdout_output = out.Output();
    ASSERT_TRUE(StartOrFail(options)->Wait().Success());
    EXPECT_EQ(out.Get(), (std::vector<std::string>{"FOO=bar baz", "EMPTY="}));

    Lines pwd;
    options = {};
    options.program = "pwd";  // found through PATH
    options.working_directory = dir.path().string();
    options.stdout_output = pwd.Output();
    ASSERT_TRUE(StartOrFail(options)->Wait().Success());
    EXPECT_EQ(pwd.Get(), std::vector<std::string>{dir.path().string()});
}

TEST(ChildProcess, ChildGetsOnlyItsThreeStandardDescriptors) {
    TestDir dir;
    // A descriptor of ours without close-on-exec must not leak.
    const int leaky = ::open(dir.File("leak").c_str(), O_CREAT | O_WRONLY, 0600);
    // A number below 3 would be one of the standard descriptors, which the child has anyway, and
    // would prove nothing.
    ASSERT_GE(leaky, 3);
    Lines err;
    ChildProcessOptions options;
    options.program = "/bin/sleep";
    options.args = {"30"};
    options.stdout_output = ChildOutput::Discard();
    options.stderr_output = err.Output();
    auto child = StartOrFail(options);
    ::close(leaky);
    ASSERT_TRUE(child);
    const std::string fd_dir = "/proc/" + std::to_string(child->pid()) + "/fd";
    const auto open_fds = [&] {
        std::set<std::string> fds;
        for (const auto& entry : std::filesystem::directory_iterator(fd_dir))
            fds.insert(entry.path().filename().string());
        return fds;
    };
    // posix_spawn returns after exec, but the child's dynamic loader still
    // opens its libraries then: look once sleep(1) sleeps.
    const auto sleeping = [&] {
        const std::string stat =
            testing::ReadFile("/proc/" + std::to_string(child->pid()) + "/stat");
        // The program name stands in parentheses and may itself hold blanks or parentheses, so the
        // last one marks its end. The state letter follows after one blank: in "42 (sleep) S 1" it
        // is two characters past the parenthesis.
        const auto end_of_name = stat.rfind(')');
        return end_of_name != std::string::npos && end_of_name + 2 < stat.size() &&
               stat[end_of_name + 2] == 'S';
    };
    ASSERT_TRUE(testing::WaitUntil(sleeping, std::chrono::seconds(5)));
    EXPECT_EQ(open_fds(), (std::set<std::string>{"0", "1", "2"}));
    // No input was chosen in the options, so this is the default for standard input.
    EXPECT_EQ(std::filesystem::read_symlink(fd_dir + "/0"), "/dev/null");
    EXPECT_EQ(std::filesystem::read_symlink(fd_dir + "/1"), "/dev/null");
    // The link of a pipe reads like "pipe:[12345]", with a number that differs from run to run.
    EXPECT_NE(std::filesystem::read_symlink(fd_dir + "/2").string().find("pipe:"),
              std::string::npos);

    EXPECT_TRUE(child->Running());
    EXPECT_TRUE(child->Kill());
    const ChildExit exit = child->Wait();
    EXPECT_FALSE(exit.exited);
    EXPECT_EQ(exit.signal, SIGKILL);
}

TEST(ChildProcess, ChildStartsWithEmptySignalMaskAndDefaultDispositions) {
    sigset_t block, old_mask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    // A blocked signal and an ignored one both pass through fork and exec unless they are reset,
    // so one of each is set up here before the child starts.
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);
    struct sigaction ignore {
    }, old_action{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGUSR2, &ignore, &old_action), 0);

    Lines out;
    ChildProcessOptions options;
    options.program = "/bin/grep";
    options.args = {"-E", "^Sig(Blk|Ign)", "/proc/self/status"};
    options.stdout_output = out.Output();
    auto child = StartOrFail(options);
    // Put back before the first assertion that could end the test, so that later tests do not run
    // with these settings.
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    sigaction(SIGUSR2, &old_action, nullptr);
    ASSERT_TRUE(child);
    EXPECT_TRUE(child->Wait().Success());
    const auto lines = out.Get();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "SigBlk:\t0000000000000000");
    // Signals 1 to 31 and the real-time signals from 34 up are at their
    // defaults; the C library keeps its two internal ones (32, 33) to itself.
    ASSERT_EQ(lines[1].substr(0, 8), "SigIgn:\t");
    // Signal n is bit n - 1 of the mask, so 0x180000000, with bits 31 and 32 set, takes signals 32
    // and 33 out of the check.
    const unsigned long long ignored = std::stoull(lines[1].substr(8), nullptr, 16);
    EXPECT_EQ(ignored & ~0x180000000ULL, 0u) << lines[1];
}

TEST(ChildProcess, NeverSignalsAReapedChild) {
    auto child = StartOrFail(Shell("exit 0"));
    ASSERT_TRUE(child);
    EXPECT_TRUE(child->Wait().Success());
    EXPECT_FALSE(child->Running());
    // Once the child is reaped the system may give its pid to an unrelated process, so the
    // signalling calls must refuse instead of using the old number.
    EXPECT_FALSE(child->Kill());
    EXPECT_FALSE(child->Signal(SIGTERM));
    EXPECT_FALSE(child->SignalGroup(SIGTERM));
    EXPECT_TRUE(child->Wait().Success());  // the same result again
    EXPECT_TRUE(child->TryWait().has_value());
}

TEST(ChildProcess, TryWaitDoesNotBlock) {
    auto child = StartOrFail(Shell("read x; exit 4"));  // stdin is /dev/null: ends at once
    ASSERT_TRUE(child);
    std::optional<ChildExit> exit;
    // Up to 500 tries 10 ms apart, so about five seconds before the test gives up.
    for (int i = 0; i < 500 && !exit; ++i) {
        exit = child->TryWait();
        if (!exit) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(exit->code, 4);

    auto running = StartOrFail(Sleeper());
    EXPECT_FALSE(running->TryWait().has_value());
    // The destructor kills and reaps it.
}

TEST(ChildProcess, WaitForEndsAtTheChildsEndOrItsTimeOut) {
    auto quick = StartOrFail(Shell("exit 4"));
    ASSERT_TRUE(quick);
    const std::optional<ChildExit> exit = quick->WaitFor(std::chrono::seconds(30));
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(exit->code, 4);

    auto running = StartOrFail(Sleeper());
    ASSERT_TRUE(running);
    // An empty result means only that the time ran out; the child is left running.
    EXPECT_FALSE(running->WaitFor(std::chrono::milliseconds(50)).has_value());
    EXPECT_TRUE(running->Running());
}

// Waits up to two seconds for `pid` to end (a zombie counts: init reaps it).
bool GoneOrZombie(pid_t pid) {
    for (int i = 0; i < 200; ++i) {
        // Signal 0 delivers nothing and only checks whether the pid can be signalled.
        if (::kill(pid, 0) != 0) return true;
        std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
        // The process may have ended since the check above, and its entry in /proc goes with it.
        if (f == nullptr) return true;
        // One byte more than is read, and filled with zeros, so the text is always terminated.
        char buf[256] = {};
        (void)std::fread(buf, 1, sizeof buf - 1, f);
        std::fclose(f);
        if (std::string(buf).find(") Z") != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(ChildProcess, GroupSignalReachesGrandchildren) {
    Lines out;
    // $! is the pid of the background sleep, and wait keeps the shell alive as its parent until
    // the signal comes.
    auto options = Shell("sleep 30 & echo $!; wait");
    // The shell leads a group of its own that its sleep joins, so the group signal reaches both of
    // them but not this test process.
    options.new_process_group = true;
    options.stdout_output = out.Output();
    auto child = StartOrFail(options);
    ASSERT_TRUE(child);
    // The pid is printed while the child is still running, so it has to be polled for, here for
    // about five seconds at most.
    for (int i = 0; i < 1000 && out.Get().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(out.Get().size(), 1u);
    const pid_t grandchild = std::stoi(out.Get()[0]);
    EXPECT_TRUE(child->SignalGroup(SIGKILL));
    EXPECT_EQ(child->Wait().signal, SIGKILL);
    EXPECT_TRUE(GoneOrZombie(grandchild));
}

TEST(ChildProcess, WaitDoesNotHangOnAGrandchildHoldingThePipe) {
    Lines out;
    // The background sleep inherits the write end of the output pipe, so the pipe does not reach
    // its end for a minute although the shell exits at once. Wait has to go by the end of the
    // child, not of the pipe.
    auto options = Shell("sleep 60 & echo started; exit 0");
    options.stdout_output = out.Output();
    auto child = StartOrFail(options);
    ASSERT_TRUE(child);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(child->Wait().Success());
    // Far below the grandchild's minute, however busy the machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ(out.Get(), std::vector<std::string>{"started"});
}

TEST(ChildProcess, ChildOutlivesTheThreadThatStartedIt) {
    // The kernel's parent-death signal follows the thread that forked: a child
    // started from a thread that then ends must go on running.
    std::unique_ptr<ChildProcess> child;
    pid_t starter = 0;
    std::thread([&] {
        // The thread's own id, not the process id, since the wait below looks for its entry under
        // /proc/self/task.
        starter = ::gettid();
        child = StartOrFail(Sleeper());
    }).join();
    ASSERT_TRUE(child);
    // The thread is gone from the process once the kernel has finished its exit.
    const std::string task = "/proc/self/task/" + std::to_string(starter);
    ASSERT_TRUE(testing::WaitUntil([&] { return !std::filesystem::exists(task); },
                                   std::chrono::seconds(30)));
    EXPECT_TRUE(child->Running());
    EXPECT_TRUE(child->Kill());
    EXPECT_EQ(child->Wait().signal, SIGKILL);
}

TEST(ChildProcess, ChildDiesWithUsUnlessItMustOutliveUs) {
    // The death signal survives exec: the program itself can read it.
    const std::string script =
        "import ctypes, signal\n"
        "value = ctypes.c_int(-1)\n"
        "ctypes.CDLL(None, use_errno=True).prctl(2, ctypes.byref(value))  # PR_GET_PDEATHSIG\n"
        "print(value.value)\n";
    for (const bool dies_with_parent : {true, false}) {
        SCOPED_TRACE(dies_with_parent);
        Lines out;
        ChildProcessOptions options;
        options.program = "python3";
        options.args = {"-c", script};
        options.dies_with_parent = dies_with_parent;
        options.stdout_output = out.Output();
        auto child = StartOrFail(options);
        ASSERT_TRUE(child);
        EXPECT_TRUE(child->Wait().Success());
        // The script prints 9, the number of SIGKILL, in the first round and 0, which stands for
        // no death signal, in the second.
        EXPECT_EQ(out.Get(),
                  std::vector<std::string>{std::to_string(dies_with_parent ? SIGKILL : 0)});
    }
}

TEST(ChildProcess, SplitsOverlongLines) {
    Lines out;
    // Makes one line of 100,000 x's: head supplies null bytes, tr turns them into letters, and the
    // first echo ends the line.
    auto options = Shell("head -c 100000 /dev/zero | tr '\\0' x; echo; echo next");
    options.stdout_output = out.Output();
    ASSERT_TRUE(StartOrFail(options)->Wait().Success());
    const auto lines = out.Get();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].size(), 65536u);
    // A piece holds at most 65,536 characters, so 34,464 are left for the second one, which the
    // newline ends.
    EXPECT_EQ(lines[1].size(), 100000u - 65536u);
    EXPECT_EQ(lines[2], "next");
}

TEST(ChildProcess, StartFailuresAreValues) {
    TestDir dir;
    ChildProcessOptions missing;
    missing.program = dir.File("no-such-program");
    auto started = ChildProcess::Start(missing);
    EXPECT_FALSE(started.process);
    EXPECT_EQ(started.error, ENOENT);
    EXPECT_NE(started.message.find("no-such-program"), std::string::npos);

    ChildProcessOptions bad_dir;
    bad_dir.program = "/bin/true";
    bad_dir.working_directory = dir.File("missing");
    // A working directory that cannot be entered fails the start as well, although the program
    // exists.
    EXPECT_FALSE(ChildProcess::Start(bad_dir).process);

    ChildProcessOptions not_executable;
    // A directory exists but cannot be executed, which gives EACCES instead of the ENOENT above.
    not_executable.program = dir.path().string();
    EXPECT_EQ(ChildProcess::Start(not_executable).error, EACCES);
}

TEST(ChildProcess, SplitsAtTheChosenDelimiter) {
    // A progress display redraws one line with carriage returns.
    std::vector<std::string> chunks;
    std::mutex mutex;
    // The doubled backslashes leave \r and \n for the shell's printf to interpret, and %% prints
    // one percent sign. With a carriage return as the delimiter the newline is ordinary text, so
    // "done" and "last" stay in one chunk.
    auto options = Shell("printf 'a 1%%\\rb 2%%\\rdone\\nlast'");
    options.stdout_output = ChildOutput::Lines(
        [&](std::string_view chunk) {
            std::lock_guard lock(mutex);
            chunks.emplace_back(chunk);
        },
        '\r');
    auto child = StartOrFail(options);
    ASSERT_TRUE(child);
    // The chunks are compared below without the lock, which relies on no callback running once
    // Wait has returned.
    child->Wait();
    EXPECT_EQ(chunks, (std::vector<std::string>{"a 1%", "b 2%", "done\nlast"}));
}

TEST(ChildProcess, WaitForGivesUpOnARunningChildAndReturnsTheEndOfAFinishedOne) {
    // With exec the sleep takes the place of the shell and keeps its pid, so Kill ends the sleep
    // and leaves no process behind.
    auto slow = StartOrFail(Shell("exec sleep 30"));
    ASSERT_TRUE(slow);
    EXPECT_FALSE(slow->WaitFor(std::chrono::milliseconds(50)));
    EXPECT_TRUE(slow->Running());
    ASSERT_TRUE(slow->Kill());
    auto killed = slow->WaitFor(std::chrono::seconds(30));
    ASSERT_TRUE(killed);
    EXPECT_EQ(killed->signal, SIGKILL);

    auto quick = StartOrFail(Shell("exit 4"));
    ASSERT_TRUE(quick);
    auto ended = quick->WaitFor(std::chrono::seconds(30));
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->code, 4);
    // Reaped: later waits answer at once with the same end.
    EXPECT_EQ(quick->WaitFor(std::chrono::milliseconds(0))->code, 4);
}

TEST(ChildProcess, RunCapturedCollectsBothStreamsAndKillsOnTimeOut) {
    CapturedRun done =
        RunCaptured(Shell("echo 2023.03.04; echo warn >&2"), std::chrono::seconds(30));
    ASSERT_TRUE(done.exit);
    EXPECT_TRUE(done.exit->Success());
    EXPECT_FALSE(done.timed_out);
    // The two streams are read by one thread: each line whole, in some order.
    EXPECT_TRUE(done.output == "2023.03.04\nwarn\n" || done.output == "warn\n2023.03.04\n")
        << done.output;

    // A run that times out still has an exit: the child was killed and then waited for, so both
    // fields are set.
    CapturedRun hung = RunCaptured(Shell("exec sleep 30"), std::chrono::milliseconds(200));
    EXPECT_TRUE(hung.timed_out);
    ASSERT_TRUE(hung.exit);
    EXPECT_EQ(hung.exit->signal, SIGKILL);

    ChildProcessOptions missing;
    missing.program = "/nonexistent/downloader";
    CapturedRun failed = RunCaptured(missing, std::chrono::seconds(1));
    // A program that never started has no exit at all, and the reason is in start_error.
    EXPECT_FALSE(failed.exit);
    EXPECT_EQ(failed.start_error, "/nonexistent/downloader: No such file or directory");
}

// The bot raises its descriptor limit for its clients' connections; the
// programs it starts get the limit it found (select() breaks past 1,024).
TEST(ChildProcess, GetsTheOpenFileLimitFoundBeforeTheBotRaisedIt) {
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    // The soft limit is set to 256 below, so a hard limit no higher than that would leave nothing
    // to raise.
    if (limit.rlim_max <= 256) GTEST_SKIP() << "hard limit too low to show a raise";
    // Only the soft limit changes. The hard one keeps its value, so the soft limit can be raised
    // up to it again without privileges.
    limit.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);

    const std::optional<OpenFileLimitChange> change = RaiseOpenFileLimit();
    ASSERT_TRUE(change);
    EXPECT_EQ(change->before, 256u);
    EXPECT_EQ(change->after, limit.rlim_max);
    rlimit now{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
    EXPECT_EQ(now.rlim_cur, limit.rlim_max);

    CapturedRun run = RunCaptured(Shell("ulimit -Sn; ulimit -Hn"), std::chrono::seconds(30));
    ASSERT_TRUE(run.exit && run.exit->Success()) << run.output;
    // The child sees the soft limit of 256 from before the raise, although this process now runs
    // with the raised one, and the same hard limit as ours.
    EXPECT_EQ(run.output, "256\n" + std::to_string(limit.rlim_max) + "\n");
}

}  // namespace
}  // namespace vcjuke
