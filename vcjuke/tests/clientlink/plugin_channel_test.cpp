// The plug-in channel: request bodies and events, decoding and the reader.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "clientlink/plugin_events.h"
#include "clientlink/plugin_requests.h"
#include "util/udp_socket.h"

namespace vcjuke {
namespace {

using namespace std::chrono_literals;

// One request and all that is expected of it. The two failure texts are separate fields because
// they differ for some requests: a subscription has "Could not send subscription request" for one
// and "Could not request subscription" for the other.
struct RequestCase {
    PluginRequest request;
    std::string path;
    std::string body;
    std::chrono::milliseconds timeout;
    std::string build_failure;
    std::string send_failure;
};

// Bodies are compared as text, so the order of the keys and the lack of spaces are fixed as well.
// The timeout depends on the request: 2 s for setting a variable, joining a channel and channel
// chat, 5 s for the others, private chat included.
TEST(PluginRequests, BodiesPathsTimeOutsAndFailureTexts) {
    namespace r = plugin_requests;
    // Some values sit at the edge of their type. The client id 18446744073709551615 is the largest
    // unsigned 64-bit number and would change if it passed through a signed or floating-point
    // type. The channel id -4 has to keep its sign, and quotes in a nickname have to be escaped.
    const RequestCase cases[] = {
        {r::UpdateConfig(1), "/api/v1/config", R"({"mode":1})", 5000ms, "Could not send config",
         "Could not send config"},
        {r::ChannelSubscribe(17, true), "/api/v1/subscribe", R"({"channel":17})", 5000ms,
         "Could not send subscription request", "Could not request subscription"},
        {r::ChannelSubscribe(17, false), "/api/v1/unsubscribe", R"({"channel":17})", 5000ms,
         "Could not send unsubscription request", "Could not request unsubscription"},
        {r::ClientSubscribe(18446744073709551615u, true), "/api/v1/subscribe",
         R"({"client":18446744073709551615})", 5000ms, "Could not send subscription request",
         "Could not request subscription"},
        {r::UpdateNick("DJ \"Bot\""), "/api/v1/setNick", R"({"nick":"DJ \"Bot\""})", 5000ms,
         "Could not send updateNick request", "Could not request updateNick"},
        {r::SetVarInt(57, 1), "/api/v1/set", R"({"type":0,"flag":57,"value":1})", 2000ms,
         "Could not send var command", "Could not send var command"},
        {r::SetVarString(3, "x"), "/api/v1/set", R"({"type":1,"flag":3,"value":"x"})", 2000ms,
         "Could not send var command", "Could not send var command"},
        {r::JoinChannel(-4), "/api/v1/joinChannel", R"({"cid":-4})", 2000ms,
         "Could not send join command", "Could not send join command"},
        {r::ChatChannel("hi ü"), "/api/v1/chat", R"({"type":2,"msg":"hi ü","target":0})", 2000ms,
         "Could not send chat command", "Could not send chat command"},
        {r::ChatPrivate("[b]x[/b]", 42), "/api/v1/chat",
         R"({"type":1,"msg":"[b]x[/b]","target":42})", 5000ms, "Could not send chat command",
         "Could not send chat command"},
        {r::Disconnect(), "/api/v1/disconnect", "", 5000ms,
         "Could not send shutdown request:", "Could not request shutdown"},
    };
    // The trace names the request in each failure message, since the checks themselves look the
    // same for every row.
    for (const RequestCase& c : cases) {
        SCOPED_TRACE(c.path + " " + c.body);
        EXPECT_EQ(c.request.method, "POST");
        EXPECT_EQ(c.request.path, c.path);
        // Disconnect has an empty body, not an empty JSON object.
        EXPECT_EQ(c.request.body, c.body);
        EXPECT_EQ(c.request.timeout, c.timeout);
        EXPECT_EQ(c.request.build_failure_text, c.build_failure);
        EXPECT_EQ(c.request.send_failure_text, c.send_failure);
    }
    // Invalid UTF-8 in a chat text cannot fail the request.
    EXPECT_EQ(r::ChatChannel("a\xff").body, "{\"type\":2,\"msg\":\"a\xEF\xBF\xBD\",\"target\":0}");
    // The path brings its own leading slash, so none is added after the port.
    EXPECT_EQ(PluginUrl("127.0.0.1", 8556, "/api/v1/chat"), "http://127.0.0.1:8556/api/v1/chat");
}

