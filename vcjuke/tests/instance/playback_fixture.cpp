/*
 * Builds the live bot that the playback tests drive and stocks its library. SetUp puts the
 * socket's port into the global settings before creating the bot, because the instance must come
 * up with that port. The Add helpers publish items under the bot's Lock and return them, so tests
 * can queue them by UUID. The read helpers take state that playback threads change, which is why
 * tests mostly poll them through WaitFor.
 */
#include "playback_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "support/ffmpeg.h"

namespace vcjuke::testing {

// Binding to port 0 lets the kernel pick a free port, which getsockname then reads back. On
// failure port_ stays 0, which SetUp asserts against.
PluginSocket::PluginSocket() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    int size = 8 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
}

PluginSocket::~PluginSocket() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<std::vector<uint8_t>> PluginSocket::Receive(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    // A timeout (0) and a poll error (-1) both come back as nullopt.
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    // Larger than any IPv4 UDP payload (65507 bytes), so no datagram is cut short; an empty one
    // yields an empty vector, not nullopt.
    std::vector<uint8_t> data(65536);
    const ssize_t n = ::recv(fd_, data.data(), data.size(), 0);
    if (n < 0) return std::nullopt;
    data.resize(static_cast<std::size_t>(n));
    return data;
}

bool Ffmpeg(const std::vector<std::string>& args) {
    return RunFfmpeg(args);
}

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        // Checked only after `done` has failed, so even a zero timeout tests the condition once.
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

void PlaybackFixture::SetUp() {
    BotFixture::SetUp();
    ASSERT_GT(plugin_.port(), 0);
    Global().Port = plugin_.port();  // the instance's plug-in is our socket
    // Leaves room for the 101 back-to-back starts in RecentKeepsTheLastHundred.
    MutableConfig().InstanceActionLimit = 1000;
    bot_ = newBot();
    instance_ = bot_->Init(false).main_instance;
    ASSERT_TRUE(instance_);
    ASSERT_EQ(instance_->Port, plugin_.port());
}

void PlaybackFixture::TearDown() {
    // GoogleTest runs TearDown even after a failed assertion in SetUp, so either pointer may be
    // null here.
    if (bot_ && instance_) bot_->DeleteInstance(instance_);
    instance_.reset();
    bot_.reset();
    BotFixture::TearDown();
}

std::shared_ptr<MediaInfo> PlaybackFixture::AddTrack(const std::string& title, double seconds) {
    auto item = std::make_shared<MediaInfo>();
    item->UUID = NewUuid();
    item->Path = item->UUID + ".wav";
    item->Title = title;
    std::filesystem::create_directories(bot_->StoreDir());
    EXPECT_TRUE(Ffmpeg({"-f", "lavfi", "-i",
                        "sine=frequency=440:sample_rate=48000:duration=" + std::to_string(seconds),
                        "-ac", "2", bot_->StoreDir() + "/" + item->Path}));
    // Taken only after ffmpeg has finished, so the bot is not blocked meanwhile and the item is
    // published with its file written.
    std::lock_guard lock(bot_->Lock);
    bot_->Files.push_back(item);
    bot_->FileByHash[item->UUID] = item;
    return item;
}

std::shared_ptr<MediaInfo> PlaybackFixture::AddMissingTrack() {
    auto item = std::make_shared<MediaInfo>();
    item->UUID = NewUuid();
    item->Path = item->UUID + ".wav";
    std::lock_guard lock(bot_->Lock);
    // Found by UUID only: unlike AddTrack, this leaves Files alone.
    bot_->FileByHash[item->UUID] = item;
    return item;
}

std::shared_ptr<Playlist> PlaybackFixture::AddPlaylist(const std::vector<std::string>& entries) {
    auto playlist = std::make_shared<Playlist>();
    playlist->UUID = NewUuid();
    playlist->Name = "list";
    playlist->Entries = entries;
    std::lock_guard lock(bot_->Lock);
    bot_->Playlists[playlist->UUID] = playlist;
    return playlist;
}

std::vector<std::string> PlaybackFixture::Recent() {
    std::lock_guard lock(instance_->QueueLock);
    return instance_->Recent ? *instance_->Recent : std::vector<std::string>{};
}

std::string PlaybackFixture::CurrentTrackId() {
    std::lock_guard lock(instance_->MutexInstance);
    return instance_->CurrentTrack ? instance_->CurrentTrack->UUID : std::string("<none>");
}

bool PlaybackFixture::LogHas(const std::string& text) {
    for (const LogEntry& entry : instance_->GetRLog()) {
        if (entry.Message && entry.Message->find(text) != std::string::npos) return true;
    }
    return false;
}

}  // namespace vcjuke::testing
