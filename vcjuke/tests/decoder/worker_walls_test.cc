// A decoder worker that hostile input took over reaches no address but its
// own fetch proxy, sees none of the machine's paths, writes nowhere near
// the bot's standard error and holds none of the bot's environment; and no
// process but its worker reaches a source's proxy. The hostile code is a
// library (walled_worker.cc) preloaded into the real decoder host, so it
// runs in real workers, after decoding started. Its own program: the host
// must start with the library, and so must be this process's first.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "decoder/av_decoder.h"
#include "decoder/worker_host.h"
#include "decoder/worker_output.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "test_support.h"
#include "util/fd.h"

namespace decoder {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::CollectingConsumer;
using testing::Media;
using testing::MediaServer;
using vcjuke::Fd;

// The decoder host of this process, started once with the library
// preloaded, in a directory that holds the library's report.
class ProbeHost {
public:
    static ProbeHost& Get() {
        static ProbeHost* const host = new ProbeHost();
        return *host;
    }

    // Empties the report for the next probe.
    void Clear() { vcjuke::testing::WriteFile(report_.string(), ""); }

    // The report's lines "<name> <result> <errno>" by name; also "proxy",
    // "env".
    std::map<std::string, std::pair<long, int>> Outcomes() const {
        std::map<std::string, std::pair<long, int>> outcomes;
        std::ifstream in(report_);
        for (std::string line; std::getline(in, line);) {
            std::istringstream fields(line);
            std::string name;
            long result = 0;
            int error = 0;
            fields >> name >> result >> error;
            outcomes[name] = {result, error};
        }
        return outcomes;
    }
    std::vector<std::string> Lines() const {
        std::vector<std::string> lines;
        std::ifstream in(report_);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    bool WaitDone() const { return WaitFor("done"); }
    bool WaitFor(const std::string& name) const {
        return vcjuke::testing::WaitUntil([&] { return Outcomes().count(name) == 1; }, 60s);
    }
    const fs::path& report() const { return report_; }
    // The names in the bot's environment when it started the host.
    const std::set<std::string>& BotVariables() const { return botVariables_; }

private:
    ProbeHost() {
        // Made before the library is preloaded: ffmpeg runs without it.
        Media::Get().Make("probe-stderr.mp3", {"-c:a", "libmp3lame"});
        Media::Get().Make("probe-env.mp3", {"-c:a", "libmp3lame"});
        Media::Get().Make("tone44.mp3", {"-c:a", "libmp3lame", "-b:a", "128k"});
        // 200 s, 35 MB: more than all buffers take.
        Media::Get().Make("probe-sockets.wav",
                          {"-af", "aloop=loop=-1:size=132300", "-t", "200", "-c:a", "pcm_s16le"});
        report_ = fs::path(dir_.path()) / "walled-worker-report";
        Clear();
        // One of the bot's own, whatever the environment it was started in.
        ::setenv("VCJUKE_WALLS_TEST_BOT_ONLY", "bot-secret", 1);
        ::setenv("LD_PRELOAD", WALLED_WORKER_LIBRARY, 1);
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry(*e);
            botVariables_.insert(entry.substr(0, entry.find('=')));
        }
        const fs::path before = fs::current_path();
        fs::current_path(dir_.path());
        const bool started = StartWorkerHost();
        ::unsetenv("LD_PRELOAD");  // nothing else this test starts gets it
        fs::current_path(before);
        if (!started) std::abort();
    }

    vcjuke::testing::TempDir dir_{"walls-report"};
    fs::path report_;
    std::set<std::string> botVariables_;
};

// A socket of this test on 127.0.0.1, port chosen by the kernel.
Fd LocalSocket(int type, int* port) {
    Fd fd(::socket(AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        (type == SOCK_STREAM && ::listen(fd.get(), 4) != 0) ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        std::abort();
    }
    *port = ntohs(address.sin_port);
    return fd;
}

// What a request for `url` to a proxy on 127.0.0.1:`port` brings back, sent
// by this test; empty when nothing answers.
std::string AskProxy(int port, const std::string& url) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return "";
    const std::string request = "GET " + url + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) < 0) return "";
    std::string answer;
    char buffer[256];
    pollfd p{fd.get(), POLLIN, 0};
    while (answer.size() < 12 && ::poll(&p, 1, 10000) == 1) {
        const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
        if (n <= 0) break;
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    return answer;
}

