// The plug-in emulation: the simulated client state, the handling of the
// bot's datagrams and HTTP requests, the events it sends back, and the
// /standin/ test-control endpoints. Transport lives elsewhere (UdpPort,
// HttpServer), so tests can drive this class in-process.
//
// Thread safety: every public method may be called from any thread. Lock
// order: Plugin::mu_, then RecordDir's lock, then whatever `send` takes.
#pragma once

#include <boost/asio/ip/udp.hpp>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "audio_stats.h"
#include "channel_tree.h"
#include "connect_url.h"
#include "faults.h"
#include "record_dir.h"

namespace standin {

using UdpEndpoint = boost::asio::ip::udp::endpoint;

inline constexpr std::string_view kHello = "HWBOT/01::::HELO";
// The bot reads events into a buffer of this size; longer ones arrive cut.
inline constexpr size_t kMaxEventBytes = 8192;

struct HttpRequest {
    std::string method;
    std::string target;  // path and query
    std::string body;
    bool chunked = false;
    std::string content_type;  // empty when the request had none
};

struct HttpReply {
    enum class Action {
        kReply,  // write status and body (after delay_ms)
        kClose,  // close the connection without any reply
        kHang,   // never reply; close after hang_ms, or when the peer closes (0)
    };
    Action action = Action::kReply;
    int status = 200;
    std::string body;
    int64_t delay_ms = 0;
    int64_t hang_ms = 0;
    // Runs once the reply is written (or dropped): effects that must follow
    // the reply, like the disconnect, which the bot follows with SIGKILL.
    std::function<void()> after;
};

struct PluginHooks {
    // Sends one datagram from the bound port; false when the port is closed.
    std::function<bool(std::string_view, const UdpEndpoint&)> send;
    // Ends the process with `code` after `delay_ms`.
    std::function<void(int code, std::string reason, int64_t delay_ms)> request_exit;
    std::function<void(const SwitchCommand&)> switch_http;
    std::function<void(const SwitchCommand&)> switch_udp;
    // Monotonic clock in seconds.
    std::function<double()> now;
};

struct PluginOptions {
    std::string host = "127.0.0.1";
    uint16_t port = 0;
    ConnectUrl url;
    ChannelTree channels = ChannelTree::Default();
    bool capture_pcm = false;
    uint64_t pcm_max_bytes = 64ull << 20;
    bool move_on_join = false;
    std::optional<int64_t> exit_on_disconnect_ms;
};

class Plugin {
public:
    Plugin(PluginOptions options, RecordDir& records, PluginHooks hooks);

    // Datagrams from outside the loopback network are recorded and dropped.
    void OnDatagram(std::string_view bytes, const UdpEndpoint& from);
    // May block for the long-poll endpoints (until an entry arrives, the
    // wait ends, or Stop()).
    HttpReply OnRequest(const HttpRequest& request);

    void ApplyFaults(const FaultCommand& command);
    // The transports report whether they are listening, for the state view.
    void NoteTransport(bool http_on, bool udp_on);

    nlohmann::json State() const;
    nlohmann::json PcmStats() const;
    // One line for people watching: "receiving audio, -18 dBFS, 42 s".
    std::string Summary() const;

    // Wakes every long-poll; later ones return at once.
    void Stop();

private:
    struct Query;
    struct SendResult {
        int status;
        nlohmann::json body;
    };

    HttpReply HandlePluginRequest(const HttpRequest& request, const std::string& path);
    HttpReply HandleControl(const HttpRequest& request, const std::string& path,
                            const Query& query);
    HttpReply LongPoll(const std::vector<nlohmann::json>& log, const Query& query);

    // Callers hold mu_.
    SendResult SendEvent(std::string bytes, bool queue_when_unknown);
    void SetBotAddress(const UdpEndpoint& from, const char* via);
    void RecordEventSent(const std::string& bytes, const UdpEndpoint& to, bool from_queue);
    void Notify();
    nlohmann::json StateLocked(double now) const;
    std::string SummaryLocked(double now) const;
    nlohmann::json Stamp(nlohmann::json record) const;

    const PluginOptions options_;
    RecordDir& records_;
    const PluginHooks hooks_;

    mutable std::mutex mu_;
    std::condition_variable changed_;
    bool stopping_ = false;

    // Simulated client.
    bool connected_;
    uint64_t mode_ = 0;
    std::string nick_;
    int64_t channel_ = 1;
    ChannelTree channels_;
    std::map<int64_t, nlohmann::json> vars_;
    std::set<uint64_t> subscribed_channels_;
    std::set<uint64_t> subscribed_clients_;
    struct Avatar {
        uint64_t size;
        std::string sha256;
        std::string kind;
    };
    std::optional<Avatar> avatar_;

    // Link to the bot.
    std::optional<UdpEndpoint> bot_address_;
    std::vector<std::string> queued_events_;
    uint64_t hellos_ = 0;
    uint64_t foreign_datagrams_ = 0;
    uint64_t events_sent_ = 0;
    AudioStats audio_;
    double last_audio_ = -1;
    uint64_t pcm_captured_ = 0;
    bool pcm_capped_ = false;
    FaultTable faults_;
    bool http_on_ = true;
    bool udp_on_ = true;

    // In-memory copies of requests.jsonl and chat.jsonl for the long-polls.
    std::vector<nlohmann::json> requests_;
    std::vector<nlohmann::json> chat_;
    uint64_t control_seq_ = 0;
};

// Which image signature the bytes start with: "png", "jpeg", "gif" or "".
std::string ImageKind(std::string_view bytes);

std::string EndpointText(const UdpEndpoint& endpoint);

}  // namespace standin
