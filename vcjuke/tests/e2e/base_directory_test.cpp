// One owner per base directory and private databases, with the real vcjuke
// binary: a second start on a held base directory is refused without changing
// anything, a killed holder never blocks the next start (which removes the
// transfers it left in data/tmp), the databases are readable by the owner
// only, and a web port that cannot be bound is named.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "support/bot_process.h"
#include "support/wait_until.h"

namespace vcjuke::testing {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Printed once a start got past the databases into the run sequence.
const char* const kRunning = "Bot id: ";

class BaseDirectoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        LinkBotBinary(base());
        WriteFile(path("config.ini"), InstallationConfig(base()));
    }
    const std::string& base() const { return dir_.path(); }
    std::string path(const std::string& rel) const { return base() + "/" + rel; }

    // Every file the bot keeps state in, by name, with its bytes.
    std::map<std::string, std::string> stateFiles() const {
        std::map<std::string, std::string> files{{"config.ini", ReadFile(path("config.ini"))}};
        for (const auto& entry : std::filesystem::directory_iterator(path("data/db")))
            files[entry.path().filename().string()] = ReadFile(entry.path().string());
        return files;
    }

    std::unique_ptr<ChildProcess> startBot() {
        auto bot = std::make_unique<ChildProcess>(
            std::vector<std::string>{path("vcjuke"), "-RunningAsRootIsEvilAndIKnowThat"}, base());
        bool running = bot->WaitForOutput(
            [](const std::string& out, const std::string& err) {
                return (out + err).find(kRunning) != std::string::npos;
            },
            15s);
        EXPECT_TRUE(running) << bot->out() << bot->err();
        return bot;
    }

private:
    TempDir dir_;
};

unsigned ModeOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// Whether every thread of `pid` has stopped (a stop signal reaches each
// thread on its own way back to user space).
bool AllThreadsStopped(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
        const std::string stat = ReadFile(task.path().string() + "/stat");
        const size_t end = stat.rfind(") ");
        if (end == std::string::npos || stat.size() < end + 3 || stat[end + 2] != 'T') return false;
    }
    return !error;
}

TEST_F(BaseDirectoryTest, SecondStartIsRefusedAndAKilledHolderBlocksNothing) {
    std::unique_ptr<ChildProcess> first = startBot();
    // Frozen, the holder cannot change the files while they are compared.
    first->Signal(SIGSTOP);
    ASSERT_TRUE(WaitUntil([&] { return AllThreadsStopped(first->pid()); }, 10s));
    const auto before = stateFiles();
    ASSERT_GE(before.size(), 3u);  // config.ini, global.sqlite, the bot's database
    // Transfers in flight when the holder dies: an upload's partial body and
    // a download's directory. Only a start that holds the lock removes them.
    const std::string upload = path("data/tmp/upload-Xk3q9Z");
    const std::string download = path("data/tmp/0123abcd");
    WriteFile(upload, std::string(4096, 'x'));
    std::filesystem::create_directory(download);
    WriteFile(download + "/part.webm", "partial");

    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, {"-gentoken"}, {"-update"}}) {
        ProcessResult second = RunBot(base(), args);
        ASSERT_TRUE(second.exited);
        EXPECT_EQ(second.status, 1);
        EXPECT_THAT(second.out, HasSubstr("Error: another vcjuke (process "));
        EXPECT_THAT(second.out, HasSubstr("is running on the base directory " + base()));
        EXPECT_EQ(stateFiles(), before);
        EXPECT_TRUE(PathExists(upload));
    }

    first->Signal(SIGKILL);
    ProcessResult killed = first->Wait(10s);
    EXPECT_FALSE(killed.exited);

    std::unique_ptr<ChildProcess> third = startBot();
    EXPECT_FALSE(PathExists(upload));
    EXPECT_FALSE(PathExists(download));
    EXPECT_TRUE(std::filesystem::is_directory(path("data/tmp")));
    third->Signal(SIGTERM);
    ProcessResult ended = third->Wait(15s);
    EXPECT_TRUE(ended.exited);
    EXPECT_THAT(third->out() + third->err(), ::testing::Not(HasSubstr("another vcjuke")));
}

TEST_F(BaseDirectoryTest, DatabasesArePrivateAndLooserOnesAreTightened) {
    auto checkPrivate = [&] {
        EXPECT_EQ(ModeOf(path("data/db")), 0700u);
        for (const auto& entry : std::filesystem::directory_iterator(path("data/db")))
            EXPECT_EQ(ModeOf(entry.path().string()), 0600u) << entry.path();
    };
    ProcessResult first = RunBotUntil(base(), kRunning);
    ASSERT_TRUE(first.exited);
    checkPrivate();

    ASSERT_EQ(::chmod(path("data/db").c_str(), 0755), 0);
    for (const auto& entry : std::filesystem::directory_iterator(path("data/db")))
        ASSERT_EQ(::chmod(entry.path().c_str(), 0644), 0);
    ProcessResult second = RunBotUntil(base(), kRunning);
    ASSERT_TRUE(second.exited);
    checkPrivate();
}

TEST_F(BaseDirectoryTest, WebPortInUseNamesTheAddressAndTheKeys) {
    // A port of our own on 127.0.0.1, held while the bot tries it.
    const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string port = std::to_string(ntohs(address.sin_port));

    WriteFile(path("config.ini"), InstallationConfig(base()) + "ListenPort = " + port + "\n");
    ProcessResult r = RunBotUntil(base(), "change ListenHost or ListenPort in config.ini");
    ::close(holder);
    EXPECT_THAT(r.err, HasSubstr("Error initializing HTTP-Server: "));
    EXPECT_THAT(r.err, HasSubstr(" on 127.0.0.1:" + port +
                                 "; change ListenHost or ListenPort in config.ini"));
}

TEST_F(BaseDirectoryTest, MissingCertificateNamesTheKeys) {
    WriteFile(path("config.ini"), InstallationConfig(base()) +
                                      "UseSSL = true\nSSLCertFile = \"missing-cert.pem\"\n"
                                      "SSLKeyFile = \"missing-key.pem\"\n");
    ProcessResult r =
        RunBotUntil(base(), "; set SSLCertFile and SSLKeyFile in config.ini, or UseSSL = false");
    EXPECT_THAT(r.err, HasSubstr("Error initializing HTTP-Server (SSL): "));
}

}  // namespace
}  // namespace vcjuke::testing