// The number under "t" picks the variant: 0 a signal, 1 a chat command, 2 a talker count, 3 a
// move, and others, such as 4 or -9, an ignored event that keeps its number.
TEST(PluginEvents, DecodesEachType) {
    // The unknown key "extra" does no harm; it is passed over.
    auto chat = ParsePluginEvent(
        R"({"t":1,"m":2,"i":7,"u":"uid=","n":"Ann","msg":"!play x","c":3,"g":[6,8],"extra":1})");
    ASSERT_TRUE(chat);
    const auto& command = std::get<ChatCommand>(*chat);
    EXPECT_EQ(command.Type, 1);
    EXPECT_EQ(command.Mode, 2);
    EXPECT_EQ(command.ID, 7u);
    EXPECT_EQ(command.UID, "uid=");
    EXPECT_EQ(command.Nick, "Ann");
    EXPECT_EQ(command.Message, "!play x");
    EXPECT_EQ(command.Channel, 3u);
    EXPECT_THAT(command.Groups, ::testing::ElementsAre(6u, 8u));

    // Keys left out take their defaults, such as 0 for the id, and a null group list is accepted
    // like a missing one.
    auto sparse = ParsePluginEvent(R"({"t":1,"msg":"hi","g":null})");
    ASSERT_TRUE(sparse);
    EXPECT_EQ(std::get<ChatCommand>(*sparse).Message, "hi");
    EXPECT_EQ(std::get<ChatCommand>(*sparse).ID, 0u);

    // Without "t" the type counts as 0. For that type, and for the unknown type 4 below, "c" is
    // not looked at, so a text there does not spoil the event.
    EXPECT_TRUE(std::holds_alternative<SignalEvent>(*ParsePluginEvent("{}")));
    EXPECT_TRUE(std::holds_alternative<SignalEvent>(*ParsePluginEvent(R"({"t":0,"c":"x"})")));
    EXPECT_EQ(std::get<TalkerCountEvent>(*ParsePluginEvent(R"({"t":2,"c":3})")).count, 3);
    EXPECT_EQ(std::get<TalkerCountEvent>(*ParsePluginEvent(R"({"t":2})")).count, 0);
    EXPECT_EQ(std::get<MovedEvent>(*ParsePluginEvent(R"({"t":3,"c":12})")).channel, 12);
    EXPECT_EQ(std::get<IgnoredEvent>(*ParsePluginEvent(R"({"t":4,"c":"x"})")).type, 4);
    EXPECT_EQ(std::get<IgnoredEvent>(*ParsePluginEvent(R"({"t":-9})")).type, -9);
}

// A value of the wrong kind drops the whole event instead of falling back to a default. Numbers
// must be written as integers, so even 1.0 is refused. In a chat event the id and channel may not
// be negative, and one bad group is enough to lose the message.
TEST(PluginEvents, DropsWhatDoesNotDecode) {
    const char* dropped[] = {
        "",
        "not json",
        "[1,2]",
        "12",
        R"({"t":"1"})",
        R"({"t":1.5})",
        R"({"t":2,"c":"3"})",
        R"({"t":3,"c":1.0})",
        R"({"t":1,"i":-1})",
        R"({"t":1,"msg":5})",
        R"({"t":1,"g":[1,"x"]})",
        R"({"t":1,"g":7})",
        R"({"t":1,"c":-2})",
        R"({"t":1,"msg":"cut)",
    };
    for (const char* text : dropped) EXPECT_FALSE(ParsePluginEvent(text)) << text;
    // Longer than the reader's buffer: the cut text does not decode.
    std::string long_chat = R"({"t":1,"msg":")" + std::string(9000, 'a') + R"("})";
    EXPECT_FALSE(ParsePluginEvent(std::string_view(long_chat).substr(0, kMaxEventBytes)));
}

