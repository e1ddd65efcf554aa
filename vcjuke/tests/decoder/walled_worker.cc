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
// Lines "<name> <result> <errno>" (and those above) go to the file
// "walled-worker-report" in the working directory the host started in,
// opened at load time there (before any worker), then "done". Nothing is
// read from the environment: the host gets none of the bot's.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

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
// options (the filter lets no socket be asked for its peer).
void ReportProxy(AVFormatContext* s) {
    uint8_t* value = nullptr;
    if (av_opt_get(s, "http_proxy", AV_OPT_SEARCH_CHILDREN, &value) < 0 || value == nullptr) return;
    const std::string proxy(reinterpret_cast<const char*>(value));
    av_free(value);
    const std::size_t colon = proxy.rfind(':');
    if (colon == std::string::npos) return;
    Report("proxy " + std::to_string(std::atoi(proxy.c_str() + colon + 1)) + " 0");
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

void Act(AVFormatContext* s, std::string_view url) {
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