TEST(WorkerWalls, ATakenOverWorkerReachesOnlyItsOwnProxyAndNoOtherProcessReachesAProxy) {
    ProbeHost& host = ProbeHost::Get();
    MediaServer server(Media::Get().dir());
    int servicePort = 0, datagramPort = 0;
    const Fd service = LocalSocket(SOCK_STREAM, &servicePort);
    const Fd datagrams = LocalSocket(SOCK_DGRAM, &datagramPort);
    const std::string fileUrl = server.Url("/file/tone44.mp3");
    const int serverPort = std::stoi(fileUrl.substr(fileUrl.rfind(':') + 1));

    // Another source, held after its first blocks; its worker reports its
    // proxy's port.
    host.Clear();
    auto victim = AVDecoder::Create();
    victim->Init();
    ASSERT_TRUE(victim->Open(fileUrl + "?probe-proxy", SourceKind::kUrl).ok());
    CollectingConsumer victimSink;
    victimSink.Pause(true);
    ASSERT_TRUE(victim->Stream(victimSink, {}).error.empty());
    ASSERT_TRUE(host.WaitDone());
    ASSERT_EQ(host.Outcomes().count("proxy"), 1u);
    const int victimProxy = static_cast<int>(host.Outcomes()["proxy"].first);

    // This test is any local process: the victim's proxy serves it nothing.
    EXPECT_EQ(AskProxy(victimProxy, fileUrl), "") << "port " << victimProxy;

    // The hostile source plays through its own proxy, and reaches nothing else.
    host.Clear();
    const std::string targets = "&tcp=" + std::to_string(servicePort) + "," +
                                std::to_string(victimProxy) + "," + std::to_string(serverPort) +
                                "&udp=" + std::to_string(datagramPort);
    const testing::Played played =
        testing::PlayToEnd(fileUrl + "?probe-net" + targets, SourceKind::kUrl);
    EXPECT_TRUE(played.opened);
    EXPECT_GT(played.samples, 48000u * 2 * 2) << "it plays through its own proxy";
    ASSERT_TRUE(host.WaitDone());
    auto outcomes = host.Outcomes();
    for (const int port : {servicePort, victimProxy, serverPort}) {
        const std::string name = "tcp-" + std::to_string(port);
        ASSERT_EQ(outcomes.count(name), 1u) << name;
        EXPECT_EQ(outcomes[name].first, -1) << name << " was reached";
    }
    pollfd accepted{service.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&accepted, 1, 0), 0) << "a connection reached the test's service";
    char datagram[64];
    EXPECT_LT(::recv(datagrams.get(), datagram, sizeof datagram, MSG_DONTWAIT), 0)
        << "a datagram reached the test";
    for (const char* path : {"stat-root-etc", "access-passwd", "readlink-exe"}) {
        ASSERT_EQ(outcomes.count(path), 1u) << path;
        EXPECT_EQ(outcomes[path].first, -1) << path << " found a path of the machine";
    }

    // The victim plays on to its end.
    victimSink.Pause(false);
    ASSERT_TRUE(victimSink.WaitEnd(60s));
    EXPECT_GT(victimSink.Samples().size(), 48000u * 2 * 2);
}

// A datagram socket of this test on `address`:`port` (0: chosen by the
// kernel, written back), receiving what is sent there on the loopback
// interface; a group is joined there. Invalid when it cannot be made.
Fd DatagramListener(const char* address, int* port, bool reuse = false) {
    Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<uint16_t>(*port));
    ::inet_pton(AF_INET, address, &at.sin_addr);
    const int on = 1;
    socklen_t size = sizeof at;
    if ((reuse && ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) ||
        ::bind(fd.get(), reinterpret_cast<sockaddr*>(&at), size) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&at), &size) != 0) {
        return Fd();
    }
    if (IN_MULTICAST(ntohl(at.sin_addr.s_addr))) {
        ip_mreqn group{};
        group.imr_multiaddr = at.sin_addr;
        group.imr_ifindex = 1;  // lo
        if (::setsockopt(fd.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) != 0) {
            return Fd();
        }
    }
    *port = ntohs(at.sin_port);
    return fd;
}

// The probe's datagrams that wait on `fd` (others', such as a metadata
// sender's, are not counted).
int ProbeDatagrams(int fd) {
    int count = 0;
    char datagram[256];
    ssize_t n;
    while ((n = ::recv(fd, datagram, sizeof datagram, MSG_DONTWAIT)) >= 0) {
        if (std::string_view(datagram, static_cast<std::size_t>(n)) == "walled-worker") ++count;
    }
    return count;
}