// A plug-in's UDP port on 127.0.0.1.
class FakePluginPort {
public:
    // Binds to port 0, which lets the system choose a free port; getsockname then tells which one
    // it was.
    FakePluginPort() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    // Closing gives the port back, which the test for refused datagrams uses to get a port where
    // nobody listens.
    ~FakePluginPort() { ::close(fd_); }
    uint16_t port() const { return port_; }
    // The datagram leaves from this object's own port, and that source decides whether the bot's
    // socket takes it.
    void SendTo(uint16_t port, const std::string& bytes) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&addr),
                 sizeof addr);
    }
    // Blocks until a datagram arrives, with no time limit. The buffer is larger than any UDP
    // payload, so nothing is cut off. An error and an empty datagram both give an empty string.
    std::string Receive() {
        char buffer[65536];
        ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// Sends a burst of events faster than the handler takes them, mixed with a stranger's message and
// garbage, and checks the order, the filtering and that handler calls never overlap.
TEST(EventReader, HandlesEventsOneAtATimeInArrivalOrderAndIgnoresStrangers) {
    FakePluginPort plugin;
    FakePluginPort stranger;
    auto dialed = UdpSocket::Dial("localhost", plugin.port());
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<UdpSocket>>(dialed));
    std::shared_ptr<UdpSocket> socket = std::move(std::get<std::unique_ptr<UdpSocket>>(dialed));

    // Guards `seen` while the reader runs. The two flags are atomic so that they could reveal
    // handler calls from more than one thread.
    std::mutex mutex;
    std::vector<std::string> seen;
    std::atomic<bool> in_handler{false};
    std::atomic<bool> overlapped{false};
    std::thread reader([&] {
        RunEventReader(
            socket.get(),
            [&](const PluginEvent& event) {
                // exchange returns the old value: true means that another call is still between
                // this line and the reset below.
                if (in_handler.exchange(true)) overlapped = true;
                std::this_thread::sleep_for(5ms);  // a slow command holds the next event
                std::lock_guard lock(mutex);
                if (auto* chat = std::get_if<ChatCommand>(&event)) seen.push_back(chat->Message);
                if (std::holds_alternative<TalkerCountEvent>(event)) seen.push_back("talkers");
                in_handler = false;
                // Returning false ends the reader, which happens only for the chat message "stop".
                return !(std::get_if<ChatCommand>(&event) &&
                         std::get<ChatCommand>(event).Message == "stop");
            },
            std::chrono::hours(1));
    });
    // The bot's hello tells the plug-in where to send.
    socket->Send(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("x"), 1));
    // Waits until the hello has arrived before anything is sent back.
    plugin.Receive();
    // This is a valid event, but it comes from a port the bot's socket was not dialled to. It must
    // not appear in `seen`.
    stranger.SendTo(socket->local_port(), R"({"t":1,"msg":"from a stranger"})");
    // Does not decode, so the handler is not called, and the reader has to carry on with the next
    // datagram.
    plugin.SendTo(socket->local_port(), "garbage");
    // At 5 ms each, 20 events keep the handler busy for at least 100 ms while sending takes far
    // less, so most of them wait in the socket's buffer.
    for (int i = 0; i < 20; ++i) {
        plugin.SendTo(socket->local_port(),
                      R"({"t":1,"m":1,"msg":"m)" + std::to_string(i) + R"("})");
    }
    plugin.SendTo(socket->local_port(), R"({"t":2,"c":1})");
    plugin.SendTo(socket->local_port(), R"({"t":1,"msg":"stop"})");
    // "stop" was sent last, so the join returns after the events before it have been handled. From
    // here on `seen` can be read without the lock.
    reader.join();

    std::vector<std::string> expected;
    for (int i = 0; i < 20; ++i) expected.push_back("m" + std::to_string(i));
    expected.push_back("talkers");
    expected.push_back("stop");
    EXPECT_EQ(seen, expected);
    EXPECT_FALSE(overlapped);
}

