/*
 * Turns environment variables into a checked configuration and, separately, into a JSON snapshot
 * for the records. A missing or bad required variable ends ReadLaunchEnv with an error and no
 * configuration. A bad optional number is dropped, and a warning about it travels inside the
 * configuration. Single variables are read through the caller's lookup function, so no real
 * environment is needed to run it.
 */
#include "launch_env.h"

#include <charconv>
#include <cstring>
#include <regex>

namespace standin {
namespace {

// The whole text must be the number: "80" parses, while "", "80x", " 80", "+80" and a value too
// large for T all give nothing.
template <typename T>
std::optional<T> ParseNumber(const char* text) {
    if (!text || !*text) return std::nullopt;
    T value{};
    const char* end = text + std::strlen(text);
    auto [ptr, ec] = std::from_chars(text, end, value);
    if (ec != std::errc() || ptr != end) return std::nullopt;
    return value;
}

}  // namespace

nlohmann::json LaunchEnv::ToJson() const {
    // An unset optional is written as null, so its key is still present.
    auto optional = [](const std::optional<int64_t>& v) {
        return v ? nlohmann::json(*v) : nlohmann::json();
    };
    return {{"config_dir", config_dir},
            {"bot_port", bot_port},
            {"host", host},
            {"record_dir", record_dir},
            {"capture_pcm", capture_pcm},
            {"pcm_max_bytes", pcm_max_bytes},
            {"channels_file", channels_file},
            {"initial_faults", initial_faults},
            {"exit_after_ms", optional(exit_after_ms)},
            {"move_on_join", move_on_join},
            {"exit_on_disconnect_ms", optional(exit_on_disconnect_ms)},
            {"warnings", warnings}};
}

LaunchEnvResult ReadLaunchEnv(const EnvLookup& get) {
    LaunchEnvResult result;
    LaunchEnv env;
    const char* dir = get("HW3_CONFIG_DIR");
    if (!dir || !*dir) {
        result.error = "HW3_CONFIG_DIR is not set";
        return result;
    }
    // Trailing slashes go, so paths joined later have one separator: "/a//" becomes "/a", while
    // "/" alone stays.
    env.config_dir = dir;
    while (env.config_dir.size() > 1 && env.config_dir.back() == '/') env.config_dir.pop_back();

    const char* port_text = get("BOT_PORT");
    const auto port = ParseNumber<uint32_t>(port_text);
    // 65535 passes and 65536 is refused, so the narrowing to 16 bits below loses nothing. An empty
    // BOT_PORT counts as a bad number, not as unset.
    if (!port || *port == 0 || *port > 65535) {
        result.error = port_text ? std::string("BOT_PORT is not a port number: ") + port_text
                                 : std::string("BOT_PORT is not set");
        return result;
    }
    env.bot_port = static_cast<uint16_t>(*port);

    if (const char* host = get("STANDIN_HOST"); host && *host) env.host = host;
    if (env.host == "localhost") env.host = "127.0.0.1";  // the sockets take IPv4 numbers
    const char* record = get("STANDIN_RECORD_DIR");
    env.record_dir = record && *record ? std::string(record) : env.config_dir + "/standin";
    if (const char* pcm = get("STANDIN_PCM")) env.capture_pcm = std::strcmp(pcm, "1") == 0;
    if (const char* cap = get("STANDIN_PCM_MAX")) {
        // "-1" fails for the unsigned type, so the default limit stays and a warning is added.
        if (auto value = ParseNumber<uint64_t>(cap)) {
            env.pcm_max_bytes = *value;
        } else {
            env.warnings.push_back(std::string("STANDIN_PCM_MAX ignored: ") + cap);
        }
    }
    if (const char* channels = get("STANDIN_CHANNELS")) env.channels_file = channels;
    if (const char* faults = get("STANDIN_FAULTS")) env.initial_faults = faults;
    auto read_ms = [&](const char* name, std::optional<int64_t>& out) {
        const char* text = get(name);
        if (!text) return;
        out = ParseNumber<int64_t>(text);
        // "0" is a valid time. "-5" parses but is reset, so a negative value never reaches the
        // configuration. A variable set to an empty text also warns.
        if (!out || *out < 0) {
            out.reset();
            env.warnings.push_back(std::string(name) + " ignored: " + text);
        }
    };
    read_ms("STANDIN_EXIT_AFTER_MS", env.exit_after_ms);
    read_ms("STANDIN_EXIT_ON_DISCONNECT_MS", env.exit_on_disconnect_ms);
    if (const char* move = get("STANDIN_MOVE_ON_JOIN"))
        env.move_on_join = std::strcmp(move, "1") == 0;
    result.env = std::move(env);
    return result;
}

nlohmann::json RecordedEnvironment(const EnvLookup& get, char** environ_list) {
    nlohmann::json out = nlohmann::json::object();
    for (const char* name : {"HW3_CONFIG_DIR", "BOT_PORT", "DISPLAY", "LD_LIBRARY_PATH", "QTDIR",
                             "QT_PLUGIN_PATH", "KDEDIR", "KDEDIRS"}) {
        const char* value = get(name);
        out[name] = value ? nlohmann::json(value) : nlohmann::json();
    }
    const char* display = get("DISPLAY");
    out["display_is_screen_of_zero"] = display && DisplayIsScreenOfZero(display);
    nlohmann::json steering = nlohmann::json::object();
    // A null list leaves the object empty.
    for (char** entry = environ_list; entry && *entry; ++entry) {
        const std::string text = *entry;
        if (text.rfind("STANDIN_", 0) != 0) continue;
        // Only the first '=' splits the entry, so a value may itself contain '='.
        const size_t eq = text.find('=');
        steering[text.substr(0, eq)] = eq == std::string::npos ? "" : text.substr(eq + 1);
    }
    out["standin"] = std::move(steering);
    return out;
}

bool DisplayIsScreenOfZero(const std::string& display) {
    // ":0.1" matches; ":0" and "host:0.0" do not.
    static const std::regex kForm("^:0\\.[0-9]+$");
    return std::regex_match(display, kForm);
}

}  // namespace standin
