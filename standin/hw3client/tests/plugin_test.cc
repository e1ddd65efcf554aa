// The plug-in emulation driven in-process: datagrams in, events out, every
// plug-in request, the control endpoints, faults and the long-polls.
#include "plugin.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "test_support.h"

namespace standin {
namespace {

using nlohmann::json;
using test::TempDir;

// Builds the address of a bot on the same machine. The plug-in accepts datagrams from here, while
// the same datagrams from any other host are only counted.
UdpEndpoint Loopback(uint16_t port) {
    return UdpEndpoint(boost::asio::ip::make_address("127.0.0.1"), port);
}

// Runs a Plugin without sockets or timers. Each hook stores what it is given in a vector, so a
// test calls Start(), feeds in datagrams and requests, and then looks at sent_, exits_ and the
// switch lists. Nothing runs in the background unless a test starts a thread itself.
class PluginTest : public ::testing::Test {
protected:
    // records_ is built from dir_, so dir_ must stay declared before it. plugin_ comes after both
    // and is therefore destroyed before the record directory it refers to.
    PluginTest() : records_(dir_ / "rec") {}

    // May be called again within one test: the new Plugin is built before the assignment destroys
    // the old one, and both use the same record directory. Values recorded in the vectors are not
    // cleared in between.
    void Start(PluginOptions options = {}) {
        // An empty raw text means that the test gave no URL. The default puts the client in
        // channel 2, which the chat log test relies on.
        if (options.url.raw.empty()) {
            options.url = ParseConnectUrl(
                "hw3server://"
                "voice.example?port=9987&nickname=Bot&password=&cid=2&channelpassword=");
        }
        options.port = 8556;
        plugin_ = std::make_unique<Plugin>(
            std::move(options), records_,
            PluginHooks{[this](std::string_view bytes, const UdpEndpoint& to) {
                            // Returning false is how the hook reports a closed socket, and a
                            // request that needs to send then gets status 503. The bytes are
                            // copied because a string_view is valid only while its source lives.
                            if (!udp_open_) return false;
                            sent_.emplace_back(std::string(bytes), to);
                            return true;
                        },
                        [this](int code, std::string reason, int64_t delay) {
                            // An exit is only noted, so a request to exit does not end the test
                            // program.
                            exits_.push_back({code, reason, delay});
                        },
                        [this](const SwitchCommand& c) { http_switches_.push_back(c); },
                        [this](const SwitchCommand& c) { udp_switches_.push_back(c); },
                        [this] { return now_; }});
    }

    // Goes straight to OnRequest, without HTTP parsing. The target may carry a query. The reply's
    // after callback is not run here: a test that wants the delayed effect must call it, as the
    // real server would once the reply is sent.
    HttpReply Call(const std::string& method, const std::string& target,
                   const std::string& body = "") {
        return plugin_->OnRequest({method, target, body, false, ""});
    }
    static json Body(const HttpReply& reply) { return json::parse(reply.body); }
    // Reads the file back from disk, so a test using it right after Call() also shows that the
    // record was written before the request returned.
    std::vector<json> Lines(const std::string& name) {
        return test::ReadJsonLines(dir_ / ("rec/" + name));
    }