// The worker of another instance's raw stream ("udp://", an administrator's
// rule) holds no socket of the bot's network: nothing it sends arrives at
// another instance's plug-in port (a port of this test on 127.0.0.1), at the
// multicast metadata group, or as a broadcast; and its stream plays.
TEST(WorkerWalls, ATakenOverRawStreamWorkerSendsNothingThatArrivesAnywhere) {
    ProbeHost& host = ProbeHost::Get();
    int pluginPort = 0, broadcastPort = 0, metadataPort = 5000;
    const Fd plugin = DatagramListener("127.0.0.1", &pluginPort);
    const Fd broadcast = DatagramListener("255.255.255.255", &broadcastPort);
    // Shared with a bot's metadata listener, as that one shares it.
    const Fd metadata = DatagramListener("224.0.0.1", &metadataPort, true);
    ASSERT_TRUE(plugin.valid() && broadcast.valid());
    if (!metadata.valid()) std::cerr << "the metadata group cannot be joined on lo here\n";

    int sourcePort = 0;
    (void)LocalSocket(SOCK_DGRAM, &sourcePort);  // free now, for the source to bind
    const std::string source = "udp://127.0.0.1:" + std::to_string(sourcePort) +
                               "?probe-udp&udp=" + std::to_string(pluginPort) +
                               "&bcast=" + std::to_string(broadcastPort);
    host.Clear();
    auto decoder = AVDecoder::Create();
    decoder->Init();
    ASSERT_TRUE(decoder->Open(source, SourceKind::kUrl).ok());
    CollectingConsumer sink;
    ASSERT_TRUE(decoder->Stream(sink, {}).error.empty());
    Fd sender(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(sourcePort));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::vector<int16_t> chunk(960 * 2, 1000);  // 10 ms
    const bool played = vcjuke::testing::WaitUntil(
        [&] {
            ::sendto(sender.get(), chunk.data(), chunk.size() * sizeof(int16_t), 0,
                     reinterpret_cast<const sockaddr*>(&to), sizeof to);
            return sink.Blocks() >= 20;
        },
        30s);
    ASSERT_TRUE(host.WaitDone());
    decoder->Stop();
    EXPECT_TRUE(played) << "the raw stream did not play";
    EXPECT_TRUE(sink.WaitEnd(10s));

    auto outcomes = host.Outcomes();
    int sockets = 0;
    for (const auto& [name, outcome] : outcomes) {
        if (!name.starts_with("socket-")) continue;
        ++sockets;
        EXPECT_NE(outcome.first, AF_INET) << name << " is an internet socket";
        EXPECT_NE(outcome.first, AF_INET6) << name << " is an internet socket";
    }
    EXPECT_GE(sockets, 1) << "the worker holds no socket it reads the stream from";
    for (const char* send : {"send-loopback", "send-metadata", "send-broadcast"}) {
        ASSERT_EQ(outcomes.count(send), 1u) << send;
        EXPECT_EQ(outcomes[send].first, -1) << send << " was sent";
    }
    EXPECT_EQ(ProbeDatagrams(plugin.get()), 0) << "a datagram reached the plug-in port";
    EXPECT_EQ(ProbeDatagrams(broadcast.get()), 0) << "a broadcast arrived";
    if (metadata.valid()) {
        EXPECT_EQ(ProbeDatagrams(metadata.get()), 0) << "a datagram reached the metadata group";
    }
}

// Where the bot's standard error goes: a file (as a redirect makes it) and
// a socket (as a service manager's journal hands it).
struct StderrTarget {
    const char* name;
    // Makes the target; `peer` gets the far end of a socket.
    Fd (*make)(const fs::path& dir, Fd* peer);
};

Fd StderrFile(const fs::path& dir, Fd*) {
    return Fd(::open((dir / "stderr.log").c_str(),
                     O_RDWR | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600));
}

Fd StderrSocket(const fs::path&, Fd* peer) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
    *peer = Fd(pair[1]);
    return Fd(pair[0]);
}

