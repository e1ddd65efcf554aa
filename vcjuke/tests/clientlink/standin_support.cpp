#include "standin_support.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "store/db.h"
#include "support/reserved_port.h"
#include "util/crypto_util.h"
#include "util/plugin_http_client.h"

namespace vcjuke::clientlink_test {

namespace fs = std::filesystem;

std::vector<Json> ReadJsonLines(const std::string& path) {
    std::vector<Json> out;
    std::istringstream in(ReadFile(path));
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) continue;
        // With exceptions switched off, a malformed line, such as a record still being written,
        // parses to a discarded value and is skipped.
        Json value = Json::parse(line, nullptr, false);
        if (!value.is_discarded()) out.push_back(std::move(value));
    }
    return out;
}

std::vector<std::string> FilesWithPrefix(const std::string& dir, const std::string& prefix) {
    std::vector<std::string> out;
    std::error_code ec;
    // The error_code overload makes a missing directory an empty range, so the caller gets an
    // empty list instead of an exception.
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        std::string name = entry.path().filename().string();
        if (name.rfind(prefix, 0) == 0) out.push_back(entry.path().string());
    }
    // Directory iteration has no specified order, so the paths are sorted to give tests stable
    // indexes.
    std::sort(out.begin(), out.end());
    return out;
}

namespace {

std::string baseUrl(int64_t port) {
    return "http://127.0.0.1:" + std::to_string(port);
}

}  // namespace

std::vector<Json> StandinPeer::Requests(size_t since, std::chrono::milliseconds wait) {
    PluginHttpClient http;
    // The HTTP timeout is the server-side wait plus five seconds, so a full wait can still be
    // answered: wait=200 ms allows 5200 ms.
    HttpResult result =
        http.Get(baseUrl(port_) + "/standin/requests?since=" + std::to_string(since) +
                     "&wait_ms=" + std::to_string(wait.count()),
                 wait + std::chrono::seconds(5));
    if (!result.ok()) return {};
    Json reply = Json::parse(result.response->body, nullptr, false);
    if (reply.is_discarded() || !reply.contains("entries")) return {};
    return reply["entries"].get<std::vector<Json>>();
}

std::vector<Json> StandinPeer::WaitForRequests(size_t count, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<Json> all;
    // Each round asks only for entries after those already held: with two collected, the next call
    // sends since=2. A failed or empty round is tried again until the deadline, so the result may
    // be shorter than `count`, and it may be longer if several entries arrive together.
    while (all.size() < count) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        auto more = Requests(all.size(), left);
        if (more.empty() && std::chrono::steady_clock::now() >= deadline) break;
        all.insert(all.end(), more.begin(), more.end());
    }
    return all;
}

long StandinPeer::Control(const std::string& path, const std::string& body) {
    PluginHttpClient http;
    HttpResult result = http.PostJson(baseUrl(port_) + path, body, std::chrono::seconds(5));
    return result.ok() ? result.response->status : 0;
}

Json StandinPeer::State() {
    PluginHttpClient http;
    HttpResult result = http.Get(baseUrl(port_) + "/standin/state", std::chrono::seconds(5));
    // No reply gives a null value, while a reply that is not JSON gives a discarded one, so a
    // caller can tell them apart.
    if (!result.ok()) return Json();
    return Json::parse(result.response->body, nullptr, false);
}

bool StandinPeer::Reachable() {
    PluginHttpClient http;
    return http.Get(baseUrl(port_) + "/standin/state", std::chrono::seconds(2)).ok();
}

StandinProcess::StandinProcess(const std::string& config_dir, int64_t port,
                               std::vector<std::string> extra_env)
    : peer_(port) {
    ChildProcessOptions options;
    options.program = StandinClientPath();
    options.args = {"-nosingleinstance", "hw3server://127.0.0.1?port=9987&nickname=t"};
    std::vector<std::string> env = {"HW3_CONFIG_DIR=" + config_dir,
                                    "BOT_PORT=" + std::to_string(port)};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    options.environment = env;
    options.stdout_output = ChildOutput::Discard();
    options.stderr_output = ChildOutput::Discard();
    ChildStartResult started = ChildProcess::Start(options);
    if (!started.process) throw std::runtime_error(started.message);
    process_ = std::move(started.process);
    // A started child may not be listening yet, so its state endpoint is polled for up to ten
    // seconds before a test may use the peer.
    if (!WaitUntil([this] { return peer_.Reachable(); }, std::chrono::seconds(10))) {
        throw std::runtime_error("stand-in did not come up");
    }
}

StandinProcess::~StandinProcess() {
    if (process_) {
        process_->Kill();
        process_->Wait();
    }
}

std::shared_ptr<BotInstance> NewStandinInstance(const std::shared_ptr<Bot>& bot) {
    auto instance = std::make_shared<BotInstance>();
    instance->OwnerBot = bot;
    instance->BotId = bot->Id;
    instance->Id = NewUuid();
    instance->Host = "127.0.0.1";
    instance->Port = testing::ReservedLoopbackPort();
    instance->Nick = "DJ Bot";
    instance->ServerHost = "127.0.0.1";
    instance->ServerPort = 9987;
    instance->ServerChannel = "12";
    instance->Identity = "7Vabc";
    return instance;
}

bool MakeClientSettingsDb(const std::string& client_dir) {
    std::error_code ec;
    fs::create_directories(client_dir, ec);
    auto db = DB::Open(client_dir + "/settings.db");
    if (!db) return false;
    for (const char* table : {"Application", "Profiles", "Notifications", "General", "News"}) {
        // There is no IF NOT EXISTS, so a second call on the same directory returns false at the
        // first table.
        if (!(*db)->Exec(std::string("CREATE TABLE ") + table +
                         " (timestamp INTEGER, key TEXT, value TEXT)")) {
            return false;
        }
    }
    return true;
}

std::string StandinClientPath() {
    return STANDIN_CLIENT;
}

bool ProcessAlive(int pid) {
    std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty()) return false;
    // The program name in parentheses may itself hold spaces and parentheses, so the state letter
    // is found from the last one: in "42 (a) b) Z 1" that is index 8, and index 10 holds Z.
    size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

}  // namespace vcjuke::clientlink_test
