// Compiled into every test program that takes the fixed ports (the web port,
// the first instance's plug-in port, the profiler's port). CTest's resource
// lock keeps such tests apart within one run only; this file lock keeps them
// apart on the whole machine, so that a second checkout's suite running beside
// cannot take a port from under a test. The kernel drops the lock when the
// test process dies; the descriptor is not inherited by the programs a test
// starts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {

class FixedPortsLock : public ::testing::Environment {
public:
    void SetUp() override {
        fd_ = ::open(VCJUKE_FIXED_PORTS_LOCK_FILE, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd_ < 0) {
            std::perror("fixed-ports lock");
            return;  // tests still run, as without the lock
        }
        while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    void TearDown() override {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// Set up only when tests run: listing them takes no lock.
[[maybe_unused]] ::testing::Environment* const kLock =
    ::testing::AddGlobalTestEnvironment(new FixedPortsLock);

}  // namespace