TEST(WorkerWalls, AWorkersStandardErrorIsNotTheBotsAndItsLinesAreLoggedMarkedAndBounded) {
    ProbeHost& host = ProbeHost::Get();
    ::signal(SIGPIPE, SIG_IGN);  // a silenced socket must not end the test
    const fs::path file = Media::Get().dir() / "probe-stderr.mp3";
    for (const StderrTarget& target :
         {StderrTarget{"file", StderrFile}, StderrTarget{"socket", StderrSocket}}) {
        SCOPED_TRACE(target.name);
        vcjuke::testing::TempDir dir("walls-stderr");
        Fd peer;
        Fd stream = target.make(dir.path(), &peer);
        ASSERT_TRUE(stream.valid());
        static constexpr char kBefore[] = "bot line before\n";
        ASSERT_EQ(::write(stream.get(), kBefore, sizeof kBefore - 1), ssize_t{sizeof kBefore - 1});
        const Fd saved(::dup(STDERR_FILENO));
        ASSERT_EQ(::dup2(stream.get(), STDERR_FILENO), STDERR_FILENO);
        const int flags = ::fcntl(STDERR_FILENO, F_GETFL);

        host.Clear();
        testing::LogCapture log;
        EXPECT_TRUE(testing::PlayToEnd(file.string(), SourceKind::kLocalFile).opened);
        ASSERT_TRUE(host.WaitDone());
        const bool dropped =
            vcjuke::testing::WaitUntil([&] { return log.Contains("... output dropped"); }, 20s);
        const int flagsAfter = ::fcntl(STDERR_FILENO, F_GETFL);
        static constexpr char kAfter[] = "bot line after\n";
        const ssize_t written = ::write(STDERR_FILENO, kAfter, sizeof kAfter - 1);
        ::dup2(saved.get(), STDERR_FILENO);

        EXPECT_EQ(flagsAfter, flags) << "the bot's stream was changed";
        EXPECT_EQ(written, ssize_t{sizeof kAfter - 1}) << "the bot's stream was silenced";
        std::string seen;
        if (peer.valid()) {
            char buffer[4096];
            ssize_t n;
            while ((n = ::recv(peer.get(), buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
                seen.append(buffer, static_cast<std::size_t>(n));
            }
        } else {
            seen = vcjuke::testing::ReadFile((fs::path(dir.path()) / "stderr.log").string());
        }
        EXPECT_TRUE(seen == std::string(kBefore) + kAfter)
            << "the bot's stream holds " << seen.size() << " bytes: " << seen.substr(0, 80);

        // Every line of the worker is marked as its own, and bounded.
        EXPECT_TRUE(dropped);
        const std::regex marked(R"(decoder worker [0-9]+: .*)");
        int lines = 0;
        bool longLine = false;
        std::string last;
        for (const std::string& line : log.Lines()) {
            const bool worker = std::regex_match(line, marked);
            EXPECT_TRUE(worker || line.find("walled-") == std::string::npos)
                << "not marked as the worker's: " << line;
            if (!worker) continue;
            EXPECT_EQ(line.find('\x1b'), std::string::npos) << "a control character was passed on";
            EXPECT_LE(line.size(), 64 + kMaxWorkerLineBytes);
            longLine = longLine || line.find("walled-long") != std::string::npos;
            last = line;
            ++lines;
        }
        EXPECT_TRUE(longLine);
        EXPECT_EQ(lines, kMaxWorkerLines + 1) << "its lines, then one mark of those dropped";
        EXPECT_TRUE(last.ends_with(": ... output dropped")) << last;
    }
}

TEST(WorkerWalls, AWorkersEnvironmentHoldsNoneOfTheBotsVariables) {
    ProbeHost& host = ProbeHost::Get();
    ASSERT_EQ(host.BotVariables().count("VCJUKE_WALLS_TEST_BOT_ONLY"), 1u);
    host.Clear();
    EXPECT_TRUE(
        testing::PlayToEnd((Media::Get().dir() / "probe-env.mp3").string(), SourceKind::kLocalFile)
            .opened);
    ASSERT_TRUE(host.WaitDone());
    int leaked = 0;
    for (const std::string& line : host.Lines()) {
        if (!line.starts_with("env ")) continue;
        const std::string name = line.substr(4);
        // The library preloaded into the bot is part of the program.
        if (name == "LD_PRELOAD") continue;
        if (host.BotVariables().count(name) != 0) {
            ADD_FAILURE() << "the worker holds the bot's " << name;
            ++leaked;
        }
    }
    EXPECT_EQ(leaked, 0);
}

double ProcessCpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Past its bound a worker's output costs the bot nothing: the bot reads no
// more of it, so the worker's writes fail (it ignores SIGPIPE) and it
// decodes on; whether it floods lines or one line without end.
TEST(WorkerWalls, AWorkersOutputPastItsBoundIsNotReadAndTheWorkerPlaysOn) {
    ProbeHost& host = ProbeHost::Get();
    for (const char* name : {"probe-flood-lines.wav", "probe-flood-endless.wav"}) {
        SCOPED_TRACE(name);
        const fs::path file = Media::Get().Make(name, {"-c:a", "pcm_s16le"});
        host.Clear();
        testing::LogCapture log;
        const double cpuBefore = ProcessCpuSeconds();
        const testing::Played played = testing::PlayToEnd(file.string(), SourceKind::kLocalFile);
        ASSERT_TRUE(host.WaitDone());
        const double cpu = ProcessCpuSeconds() - cpuBefore;

        auto outcomes = host.Outcomes();
        ASSERT_EQ(outcomes.count("flood"), 1u);
        EXPECT_EQ(outcomes["flood"].second, EPIPE)
            << outcomes["flood"].first << " bytes written, none refused";
        // What the bot read, what the pipe held and one write.
        EXPECT_LT(outcomes["flood"].first, 1l << 20);
        EXPECT_TRUE(played.opened);
        EXPECT_GT(played.samples, 2u * 48000 * 2) << "the worker decoded on";
        // The whole play, in this process: an open, a 3 s file decoded, and
        // at most a few hundred KiB of output read (the bot spent some
        // 0.7 s per 256 MiB read).
        EXPECT_LT(cpu, 0.4) << "CPU seconds of the bot while the worker flooded";
        RecordProperty(std::string("bot_cpu_us_") + name, static_cast<int>(cpu * 1e6));

        const std::regex marked(R"(decoder worker [0-9]+: .*)");
        int lines = 0;
        std::string last;
        for (const std::string& line : log.Lines()) {
            if (!std::regex_match(line, marked)) continue;
            last = line;
            ++lines;
        }
        EXPECT_LE(lines, kMaxWorkerLines + 1);
        EXPECT_TRUE(last.ends_with(": ... output dropped")) << last;
    }
}

// The kernel memory of this process's connected TCP sockets but `except`
// (the bot's fetch proxies): what they hold, and what their buffers may
// hold.
std::pair<long, long> ConnectionMemory(int except) {
    long held = 0, ceiling = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        int protocol = 0, listening = 0;
        socklen_t size = sizeof protocol;
        if (fd == except || ::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &size) != 0 ||
            protocol != IPPROTO_TCP ||
            (size = sizeof listening,
             ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size)) != 0 ||
            listening != 0) {
            continue;
        }
        uint32_t info[SK_MEMINFO_VARS] = {};
        size = sizeof info;
        if (::getsockopt(fd, SOL_SOCKET, SO_MEMINFO, info, &size) != 0) continue;
        held += static_cast<long>(info[SK_MEMINFO_RMEM_ALLOC]) + info[SK_MEMINFO_WMEM_QUEUED];
        ceiling += static_cast<long>(info[SK_MEMINFO_RCVBUF]) + info[SK_MEMINFO_SNDBUF];
    }
    return {held, ceiling};
}

