/*
 * Runs the simulated client from launch to exit. RunStandin prepares the settings database and the
 * record directory, gathers the launch facts, binds the ports and then stays in App::Loop. App
 * connects the plug-in to the UDP and HTTP transports through callbacks. Those callbacks don't end
 * the process or schedule a reopening themselves: they store a deadline under a mutex and wake the
 * loop through a pipe. Signals reach the loop through a second pipe, so shutdown always runs on
 * the loop's thread.
 */
#include "standin_app.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

#include "channel_tree.h"
#include "connect_url.h"
#include "faults.h"
#include "http_server.h"
#include "identity_file.h"
#include "launch_env.h"
#include "plugin.h"
#include "process_facts.h"
#include "record_dir.h"
#include "settings_db.h"
#include "udp_port.h"

extern char** environ;

namespace standin {
namespace {

using nlohmann::json;

// Written by the signal handler, read by the main loop.
int g_signal_pipe[2] = {-1, -1};

// Does nothing but write(2), which is allowed in a signal handler, and restores errno for the code
// it interrupted. If the pipe is full the byte is lost, which does no harm because earlier ones
// already wait there.
void OnTerminate(int signal) {
    const unsigned char byte = static_cast<unsigned char>(signal);
    const int saved = errno;
    [[maybe_unused]] ssize_t n = ::write(g_signal_pipe[1], &byte, 1);
    errno = saved;
}

bool InstallSignalHandlers() {
    // The pipe must exist before the handlers, which write to it. Non-blocking mode keeps a
    // handler from hanging on a full pipe.
    if (::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    struct sigaction action {};
    action.sa_handler = OnTerminate;
    sigemptyset(&action.sa_mask);
    // poll(2) is not restarted even with this flag, so a signal still interrupts the loop's wait.
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    // Peers close replies unread; a write to them must fail, not kill us.
    std::signal(SIGPIPE, SIG_IGN);
    return true;
}

// The plug-in library beside the executable must load, as the real client
// would load it.
json CheckPluginLibrary(const json& exe) {
    // An unknown executable leaves dir empty, and the path becomes
    // "/plugins/libcastlink_plugin.so".
    std::string dir = exe.is_string() ? exe.get<std::string>() : std::string();
    dir = dir.substr(0, dir.rfind('/'));
    const std::string path = dir + "/plugins/libcastlink_plugin.so";
    json out = {{"path", path}};
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        out["loaded"] = false;
        const char* error = ::dlerror();
        out["error"] = error ? error : "unknown";
        return out;
    }
    out["loaded"] = true;
    using NameFn = const char* (*)();
    // The symbol is optional; without it the library still counts as loaded and "name" is left
    // out.
    if (auto name = reinterpret_cast<NameFn>(::dlsym(handle, "castlink_plugin_name"))) {
        // JSON copies the text here, before dlclose can unmap the memory it lies in.
        out["name"] = name();
    }
    ::dlclose(handle);
    return out;
}

// Expects the program, the flag, the URL and nothing more. Deviations are recorded and do not stop
// the start: with no arguments at all, two flags are set and as_expected is false.
json ArgvFacts(int argc, char** argv) {
    json args = json::array();
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    json flags = json::array();
    if (argc < 2 || std::string(argv[1]) != "-nosingleinstance") {
        flags.push_back("first argument is not -nosingleinstance");
    }
    if (argc < 3) flags.push_back("no connect URL");
    json extra = json::array();
    for (int i = 3; i < argc; ++i) extra.push_back(argv[i]);
    if (!extra.empty()) flags.push_back("extra arguments the bot never sends");
    // Taken before flags is moved into the result below.
    const bool as_expected = flags.empty();
    return {{"argv", std::move(args)},
            {"extra", std::move(extra)},
            {"flags", std::move(flags)},
            {"as_expected", as_expected}};
}

// Falls back to the default tree on any problem and puts the reason into facts, so a bad file does
// not prevent the start. With no file named, facts gets no "channels" entry.
ChannelTree LoadChannels(const std::string& file, json& facts) {
    if (file.empty()) return ChannelTree::Default();
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    const json parsed = json::parse(text.str(), nullptr, false);
    // An empty file can be opened, so it is reported as not JSON rather than as unreadable.
    std::string error = !in ? "cannot read " + file : "";
    if (error.empty() && parsed.is_discarded()) error = "not JSON: " + file;
    if (error.empty()) {
        if (auto tree = ChannelTree::FromJson(parsed, error)) {
            facts["channels"] = {{"file", file}, {"ok", true}};
            return *tree;
        }
    }
    facts["channels"] = {{"file", file}, {"ok", false}, {"error", error}};
    return ChannelTree::Default();
}

// Lets other threads wake the main loop.
class WakePipe {
public:
    // Non-blocking, so a thread that wakes the loop cannot stall when the pipe is full; the unread
    // bytes already guarantee a wake-up.
    WakePipe() { ok_ = ::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) == 0; }
    ~WakePipe() {
        if (!ok_) return;
        ::close(fds_[0]);
        ::close(fds_[1]);
    }
    WakePipe(const WakePipe&) = delete;
    WakePipe& operator=(const WakePipe&) = delete;
    bool ok() const { return ok_; }
    int read_end() const { return fds_[0]; }
    int write_end() const { return fds_[1]; }

private:
    int fds_[2] = {-1, -1};
    bool ok_ = false;
};

class App {
public:
    // The hooks capture this and use udp_ and http_, which are constructed after plugin_. Those
    // hooks must therefore not run until the constructor has finished. env and records are held by
    // reference and must outlive the App.
    App(const LaunchEnv& env, RecordDir& records, PluginOptions options)
        : env_(env),
          records_(records),
          plugin_(std::move(options), records,
                  PluginHooks{[this](std::string_view bytes, const UdpEndpoint& to) {
                                  return udp_.Send(bytes, to);
                              },
                              [this](int code, std::string reason, int64_t delay_ms) {
                                  RequestExit(code, std::move(reason), delay_ms);
                              },
                              [this](const SwitchCommand& command) { SwitchHttp(command); },
                              [this](const SwitchCommand& command) { SwitchUdp(command); },
                              MonotonicSeconds}),
          udp_(env.host, env.bot_port,
               [this](std::string_view bytes, const UdpEndpoint& from) {
                   plugin_.OnDatagram(bytes, from);
               }),
          http_(env.host, env.bot_port,
                [this](const HttpRequest& request) { return plugin_.OnRequest(request); }) {}

