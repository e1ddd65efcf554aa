// The fetch guard: which resolved addresses are refused, and the proxy that
// makes every connection of a fetch pass that check.
#include "util/fetch_guard.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "support/endless_http.h"
#include "support/loopback_http.h"
#include "support/shell.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "util/fd.h"
#include "util/fetch_proxy.h"

namespace vcjuke {
namespace {

using testing::HttpAnswer;
using testing::LoopbackHttp;

FetchPolicy Policy(std::initializer_list<const char*> allowed,
                   std::initializer_list<const char*> own = {}) {
    FetchPolicy policy;
    for (const char* network : allowed) policy.allowed.push_back(*ParseCidr(network));
    for (const char* address : own) policy.own.push_back(*ParseIpAddress(address));
    return policy;
}

TEST(FetchGuardTest, AddressClassesLiteralAndResolved) {
    struct Case {
        const char* host;
        bool refused;
    };
    const FetchPolicy policy = Policy({"127.0.0.2/32", "fd00::/8"}, {"192.0.2.7", "2001:db8::7"});
    for (const Case& c : std::initializer_list<Case>{
             {"127.0.0.1", true},
             {"127.1.2.3", true},
             {"2130706433", true},  // 127.0.0.1 as one decimal number
             {"0177.0.0.1", true},  // octal
             {"0x7f.0.0.1", true},  // hexadecimal
             {"localhost", true},   // a name resolving to loopback
             {"::1", true},
             {"[::1]", true},  // as written in a URL
             {"[::ffff:127.0.0.1]", true},
             {"::ffff:169.254.169.254", true},
             {"169.254.169.254", true},
             {"fe80::1", true},
             {"0.0.0.0", true},
             {"0", true},
             {"::", true},
             {"224.0.0.1", true},
             {"ff02::1", true},
             {"255.255.255.255", true},
             {"192.0.2.7", true},  // a listen address of the bot
             {"2001:db8::7", true},
             {"192.168.1.10", false},  // LAN ranges stay allowed
             {"10.0.0.1", false},
             {"172.16.5.4", false},
             {"203.0.113.9", false},
             {"2001:db8::8", false},
             {"127.0.0.2", false},  // allowed after all
             {"::ffff:127.0.0.2", false},
             {"fd00::1", false},
         }) {
        SCOPED_TRACE(c.host);
        const ResolvedFetchHost resolved = ResolveFetchHost(c.host, "80", policy);
        EXPECT_EQ(resolved.refused, c.refused);
        EXPECT_EQ(resolved.addresses.empty(), c.refused);
        EXPECT_EQ(resolved.error, "");
    }
}

TEST(FetchGuardTest, AllowedNetworksOverrideEveryClass) {
    const FetchPolicy all = Policy({"0.0.0.0/0", "::/0"}, {"192.0.2.7"});
    for (const char* host : {"127.0.0.1", "169.254.169.254", "::1", "192.0.2.7", "224.0.0.1"}) {
        SCOPED_TRACE(host);
        EXPECT_FALSE(ResolveFetchHost(host, "80", all).refused);
    }
    EXPECT_FALSE(ResolveFetchHost("no such host", "80", all).error.empty());
}

// One exchange with the proxy: the request, then everything until the
// proxy closes (a hang guard of 30 s per read).
std::string Exchange(const FetchProxy& proxy, const std::string& request,
                     const std::string& after_connect = {}) {
    const std::string url = proxy.Url();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1))));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Fd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    std::string sent = request;
    std::string answer;
    for (;;) {
        if (!sent.empty()) {
            EXPECT_EQ(::send(socket.get(), sent.data(), sent.size(), MSG_NOSIGNAL),
                      static_cast<ssize_t>(sent.size()));
            sent.clear();
        }
        pollfd readable{socket.get(), POLLIN, 0};
        if (::poll(&readable, 1, 30'000) != 1) {
            ADD_FAILURE() << "no answer in time; so far: " << answer;
            return answer;
        }
        char buffer[4096];
        const ssize_t got = ::recv(socket.get(), buffer, sizeof buffer, 0);
        if (got <= 0) return answer;
        answer.append(buffer, static_cast<std::size_t>(got));
        // A tunnel is open: speak through it once.
        if (!after_connect.empty() && answer == "HTTP/1.1 200 Connection established\r\n\r\n") {
            sent = after_connect;
        }
    }
}