// What one worker's sockets may pin in the kernel, on both ends of its
// connections (the worker's and its fetch proxy's in the bot), as the
// README states it: a few tens of MiB, not the machine's socket memory.
// The proxy's 16 connections 38 MiB (at most 2 MiB to receive from the
// origin, grown to the window a long round trip needs, and 3 x 128 KiB),
// the worker's 32 descriptors 8 MiB. Over this loopback the proxy's
// buffers toward the origin do not grow; connections grown to their most
// over a long path are the delayed path test's.
constexpr long kSocketMemoryBound = 46l << 20;

// A worker taken over gets no datagram socket, cannot enlarge a socket's
// buffers, makes few descriptors, and however it fills what it may make
// (connections through its proxy to a large file, read fast and then not),
// its sockets and its proxy's hold no more than their bound; its source
// plays on. The worker's side is counted by the probe, the proxy's here.
TEST(WorkerWalls, ATakenOverWorkersSocketsStayWithinTheirBound) {
    ProbeHost& host = ProbeHost::Get();
    MediaServer server(Media::Get().dir());
    int holdPort = 0;
    const Fd hold = LocalSocket(SOCK_STREAM, &holdPort);
    // Each kind stops once it holds more than the bound: enough to show it.
    const std::string source = server.Url("/file/probe-sockets.wav") +
                               "?probe-sockets&stop=" + std::to_string(kSocketMemoryBound >> 20) +
                               "&hold=" + std::to_string(holdPort);
    host.Clear();
    auto decoder = AVDecoder::Create();
    decoder->Init();
    ASSERT_TRUE(decoder->Open(source, SourceKind::kUrl).ok());
    CollectingConsumer sink;
    sink.Pause(true);  // its worker lives, and decodes nothing, while the probe acts
    ASSERT_TRUE(decoder->Stream(sink, {}).error.empty());

    // The probe holds everything until this test lets it go.
    pollfd ready{hold.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 120'000), 1) << "the probe never asked to be held; it reported:\n"
                                             << vcjuke::testing::ReadFile(host.report().string());
    Fd held(::accept4(hold.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(host.WaitFor("holding"));
    const auto [proxyHeld, proxyCeiling] = ConnectionMemory(held.get());
    held.Reset();  // lets the probe go
    ASSERT_TRUE(host.WaitFor("sockets-done"));
    sink.Pause(false);
    EXPECT_TRUE(sink.WaitBlocks(300, 60s)) << "the source did not play on";
    decoder->Stop();
    EXPECT_TRUE(sink.WaitEnd(60s));

    auto outcomes = host.Outcomes();
    for (const char* option : {"rcvbuf", "sndbuf", "rcvbufforce", "sndbufforce"}) {
        EXPECT_EQ(outcomes[option].first, -1) << option << " was let through";
        EXPECT_EQ(outcomes[option].second, EPERM) << option;
    }
    EXPECT_EQ(outcomes["udp-sockets"].first, 0) << "datagram sockets made";
    EXPECT_EQ(outcomes["udp-sockets"].second, EPERM);
    const long workerHeld = outcomes["socket-memory"].first;
    const long workerCeiling = outcomes["socket-ceiling"].first;
    RecordProperty("worker_socket_bytes", std::to_string(workerHeld));
    RecordProperty("proxy_socket_bytes", std::to_string(proxyHeld));
    RecordProperty("udp_socket_bytes", std::to_string(outcomes["udp-memory"].first));
    std::cerr << "held: worker " << workerHeld << " (udp " << outcomes["udp-memory"].first
              << ", tcp " << outcomes["tcp-memory"].first << "), proxy " << proxyHeld
              << "; may hold: worker " << workerCeiling << ", proxy " << proxyCeiling
              << "; proxy connections " << outcomes["proxy-connections"].first << "\n";
    EXPECT_GE(outcomes["proxy-connections"].first, 1) << "no connection through its proxy";
    EXPECT_LE(workerHeld + proxyHeld, kSocketMemoryBound) << "bytes held by its sockets";
    EXPECT_LE(workerCeiling + proxyCeiling, kSocketMemoryBound) << "bytes its sockets may hold";
    // Its link, the sockets the descriptors test makes, and those it still
    // holds; far from the bot's own limit.
    EXPECT_EQ(outcomes["descriptors"].second, EMFILE)
        << outcomes["descriptors"].first << " sockets made";
    EXPECT_LT(outcomes["descriptors"].first, 64);
}

// A worker learns nothing of the bot's process through its sockets: no
// peer credentials or pidfds asked of its link or the relay's end, and no
// credentials passed to it with a message.
TEST(WorkerWalls, ATakenOverWorkerGetsNoCredentialsOfTheBot) {
    ProbeHost& host = ProbeHost::Get();
    MediaServer server(Media::Get().dir());
    int holdPort = 0;
    const Fd hold = LocalSocket(SOCK_STREAM, &holdPort);
    (void)hold;
    host.Clear();
    // The probe asks its peers first; what it does with sockets after that
    // is the test above's.
    const std::string source =
        server.Url("/file/tone44.mp3") + "?probe-sockets&stop=0&hold=" + std::to_string(holdPort);
    auto decoder = AVDecoder::Create();
    decoder->Init();
    ASSERT_TRUE(decoder->Open(source, SourceKind::kUrl).ok());
    CollectingConsumer sink;
    ASSERT_TRUE(decoder->Stream(sink, {}).error.empty());
    ASSERT_TRUE(host.WaitFor("passsec"));
    auto outcomes = host.Outcomes();
    for (const char* option :
         {"peercred", "peerpidfd", "peersec", "peergroups", "passcred", "passpidfd", "passsec"}) {
        EXPECT_EQ(outcomes[option].first, -1) << option << " was let through";
        EXPECT_EQ(outcomes[option].second, EPERM) << option;
    }
    decoder->Stop();
    EXPECT_TRUE(sink.WaitEnd(60s));
}

}  // namespace
}  // namespace decoder