    Plugin& plugin() { return plugin_; }
    int udp_receive_buffer() const { return udp_.receive_buffer(); }

    // Opens both ports or neither: if HTTP fails, the UDP port is closed again. An empty string
    // means success.
    std::string Bind() {
        std::string error = udp_.Open();
        if (error.empty()) error = http_.Open();
        if (!error.empty()) udp_.Close();
        return error;
    }

    // Serves until told to end; returns the exit status.
    int Loop(int wake_fd) {
        // The time limit is an ordinary exit request, so an earlier one from elsewhere still wins.
        if (env_.exit_after_ms) RequestExit(kExitOk, "STANDIN_EXIT_AFTER_MS", *env_.exit_after_ms);
        WriteState();
        double next_state = MonotonicSeconds() + 1.0;
        for (;;) {
            const double now = MonotonicSeconds();
            double wake_at = next_state;
            std::optional<std::pair<int, std::string>> exit_now;
            bool reopen_http = false, reopen_udp = false;
            {
                // Due work is only picked out under the lock and carried out after it is released,
                // because reopening and finishing call into the plug-in and the transports, which
                // take locks of their own.
                std::lock_guard lock(mu_);
                if (exit_at_ && *exit_at_ <= now) exit_now.emplace(exit_code_, exit_reason_);
                if (http_reopen_at_ && *http_reopen_at_ <= now) {
                    reopen_http = true;
                    // Cleared before the attempt, so a reopening that fails is noted but not
                    // repeated.
                    http_reopen_at_.reset();
                }
                if (udp_reopen_at_ && *udp_reopen_at_ <= now) {
                    reopen_udp = true;
                    udp_reopen_at_.reset();
                }
                for (const auto& at : {exit_at_, http_reopen_at_, udp_reopen_at_}) {
                    if (at) wake_at = std::min(wake_at, *at);
                }
            }
            // An exit that is due goes ahead of a reopening due at the same moment.
            if (exit_now) return Finish(exit_now->first, exit_now->second);
            if (reopen_http) OpenHttp();
            if (reopen_udp) OpenUdp();
            if (now >= next_state) {
                WriteState();
                // Counted from now rather than from the missed time, so a stall is not followed by
                // a burst of writes. The loop then restarts to read the clock again, since writing
                // took time.
                next_state = now + 1.0;
                continue;
            }
            pollfd waiting[2] = {{g_signal_pipe[0], POLLIN, 0}, {wake_fd, POLLIN, 0}};
            // The extra millisecond makes up for the cut-off fraction, which could otherwise wake
            // the loop just before the deadline and make it spin. A deadline 0.25 s away gives 251
            // ms.
            const int timeout = static_cast<int>(std::max(0.0, (wake_at - now) * 1000.0)) + 1;
            // A timeout and an interrupted wait are handled alike: the top of the loop rechecks
            // the deadlines, and a signal byte stays in the pipe for the next poll.
            if (::poll(waiting, 2, timeout) <= 0) continue;
            unsigned char byte = 0;
            // The byte is the signal number. Just SIGINT and SIGTERM have this handler, so
            // anything but SIGINT is SIGTERM.
            if ((waiting[0].revents & POLLIN) && ::read(g_signal_pipe[0], &byte, 1) == 1) {
                return Finish(kExitOk, byte == SIGINT ? "SIGINT" : "SIGTERM");
            }
            if (waiting[1].revents & POLLIN) {
                // Wake bytes carry no data. If more than 64 are waiting, the pipe stays readable
                // and the loop goes round once more.
                char drain[64];
                [[maybe_unused]] ssize_t n = ::read(wake_fd, drain, sizeof drain);
            }
        }
    }

