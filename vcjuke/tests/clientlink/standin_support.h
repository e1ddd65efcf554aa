// Helpers of the client-link tests: JSON records, free ports and the
// stand-in client (the test double of the voice-chat client with the bot's
// plug-in), started directly or found through the records it leaves.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "instance/bot.h"
#include "instance/bot_instance.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "util/child_process.h"

namespace vcjuke::clientlink_test {

using Json = nlohmann::json;

using testing::PathExists;
using testing::ReadFile;
using testing::TempDir;
using testing::WaitUntil;
using testing::WriteFile;

std::vector<Json> ReadJsonLines(const std::string& path);
// The files in `dir` whose names start with `prefix`, sorted.
std::vector<std::string> FilesWithPrefix(const std::string& dir, const std::string& prefix);

// The stand-in's control and plug-in HTTP API on 127.0.0.1:port.
class StandinPeer {
public:
    explicit StandinPeer(int64_t port) : port_(port) {}
    // The plug-in requests recorded since entry `since`, waiting up to
    // `wait` for at least one.
    std::vector<Json> Requests(size_t since = 0,
                               std::chrono::milliseconds wait = std::chrono::milliseconds(0));
    // Waits until `count` requests are recorded; returns them all.
    std::vector<Json> WaitForRequests(size_t count, std::chrono::milliseconds timeout);
    // POST to a /standin/ control path; the reply status (0: no reply).
    long Control(const std::string& path, const std::string& body = "");
    Json State();
    bool Reachable();

private:
    int64_t port_;
};

// A stand-in client started by the test itself, as the bot would start it.
class StandinProcess {
public:
    // Starts the stand-in with HW3_CONFIG_DIR=`config_dir`, BOT_PORT=`port`
    // and the extra "NAME=value" entries; waits until it answers.
    StandinProcess(const std::string& config_dir, int64_t port,
                   std::vector<std::string> extra_env = {});
    ~StandinProcess();
    StandinPeer& peer() { return peer_; }
    ChildProcess& process() { return *process_; }

private:
    std::unique_ptr<ChildProcess> process_;
    StandinPeer peer_;
};

// An instance of `bot` that drives a stand-in client on a free port of
// 127.0.0.1: nick "DJ Bot", server 127.0.0.1:9987, channel "12" and a fixed
// identity. Not yet added to the bot; tests set what else they need.
std::shared_ptr<BotInstance> NewStandinInstance(const std::shared_ptr<Bot>& bot);

// A client configuration directory as the client leaves it after its first
// run: the directory and its settings database with the client's tables.
// Returns whether both were made.
bool MakeClientSettingsDb(const std::string& client_dir);

// Path of the built stand-in client.
std::string StandinClientPath();

// Whether a process with this pid exists (and is not a zombie).
bool ProcessAlive(int pid);

}  // namespace vcjuke::clientlink_test
