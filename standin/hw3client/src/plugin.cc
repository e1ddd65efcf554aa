/*
 * Plays the plug-in towards a bot: it takes datagrams and HTTP requests, updates one shared state
 * and appends what happened to JSON-lines records. OnDatagram learns the bot's address, which
 * SendEvent needs before it can send events back. OnRequest splits the HTTP traffic: paths under
 * /standin/ steer and inspect the simulation, the rest go through the fault table and then act as
 * plug-in calls. mu_ guards the state; the entry points lock it, while SetBotAddress, SendEvent,
 * RecordEventSent and the *Locked methods expect it to be held. Work that must follow a reply is
 * handed back in reply.after.
 */
#include "plugin.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>

#include "text_codec.h"

namespace standin {

using nlohmann::json;

// The decoded parameters of a query string. Pairs split at '&' and then at the first '='. A
// repeated key keeps its last value, so "a=1&&a=2" gives a = "2", and a pair with a part that
// fails to decode is dropped.
struct Plugin::Query {
    std::map<std::string, std::string> values;

    explicit Query(std::string_view text) {
        while (!text.empty()) {
            const size_t amp = text.find('&');
            const std::string_view pair = text.substr(0, amp);
            // Without a further '&' the pair has already taken all of the text, so emptying it
            // ends the loop.
            text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
            if (pair.empty()) continue;
            const size_t eq = pair.find('=');
            const auto key = FormDecode(pair.substr(0, eq));
            const auto value =
                FormDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
            if (key && value) values[*key] = *value;
        }
    }
    std::optional<std::string> Text(const std::string& key) const {
        const auto it = values.find(key);
        if (it == values.end()) return std::nullopt;
        return it->second;
    }
    // Nothing when missing; `bad` set when present but not an integer.
    std::optional<int64_t> Integer(const std::string& key, bool& bad) const {
        const auto text = Text(key);
        // An empty value, as in "wait_ms=", counts as missing and leaves `bad` alone. `bad` is
        // never cleared here, so one flag can collect the errors of several calls.
        if (!text || text->empty()) return std::nullopt;
        int64_t value = 0;
        const char* end = text->data() + text->size();
        auto [ptr, ec] = std::from_chars(text->data(), end, value);
        if (ec != std::errc() || ptr != end) {
            bad = true;
            return std::nullopt;
        }
        return value;
    }
    bool Flag(const std::string& key) const { return Text(key).value_or("") == "1"; }
};

namespace {

double RealtimeNow() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

HttpReply JsonReply(int status, const json& body) {
    HttpReply reply;
    reply.status = status;
    // With the default handler, dump throws on invalid UTF-8; this one writes the replacement
    // character, so bytes from a request cannot make the reply fail.
    reply.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
    return reply;
}

HttpReply Success() {
    return JsonReply(200, {{"success", true}});
}

// Written by hand so that "success" comes first, as in the plug-in's replies.
HttpReply Failure(int status, const std::string& error) {
    HttpReply reply;
    reply.status = status;
    // Only the error text passes through the JSON library, which adds its quotes and escapes
    // whatever it contains.
    reply.body = R"({"success":false,"error":)" +
                 json(error).dump(-1, ' ', false, json::error_handler_t::replace) + "}";
    return reply;
}

// The body as a JSON object, or nothing.
std::optional<json> ObjectBody(const std::string& body) {
    // With exceptions off, a syntax error comes back as a discarded value, which is tested next.
    json parsed = json::parse(body, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
    return parsed;
}

std::optional<uint64_t> Unsigned(const json& object, const char* key) {
    const auto it = object.find(key);
    // The parser stores integers without a minus sign as unsigned, so 5 is accepted and -5, 5.0
    // and "5" are not.
    if (it == object.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<uint64_t>();
}

std::optional<int64_t> Signed(const json& object, const char* key) {
    const auto it = object.find(key);
    // Takes both 5 and -5, since an unsigned number also counts as an integer; 5.0 is refused.
    if (it == object.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<int64_t>();
}

void PutBytes(json& record, const char* key, std::string_view bytes) {
    // The key tells a reader which form was stored: "body" holds plain text, "body_base64" holds
    // encoded bytes.
    if (IsPrintableUtf8(bytes)) {
        record[key] = std::string(bytes);
    } else {
        record[std::string(key) + "_base64"] = Base64Encode(bytes);
    }
}

// "1,2" gives {1, 2} and an empty text gives an empty list. An empty or non-numeric item, as in
// "1,x,2", sets `bad` and is skipped; `bad` is never cleared.
std::vector<uint64_t> ParseGroups(const std::string& text, bool& bad) {
    std::vector<uint64_t> groups;
    std::string_view rest = text;
    while (!rest.empty()) {
        const size_t comma = rest.find(',');
        const std::string_view item = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        uint64_t value = 0;
        auto [ptr, ec] = std::from_chars(item.data(), item.data() + item.size(), value);
        if (item.empty() || ec != std::errc() || ptr != item.data() + item.size()) {
            bad = true;
            continue;
        }
        groups.push_back(value);
    }
    return groups;
}

}  // namespace

std::string ImageKind(std::string_view bytes) {
    // substr from position 0 just shortens its result, so an empty or very short body matches
    // nothing and gives "".
    if (bytes.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return "png";
    if (bytes.substr(0, 3) == "\xff\xd8\xff") return "jpeg";
    if (bytes.substr(0, 6) == "GIF87a" || bytes.substr(0, 6) == "GIF89a") return "gif";
    return "";
}

std::string EndpointText(const UdpEndpoint& endpoint) {
    return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

Plugin::Plugin(PluginOptions options, RecordDir& records, PluginHooks hooks)
    : options_(std::move(options)),
      records_(records),
      hooks_(std::move(hooks)),
      connected_(options_.url.ok()),
      nick_(options_.url.nickname),
      channels_(options_.channels) {
    // A channel id in the URL wins over a channel name. With neither, channel_ keeps its initial
    // value.
    if (options_.url.cid) {
        channel_ = *options_.url.cid;
        channels_.Ensure(channel_);
    } else if (options_.url.channel) {
        channel_ = channels_.FindOrAdd(*options_.url.channel);
    }
}

json Plugin::Stamp(json record) const {
    // Stand-ins of several instances may share one record directory.
    record["pid"] = ::getpid();
    record["port"] = options_.port;
    // "mono" comes from the same clock as the audio timing, so records can be compared with it.
    // "time" is wall-clock time, which may jump when the system clock is set.
    record["mono"] = hooks_.now();
    record["time"] = RealtimeNow();
    return record;
}

void Plugin::Notify() {
    // Long polls on different logs share this one condition variable, so every waiter is woken and
    // checks its own log again.
    changed_.notify_all();
}

void Plugin::Stop() {
    std::lock_guard lock(mu_);
    // Set under mu_, so a long poll that has just tested its condition but is not yet asleep
    // cannot miss the wake-up.
    stopping_ = true;
    Notify();
}

void Plugin::NoteTransport(bool http_on, bool udp_on) {
    std::lock_guard lock(mu_);
    http_on_ = http_on;
    udp_on_ = udp_on;
}

void Plugin::ApplyFaults(const FaultCommand& command) {
    std::lock_guard lock(mu_);
    // Changes the fault table alone; the listener switches a command may carry are acted on by the
    // /standin/fault handler, not here.
    faults_.Apply(command);
}

// ---------------------------------------------------------------- datagrams

void Plugin::SetBotAddress(const UdpEndpoint& from, const char* via) {
    const bool changed = !bot_address_ || *bot_address_ != from;
    bot_address_ = from;
    // A change through a hello is not recorded again, as OnDatagram has just written the hello
    // itself. The string_view makes this compare characters instead of pointers.
    if (changed && std::string_view(via) != "hello") {
        records_.AppendJsonLine(
            "datagrams.jsonl",
            Stamp({{"kind", "bot-address"}, {"from", EndpointText(from)}, {"via", via}}));
    }
    std::vector<std::string> queued;
    // The queue is emptied first so that events that fail can go back into it during the loop,
    // still in order. If B of A, B, C fails, A and C are sent and B waits for the next call. A
    // repeated hello from the same address therefore retries it.
    queued.swap(queued_events_);
    for (const std::string& event : queued) {
        if (hooks_.send && hooks_.send(event, from)) {
            RecordEventSent(event, from, true);
        } else {
            queued_events_.push_back(event);
        }
    }
}

void Plugin::OnDatagram(std::string_view bytes, const UdpEndpoint& from) {
    std::lock_guard lock(mu_);
    const double now = hooks_.now();
    // Tested before anything else, so a datagram from another machine can neither become the bot's
    // address nor count as audio.
    if (!from.address().is_loopback()) {
        // Events go back to the sender; the stand-in talks to nothing but this machine.
        ++foreign_datagrams_;
        records_.AppendJsonLine("datagrams.jsonl", Stamp({{"kind", "foreign-datagram-dropped"},
                                                          {"from", EndpointText(from)},
                                                          {"length", bytes.size()}}));
        return;
    }
    // Only an exact match is a hello; any other loopback datagram is treated as audio.
    if (bytes == kHello) {
        ++hellos_;
        records_.AppendJsonLine(
            "datagrams.jsonl",
            Stamp({{"kind", "hello"}, {"from", EndpointText(from)}, {"seq", hellos_}}));
        SetBotAddress(from, "hello");
        Notify();
        return;
    }
    if (!bot_address_ || *bot_address_ != from) SetBotAddress(from, "audio");
    // Marks the start of a stream instead of recording each datagram: the first one, or one after
    // a gap of more than a second. With audio at 10.0, 10.9 and 12.0, the first and the last are
    // marked. A negative last_audio_ means none has arrived yet.
    if (last_audio_ < 0 || now - last_audio_ > 1.0) {
        records_.AppendJsonLine("datagrams.jsonl", Stamp({{"kind", "audio-start"},
                                                          {"from", EndpointText(from)},
                                                          {"length", bytes.size()}}));
    }
    last_audio_ = now;
    // A refused frame is recorded but still goes on to the capture below, so pcm.raw can hold it
    // too.
    if (!audio_.Add(bytes, now, connected_)) {
        records_.AppendJsonLine("datagrams.jsonl", Stamp({{"kind", "frame-violation"},
                                                          {"from", EndpointText(from)},
                                                          {"length", bytes.size()}}));
    }
    if (options_.capture_pcm && !pcm_capped_) {
        std::string_view part = bytes;
        // Cuts the datagram that crosses the limit. With a limit of 1000 and 900 bytes captured, a
        // 160-byte datagram adds 100 bytes and sets the cap, and later ones skip this block.
        if (pcm_captured_ + part.size() > options_.pcm_max_bytes) {
            part = part.substr(0, options_.pcm_max_bytes - pcm_captured_);
            pcm_capped_ = true;
        }
        // The part is empty when the limit was already reached exactly. A negative offset means
        // nothing was stored, so the count stays as it is and the index line gets "captured" 0 and
        // no "offset".
        const long long offset = part.empty() ? -1 : records_.AppendBytes("pcm.raw", part);
        if (offset >= 0) pcm_captured_ += part.size();
        // Each index line ties one datagram to its place in pcm.raw; "length" is its full size and
        // "captured" what was kept of it.
        json index = {{"length", bytes.size()}, {"captured", offset >= 0 ? part.size() : 0}};
        if (offset >= 0) index["offset"] = offset;
        if (pcm_capped_) index["capped"] = true;
        records_.AppendJsonLine("pcm-index.jsonl", Stamp(std::move(index)));
    }
}

void Plugin::RecordEventSent(const std::string& bytes, const UdpEndpoint& to, bool from_queue) {
    // Called only after a successful send, so events still waiting in the queue are not counted.
    ++events_sent_;
    json record = {{"kind", "event"},
                   {"to", EndpointText(to)},
                   {"length", bytes.size()},
                   {"queued", from_queue}};
    PutBytes(record, "data", bytes);
    records_.AppendJsonLine("datagrams.jsonl", Stamp(std::move(record)));
}

// The reply status doubles as the result for callers: 200 for sent or queued, 409 when there is no
// address and queueing was not asked for, 503 when the send failed. Queueing covers only the
// unknown address; an event whose send fails here is not kept.
Plugin::SendResult Plugin::SendEvent(std::string bytes, bool queue_when_unknown) {
    if (!bot_address_) {
        if (!queue_when_unknown)
            return {409, {{"success", false}, {"error", "bot address unknown"}}};
        queued_events_.push_back(std::move(bytes));
        return {200, {{"success", true}, {"queued", true}}};
    }
    if (!hooks_.send || !hooks_.send(bytes, *bot_address_)) {
        return {503, {{"success", false}, {"error", "udp port closed"}}};
    }
    RecordEventSent(bytes, *bot_address_, false);
    return {200, {{"success", true}, {"sent", true}, {"length", bytes.size()}}};
}

// ---------------------------------------------------------------- requests

HttpReply Plugin::OnRequest(const HttpRequest& request) {
    const size_t question = request.target.find('?');
    // Without a '?', `question` is npos and substr returns the whole target.
    const std::string path = request.target.substr(0, question);
    if (path.rfind("/standin/", 0) == 0) {
        const Query query(question == std::string::npos
                              ? std::string_view()
                              : std::string_view(request.target).substr(question + 1));
        {
            // The lock covers only the record. It must be released before HandleControl, which
            // locks mu_ itself or passes on to LongPoll, which does the same.
            std::lock_guard lock(mu_);
            json record = {{"seq", ++control_seq_},
                           {"method", request.method},
                           {"path", request.target},
                           {"length", request.body.size()}};
            // At most 4096 bytes of a control body are recorded; "length" above still gives the
            // full size.
            PutBytes(record, "body", request.body.substr(0, 4096));
            records_.AppendJsonLine("control.jsonl", Stamp(std::move(record)));
        }
        return HandleControl(request, path, query);
    }
    return HandlePluginRequest(request, path);
}

HttpReply Plugin::HandlePluginRequest(const HttpRequest& request, const std::string& path) {
    std::unique_lock lock(mu_);
    // Taken before the record is built, so that the record can name the fault that hit this
    // request.
    const Fault fault = faults_.Take(path);

    // "seq" starts at 1 and equals the size of the log after the push, so the last "seq" a reader
    // has seen can serve as the next "since" of a long poll.
    json record = {{"seq", requests_.size() + 1}, {"method", request.method},
                   {"path", request.target},      {"length", request.body.size()},
                   {"chunked", request.chunked},  {"content_type", request.content_type}};
    PutBytes(record, "body", request.body);
    if (fault.mode != FaultMode::kNone) record["fault"] = FaultModeName(fault.mode);
    // Stamped once, so the file and the in-memory log hold the same times.
    record = Stamp(std::move(record));
    records_.AppendJsonLine("requests.jsonl", record);
    requests_.push_back(std::move(record));
    Notify();

    // Close, hang and status500 return here, so the request is on record but changes no state. A
    // delayed request is carried out normally and only its reply is marked.
    switch (fault.mode) {
        case FaultMode::kClose: {
            HttpReply reply;
            reply.action = HttpReply::Action::kClose;
            return reply;
        }
        case FaultMode::kHang: {
            HttpReply reply;
            reply.action = HttpReply::Action::kHang;
            reply.hang_ms = fault.ms;
            return reply;
        }
        case FaultMode::kStatus500:
            return Failure(500, "fault status500");
        case FaultMode::kDelay:
        case FaultMode::kNone:
            break;
    }

    auto finish = [&fault](HttpReply reply) {
        // Only notes the delay in the reply; waiting here would hold mu_ and block every other
        // request and datagram.
        if (fault.mode == FaultMode::kDelay) reply.delay_ms = fault.ms;
        return reply;
    };
    const std::string& method = request.method;
    const bool post = method == "POST";

    if (post && path == "/api/v1/disconnect") {
        HttpReply reply = Success();
        // Recorded before the reply goes out: a bot kills the client as soon
        // as it has the answer, which may be before anything after it runs.
        records_.AppendJsonLine("lifecycle.jsonl", Stamp({{"event", "disconnected"}}));
        // Takes mu_ again because it is meant to run after this function has returned and released
        // it. Run earlier on this thread, it would lock up. It captures `this`, so the Plugin must
        // outlive the call.
        reply.after = [this] {
            std::lock_guard inner(mu_);
            connected_ = false;
            if (options_.exit_on_disconnect_ms && hooks_.request_exit) {
                hooks_.request_exit(0, "exit after disconnect", *options_.exit_on_disconnect_ms);
            }
        };
        return finish(std::move(reply));
    }
    if (path == "/api/v1/channels" && method == "GET") {
        return finish(JsonReply(200, channels_.ToJson(channel_, nick_)));
    }
    if (path == "/api/v1/avatar" && method == "DELETE") {
        avatar_.reset();
        return finish(Success());
    }
    if (path == "/api/v1/avatar" && post) {
        const std::string kind = ImageKind(request.body);
        // A refused image is answered with status 200 and "success" false, so a caller has to read
        // the body to notice; the JSON calls below use 400.
        if (kind.empty()) return finish(Failure(200, "not a PNG, JPEG or GIF image"));
        avatar_ = Avatar{request.body.size(), Sha256Hex(request.body), kind};
        return finish(Success());
    }

    // Unknown paths and methods are turned away before the body is parsed, so they get 404 even
    // with a broken body. The chat code at the end has no path test of its own and relies on this
    // set: a path added here needs its own branch above that code, or it is handled as chat.
    static const std::set<std::string> kJsonPosts = {
        "/api/v1/config", "/api/v1/subscribe",   "/api/v1/unsubscribe", "/api/v1/setNick",
        "/api/v1/set",    "/api/v1/joinChannel", "/api/v1/chat"};
    if (!post || !kJsonPosts.count(path)) return finish(Failure(404, "not found"));
    const auto body = ObjectBody(request.body);
    if (!body) return finish(Failure(400, "body is not a JSON object"));

    if (path == "/api/v1/config") {
        const auto mode = Unsigned(*body, "mode");
        if (!mode) return finish(Failure(400, "mode must be an unsigned integer"));
        mode_ = *mode;
        return finish(Success());
    }
    if (path == "/api/v1/subscribe" || path == "/api/v1/unsubscribe") {
        const bool add = path == "/api/v1/subscribe";
        const auto channel = Unsigned(*body, "channel");
        const auto client = Unsigned(*body, "client");
        // One body may name both a channel and a client, and then both are changed. The targets
        // are kept as sets, so subscribing twice counts once.
        if (!channel && !client) return finish(Failure(400, "channel or client required"));
        // insert and erase return different types, and the casts to void let both stand in one
        // conditional expression.
        if (channel)
            add ? void(subscribed_channels_.insert(*channel))
                : void(subscribed_channels_.erase(*channel));
        if (client)
            add ? void(subscribed_clients_.insert(*client))
                : void(subscribed_clients_.erase(*client));
        return finish(Success());
    }
    if (path == "/api/v1/setNick") {
        const auto nick = body->find("nick");
        if (nick == body->end() || !nick->is_string())
            return finish(Failure(400, "nick must be a text"));
        nick_ = nick->get<std::string>();
        return finish(Success());
    }
    if (path == "/api/v1/set") {
        const auto type = Signed(*body, "type");
        const auto flag = Signed(*body, "flag");
        const auto value = body->find("value");
        // The order matters: `value` is used only after it is known to exist. Type 0 goes with an
        // integer and type 1 with a text; {"type":1,"flag":3,"value":7} is refused.
        const bool valid =
            type && flag && value != body->end() &&
            ((*type == 0 && value->is_number_integer()) || (*type == 1 && value->is_string()));
        if (!valid)
            return finish(Failure(400, "expected type 0 with an integer or type 1 with a text"));
        // A later value for the same flag replaces the earlier one, even if its type differs.
        vars_[*flag] = *value;
        return finish(Success());
    }
    if (path == "/api/v1/joinChannel") {
        const auto cid = Signed(*body, "cid");
        if (!cid) return finish(Failure(400, "cid must be an integer"));
        channel_ = *cid;
        channels_.Ensure(channel_);
        if (options_.move_on_join) {
            // Not queued when the bot's address is unknown. A failure is only recorded: the join
            // itself has taken effect and is still answered with success. For cid 5 the event
            // holds "t" 3 and "c" 5.
            const SendResult sent = SendEvent(json({{"t", 3}, {"c", *cid}}).dump(), false);
            if (sent.status != 200) {
                records_.AppendJsonLine("lifecycle.jsonl",
                                        Stamp({{"event", "move-on-join not sent"},
                                               {"reason", sent.body.value("error", "")}}));
            }
        }
        return finish(Success());
    }
    // /api/v1/chat
    const auto type = Signed(*body, "type");
    const auto msg = body->find("msg");
    const auto target = Unsigned(*body, "target");
    // Presence is tested before each use, since reading a missing optional or the end iterator is
    // undefined.
    if (!type || (*type != 1 && *type != 2) || msg == body->end() || !msg->is_string() || !target) {
        return finish(Failure(400, "expected type 1 or 2, msg and target"));
    }
    // "channel" is the channel we are in when the message arrives, which is separate from the
    // requested "target".
    json line = {{"seq", chat_.size() + 1},
                 {"type", *type},
                 {"kind", *type == 1 ? "private" : "channel"},
                 {"target", *target},
                 {"msg", msg->get<std::string>()},
                 {"channel", channel_}};
    line = Stamp(std::move(line));
    records_.AppendJsonLine("chat.jsonl", line);
    chat_.push_back(std::move(line));
    Notify();
    return finish(Success());
}

// Waits until the log holds more than `since` entries, the time is up or Stop is called, then
// returns the new entries. `log` is requests_ or chat_ by reference, so it may be read only under
// mu_, which the caller must not hold.
HttpReply Plugin::LongPoll(const std::vector<json>& log, const Query& query) {
    bool bad = false;
    const int64_t since = std::max<int64_t>(0, query.Integer("since", bad).value_or(0));
    // The wait is held between 0 and 120000 ms; 0 returns at once with whatever is there.
    const int64_t wait_ms =
        std::clamp<int64_t>(query.Integer("wait_ms", bad).value_or(0), 0, 120000);
    if (bad) return Failure(400, "since and wait_ms must be integers");
    std::unique_lock lock(mu_);
    // A fixed deadline, so wake-ups caused by the other log do not prolong the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    changed_.wait_until(lock, deadline,
                        [&] { return stopping_ || static_cast<int64_t>(log.size()) > since; });
    json entries = json::array();
    // `since` is the number of entries already seen. With 5 entries, since=3 returns the fourth
    // and fifth, and "last" 5 is the next "since". The min keeps a value beyond the end, such as
    // 9, from indexing past the log.
    for (size_t i = static_cast<size_t>(std::min<int64_t>(since, log.size())); i < log.size();
         ++i) {
        entries.push_back(log[i]);
    }
    return JsonReply(200, {{"last", log.size()}, {"entries", std::move(entries)}});
}

HttpReply Plugin::HandleControl(const HttpRequest& request, const std::string& path,
                                const Query& query) {
    const bool post = request.method == "POST";
    const bool get = request.method == "GET";
    auto event_reply = [](const SendResult& result) {
        return JsonReply(result.status, result.body);
    };
    // For the prefix "/standin/move/", the path "/standin/move/12" gives 12 and "-1" is accepted
    // as well; an empty suffix or "12x" gives nothing.
    auto numeric_suffix = [&path](std::string_view prefix) -> std::optional<int64_t> {
        if (path.rfind(prefix, 0) != 0) return std::nullopt;
        const std::string_view digits = std::string_view(path).substr(prefix.size());
        int64_t value = 0;
        auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size()) {
            return std::nullopt;
        }
        return value;
    };
    const bool queue = query.Flag("queue");

    // These two come before the lock below because LongPoll locks mu_ itself and may wait for
    // minutes.
    if (get && path == "/standin/requests") return LongPoll(requests_, query);
    if (get && path == "/standin/chatlog") return LongPoll(chat_, query);

    std::lock_guard lock(mu_);
    if (get && path == "/standin/state") return JsonReply(200, StateLocked(hooks_.now()));
    if (get && path == "/standin/pcm/stats") return JsonReply(200, audio_.ToJson(hooks_.now()));

    if (post && path == "/standin/event") return event_reply(SendEvent(request.body, queue));
    if (post && path == "/standin/signal") return event_reply(SendEvent(R"({"t":0})", queue));
    if (post && path.rfind("/standin/talkers/", 0) == 0) {
        const auto count = numeric_suffix("/standin/talkers/");
        if (!count) return Failure(400, "talkers needs a number");
        return event_reply(SendEvent(json({{"t", 2}, {"c", *count}}).dump(), queue));
    }
    if (post && path.rfind("/standin/move/", 0) == 0) {
        const auto channel = numeric_suffix("/standin/move/");
        if (!channel) return Failure(400, "move needs a channel id");
        const SendResult sent = SendEvent(json({{"t", 3}, {"c", *channel}}).dump(), queue);
        // A queued event also has status 200, so the channel changes even if the bot has not been
        // told yet. After 409 or 503 it stays as it was.
        if (sent.status == 200) {
            channel_ = *channel;  // the simulated server moved us
            channels_.Ensure(channel_);
        }
        return event_reply(sent);
    }
    if (post && path == "/standin/chat") {
        bool bad = false;
        const int64_t mode = query.Integer("mode", bad).value_or(1);
        const int64_t id = query.Integer("id", bad).value_or(2);
        // Without a "channel" parameter the message comes from the channel we are in.
        const int64_t channel = query.Integer("channel", bad).value_or(channel_);
        const auto groups = ParseGroups(query.Text("groups").value_or(""), bad);
        // `bad` has collected the errors of all four reads above, so one test is enough.
        if (bad) return Failure(400, "mode, id, channel and groups must be integers");
        const json event = {{"t", 1},
                            {"m", mode},
                            {"i", id},
                            {"u", query.Text("uid").value_or("standin-user")},
                            {"n", query.Text("nick").value_or("StandinUser")},
                            {"msg", request.body},
                            {"c", channel},
                            {"g", groups}};
        std::string text = event.dump(-1, ' ', false, json::error_handler_t::replace);
        // Measured on the finished JSON, so escapes and the other fields count too; a text of
        // exactly kMaxEventBytes still passes.
        if (text.size() > kMaxEventBytes) {
            return Failure(413, "event longer than 8192 bytes; use /standin/event for that");
        }
        return event_reply(SendEvent(std::move(text), queue));
    }
    if (post && path == "/standin/fault") {
        const json body = json::parse(request.body, nullptr, false);
        std::string error;
        const auto command = body.is_discarded() ? std::nullopt : ParseFaultCommand(body, error);
        // `error` is still empty when the body could not be parsed at all, because
        // ParseFaultCommand was not called then.
        if (!command) return Failure(400, error.empty() ? "body is not JSON" : error);
        // Path faults take effect at once, and the reply already shows the new table.
        faults_.Apply(*command);
        records_.AppendJsonLine("lifecycle.jsonl", Stamp({{"event", "fault"}, {"command", body}}));
        HttpReply reply = JsonReply(200, {{"success", true}, {"faults", faults_.ToJson()}});
        // Listener changes follow the reply, which must still go out.
        reply.after = [this, command = *command] {
            if (command.http && hooks_.switch_http) hooks_.switch_http(*command.http);
            if (command.udp && hooks_.switch_udp) hooks_.switch_udp(*command.udp);
        };
        return reply;
    }
    if (post && path == "/standin/exit") {
        bool bad = false;
        const int64_t code = query.Integer("code", bad).value_or(0);
        // The range check also makes the later cast to int lossless.
        if (bad || code < 0 || code > 255) return Failure(400, "code must be 0 to 255");
        HttpReply reply = Success();
        reply.after = [this, code] {
            if (hooks_.request_exit) hooks_.request_exit(static_cast<int>(code), "exit request", 0);
        };
        return reply;
    }
    return Failure(404, "not found");
}

// ---------------------------------------------------------------- state

nlohmann::json Plugin::State() const {
    std::lock_guard lock(mu_);
    // StateLocked and SummaryLocked take no lock themselves: locking mu_ a second time on the same
    // thread would hang.
    return StateLocked(hooks_.now());
}

nlohmann::json Plugin::PcmStats() const {
    std::lock_guard lock(mu_);
    return audio_.ToJson(hooks_.now());
}

std::string Plugin::Summary() const {
    std::lock_guard lock(mu_);
    return SummaryLocked(hooks_.now());
}

std::string Plugin::SummaryLocked(double now) const {
    // The cases are tried in order: an unknown bot address comes first, then audio within the last
    // second, then the total so far. A typical text is "receiving audio, -20 dBFS, 12 s".
    const auto level = audio_.LastSecond(now);
    // Rounded to the nearest second, so 59.6 shows as 60.
    const long seconds = std::lround(audio_.seconds());
    std::string text;
    if (!bot_address_) {
        text = "waiting for the bot's hello";
    } else if (level.receiving) {
        // A null level has no number to print and is shown as "silence".
        const json dbfs = AudioStats::Dbfs(level.rms);
        text = "receiving audio, " +
               (dbfs.is_null() ? std::string("silence")
                               : std::to_string(std::lround(dbfs.get<double>())) + " dBFS") +
               ", " + std::to_string(seconds) + " s";
    } else {
        text = "no audio now, " + std::to_string(seconds) + " s received";
    }
    if (!connected_) text += " (disconnected)";
    return text;
}

nlohmann::json Plugin::StateLocked(double now) const {
    json vars = json::object();
    // JSON object keys must be texts, so the numeric flags are converted.
    for (const auto& [flag, value] : vars_) vars[std::to_string(flag)] = value;
    const json avatar =
        avatar_
            ? json{{"size", avatar_->size}, {"sha256", avatar_->sha256}, {"kind", avatar_->kind}}
            : json();
    // Built under a single lock, so the counters, the summary and the settings belong to the same
    // moment. Values not known yet, such as the avatar or the bot's address, appear as null
    // instead of being left out.
    return {
        {"pid", ::getpid()},
        {"host", options_.host},
        {"port", options_.port},
        {"summary", SummaryLocked(now)},
        {"connected", connected_},
        {"mode", mode_},
        {"nick", nick_},
        {"channel", channel_},
        {"commander", vars_.count(57) ? vars_.at(57) : json()},
        {"vars", std::move(vars)},
        {"subscriptions", {{"channels", subscribed_channels_}, {"clients", subscribed_clients_}}},
        {"avatar", avatar},
        {"bot_address", bot_address_ ? json(EndpointText(*bot_address_)) : json()},
        {"hellos", hellos_},
        {"foreign_datagrams", foreign_datagrams_},
        {"events_sent", events_sent_},
        {"events_queued", queued_events_.size()},
        {"requests", requests_.size()},
        {"chat_messages", chat_.size()},
        {"audio", audio_.ToJson(now)},
        {"pcm_capture",
         {{"on", options_.capture_pcm}, {"bytes", pcm_captured_}, {"capped", pcm_capped_}}},
        {"http", http_on_ ? "on" : "off"},
        {"udp", udp_on_ ? "on" : "off"},
        {"faults", faults_.ToJson()},
        {"url", options_.url.ToJson()},
        {"mono", now},
    };
}

}  // namespace standin
