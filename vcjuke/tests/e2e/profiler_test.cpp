// The diagnostic server on 127.0.0.1:8088 (fixed port: these tests hold the
// fixed_ports resource lock).
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "support/bot_process.h"

namespace vcjuke::testing {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Returns a listening socket that the caller must close, or -1 when the port cannot be bound.
// SO_REUSEADDR gets past connections lingering from an earlier test, but on Linux not past a
// socket that is still listening.
int listenOn8088() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(8088);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Gives the whole reply, status line and headers included, or an empty string when nothing accepts
// the connection. HTTP/1.0 without keep-alive has the server close after its answer, and that
// close ends the read loop.
std::string get(const std::string& target) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(8088);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        std::string request = "GET " + target + " HTTP/1.0\r\nHost: x\r\n\r\n";
        [[maybe_unused]] auto n = ::write(fd, request.data(), request.size());
        char buf[4096];
        ssize_t r;
        while ((r = ::read(fd, buf, sizeof buf)) > 0) reply.append(buf, static_cast<size_t>(r));
    }
    ::close(fd);
    return reply;
}

// Both tests start from a directory with the linked program, a fake client and a configuration
// that turns the profiler on.
class ProfilerTest : public ::testing::Test {
protected:
    void SetUp() override {
        LinkBotBinary(dir_.path());
        WriteFile(dir_.path() + "/config.ini", "HW3Path = \"" +
                                                   MakeFakeClientInstallation(dir_.path()) +
                                                   "\"\nEnableProfiler = true\n");
    }
    TempDir dir_;
};

TEST_F(ProfilerTest, TakenPortEndsTheProcessWithStatusZero) {
    // When the bind fails, another listener holds the port, which serves too.
    int blocker = listenOn8088();
    ProcessResult r = RunBot(dir_.path(), {}, 15s);
    // The blocker is held until the bot has ended; closed earlier, it would free the port for the
    // bot to bind.
    if (blocker >= 0) ::close(blocker);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
}

TEST_F(ProfilerTest, ServesTheCommandLineOnLoopback) {
    ChildProcess child({dir_.path() + "/vcjuke", "-RunningAsRootIsEvilAndIKnowThat"}, dir_.path());
    std::string reply;
    // Polls up to 100 times at 50 ms, so about 5 seconds of sleeping, and stops at the first reply
    // that is not empty.
    for (int i = 0; i < 100 && reply.empty(); ++i) {
        std::this_thread::sleep_for(50ms);
        reply = get("/debug/pprof/cmdline");
    }
    EXPECT_THAT(reply, HasSubstr("200 OK"));
    // The flag was passed to this child above, so finding it in the reply shows that the process's
    // real arguments are served.
    EXPECT_THAT(reply, HasSubstr("-RunningAsRootIsEvilAndIKnowThat"));
    EXPECT_THAT(get("/debug/pprof/"), HasSubstr("Threads:"));
    EXPECT_THAT(get("/nothing"), HasSubstr("404"));
    child.Signal(SIGTERM);
    ProcessResult r = child.Wait(15s);
    EXPECT_TRUE(r.exited);
}

}  // namespace
}  // namespace vcjuke::testing
