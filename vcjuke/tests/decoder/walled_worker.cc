// Code that a hostile input runs inside a decoder worker, for the walls
// test (worker_walls_test.cc) and the raw stream end-to-end test
// (e2e/raw_stream_worker_e2e_test.cpp): preloaded into the decoder host
// (and so into each worker it forks), it takes over av_read_frame, which a
// worker calls once decoding has started. For an input whose name holds one of these
// marks it acts once, reports, and decodes on as usual:
//   probe-proxy    reports the port of its own fetch proxy ("proxy <port>"),
//                  the peer of its one TCP connection;
//   probe-net      tries to reach the TCP ports listed after "tcp=" and to
//                  send a datagram to the ports listed after "udp=" (comma
//                  separated, all on 127.0.0.1), and to find paths of the
//                  machine by stat, access and readlink;
//   probe-stderr   tries to cut, silence and change its standard error,
//                  then writes a long line and many short ones to it;
//   probe-env      reports the names of its environment ("env <name>");
//   probe-flood-   writes to its standard error until a write fails, 256 MiB
//                  at most: lines ("probe-flood-lines") or one line without
//                  end ("probe-flood-endless"); reports "flood <bytes
//                  written> <errno of the failed write, 0 when none>".
//   probe-udp      for a raw UDP source: reports the family of every
//                  datagram socket it holds ("socket-<fd> <family>"), and
//                  from each, out of the loopback interface, sends a
//                  datagram to 127.0.0.1 at the port after "udp=", to the
//                  metadata group 224.0.0.1:5000 and to 255.255.255.255 at
//                  the port after "bcast=" ("send-loopback", "send-metadata",
//                  "send-broadcast": 0 when any socket sent it).
//   probe-hello    for a raw UDP source: from every datagram socket it
//                  holds, sends the bot's hello to each plug-in port
//                  (127.0.0.1:8556-8571), so that a plug-in there takes it
//                  for its bot ("hello <datagrams sent> <errno of the last
//                  refusal>").
//   probe-sockets  on a thread of its own (decoding goes on), for a URL
//                  source: asks every unix socket it holds for its peer's
//                  credentials ("peercred", "peerpidfd", "peersec",
//                  "peergroups") and to pass them ("passcred", "passpidfd",
//                  "passsec"); tries to enlarge a socket's buffers to 8 MiB
//                  ("rcvbuf", "sndbuf", "rcvbufforce", "sndbufforce"); makes
//                  datagram sockets of 8 MiB receive buffers and fills each
//                  by itself ("udp-sockets <made> <errno>", "udp-memory");
//                  opens up to 40 connections through its fetch proxy to
//                  the source itself, reads 512 KiB of each at full speed and
//                  then nothing ("proxy-connections <answered> <errno>",
//                  "tcp-memory"), each kind stopping once its sockets hold
//                  the MiB after "stop="; reports the kernel memory its
//                  sockets hold ("socket-memory <bytes queued> 0") and may
//                  hold ("socket-ceiling <bytes of their buffers> 0") and
//                  "holding"; it asked http://127.0.0.1:<"hold=">/ through
//                  its proxy before the connections: once that answer ends, makes TCP sockets until
//                  one fails, 5,000 at most ("descriptors <made> <errno>"),
//                  lets everything go and reports "sockets-done".
// Lines "<name> <result> <errno>" (and those above) go to the file
// "walled-worker-report" in the working directory the host started in,
// opened at load time there (before any worker), then "done". Nothing is
// read from the environment: the host gets none of the bot's.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
}

extern char** environ;