class FetchProxyTest : public ::testing::Test {
protected:
    void SetUp() override {
        proxy_ = FetchProxy::Start([] { return Policy({"127.0.0.2/32"}); },
                                   [this](const std::string& host) {
                                       std::lock_guard lock(mutex_);
                                       refused_.push_back(host);
                                   });
        ASSERT_TRUE(proxy_);
    }
    std::vector<std::string> Refused() {
        std::lock_guard lock(mutex_);
        return refused_;
    }

    LoopbackHttp allowed_{[](const std::string& target) {
                              return HttpAnswer{200, "text/plain", "at " + target};
                          },
                          "127.0.0.2"};
    LoopbackHttp refusedSite_{[](const std::string&) {
                                  return HttpAnswer{200, "text/plain", "secret"};
                              },
                              "127.0.0.3"};
    std::unique_ptr<FetchProxy> proxy_;
    std::mutex mutex_;
    std::vector<std::string> refused_;
};

TEST_F(FetchProxyTest, ForwardsToAllowedHostsInOriginForm) {
    const std::string host = "127.0.0.2:" + std::to_string(allowed_.port());
    const std::string answer = Exchange(
        *proxy_, "GET http://" + host + "/a%20b?x=1#frag HTTP/1.1\r\nHost: " + host +
                     "\r\nProxy-Connection: keep-alive\r\nProxy-Authorization: Basic eA==\r\n\r\n");
    EXPECT_EQ(answer.substr(0, 15), "HTTP/1.1 200 OK");
    EXPECT_NE(answer.find("\r\n\r\nat /a%20b?x=1"), std::string::npos) << answer;
    EXPECT_EQ(allowed_.Requests(), std::vector<std::string>{"GET /a%20b?x=1"});
    EXPECT_TRUE(Refused().empty());
}

