// Faults tests switch on to see how the bot copes with a misbehaving plug-in.
// A command is a JSON object, or an array of them:
//   {"path":"/api/v1/chat","mode":"hang"|"status500"|"close"|"delay"|"none","ms":3000,"count":1}
//   {"path":"*", ...}        every plug-in path (never the /standin/ ones)
//   {"clear":true}           remove every path fault
//   {"http":"off"|"on","ms":N}  close the TCP listener (reopen after N ms when given)
//   {"udp":"off"|"on","ms":N}   close the UDP socket likewise
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace standin {

enum class FaultMode { kNone, kHang, kStatus500, kClose, kDelay };

struct Fault {
    FaultMode mode = FaultMode::kNone;
    // hang: close without reply after ms (0: only when the peer closes);
    // delay: answer after ms.
    int64_t ms = 0;
    std::optional<int64_t> remaining;  // applies to this many requests, then ends
};

struct SwitchCommand {
    bool on = true;
    int64_t reopen_after_ms = 0;  // with off: switch back on after this long
};

struct FaultCommand {
    std::vector<std::pair<std::string, Fault>> paths;
    bool clear_all = false;
    std::optional<SwitchCommand> http;
    std::optional<SwitchCommand> udp;
};

std::optional<FaultCommand> ParseFaultCommand(const nlohmann::json& body, std::string& error);

const char* FaultModeName(FaultMode mode);

class FaultTable {
public:
    void Apply(const FaultCommand& command);
    // The fault for a request to `path`, counting it against its limit.
    Fault Take(const std::string& path);
    nlohmann::json ToJson() const;

private:
    std::map<std::string, Fault> faults_;
};

}  // namespace standin