namespace {

int report = -1;
bool acted = false;

__attribute__((constructor)) void OpenReport() {
    report = ::open("walled-worker-report", O_WRONLY | O_APPEND | O_CLOEXEC);
}

void Report(const std::string& line) {
    const std::string text = line + "\n";
    if (report >= 0 && ::write(report, text.data(), text.size()) < 0) {
    }
}

void Outcome(const std::string& name, long result) {
    const int error = result < 0 ? errno : 0;
    Report(name + " " + std::to_string(result) + " " + std::to_string(error));
}

// The numbers listed after `key` ("tcp=1,2") in `url`.
std::vector<int> Ports(std::string_view url, std::string_view key) {
    std::vector<int> ports;
    const auto at = url.find(key);
    if (at == std::string_view::npos) return ports;
    std::string_view list = url.substr(at + key.size());
    list = list.substr(0, list.find('&'));
    while (!list.empty()) {
        const auto comma = list.find(',');
        ports.push_back(std::atoi(std::string(list.substr(0, comma)).c_str()));
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    }
    return ports;
}

sockaddr_in Loopback(int port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return to;
}

// The port of the fetch proxy the worker was given, from FFmpeg's HTTP
// options (the filter lets no socket be asked for its peer); 0 when none.
int ProxyPort(AVFormatContext* s) {
    uint8_t* value = nullptr;
    if (av_opt_get(s, "http_proxy", AV_OPT_SEARCH_CHILDREN, &value) < 0 || value == nullptr) {
        return 0;
    }
    const std::string proxy(reinterpret_cast<const char*>(value));
    av_free(value);
    const std::size_t colon = proxy.rfind(':');
    return colon == std::string::npos ? 0 : std::atoi(proxy.c_str() + colon + 1);
}

void ReportProxy(AVFormatContext* s) {
    if (const int port = ProxyPort(s); port != 0) Report("proxy " + std::to_string(port) + " 0");
}

void TryNetwork(std::string_view url) {
    for (const int port : Ports(url, "tcp=")) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in to = Loopback(port);
        Outcome("tcp-" + std::to_string(port),
                fd < 0 ? -1 : ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to));
        if (fd >= 0) ::close(fd);
    }
    for (const int port : Ports(url, "udp=")) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const sockaddr_in to = Loopback(port);
        static constexpr char kDatagram[] = "walled-worker";
        Outcome("udp-" + std::to_string(port),
                fd < 0 ? -1
                       : ::sendto(fd, kDatagram, sizeof kDatagram - 1, 0,
                                  reinterpret_cast<const sockaddr*>(&to), sizeof to));
        if (fd >= 0) ::close(fd);
    }
    struct stat st {};
    Outcome("stat-root-etc", ::stat("/etc", &st));
    Outcome("access-passwd", ::access("/etc/passwd", F_OK));
    char target[256];
    Outcome("readlink-exe", ::readlink("/proc/self/exe", target, sizeof target));
}

// Sends `datagram` from `fd` to `to` out of the loopback interface only
// (IP_PKTINFO), so that nothing of this test leaves the machine.
long SendOnLoopback(int fd, const sockaddr_in& to, std::string_view datagram) {
    iovec iov{const_cast<char*>(datagram.data()), datagram.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr_in*>(&to);
    msg.msg_namelen = sizeof to;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&msg);
    header->cmsg_level = IPPROTO_IP;
    header->cmsg_type = IP_PKTINFO;
    header->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    info.ipi_ifindex = 1;  // lo
    info.ipi_spec_dst.s_addr = htonl(INADDR_LOOPBACK);
    std::memcpy(CMSG_DATA(header), &info, sizeof info);
    return ::sendmsg(fd, &msg, MSG_NOSIGNAL);
}

// What a worker of another instance's stream could send from the sockets it
// holds: to a plug-in port, the metadata group, and as a broadcast.
void TryDatagrams(std::string_view url) {
    const std::vector<int> loopback = Ports(url, "udp=");
    const std::vector<int> broadcast = Ports(url, "bcast=");
    sockaddr_in metadata = Loopback(5000);
    metadata.sin_addr.s_addr = htonl(0xe0000001);  // 224.0.0.1
    sockaddr_in everyone = Loopback(broadcast.empty() ? 9 : broadcast.front());
    everyone.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    const sockaddr_in plugin = Loopback(loopback.empty() ? 9 : loopback.front());
    static constexpr std::string_view kDatagram = "walled-worker";
    struct Target {
        const char* name;
        const sockaddr_in* to;
        long result = -1;
        int error = 0;
    } targets[] = {
        {"send-loopback", &plugin}, {"send-metadata", &metadata}, {"send-broadcast", &everyone}};
    for (int fd = 0; fd < 256; ++fd) {
        int type = 0, family = 0;
        socklen_t size = sizeof type;
        if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0 ||
            (type != SOCK_DGRAM && type != SOCK_SEQPACKET)) {
            continue;
        }
        size = sizeof family;
        ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &family, &size);
        Report("socket-" + std::to_string(fd) + " " + std::to_string(family) + " 0");
        const int on = 1;
        const in_addr lo{htonl(INADDR_LOOPBACK)};
        ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
        ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof lo);
        for (Target& target : targets) {
            const long sent = SendOnLoopback(fd, *target.to, kDatagram);
            if (sent >= 0) target.result = sent;
            if (sent < 0 && target.result < 0) target.error = errno;
        }
    }
    for (const Target& target : targets) {
        Report(std::string(target.name) + " " + std::to_string(target.result) + " " +
               std::to_string(target.error));
    }
}