    TempDir dir_;
    RecordDir records_;
    std::unique_ptr<Plugin> plugin_;
    // The plug-in's clock. It moves only when a test adds to it, which keeps the figures for the
    // last second independent of how fast the machine is.
    double now_ = 100.0;
    bool udp_open_ = true;
    std::vector<std::pair<std::string, UdpEndpoint>> sent_;
    struct Exit {
        int code;
        std::string reason;
        int64_t delay;
    };
    std::vector<Exit> exits_;
    std::vector<SwitchCommand> http_switches_, udp_switches_;
};

TEST_F(PluginTest, HelloSetsTheBotAddressAndEventsGoThere) {
    Start();
    // Before a hello nothing can be sent; queue=1 keeps it for later.
    EXPECT_EQ(Call("POST", "/standin/signal").status, 409);
    EXPECT_EQ(Body(Call("POST", "/standin/signal"))["error"], "bot address unknown");
    // With queue=1 the event is accepted although there is nowhere to send it yet. Without it the
    // same situation gives 409.
    EXPECT_TRUE(Body(Call("POST", "/standin/talkers/3?queue=1"))["queued"].get<bool>());
    EXPECT_TRUE(sent_.empty());

    plugin_->OnDatagram(kHello, Loopback(40001));
    ASSERT_EQ(sent_.size(), 1u);  // the queued event, flushed by the hello
    // A brace list of pairs that each start with a string becomes a JSON object, here
    // {"t":2,"c":3}. Comparing parsed JSON keeps the check independent of the key order in the
    // datagram.
    EXPECT_EQ(json::parse(sent_[0].first), json({{"t", 2}, {"c", 3}}));
    EXPECT_EQ(sent_[0].second, Loopback(40001));
    EXPECT_EQ(plugin_->State()["bot_address"], "127.0.0.1:40001");

    // A longer or shorter near-hello is audio, and moves the bot address.
    plugin_->OnDatagram(std::string(kHello) + "!", Loopback(40002));
    EXPECT_EQ(plugin_->State()["bot_address"], "127.0.0.1:40002");

    const auto lines = Lines("datagrams.jsonl");
    // The first three records fix the order: the hello is logged before the event it releases.
    // Later lines are left open, hence at least three and not exactly three.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0]["kind"], "hello");
    EXPECT_EQ(lines[0]["from"], "127.0.0.1:40001");
    EXPECT_EQ(lines[1]["kind"], "event");
    EXPECT_TRUE(lines[1]["queued"].get<bool>());
    EXPECT_EQ(lines[2]["kind"], "bot-address");
}

TEST_F(PluginTest, DatagramsFromOutsideTheMachineAreDropped) {
    Start();
    // This address comes from a block reserved for documentation, so it can never be the local
    // machine.
    const UdpEndpoint outside(boost::asio::ip::make_address("192.0.2.7"), 40001);
    plugin_->OnDatagram(kHello, outside);
    plugin_->OnDatagram(test::Pcm(10, 1), outside);
    const json state = plugin_->State();
    // A dropped hello must leave the address unset, because every event goes wherever that address
    // points. Both datagrams, the hello and the audio block, appear only in the foreign count.
    EXPECT_TRUE(state["bot_address"].is_null());
    EXPECT_EQ(state["hellos"], 0);
    EXPECT_EQ(state["audio"]["datagrams"], 0);
    EXPECT_EQ(state["foreign_datagrams"], 2);
    EXPECT_EQ(Call("POST", "/standin/signal").status, 409);
}

TEST_F(PluginTest, EventFormats) {
    Start();
    plugin_->OnDatagram(kHello, Loopback(40001));
    struct Case {
        std::string target;
        std::string body;
        json expected;
    };
    // The chat case also covers query decoding: %3D becomes "=", "+" becomes a space and "6,8"
    // becomes a list of two numbers. The request body supplies the message text. The last case is
    // a raw event with a type that has no endpoint of its own.
    const Case cases[] = {
        {"/standin/signal", "", {{"t", 0}}},
        {"/standin/talkers/2", "", {{"t", 2}, {"c", 2}}},
        {"/standin/move/7", "", {{"t", 3}, {"c", 7}}},
        {"/standin/chat?mode=2&id=9&uid=U1%3D&nick=Al+Bo&channel=4&groups=6,8",
         "!play x",
         {{"t", 1},
          {"m", 2},
          {"i", 9},
          {"u", "U1="},
          {"n", "Al Bo"},
          {"msg", "!play x"},
          {"c", 4},
          {"g", {6, 8}}}},
        {"/standin/event", R"({"t":99,"x":1})", {{"t", 99}, {"x", 1}}},
    };
    for (const Case& c : cases) {
        // Clearing first lets each case check that it caused exactly one datagram.
        sent_.clear();
        const HttpReply reply = Call("POST", c.target, c.body);
        EXPECT_EQ(reply.status, 200) << c.target << reply.body;
        ASSERT_EQ(sent_.size(), 1u) << c.target;
        EXPECT_EQ(json::parse(sent_[0].first), c.expected) << c.target;
    }
    // The chat case after the move named channel 4, yet the client is still in 7: the channel
    // parameter describes one event and does not move anyone.
    EXPECT_EQ(plugin_->State()["channel"], 7);  // the simulated server moved us

    // Raw events go out verbatim, even when they are not JSON or too long.
    sent_.clear();
    const std::string huge(9000, 'x');
    EXPECT_EQ(Call("POST", "/standin/event", huge).status, 200);
    // at() throws if nothing was sent, where indexing an empty vector would be undefined.
    EXPECT_EQ(sent_.at(0).first, huge);
    // Generated chat stays within what the bot reads.
    EXPECT_EQ(Call("POST", "/standin/chat", std::string(9000, 'y')).status, 413);
    // In order: a count that is not a number, a missing channel id, an id that is not a number,
    // and a group list with an empty item between two commas.
    for (const char* bad : {"/standin/talkers/x", "/standin/move/", "/standin/chat?id=a",
                            "/standin/chat?groups=1,,2"}) {
        EXPECT_EQ(Call("POST", bad, "m").status, 400) << bad;
    }
    // The bot address is still known from the hello above, so the request gets as far as the send
    // hook and fails with 503 instead of 409.
    udp_open_ = false;
    EXPECT_EQ(Call("POST", "/standin/signal").status, 503);
}

TEST_F(PluginTest, AudioStatisticsAndCapture) {
    PluginOptions options;
    options.capture_pcm = true;
    // The cap is chosen to fall inside the third datagram: 1500 and 1502 bytes make 3002, which
    // leaves room for 998 of the last 1500.
    options.pcm_max_bytes = 4000;
    Start(std::move(options));
    plugin_->OnDatagram(kHello, Loopback(40001));
    plugin_->OnDatagram(test::Pcm(375, 8192), Loopback(40001));
    now_ += 0.01;
    plugin_->OnDatagram(std::string(1502, '\0'), Loopback(40001));  // not whole frames
    now_ += 0.01;
    plugin_->OnDatagram(test::Pcm(375, 1), Loopback(40001));  // reaches the cap

    const json audio = plugin_->PcmStats();
    EXPECT_EQ(audio["datagrams"], 3);
    // Statistics count everything received, 1500 + 1502 + 1500, including the part the capture
    // file no longer takes. A frame is 4 bytes, and 1502 leaves a remainder of 2, which makes the
    // single violation.
    EXPECT_EQ(audio["bytes"], 4502);
    EXPECT_EQ(audio["frame_violations"], 1);
    // The loudest sample is 8192 of 32768, which is 0.25.
    EXPECT_DOUBLE_EQ(audio["last_second_peak"].get<double>(), 0.25);
    // The level follows average power and not the peak: 0.25 alone is about -12 dBFS, and one loud
    // block among three of equal length takes off nearly 5 dB more. The 1125 frames last about
    // 0.02 s, shown as 0.
    EXPECT_EQ(plugin_->Summary(), "receiving audio, -17 dBFS, 0 s");

    EXPECT_EQ(test::ReadFile(dir_ / "rec/pcm.raw").size(), 4000u);
    const auto index = Lines("pcm-index.jsonl");
    ASSERT_EQ(index.size(), 3u);
    // The odd-sized datagram is captured like the others, so the offsets stay simple running sums
    // of the bytes written.
    EXPECT_EQ(index[1]["offset"], 1500);
    EXPECT_EQ(index[2]["captured"], 998);
    EXPECT_TRUE(index[2]["capped"].get<bool>());

    // Searches all lines because the same log also holds the hello and may hold other kinds.
    bool violation = false;
    for (const auto& line : Lines("datagrams.jsonl"))
        violation |= line["kind"] == "frame-violation";
    EXPECT_TRUE(violation);
}

TEST_F(PluginTest, PluginRequestsChangeTheSimulatedClient) {
    Start();
    struct Case {
        const char* method;
        const char* path;
        const char* body;
    };
    // The cases run in order against one client and their effects add up. Subscribing to 17 and 18
    // and leaving 17 must end with 18 alone, and channel 42 does not exist before the join.
    const Case cases[] = {
        {"POST", "/api/v1/config", R"({"mode":1})"},
        {"POST", "/api/v1/subscribe", R"({"channel":17})"},
        {"POST", "/api/v1/subscribe", R"({"channel":18})"},
        {"POST", "/api/v1/unsubscribe", R"({"channel":17})"},
        {"POST", "/api/v1/subscribe", R"({"client":5})"},
        {"POST", "/api/v1/setNick", R"({"nick":"DJ Ünï"})"},
        {"POST", "/api/v1/set", R"({"type":0,"flag":57,"value":1})"},
        {"POST", "/api/v1/set", R"({"type":1,"flag":3,"value":"away"})"},
        {"POST", "/api/v1/joinChannel", R"({"cid":42})"},
    };
    for (const Case& c : cases) {
        const HttpReply reply = Call(c.method, c.path, c.body);
        EXPECT_EQ(reply.status, 200) << c.path;
        EXPECT_EQ(reply.body, R"({"success":true})") << c.path;
    }
    const json state = plugin_->State();
    EXPECT_EQ(state["mode"], 1);
    EXPECT_EQ(state["subscriptions"]["channels"], json::array({18}));
    EXPECT_EQ(state["subscriptions"]["clients"], json::array({5}));
    EXPECT_EQ(state["nick"], "DJ Ünï");
    // Type 0 with flag 57 shows up as the commander state, while the type 1 value is a string kept
    // in vars under its flag number.
    EXPECT_EQ(state["commander"], 1);
    EXPECT_EQ(state["vars"]["3"], "away");
    EXPECT_EQ(state["channel"], 42);

    // The channel list shows the new nick in the joined (created) channel.
    const json channels = Body(Call("GET", "/api/v1/channels"));
    // The two channels of the default tree plus the one the join created, which is added at the
    // end with parent 0.
    ASSERT_EQ(channels.size(), 3u);
    EXPECT_EQ(channels[2]["id"], 42);
    EXPECT_EQ(channels[2]["parent"], 0);
    EXPECT_EQ(channels[2]["clients"][0], json({{"uid", "standin-self"}, {"nick", "DJ Ünï"}}));
    EXPECT_TRUE(channels[0]["clients"].empty());

    const auto requests = Lines("requests.jsonl");
    // One more than the table because reading the channel list was a plug-in request too. State()
    // is a direct call and leaves no record.
    ASSERT_EQ(requests.size(), std::size(cases) + 1);
    EXPECT_EQ(requests[0]["seq"], 1);
    EXPECT_EQ(requests[0]["method"], "POST");
    EXPECT_EQ(requests[0]["path"], "/api/v1/config");
    EXPECT_EQ(requests[0]["body"], R"({"mode":1})");
    EXPECT_EQ(requests[0]["length"], 10);
}

TEST_F(PluginTest, BadRequestsAreAnsweredAndRecorded) {
    Start();
    struct Case {
        const char* method;
        const char* path;
        const char* body;
        int status;
    };
    // Covers missing and wrongly shaped JSON, values of the wrong type or range, and missing
    // fields, all 400. A known path with the wrong method gives 404, the same as an unknown path.
    const Case cases[] = {
        {"POST", "/api/v1/config", "", 400},
        {"POST", "/api/v1/config", "[1]", 400},
        {"POST", "/api/v1/config", R"({"mode":-1})", 400},
        {"POST", "/api/v1/subscribe", R"({})", 400},
        {"POST", "/api/v1/setNick", R"({"nick":5})", 400},
        {"POST", "/api/v1/set", R"({"type":0,"flag":57,"value":"1"})", 400},
        {"POST", "/api/v1/set", R"({"type":2,"flag":57,"value":1})", 400},
        {"POST", "/api/v1/joinChannel", R"({"cid":"x"})", 400},
        {"POST", "/api/v1/chat", R"({"type":3,"msg":"m","target":0})", 400},
        {"POST", "/api/v1/chat", R"({"type":1,"msg":"m"})", 400},
        {"GET", "/api/v1/config", "", 404},
        {"POST", "/api/v1/channels", "", 404},
        {"PUT", "/api/v1/avatar", "", 404},
        {"POST", "/api/v2/anything", "", 404},
        {"GET", "/standin/nothing", "", 404},
    };
    for (const Case& c : cases) {
        const HttpReply reply = Call(c.method, c.path, c.body);
        EXPECT_EQ(reply.status, c.status) << c.method << " " << c.path << " " << c.body;
        // Errors carry a JSON body as well, so a caller can read success without looking at the
        // status first.
        EXPECT_FALSE(Body(reply)["success"].get<bool>());
    }
    EXPECT_EQ(Body(Call("GET", "/api/v1/x"))["error"], "not found");
    // Binary bodies are kept as Base64.
    Call("POST", "/api/v1/chat", std::string("\0\xff", 2));
    const auto requests = Lines("requests.jsonl");
    // The two bytes are 00 and ff. ff never occurs in UTF-8, so the body cannot be stored as JSON
    // text.
    EXPECT_EQ(requests.back()["body_base64"], "AP8=");
    // One of the 15 cases is a control path and is left out. The unknown path and the binary chat
    // body add two, which gives 16.
    EXPECT_EQ(requests.size(), std::size(cases) - 1 + 2);  // /standin/ goes to control.jsonl
}

TEST_F(PluginTest, AvatarChecksTheImageSignature) {
    Start();
    // The 8 signature bytes and the filler make exactly 1048576 bytes, or 1 MiB. Only the
    // signature is real, so the image is not decoded.
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(1048568, 'p');
    EXPECT_EQ(Call("POST", "/api/v1/avatar", png).body, R"({"success":true})");
    json avatar = plugin_->State()["avatar"];
    EXPECT_EQ(avatar["size"], 1048576);
    EXPECT_EQ(avatar["kind"], "png");
    EXPECT_EQ(avatar["sha256"].get<std::string>().size(), 64u);

    for (const std::string& good : {std::string("\xff\xd8\xff\xe0rest"), std::string("GIF89a..")}) {
        EXPECT_TRUE(Body(Call("POST", "/api/v1/avatar", good))["success"].get<bool>());
    }
    const HttpReply refused = Call("POST", "/api/v1/avatar", "plain text");
    EXPECT_EQ(refused.status, 200);  // the browser reads the error from the body
    EXPECT_FALSE(Body(refused)["success"].get<bool>());
    // The loop ended with the GIF, so that is the picture that must survive the refusal.
    EXPECT_EQ(plugin_->State()["avatar"]["kind"], "gif");  // the refused one changed nothing

    EXPECT_EQ(Call("DELETE", "/api/v1/avatar").body, R"({"success":true})");
    EXPECT_TRUE(plugin_->State()["avatar"].is_null());
}

TEST_F(PluginTest, ChatRequestsReachTheChatLog) {
    Start();
    EXPECT_EQ(Call("POST", "/api/v1/chat", R"({"type":1,"msg":"PONG","target":9})").status, 200);
    EXPECT_EQ(Call("POST", "/api/v1/chat", R"({"type":2,"msg":"Now playing","target":0})").status,
              200);
    const auto chat = Lines("chat.jsonl");
    ASSERT_EQ(chat.size(), 2u);
    EXPECT_EQ(chat[0]["kind"], "private");
    EXPECT_EQ(chat[0]["target"], 9);
    EXPECT_EQ(chat[0]["msg"], "PONG");
    EXPECT_EQ(chat[1]["kind"], "channel");
    // A channel message names no target of its own. It is logged with the client's current
    // channel, 2 from the default URL.
    EXPECT_EQ(chat[1]["channel"], 2);

    // since is exclusive: entry 1 is skipped and entry 2 returned. last is the newest number,
    // which a reader can pass as the next since.
    const json log = Body(Call("GET", "/standin/chatlog?since=1"));
    EXPECT_EQ(log["last"], 2);
    ASSERT_EQ(log["entries"].size(), 1u);
    EXPECT_EQ(log["entries"][0]["msg"], "Now playing");
}

TEST_F(PluginTest, LongPollWaitsForTheNextEntry) {
    Start();
    // The poll blocks inside OnRequest, so it needs its own thread while this one makes the
    // request that wakes it.
    auto poll = std::async(std::launch::async, [this] {
        return Body(Call("GET", "/standin/requests?since=0&wait_ms=20000"));
    });
    EXPECT_EQ(poll.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    Call("POST", "/api/v1/setNick", R"({"nick":"A"})");
    const json result = poll.get();
    // The poll itself is a control request and is not part of this log, so the nickname change is
    // the one entry.
    ASSERT_EQ(result["entries"].size(), 1u);
    EXPECT_EQ(result["entries"][0]["path"], "/api/v1/setNick");

    // Nothing new: returns empty after the wait, or at once on Stop().
    EXPECT_TRUE(Body(Call("GET", "/standin/requests?since=1&wait_ms=10"))["entries"].empty());
    auto stopped = std::async(std::launch::async, [this] {
        return Call("GET", "/standin/chatlog?since=0&wait_ms=60000");
    });
    // Gives the other thread time to start waiting, so that Stop() has a waiting poll to wake.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Without this the poll would hold the test for a minute, since the destructor of a future
    // from std::async waits for its thread.
    plugin_->Stop();
    EXPECT_EQ(stopped.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(Call("GET", "/standin/chatlog?since=x").status, 400);
}

TEST_F(PluginTest, DisconnectTakesEffectAfterTheReply) {
    PluginOptions options;
    options.exit_on_disconnect_ms = 300;
    Start(std::move(options));
    HttpReply reply = Call("POST", "/api/v1/disconnect");
    EXPECT_EQ(reply.body, R"({"success":true})");
    // The reply is ready but not yet sent, so the client still counts as connected. The change
    // belongs to the after callback.
    EXPECT_TRUE(plugin_->State()["connected"].get<bool>());
    // Calling an empty std::function throws, so the test stops here if there is no callback.
    ASSERT_TRUE(reply.after);
    reply.after();
    EXPECT_FALSE(plugin_->State()["connected"].get<bool>());
    ASSERT_EQ(exits_.size(), 1u);
    EXPECT_EQ(exits_[0].code, 0);
    EXPECT_EQ(exits_[0].delay, 300);

    // Audio after the disconnect is counted, but not as spoken.
    plugin_->OnDatagram(test::Pcm(4800, 1), Loopback(40001));
    EXPECT_DOUBLE_EQ(plugin_->PcmStats()["spoken_seconds"].get<double>(), 0.0);
    // 4800 frames at 48000 per second are 0.1 s. The total still grows while the spoken time stays
    // at zero.
    EXPECT_DOUBLE_EQ(plugin_->PcmStats()["seconds"].get<double>(), 0.1);
    EXPECT_NE(plugin_->Summary().find("(disconnected)"), std::string::npos);
}

TEST_F(PluginTest, FaultsShapeTheReplies) {
    Start();
    EXPECT_EQ(Call("POST", "/standin/fault", R"({"path":"/api/v1/nope","mode":"boom"})").status,
              400);
    EXPECT_EQ(Call("POST", "/standin/fault", "not json").status, 400);
    // One request can set several faults as an array; a single object works too, as used further
    // down.
    const HttpReply set = Call("POST", "/standin/fault",
                               R"([{"path":"/api/v1/chat","mode":"hang","ms":50},
                                   {"path":"/api/v1/setNick","mode":"status500"},
                                   {"path":"/api/v1/config","mode":"close","count":1},
                                   {"path":"/api/v1/set","mode":"delay","ms":700}])");
    ASSERT_EQ(set.status, 200) << set.body;
    // Exactly four, so the two refused requests above left nothing behind.
    EXPECT_EQ(Body(set)["faults"].size(), 4u);

    const HttpReply hang = Call("POST", "/api/v1/chat", R"({"type":1,"msg":"m","target":1})");
    EXPECT_EQ(hang.action, HttpReply::Action::kHang);
    EXPECT_EQ(hang.hang_ms, 50);
    EXPECT_EQ(Call("POST", "/api/v1/setNick", R"({"nick":"X"})").status, 500);
    EXPECT_NE(plugin_->State()["nick"], "X");  // a failing plug-in did nothing
    EXPECT_EQ(Call("POST", "/api/v1/config", R"({"mode":1})").action, HttpReply::Action::kClose);
    // The fault had a count of 1 and was spent on the request before. The faults without a count
    // stay in force.
    EXPECT_EQ(Call("POST", "/api/v1/config", R"({"mode":1})").status, 200);  // count used up
    const HttpReply delayed = Call("POST", "/api/v1/set", R"({"type":0,"flag":57,"value":0})");
    // A delay only postpones the reply: the request is still carried out and answered with 200.
    EXPECT_EQ(delayed.delay_ms, 700);
    EXPECT_EQ(delayed.status, 200);
    // Faulted requests are still recorded, with the fault.
    EXPECT_EQ(Lines("requests.jsonl").front()["fault"], "hang");

    HttpReply off = Call("POST", "/standin/fault", R"({"http":"off","ms":200})");
    EXPECT_TRUE(http_switches_.empty());  // only after the reply went out
    off.after();
    ASSERT_EQ(http_switches_.size(), 1u);
    EXPECT_FALSE(http_switches_[0].on);
    EXPECT_EQ(http_switches_[0].reopen_after_ms, 200);
    Call("POST", "/standin/fault", R"({"udp":"off"})").after();
    EXPECT_EQ(udp_switches_.size(), 1u);
    // Control paths are never faulted.
    Call("POST", "/standin/fault", R"({"path":"*","mode":"status500"})");
    EXPECT_EQ(Call("GET", "/standin/state").status, 200);
    // The star covers every plug-in path, also one without a fault of its own, while the control
    // path above still answers. Otherwise a test could not clear the fault again.
    EXPECT_EQ(Call("GET", "/api/v1/channels").status, 500);
    Call("POST", "/standin/fault", R"({"clear":true})");
    EXPECT_EQ(Call("GET", "/api/v1/channels").status, 200);
}

TEST_F(PluginTest, ExitRequestRunsAfterTheReply) {
    Start();
    // An exit status has to fit in 0 to 255, so 300 is refused instead of being cut down.
    EXPECT_EQ(Call("POST", "/standin/exit?code=300").status, 400);
    HttpReply reply = Call("POST", "/standin/exit?code=7");
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(exits_.empty());
    reply.after();
    ASSERT_EQ(exits_.size(), 1u);
    EXPECT_EQ(exits_[0].code, 7);
}

TEST_F(PluginTest, StartsInTheChannelOfTheConnectUrl) {
    PluginOptions options;
    options.url =
        ParseConnectUrl("hw3server://h?port=1&nickname=N&password=&channel=Sub&channelpassword=");
    Start(std::move(options));
    // The URL gives a name and no number. "Sub" is found in the default tree, where it has id 2.
    EXPECT_EQ(plugin_->State()["channel"], 2);

    PluginOptions named;
    named.url = ParseConnectUrl("hw3server://h?port=1&nickname=N&password=&channel=Lobby%20Two");
    Start(std::move(named));
    const json channels = Body(Call("GET", "/api/v1/channels"));
    // A name that is not in the tree creates a channel at the end of the list and puts the client
    // there. %20 has been decoded to a space by then.
    EXPECT_EQ(channels.back()["name"], "Lobby Two");
    EXPECT_EQ(channels.back()["clients"][0]["nick"], "N");

    PluginOptions broken;
    broken.url = ParseConnectUrl("hw3server://h?port=x");
    Start(std::move(broken));
    // A URL that cannot be parsed does not stop the plug-in from starting. It runs without being
    // connected.
    EXPECT_FALSE(plugin_->State()["connected"].get<bool>());
}

TEST_F(PluginTest, MoveOnJoinSendsTheMoveEvent) {
    PluginOptions options;
    options.move_on_join = true;
    Start(std::move(options));
    plugin_->OnDatagram(kHello, Loopback(40001));
    Call("POST", "/api/v1/joinChannel", R"({"cid":5})");
    // The hello caused no datagram, so the single one is the move event.
    ASSERT_EQ(sent_.size(), 1u);
    EXPECT_EQ(json::parse(sent_[0].first), json({{"t", 3}, {"c", 5}}));
}

TEST(ChannelTree, FromJsonValidates) {
    std::string error;
    auto tree = ChannelTree::FromJson(
        json::parse(R"([{"id":10,"parent":0,"name":"Top","clients":[{"uid":"u1","nick":"Ann"}]},
                        {"id":11,"parent":10,"name":"Below"}])"),
        error);
    ASSERT_TRUE(tree) << error;
    // The own client is not part of the tree. ToJson adds it to the channel given by the first
    // argument, here 11, which came without a client list.
    const json out = tree->ToJson(11, "Bot");
    EXPECT_EQ(out[0]["clients"][0]["nick"], "Ann");
    EXPECT_EQ(out[1]["clients"][0]["uid"], "standin-self");
    // An object instead of a list, a channel without an id, and the same id twice.
    for (const char* bad : {R"({})", R"([{"name":"x"}])", R"([{"id":1},{"id":1}])"}) {
        EXPECT_FALSE(ChannelTree::FromJson(json::parse(bad), error)) << bad;
    }
}

}  // namespace
}  // namespace standin