    // Call before the first request can arrive. Without a descriptor the wake-up write fails
    // unnoticed, and a request waits until the loop next looks.
    void SetWakeFd(int fd) { wake_fd_ = fd; }

private:
    void Wake() {
        const char byte = 1;
        [[maybe_unused]] ssize_t n = ::write(wake_fd_, &byte, 1);
    }

    // The earliest deadline wins and brings its own code and reason. With an exit 5000 ms away, a
    // request for 1000 ms replaces it, while one for 8000 ms is dropped entirely; on a tie the
    // first stays.
    void RequestExit(int code, std::string reason, int64_t delay_ms) {
        std::lock_guard lock(mu_);
        const double at = MonotonicSeconds() + delay_ms / 1000.0;
        if (!exit_at_ || at < *exit_at_) {
            exit_at_ = at;
            exit_code_ = code;
            exit_reason_ = std::move(reason);
        }
        Wake();
    }

    void SwitchHttp(const SwitchCommand& command) {
        if (command.on) {
            OpenHttp();
            return;
        }
        // Closed before Note, which asks the transports for their present state.
        http_.CloseListener();
        Note("http-off");
        std::lock_guard lock(mu_);
        // With a delay of zero or less the listener stays closed until a later command turns it
        // on.
        if (command.reopen_after_ms > 0) {
            http_reopen_at_ = MonotonicSeconds() + command.reopen_after_ms / 1000.0;
            Wake();
        }
    }

    // Works like SwitchHttp with a deadline of its own, so the two transports can be off for
    // different times.
    void SwitchUdp(const SwitchCommand& command) {
        if (command.on) {
            OpenUdp();
            return;
        }
        udp_.Close();
        Note("udp-off");
        std::lock_guard lock(mu_);
        if (command.reopen_after_ms > 0) {
            udp_reopen_at_ = MonotonicSeconds() + command.reopen_after_ms / 1000.0;
            Wake();
        }
    }

    void OpenHttp() {
        const std::string error = http_.Open();
        Note(error.empty() ? "http-on" : "http-reopen-failed", error);
    }

    void OpenUdp() {
        const std::string error = udp_.Open();
        Note(error.empty() ? "udp-on" : "udp-reopen-failed", error);
    }

    void Note(const std::string& event, const std::string& error = "") {
        // The state comes from the transports, not from the event name, so a failed reopening is
        // still shown as off.
        plugin_.NoteTransport(http_.IsListening(), udp_.IsOpen());
        json record = {{"event", event}, {"mono", MonotonicSeconds()}, {"time", RealtimeSeconds()}};
        if (!error.empty()) record["error"] = error;
        records_.AppendJsonLine("lifecycle.jsonl", record);
    }