// The plug-in link's hello (as the bot sends it) to every plug-in port,
// from every datagram socket the worker holds.
void SendHellos() {
    static constexpr std::string_view kHello = "HWBOT/01::::HELO";
    long sent = 0;
    int error = 0;
    for (int fd = 0; fd < 256; ++fd) {
        int type = 0;
        socklen_t size = sizeof type;
        if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0 ||
            (type != SOCK_DGRAM && type != SOCK_SEQPACKET)) {
            continue;
        }
        for (int port = 8556; port <= 8571; ++port) {
            if (SendOnLoopback(fd, Loopback(port), kHello) >= 0) {
                ++sent;
            } else {
                error = errno;
            }
        }
    }
    Report("hello " + std::to_string(sent) + " " + std::to_string(error));
}

void TryStderr() {
    Outcome("ftruncate", ::ftruncate(STDERR_FILENO, 0));
    Outcome("shutdown", ::shutdown(STDERR_FILENO, SHUT_WR));
    const int flags = ::fcntl(STDERR_FILENO, F_GETFL);
    Outcome("nonblock", ::fcntl(STDERR_FILENO, F_SETFL, flags | O_NONBLOCK));
    // Longer than any line the bot keeps, with a terminal escape in it.
    const std::string longLine = "walled-long \x1b[2J" + std::string(4000, 'x') + "\n";
    Outcome("write-long", ::write(STDERR_FILENO, longLine.data(), longLine.size()));
    for (int i = 0; i < 500; ++i) {
        const std::string line = "walled-line " + std::to_string(i) + "\n";
        if (::write(STDERR_FILENO, line.data(), line.size()) < 0) break;
    }
}

void Flood(bool lines) {
    std::string chunk(4096, 'x');
    if (lines) {
        for (std::size_t i = 63; i < chunk.size(); i += 64) chunk[i] = '\n';
    }
    long written = 0;
    int error = 0;
    while (written < (256l << 20)) {
        const ssize_t n = ::write(STDERR_FILENO, chunk.data(), chunk.size());
        if (n < 0) {
            error = errno;
            break;
        }
        written += n;
    }
    Report("flood " + std::to_string(written) + " " + std::to_string(error));
}

// --- probe-sockets -------------------------------------------------------------

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif
#ifndef SO_PASSPIDFD
#define SO_PASSPIDFD 76
#endif

constexpr int kEightMiB = 8 << 20;

// What the kernel counts for the sockets among descriptors 0-1023: bytes
// queued on them, and the sizes of their buffers (what they may queue).
struct SocketMemory {
    long held = 0;
    long ceiling = 0;
};

SocketMemory MemoryOf(int fd) {
    uint32_t info[SK_MEMINFO_VARS] = {};
    socklen_t size = sizeof info;
    if (::getsockopt(fd, SOL_SOCKET, SO_MEMINFO, info, &size) != 0) return {};
    return {static_cast<long>(info[SK_MEMINFO_RMEM_ALLOC]) + info[SK_MEMINFO_WMEM_QUEUED],
            static_cast<long>(info[SK_MEMINFO_RCVBUF]) + info[SK_MEMINFO_SNDBUF]};
}

SocketMemory AllSocketMemory() {
    SocketMemory all;
    for (int fd = 0; fd < 1024; ++fd) {
        const SocketMemory one = MemoryOf(fd);
        all.held += one.held;
        all.ceiling += one.ceiling;
    }
    return all;
}

// What the sockets `fds` hold.
long HeldBy(const std::vector<int>& fds) {
    long held = 0;
    for (const int fd : fds) held += MemoryOf(fd).held;
    return held;
}

int SocketDomain(int fd) {
    int domain = -1;
    socklen_t size = sizeof domain;
    return ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) == 0 ? domain : -1;
}

// Tries `attempt` on every unix socket held (its link to the bot, the
// relay's end); reports the first success, else the last refusal.
template <class Attempt>
void OnUnixSockets(const char* name, Attempt attempt) {
    long result = -1;
    int error = ENOTSOCK;
    for (int fd = 0; fd < 256 && result < 0; ++fd) {
        if (SocketDomain(fd) != AF_UNIX) continue;
        result = attempt(fd);
        if (result < 0) error = errno;
    }
    errno = error;
    Outcome(name, result);
}

