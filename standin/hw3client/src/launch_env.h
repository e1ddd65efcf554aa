// What the stand-in takes from its environment: the two variables the bot
// sets for the client (HW3_CONFIG_DIR, BOT_PORT), the others it records, and
// the STANDIN_* variables tests use to steer it through the bot's environment.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace standin {

struct LaunchEnv {
    std::string config_dir;                        // HW3_CONFIG_DIR (D)
    uint16_t bot_port = 0;                         // BOT_PORT
    std::string host = "127.0.0.1";                // STANDIN_HOST
    std::string record_dir;                        // STANDIN_RECORD_DIR, default D/standin
    bool capture_pcm = false;                      // STANDIN_PCM=1
    uint64_t pcm_max_bytes = 64ull << 20;          // STANDIN_PCM_MAX
    std::string channels_file;                     // STANDIN_CHANNELS
    std::string initial_faults;                    // STANDIN_FAULTS (JSON text)
    std::optional<int64_t> exit_after_ms;          // STANDIN_EXIT_AFTER_MS
    bool move_on_join = false;                     // STANDIN_MOVE_ON_JOIN=1
    std::optional<int64_t> exit_on_disconnect_ms;  // STANDIN_EXIT_ON_DISCONNECT_MS
    std::vector<std::string> warnings;             // bad optional values, recorded

    nlohmann::json ToJson() const;
};

// Reads the environment through `get` (nullptr result = unset). Returns the
// error text for a missing or bad required variable.
struct LaunchEnvResult {
    std::optional<LaunchEnv> env;
    std::string error;
};
using EnvLookup = std::function<const char*(const char*)>;
LaunchEnvResult ReadLaunchEnv(const EnvLookup& get);

// The variables the bot sets or passes that are recorded as they are
// (null when unset), plus every STANDIN_* variable.
nlohmann::json RecordedEnvironment(const EnvLookup& get, char** environ_list);

// True for a DISPLAY of the form ":0.<n>" (display 0, screen n).
bool DisplayIsScreenOfZero(const std::string& display);

}  // namespace standin