TEST_F(FetchProxyTest, TunnelsToAllowedHosts) {
    const std::string host = "127.0.0.2:" + std::to_string(allowed_.port());
    const std::string answer =
        Exchange(*proxy_, "CONNECT " + host + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n",
                 "GET /tunnelled HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
    EXPECT_NE(answer.find("\r\n\r\nat /tunnelled"), std::string::npos) << answer;
    EXPECT_EQ(allowed_.Requests(), std::vector<std::string>{"GET /tunnelled"});
}

TEST_F(FetchProxyTest, RefusedHostsAreNeverContacted) {
    const std::string port = std::to_string(refusedSite_.port());
    struct Case {
        std::string request;
        std::string host;
    };
    for (const Case& c : std::vector<Case>{
             {"GET http://127.0.0.3:" + port + "/x HTTP/1.1\r\n\r\n", "127.0.0.3"},
             {"GET http://2130706435:" + port + "/x HTTP/1.1\r\n\r\n", "2130706435"},
             {"CONNECT 127.0.0.3:" + port + " HTTP/1.1\r\n\r\n", "127.0.0.3"},
             {"CONNECT [::ffff:127.0.0.3]:" + port + " HTTP/1.1\r\n\r\n", "[::ffff:127.0.0.3]"},
             {"GET http://user@localhost:" + port + "/ HTTP/1.1\r\n\r\n", "localhost"},
         }) {
        SCOPED_TRACE(c.request);
        const std::size_t before = Refused().size();
        EXPECT_EQ(Exchange(*proxy_, c.request).substr(0, 22), "HTTP/1.1 403 Forbidden");
        ASSERT_EQ(Refused().size(), before + 1);
        EXPECT_EQ(Refused().back(), c.host);
    }
    EXPECT_TRUE(refusedSite_.Requests().empty());
}

TEST_F(FetchProxyTest, MalformedRequestsAreAnsweredNotForwarded) {
    for (const char* request :
         {"GET /origin-form HTTP/1.1\r\n\r\n", "BROKEN\r\n\r\n",
          "GET https://127.0.0.2/ HTTP/1.1\r\n\r\n", "CONNECT 127.0.0.2 HTTP/1.1\r\n\r\n",
          "GET http://[::1/ HTTP/1.1\r\n\r\n"}) {
        SCOPED_TRACE(request);
        EXPECT_EQ(Exchange(*proxy_, request).substr(0, 24), "HTTP/1.1 400 Bad Request");
    }
    EXPECT_EQ(Exchange(*proxy_, "GET http://127.0.0.2:1/ HTTP/1.1\r\n\r\n").substr(0, 24),
              "HTTP/1.1 502 Bad Gateway");
    EXPECT_TRUE(allowed_.Requests().empty());
}

// An origin on 127.0.0.2 whose every answer (plain or through a tunnel)
// is an endless body.
class EndlessOrigin {
public:
    std::string Host() const { return server_.HostPort(); }

private:
    static testing::EndlessHttp::Answer Playlist(const std::string&) {
        std::string lines;
        while (lines.size() < 16384) lines += "#EXTINF:1,\nx.ts\n";
        return {"HTTP/1.1 200 OK\r\nContent-Type: application/x-mpegurl\r\n\r\n", lines};
    }
    testing::EndlessHttp server_{Playlist, "127.0.0.2"};
};

// A client of the proxy that reads as much as it is asked to. Its small
// receive buffer, and the proxy's send buffer, keep what the kernel holds
// for it, unread, to a few hundred KiB at most.
class ProxyClient {
public:
    ProxyClient(const FetchProxy& proxy, const std::string& request)
        : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        const int size = 64 * 1024;
        ::setsockopt(socket_.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        const std::string url = proxy.Url();
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1))));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address),
                  0);
        Send(request);
    }
    void Send(const std::string& data) {
        EXPECT_EQ(::send(socket_.get(), data.data(), data.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(data.size()));
    }
    // Reads until at least `bytes` in all have come or the proxy closed (a
    // hang guard of 30 s per read); the count so far.
    std::size_t ReadUpTo(std::size_t bytes) {
        char buffer[65536];
        while (received_.size() < bytes) {
            pollfd readable{socket_.get(), POLLIN, 0};
            if (::poll(&readable, 1, 30'000) != 1) {
                ADD_FAILURE() << "no data in time after " << received_.size() << " bytes";
                break;
            }
            const ssize_t got = ::recv(socket_.get(), buffer, sizeof buffer, 0);
            if (got <= 0) break;
            received_.append(buffer, static_cast<std::size_t>(got));
        }
        return received_.size();
    }
    const std::string& received() const { return received_; }

private:
    Fd socket_;
    std::string received_;
};

constexpr std::size_t kBudget = 1 << 20;

// An armed budget cuts an endless answer, plain or tunnelled, at the
// budget, and refuses every later request with its reason.
TEST_F(FetchProxyTest, ReadBudgetCutsAnEndlessAnswerAndRefusesWhatFollows) {
    EndlessOrigin origin;
    const std::string get = "GET http://" + origin.Host() + "/live.m3u8 HTTP/1.1\r\n\r\n";
    for (const bool tunnel : {false, true}) {
        SCOPED_TRACE(tunnel ? "tunnelled" : "plain");
        auto proxy = FetchProxy::Start([] { return Policy({"127.0.0.2/32"}); }, nullptr);
        ASSERT_TRUE(proxy);
        proxy->ArmReadBudget(kBudget);
        ProxyClient client(*proxy, tunnel ? "CONNECT " + origin.Host() + " HTTP/1.1\r\n\r\n" : get);
        if (tunnel) {
            const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
            ASSERT_EQ(client.ReadUpTo(established.size()), established.size());
            client.Send("GET /live.m3u8 HTTP/1.1\r\n\r\n");
        }
        // Everything until the proxy closes: the answer's start, no more
        // than the budget.
        const std::size_t got = client.ReadUpTo(SIZE_MAX);
        EXPECT_GT(got, 0u);
        EXPECT_LE(got, kBudget + 64);  // the tunnel's own line comes from the proxy
        EXPECT_NE(client.received().find("HTTP/1.1 200 OK"), std::string::npos);
        EXPECT_TRUE(proxy->ReadBudgetExceeded());

        // Lifting does not undo it; nothing is contacted any more.
        EXPECT_FALSE(proxy->LiftReadBudget());
        const std::string host = "127.0.0.2:" + std::to_string(allowed_.port());
        EXPECT_EQ(Exchange(*proxy, "GET http://" + host + "/after HTTP/1.1\r\n\r\n"),
                  "HTTP/1.1 403 Read budget exceeded\r\nContent-Length: 0\r\n"
                  "Connection: close\r\n\r\n");
    }
    EXPECT_TRUE(allowed_.Requests().empty());
}

// Within the budget an answer passes whole; once lifted (the source opened)
// or never armed (a download), a stream goes on past any budget.
TEST_F(FetchProxyTest, ReadBudgetPassesWhatFitsAndNothingOnceLifted) {
    const std::string host = "127.0.0.2:" + std::to_string(allowed_.port());
    // More than the client's and the proxy's socket buffers can hold unread.
    constexpr std::size_t kLargeBudget = 16 << 20;
    proxy_->ArmReadBudget(kLargeBudget);
    const std::string answer = Exchange(*proxy_, "GET http://" + host + "/small HTTP/1.1\r\n\r\n");
    EXPECT_NE(answer.find("\r\n\r\nat /small"), std::string::npos) << answer;

    EndlessOrigin origin;
    ProxyClient opened(*proxy_, "GET http://" + origin.Host() + "/live.m3u8 HTTP/1.1\r\n\r\n");
    EXPECT_GE(opened.ReadUpTo(64 * 1024), 64 * 1024u);
    EXPECT_TRUE(proxy_->LiftReadBudget());
    EXPECT_GE(opened.ReadUpTo(kLargeBudget + (4 << 20)), kLargeBudget + (4 << 20));
    EXPECT_FALSE(proxy_->ReadBudgetExceeded());
}

TEST_F(FetchProxyTest, WithoutAReadBudgetNothingIsBounded) {
    EndlessOrigin origin;
    ProxyClient client(*proxy_, "GET http://" + origin.Host() + "/live.m3u8 HTTP/1.1\r\n\r\n");
    EXPECT_GE(client.ReadUpTo(4 * kBudget), 4 * kBudget);
    EXPECT_FALSE(proxy_->ReadBudgetExceeded());
}

// Whether a TCP connection to `address` reaches a listener of this
// namespace within a generous bound, tried until it does (each try waits
// briefly: a connection to an address not yet in effect may get no answer).
bool ConnectionArrivesAt(const in6_addr& address) {
    Fd listener(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in6 any{};  // [::], a port of its own
    any.sin6_family = AF_INET6;
    socklen_t length = sizeof any;
    if (!listener.valid() ||
        ::bind(listener.get(), reinterpret_cast<sockaddr*>(&any), length) != 0 ||
        ::listen(listener.get(), 16) != 0 ||
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&any), &length) != 0) {
        return false;
    }
    sockaddr_in6 to = any;
    to.sin6_addr = address;
    return testing::WaitUntil(
        [&] {
            Fd client(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
            if (::connect(client.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
                return true;
            }
            pollfd ready{client.get(), POLLOUT, 0};
            int error = 0;
            socklen_t size = sizeof error;
            return errno == EINPROGRESS && ::poll(&ready, 1, 200) == 1 &&
                   ::getsockopt(client.get(), SOL_SOCKET, SO_ERROR, &error, &size) == 0 &&
                   error == 0;
        },
        std::chrono::seconds(30));
}

// Gives this thread's network namespace the address `text` on its loopback
// interface (an alias for IPv4), brought up, and returns once connections to
// it arrive; false when the kernel refused.
bool AddInterfaceAddress(const char* text) {
    Fd socket4(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq up{};
    std::strcpy(up.ifr_name, "lo");
    if (::ioctl(socket4.get(), SIOCGIFFLAGS, &up) != 0) return false;
    up.ifr_flags |= IFF_UP;
    if (::ioctl(socket4.get(), SIOCSIFFLAGS, &up) != 0) return false;
    in_addr v4{};
    if (::inet_pton(AF_INET, text, &v4) == 1) {
        ifreq alias{};
        std::strcpy(alias.ifr_name, "lo:own");
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr = v4;
        std::memcpy(&alias.ifr_addr, &address, sizeof address);
        return ::ioctl(socket4.get(), SIOCSIFADDR, &alias) == 0;
    }
    struct In6Ifreq {  // the kernel's in6_ifreq
        in6_addr address;
        std::uint32_t prefix_length;
        int index;
    } request{};
    if (::inet_pton(AF_INET6, text, &request.address) != 1) return false;
    request.prefix_length = 128;
    request.index = static_cast<int>(::if_nametoindex("lo"));
    Fd socket6(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (::ioctl(socket6.get(), SIOCSIFADDR, &request) != 0) return false;
    // The kernel puts an IPv6 address into effect a moment later, from a
    // work queue (a busy machine may take a while). Until then connections
    // to it are not delivered here, and the guard, asking the kernel, rightly
    // does not take it for one of the machine's.
    return ConnectionArrivesAt(request.address);
}

// Runs `body` on a thread of its own that first moves into namespaces of its
// own (`flags`, CLONE_NEWNET at least; the threads it starts follow it);
// false when the kernel refused them (it needs root).
bool OnIsolatedThread(int flags, const std::function<void()>& body) {
    bool isolated = false;
    std::thread([&] {
        if (::unshare(flags) != 0) return;  // only this thread moves
        isolated = true;
        body();
    }).join();
    return isolated;
}

// A service bound to every interface (`wildcard`), as the services a user
// must not reach, and a proxy in front of it whose allowed networks the
// test widens.
class ServiceBehindProxy {
public:
    explicit ServiceBehindProxy(const char* wildcard)
        : service_(
              [](const std::string&) {
                  return HttpAnswer{200, "text/plain", "secret"};
              },
              wildcard),
          proxy_(FetchProxy::Start(
              [this] {
                  std::lock_guard lock(mutex_);
                  return policy_;
              },
              [this](const std::string& host) {
                  std::lock_guard lock(mutex_);
                  refused_.push_back(host);
              })) {}

    std::string Port() const { return std::to_string(service_.port()); }
    // The proxy's whole answer to one request; through a tunnel it opens,
    // a request for the secret.
    std::string Ask(const std::string& request) {
        EXPECT_TRUE(proxy_);
        if (!proxy_) return {};
        return Exchange(*proxy_, request, "GET /secret.txt HTTP/1.1\r\nHost: x\r\n\r\n");
    }
    void Allow(const char* network) {
        std::lock_guard lock(mutex_);
        policy_.allowed.push_back(*ParseCidr(network));
    }
    std::vector<std::string> Refused() {
        std::lock_guard lock(mutex_);
        return refused_;
    }
    LoopbackHttp& service() { return service_; }

private:
    LoopbackHttp service_;
    std::mutex mutex_;
    FetchPolicy policy_;
    std::vector<std::string> refused_;
    std::unique_ptr<FetchProxy> proxy_;
};

// An address of one of the machine's interfaces that is no listen address of
// the bot (its LAN or public address) reaches every service bound to all
// interfaces: refused like loopback, also when it appeared after the proxy
// started, unless an allowed network names it.
TEST(FetchGuardTest, AddressesOfTheMachinesInterfacesAreRefusedUnlessAllowed) {
    const bool isolated = OnIsolatedThread(CLONE_NEWNET, [] {
        ServiceBehindProxy site("0.0.0.0");
        const std::string port = site.Port();
        ASSERT_TRUE(AddInterfaceAddress("192.0.2.1"));
        ASSERT_TRUE(AddInterfaceAddress("2001:db8::1"));
        for (const std::string& request :
             {"GET http://192.0.2.1:" + port + "/secret.txt HTTP/1.1\r\n\r\n",
              "CONNECT 192.0.2.1:" + port + " HTTP/1.1\r\n\r\n",
              "GET http://[::ffff:192.0.2.1]:" + port + "/secret.txt HTTP/1.1\r\n\r\n",
              "GET http://[2001:db8::1]:" + port + "/secret.txt HTTP/1.1\r\n\r\n"}) {
            SCOPED_TRACE(request);
            EXPECT_EQ(site.Ask(request).substr(0, 22), "HTTP/1.1 403 Forbidden");
        }
        EXPECT_EQ(site.Refused().size(), 4u);
        EXPECT_TRUE(site.service().Requests().empty());

        site.Allow("192.0.2.0/24");
        const std::string answer =
            site.Ask("GET http://192.0.2.1:" + port + "/secret.txt HTTP/1.1\r\n\r\n");
        EXPECT_NE(answer.find("\r\n\r\nsecret"), std::string::npos) << answer;
        EXPECT_EQ(site.service().Requests(), std::vector<std::string>{"GET /secret.txt"});
    });
    if (!isolated) GTEST_SKIP() << "no network namespace of its own (needs root)";
}

// Makes this thread's mount namespace (its own) see `lines` as /etc/hosts.
bool HostsFileSays(const testing::TempDir& dir, const std::string& lines) {
    const std::string path = dir.path() + "/hosts";
    std::ofstream(path) << "127.0.0.1 localhost\n" << lines;
    return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           ::mount(path.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
}

// A range that the machine answers for without any interface holding one of
// its addresses (`ip route add local`) reaches a service bound to all
// interfaces just as an interface address does: refused in every spelling,
// through a tunnel and behind a name, unless an allowed network names it.
TEST(FetchGuardTest, LocallyRoutedAddressesWithoutAnInterfaceAreRefusedUnlessAllowed) {
    const testing::TempDir dir("fetch-guard");
    const bool isolated = OnIsolatedThread(CLONE_NEWNET | CLONE_NEWNS, [&] {
        ASSERT_EQ(testing::RunShell("ip link set lo up && "
                                    "ip route add local 198.51.100.0/24 dev lo && "
                                    "ip -6 route add local 2001:db8:5::/64 dev lo",
                                    true)
                      .output,
                  "");
        ASSERT_TRUE(HostsFileSays(dir, "198.51.100.7 media.example\n"));
        ServiceBehindProxy site("::");
        const std::string port = site.Port();
        const auto get = [&](const std::string& host) {
            return "GET http://" + host + ":" + port + "/secret.txt HTTP/1.1\r\n\r\n";
        };
        const auto connect = [&](const std::string& host) {
            return "CONNECT " + host + ":" + port + " HTTP/1.1\r\n\r\n";
        };
        for (const std::string& request :
             {get("198.51.100.7"), connect("198.51.100.7"), get("[::ffff:198.51.100.7]"),
              get("media.example"), get("[2001:db8:5::7]"), connect("[2001:db8:5::7]")}) {
            SCOPED_TRACE(request);
            EXPECT_EQ(site.Ask(request).substr(0, 22), "HTTP/1.1 403 Forbidden");
        }
        EXPECT_EQ(site.Refused().size(), 6u);
        EXPECT_EQ(site.service().Connections(), 0u);

        site.Allow("198.51.100.0/24");
        site.Allow("2001:db8:5::/64");
        for (const char* host : {"198.51.100.7", "media.example", "[2001:db8:5::7]"}) {
            SCOPED_TRACE(host);
            const std::string answer = site.Ask(get(host));
            EXPECT_NE(answer.find("\r\n\r\nsecret"), std::string::npos) << answer;
        }
        EXPECT_EQ(site.service().Requests().size(), 3u);
    });
    if (!isolated) GTEST_SKIP() << "no namespaces of its own (needs root)";
}

}  // namespace
}  // namespace vcjuke