    // Replaces the state files as a whole, so a reader sees either the previous state or the new
    // one, at most about a second old while the loop runs freely.
    void WriteState() {
        const json state = plugin_.State();
        records_.WriteJsonAtomic("state.json", state);
        // Several stand-ins may share one record directory.
        records_.WriteJsonAtomic("state-" + std::to_string(env_.bot_port) + ".json", state);
    }

    // Writes the records before stopping anything, so a kill during shutdown still leaves the exit
    // documented. Runs on the loop's thread, and its return value becomes the exit status.
    int Finish(int code, const std::string& reason) {
        const json record = {
            {"event", "exit"},          {"pid", ::getpid()},     {"code", code},
            {"reason", reason},         {"port", env_.bot_port}, {"mono", MonotonicSeconds()},
            {"time", RealtimeSeconds()}};
        // A signal is logged as "term" in place of "exit"; the exit file further down says "exit"
        // in both cases.
        if (reason == "SIGTERM" || reason == "SIGINT") {
            json term = record;
            term["event"] = "term";
            records_.AppendJsonLine("lifecycle.jsonl", term);
        } else {
            records_.AppendJsonLine("lifecycle.jsonl", record);
        }
        WriteState();
        records_.WriteJsonAtomic("exit-" + std::to_string(::getpid()) + ".json", record);
        // Long-polls are released before the HTTP server stops, since their handlers may still be
        // blocked inside the plug-in.
        plugin_.Stop();
        http_.Stop();
        udp_.Close();
        return code;
    }

    const LaunchEnv& env_;
    RecordDir& records_;
    // Members are destroyed in reverse order, so the transports, whose callbacks use plugin_, go
    // before it.
    Plugin plugin_;
    UdpPort udp_;
    HttpServer http_;
    int wake_fd_ = -1;

    std::mutex mu_;  // guards the deadlines below; taken alone
    // Deadlines are MonotonicSeconds values, so changes to the wall clock do not shift them. An
    // empty one means nothing is scheduled.
    std::optional<double> exit_at_;
    int exit_code_ = 0;
    std::string exit_reason_;
    std::optional<double> http_reopen_at_;
    std::optional<double> udp_reopen_at_;
};

}  // namespace