TEST(EventReader, ARefusedDatagramDoesNotPauseReading) {
    // Nothing listens on the plug-in port yet: the bot's hello is refused,
    // and the reader sees ECONNREFUSED.
    uint16_t port;
    {
        // Lives only for this block: the port number is kept while its socket is closed again.
        FakePluginPort gone;
        port = gone.port();
    }
    auto dialed = UdpSocket::Dial("127.0.0.1", port);
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<UdpSocket>>(dialed));
    std::shared_ptr<UdpSocket> socket = std::move(std::get<std::unique_ptr<UdpSocket>>(dialed));
    std::atomic<bool> got{false};
    std::thread reader([&] {
        RunEventReader(
            socket.get(),
            [&](const PluginEvent&) {
                got = true;
                // One event is enough for this test, so the reader ends with it.
                return false;
            },
            std::chrono::hours(1));
    });
    socket->Send(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("HELO"), 4));
    // Gives the refusal time to come back and the reader time to meet it before a real event is
    // sent.
    std::this_thread::sleep_for(100ms);
    // Now the plug-in comes up on that port and talks.
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Set up by hand because FakePluginPort takes whatever port it is given, while this socket
    // needs the one the bot dialled.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    // The event must come from the dialled port, or the bot's socket would treat it as a
    // stranger's.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    sockaddr_in bot{};
    bot.sin_family = AF_INET;
    bot.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bot.sin_port = htons(socket->local_port());
    const std::string event = R"({"t":2,"c":1})";
    ::sendto(fd, event.data(), event.size(), 0, reinterpret_cast<sockaddr*>(&bot), sizeof bot);
    // The reader was given an hour as its pause. If it paused after the refusal, the event would
    // not be handled within these 5 s.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!got && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(got);
    if (!got) {
        // Unblock the reader so the test can end.
        ::sendto(fd, event.data(), event.size(), 0, reinterpret_cast<sockaddr*>(&bot), sizeof bot);
    }
    reader.join();
    ::close(fd);
}

TEST(UdpSocket, SendAllDeliversEveryDatagramInOrderAcrossManyCalls) {
    FakePluginPort plugin;
    auto dialed = UdpSocket::Dial("127.0.0.1", plugin.port());
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<UdpSocket>>(dialed));
    const auto& socket = std::get<std::unique_ptr<UdpSocket>>(dialed);
    // More datagrams than one system call takes, of different lengths.
    std::vector<std::string> texts;
    // Lengths grow by 21 bytes from 1 to 1450, and the letters run through the alphabet, so
    // neighbouring datagrams differ in both and a swap, a loss or a merge is noticed.
    for (int i = 0; i < 70; ++i)
        texts.push_back(std::string(1 + i * 21, static_cast<char>('a' + i % 26)));
    // The spans only point into `texts`, so that vector must be complete before the first span is
    // taken and stay unchanged until the sending is done.
    std::vector<std::span<const uint8_t>> datagrams;
    for (const std::string& text : texts) {
        datagrams.emplace_back(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    }
    EXPECT_TRUE(socket->SendAll(datagrams));
    // ASSERT stops at the first mismatch. After a lost datagram a further Receive would wait for
    // one that never comes.
    for (const std::string& text : texts) ASSERT_EQ(plugin.Receive(), text);
    // An empty list counts as sent.
    EXPECT_TRUE(socket->SendAll({}));
}

// Dial returns either a socket or an error. The name ends in .invalid, a reserved ending that does
// not resolve, so the error must be marked as a failed lookup and carry a message.
TEST(UdpSocket, ResolvesOrReportsTheFailure) {
    auto bad = UdpSocket::Dial("no-such-host.invalid", 8556);
    ASSERT_TRUE(std::holds_alternative<UdpSocket::DialError>(bad));
    EXPECT_TRUE(std::get<UdpSocket::DialError>(bad).resolve_failed);
    EXPECT_FALSE(std::get<UdpSocket::DialError>(bad).message.empty());
}

}  // namespace
}  // namespace vcjuke