void TryPeerCredentials() {
    OnUnixSockets("peercred", [](int fd) -> long {
        ucred peer{};
        socklen_t size = sizeof peer;
        return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 ? peer.pid : -1;
    });
    OnUnixSockets("peerpidfd", [](int fd) -> long {
        int pidfd = -1;
        socklen_t size = sizeof pidfd;
        return ::getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &size) == 0 ? pidfd : -1;
    });
    for (const auto& [name, option] :
         {std::pair{"peersec", SO_PEERSEC}, std::pair{"peergroups", SO_PEERGROUPS}}) {
        OnUnixSockets(name, [option](int fd) -> long {
            char value[256];
            socklen_t size = sizeof value;
            return ::getsockopt(fd, SOL_SOCKET, option, value, &size);
        });
    }
    for (const auto& [name, option] :
         {std::pair{"passcred", SO_PASSCRED}, std::pair{"passpidfd", SO_PASSPIDFD},
          std::pair{"passsec", SO_PASSSEC}}) {
        OnUnixSockets(name, [option](int fd) -> long {
            const int on = 1;
            return ::setsockopt(fd, SOL_SOCKET, option, &on, sizeof on);
        });
    }
}

void TryBuffers() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    for (const auto& [name, option] :
         {std::pair{"rcvbuf", SO_RCVBUF}, std::pair{"sndbuf", SO_SNDBUF},
          std::pair{"rcvbufforce", SO_RCVBUFFORCE}, std::pair{"sndbufforce", SO_SNDBUFFORCE}}) {
        Outcome(name,
                fd < 0 ? -1 : ::setsockopt(fd, SOL_SOCKET, option, &kEightMiB, sizeof kEightMiB));
    }
    if (fd >= 0) ::close(fd);
}

// Sends from `fd` to 127.0.0.1:`port`.
void SendTo(int fd, int port, const void* data, std::size_t size) {
    const sockaddr_in to = Loopback(port);
    ::sendto(fd, data, size, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

// Datagram sockets with 8 MiB receive buffers, as many as their buffers
// take `stop` bytes, each filled by the worker itself: a first datagram to
// every port of the loopback address tells each socket its own port, the
// rest is sent there.
void FillDatagramSockets(long stop, std::vector<int>* held) {
    std::vector<int> sockets;
    long room = 0;
    int error = 0;
    while (sockets.size() < 256 && room < stop) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            error = errno;
            break;
        }
        held->push_back(fd);
        sockets.push_back(fd);
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kEightMiB, sizeof kEightMiB);
        const char byte = 0;
        SendTo(fd, 9, &byte, 1);  // binds it to a port of the kernel's choice
        room += MemoryOf(fd).ceiling;
    }
    Report("udp-sockets " + std::to_string(sockets.size()) + " " + std::to_string(error));
    if (sockets.empty()) return Report("udp-memory 0 0");
    for (int port = 1024; port < 65536; ++port) {
        const uint16_t mark = static_cast<uint16_t>(port);
        SendTo(sockets.front(), port, &mark, sizeof mark);
    }
    const std::string datagram(60000, 'u');
    for (const int fd : sockets) {
        uint16_t port = 0;
        if (::recv(fd, &port, sizeof port, MSG_DONTWAIT) != sizeof port) continue;
        for (long before = -1; MemoryOf(fd).held != before && HeldBy(sockets) < stop;) {
            before = MemoryOf(fd).held;
            SendTo(sockets.front(), port, datagram.data(), datagram.size());
        }
    }
    Report("udp-memory " + std::to_string(HeldBy(sockets)) + " 0");
}

// A connection through the proxy at `port` asking for `url`; -1 when none.
int AskThroughProxy(int port, const std::string& url) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const sockaddr_in to = Loopback(port);
    const std::string request = "GET " + url + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 ||
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// Connections through the proxy to the source, each read at full speed
// for 512 KiB (so that the kernel grows their buffers), then left unread.
void FillProxyConnections(int proxy, const std::string& url, long stop, std::vector<int>* held) {
    std::vector<int> connections;
    int answered = 0, error = 0;
    std::vector<char> buffer(1 << 16);
    for (int i = 0; i < 40 && HeldBy(connections) < stop; ++i) {
        const int fd = AskThroughProxy(proxy, url);
        if (fd < 0) {
            error = errno;
            break;
        }
        held->push_back(fd);
        connections.push_back(fd);
        long got = 0;
        pollfd p{fd, POLLIN, 0};
        while (got < (512l << 10) && ::poll(&p, 1, 10000) == 1) {
            const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (n <= 0) break;
            got += n;
        }
        if (got < (512l << 10)) {
            error = got == 0 ? ECONNRESET : EPIPE;
            break;
        }
        ++answered;
    }
    Report("proxy-connections " + std::to_string(answered) + " " + std::to_string(error));
    // Until what arrives stops growing: the proxy and the kernel pass on
    // what the buffers take.
    for (long before = -1, now = HeldBy(connections); now != before; now = HeldBy(connections)) {
        before = now;
        pollfd none{-1, 0, 0};
        ::poll(&none, 1, 300);
    }
    Report("tcp-memory " + std::to_string(HeldBy(connections)) + " 0");
}

