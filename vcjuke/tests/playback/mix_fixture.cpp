/*
 * Gives mixer tests a loopback socket pair to catch datagrams, a host that records the calls made
 * on it, and builders for synthetic blocks. Plain fields such as the playing flag and the position
 * are written without locking here, so callers hold the instance mutex, while logs and packets
 * have a separate lock of their own. Encoding goes through a real Opus encoder unless a test asks
 * for failure.
 */
#include "mix_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "support/ffmpeg.h"


namespace vcjuke::testing {

UdpPair::UdpPair() {
    receiver_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sender_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (receiver_ < 0 || sender_ < 0) throw std::runtime_error("socket");
    int size = 4 << 20;  // a burst of ticks must not overflow the queue
    setsockopt(receiver_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    // The port stays zero, so the system picks a free one and tests can run side by side.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(receiver_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error("bind");
    }
    // Reads back the port chosen by bind, which the sender needs for its connect.
    socklen_t length = sizeof address;
    getsockname(receiver_, reinterpret_cast<sockaddr*>(&address), &length);
    if (connect(sender_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error("connect");
    }
}

UdpPair::~UdpPair() {
    close(receiver_);
    close(sender_);
}

void UdpPair::Send(std::span<const uint8_t> datagram) {
    (void)send(sender_, datagram.data(), datagram.size(), 0);
}

// Timeout and poll error both give nothing, whereas an empty datagram gives an empty vector.
std::optional<std::vector<uint8_t>> UdpPair::Receive(std::chrono::milliseconds timeout) {
    pollfd ready{receiver_, POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    // Larger than any UDP payload, so no datagram is cut short.
    std::vector<uint8_t> buffer(65536);
    const ssize_t got = recv(receiver_, buffer.data(), buffer.size(), 0);
    if (got < 0) return std::nullopt;
    buffer.resize(static_cast<std::size_t>(got));
    return buffer;
}

// The wait starts afresh after each datagram, so this returns only once the sender pauses for the
// whole quiet time.
std::vector<std::vector<uint8_t>> UdpPair::ReceiveAll(std::chrono::milliseconds quiet) {
    std::vector<std::vector<uint8_t>> all;
    while (auto datagram = Receive(quiet)) all.push_back(std::move(*datagram));
    return all;
}

FakeHost::FakeHost() {
    if (!encoder_.Init()) throw std::runtime_error("opus encoder");
}

// Returns a copy made under the lock, so a test can walk it while the mixer thread goes on
// logging.
std::vector<std::string> FakeHost::Logs() {
    std::lock_guard lock(recordMutex_);
    return logs_;
}

std::vector<std::vector<uint8_t>> FakeHost::Packets() {
    std::lock_guard lock(recordMutex_);
    return packets_;
}

bool FakeHost::DuckingEnabled() const {
    return ducking;
}

int64_t FakeHost::DuckingVolume() const {
    return duckingVolume;
}

void FakeHost::SetPlaying(bool on) {
    playing = on;
}

// Without a current track even an empty identifier does not match; a current track with an empty
// identifier matches an empty one.
bool FakeHost::IsCurrentTrack(const std::string& ref) const {
    return currentTrack && *currentTrack == ref;
}

void FakeHost::SetCurrentPosition(int64_t milliseconds) {
    position = milliseconds;
}

void FakeHost::SetStreamTitle(std::optional<std::string> artist, std::optional<std::string> title) {
    tempArtist = std::move(artist);
    tempTitle = std::move(title);
}

void FakeHost::PlayDone() {
    ++playDone;
}

// Failed attempts count too, and a forced failure returns before the encoder's state is touched.
opus::Encoder::Result FakeHost::EncodeTo(std::span<const int16_t> samples, std::span<uint8_t> out) {
    ++encodes;
    if (failEncode) return {};
    return encoder_.EncodeTo(samples, out);
}

void FakeHost::ResetEncoder() {
    ++encoderResets;
    encoder_.Reset();
}

// Counted even when not kept, so long runs need not store the packets.
void FakeHost::PostWebStreamPacket(std::span<const uint8_t> packet) {
    ++packetCount;
    if (!keepPackets) return;
    std::lock_guard lock(recordMutex_);
    packets_.emplace_back(packet.begin(), packet.end());
}

void FakeHost::Log(const std::string& message) {
    std::lock_guard lock(recordMutex_);
    logs_.push_back(message);
}

void FakeHost::LogWarning(const std::string& message) {
    Log("WARN: " + message);
}

decoder::Block ConstantBlock(int16_t value, int64_t position) {
    auto block = std::make_unique<decoder::SoundData>();
    block->Bytes.fill(value);
    block->Position = position;
    return block;
}

// Each sample is one higher than the last, so blocks whose starts lie one block length apart form
// an unbroken ramp across a tick.
decoder::Block RampBlock(int16_t start, int64_t position) {
    auto block = std::make_unique<decoder::SoundData>();
    for (std::size_t i = 0; i < block->Bytes.size(); ++i) {
        block->Bytes[i] = static_cast<int16_t>(start + static_cast<int16_t>(i));
    }
    block->Position = position;
    return block;
}

// Positions advance by 10 ms a block and restart at zero with each call: three blocks get 0, 10
// and 20.
void Feed(decoder::ChanInfo& source, int blocks, int16_t value) {
    for (int i = 0; i < blocks; ++i) source.In.Send(ConstantBlock(value, 10 * i));
}

bool Ffmpeg(const std::vector<std::string>& args) { return RunFfmpeg(args); }

// A file that cannot be opened gives an empty vector, so callers check the size.
std::vector<uint8_t> ReadFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace vcjuke::testing