// Expects the result of CollectProcessFacts, since "exe" and "start_mono" are read from it. Setup
// failures return kExitUsage, a failed bind returns kExitBindFailed, and otherwise the loop
// decides.
int RunStandin(int argc, char** argv, json facts) {
    const pid_t pid = ::getpid();
    const std::string tag = "standin " + std::to_string(pid);
    // Installed early: a SIGTERM during setup waits in the pipe and ends the loop at its first
    // poll.
    if (!InstallSignalHandlers()) {
        std::fprintf(stderr, "%s: cannot install signal handlers\n", tag.c_str());
        return kExitUsage;
    }
    const EnvLookup lookup = [](const char* name) { return std::getenv(name); };
    LaunchEnvResult launch = ReadLaunchEnv(lookup);
    if (!launch.env) {
        std::fprintf(stderr, "%s: %s\n", tag.c_str(), launch.error.c_str());
        return kExitUsage;
    }
    // Refers into launch, which must live as long as the App that keeps this reference.
    const LaunchEnv& env = *launch.env;

    // First of all the settings database: the bot kills a first-run client
    // after 5 s and expects the file to exist by then.
    if (!MakeDirs(env.config_dir)) {
        std::fprintf(stderr, "%s: cannot create %s\n", tag.c_str(), env.config_dir.c_str());
        return kExitUsage;
    }
    // A failure here does not end the process; it is reported in the start record.
    const SettingsDbResult db = EnsureSettingsDb(env.config_dir);

    RecordDir records(env.record_dir);
    if (!records.ok()) {
        std::fprintf(stderr, "%s: cannot create record directory %s\n", tag.c_str(),
                     env.record_dir.c_str());
        return kExitUsage;
    }

    // A missing URL is parsed as empty text, so the start record has a "url" entry in that case
    // too.
    const ConnectUrl url = ParseConnectUrl(argc >= 3 ? argv[2] : "");
    facts["args"] = ArgvFacts(argc, argv);
    facts["url"] = url.ToJson();
    facts["environment"] = RecordedEnvironment(lookup, environ);
    facts["launch"] = env.ToJson();
    // Reads the database back after the create step, so a first start shows the fresh tables and
    // later ones show what the bot wrote.
    facts["settings_db"] = {{"ok", db.ok},
                            {"created", db.created},
                            {"error", db.error},
                            {"content", ReadSettingsDb(env.config_dir)}};
    facts["identity"] = ReadIdentityFile(env.config_dir).ToJson();
    facts["plugin_library"] = CheckPluginLibrary(facts["exe"]);

    PluginOptions options;
    options.host = env.host;
    options.port = env.bot_port;
    options.url = url;
    options.channels = LoadChannels(env.channels_file, facts);
    options.capture_pcm = env.capture_pcm;
    options.pcm_max_bytes = env.pcm_max_bytes;
    options.move_on_join = env.move_on_join;
    options.exit_on_disconnect_ms = env.exit_on_disconnect_ms;

    // Parsed here so the outcome gets into the start record, but applied once the App exists.
    std::optional<FaultCommand> initial_faults;
    if (!env.initial_faults.empty()) {
        std::string error;
        const json parsed = json::parse(env.initial_faults, nullptr, false);
        if (!parsed.is_discarded()) initial_faults = ParseFaultCommand(parsed, error);
        facts["initial_faults"] = {{"ok", initial_faults.has_value()},
                                   {"error", parsed.is_discarded() ? "not JSON" : error}};
    }
    if (!url.ok()) {
        // A real client shows an error dialog here and stays open.
        records.AppendJsonLine(
            "lifecycle.jsonl",
            {{"event", "bad connect url"}, {"errors", url.errors}, {"mono", MonotonicSeconds()}});
    }
    // Written before binding, so the facts are kept even when the port is taken. Entries added to
    // facts after this point would not be recorded.
    records.WriteJsonAtomic("start-" + std::to_string(pid) + ".json", facts);
    std::printf("%s start port=%u\n", tag.c_str(), static_cast<unsigned>(env.bot_port));
    std::fflush(stdout);

    // Declared before app and so destroyed after it: callbacks may write to the pipe for as long
    // as the App exists.
    WakePipe wake;
    if (!wake.ok()) return kExitUsage;
    App app(env, records, std::move(options));
    app.SetWakeFd(wake.write_end());
    // Applied before Bind, so the first datagram or request already meets the faults.
    if (initial_faults) app.plugin().ApplyFaults(*initial_faults);

    if (const std::string error = app.Bind(); !error.empty()) {
        std::fprintf(stderr, "%s: cannot bind %s:%u: %s\n", tag.c_str(), env.host.c_str(),
                     static_cast<unsigned>(env.bot_port), error.c_str());
        // The loop never runs in this case, so the exit records that Finish would write are
        // written here.
        const json record = {{"event", "exit"},
                             {"pid", pid},
                             {"code", kExitBindFailed},
                             {"reason", "bind failed"},
                             {"error", error},
                             {"port", env.bot_port},
                             {"mono", MonotonicSeconds()},
                             {"time", RealtimeSeconds()}};
        records.AppendJsonLine("lifecycle.jsonl", record);
        records.WriteJsonAtomic("exit-" + std::to_string(pid) + ".json", record);
        return kExitBindFailed;
    }

    // Built after Bind, so whoever waits for the ready file can connect at once.
    const json ready = {{"pid", pid},
                        {"port", env.bot_port},
                        {"host", env.host},
                        {"udp_receive_buffer", app.udp_receive_buffer()},
                        {"mono", MonotonicSeconds()},
                        {"time", RealtimeSeconds()},
                        {"since_start", MonotonicSeconds() - facts["start_mono"].get<double>()}};
    // The per-process file comes first and appears complete through the rename; the same data then
    // goes to the shared log with an event name.
    records.WriteJsonAtomic("ready-" + std::to_string(pid), ready);
    json ready_line = ready;
    ready_line["event"] = "ready";
    records.AppendJsonLine("lifecycle.jsonl", ready_line);
    std::fprintf(stderr, "%s ready\n", tag.c_str());
    std::fflush(stderr);

    return app.Loop(wake.read_end());
}

}  // namespace standin