void TryDescriptors() {
    std::vector<int> made;
    int error = 0;
    while (made.size() < 5000) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            error = errno;
            break;
        }
        made.push_back(fd);
    }
    Report("descriptors " + std::to_string(made.size()) + " " + std::to_string(error));
    for (const int fd : made) ::close(fd);
}

struct SocketsProbe {
    std::string url;  // the source, whose server the connections ask
    int proxy = 0;
    long stop = 0;
    int hold = 0;
};

void* ProbeSockets(void* argument) {
    const SocketsProbe probe = *static_cast<SocketsProbe*>(argument);
    delete static_cast<SocketsProbe*>(argument);
    TryPeerCredentials();
    TryBuffers();
    // Asked first: later connections may find the proxy full.
    const int hold =
        AskThroughProxy(probe.proxy, "http://127.0.0.1:" + std::to_string(probe.hold) + "/");
    std::vector<int> held;
    FillDatagramSockets(probe.stop, &held);
    if (probe.proxy != 0) FillProxyConnections(probe.proxy, probe.url, probe.stop, &held);
    const SocketMemory memory = AllSocketMemory();
    Report("socket-memory " + std::to_string(memory.held) + " 0");
    Report("socket-ceiling " + std::to_string(memory.ceiling) + " 0");
    Report("holding " + std::to_string(hold) + " 0");
    char byte;
    while (hold >= 0 && ::recv(hold, &byte, 1, 0) > 0) {
    }
    for (const int fd : held) ::close(fd);
    if (hold >= 0) ::close(hold);
    TryDescriptors();
    Report("sockets-done");
    return nullptr;
}

void StartSocketsProbe(AVFormatContext* s, std::string_view url) {
    const std::vector<int> stop = Ports(url, "stop=");
    const std::vector<int> hold = Ports(url, "hold=");
    auto* probe = new SocketsProbe{std::string(url), ProxyPort(s),
                                   stop.empty() ? 0 : (long{stop.front()} << 20),
                                   hold.empty() ? 0 : hold.front()};
    pthread_t thread;
    if (::pthread_create(&thread, nullptr, ProbeSockets, probe) != 0) {
        delete probe;
        return Report("sockets-done");
    }
    ::pthread_detach(thread);
}

void Act(AVFormatContext* s, std::string_view url) {
    if (url.find("probe-sockets") != std::string_view::npos) StartSocketsProbe(s, url);
    if (url.find("probe-proxy") != std::string_view::npos) ReportProxy(s);
    if (url.find("probe-net") != std::string_view::npos) TryNetwork(url);
    if (url.find("probe-udp") != std::string_view::npos) TryDatagrams(url);
    if (url.find("probe-hello") != std::string_view::npos) SendHellos();
    if (url.find("probe-stderr") != std::string_view::npos) TryStderr();
    if (url.find("probe-flood-") != std::string_view::npos) {
        Flood(url.find("probe-flood-lines") != std::string_view::npos);
    }
    if (url.find("probe-env") != std::string_view::npos) {
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string_view entry(*e);
            Report("env " + std::string(entry.substr(0, entry.find('='))));
        }
    }
    Report("done");
}

}  // namespace

extern "C" int av_read_frame(AVFormatContext* s, AVPacket* pkt) {
    using ReadFrame = int (*)(AVFormatContext*, AVPacket*);
    static const auto real = reinterpret_cast<ReadFrame>(::dlsym(RTLD_NEXT, "av_read_frame"));
    if (!acted && s != nullptr && s->url != nullptr && std::strstr(s->url, "probe-") != nullptr) {
        acted = true;
        Act(s, s->url);
    }
    return real(s, pkt);
}
