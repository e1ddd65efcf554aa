/*
 * Reads fault commands from JSON and keeps the table of faults by request path. Parsing checks the
 * input and gathers one object or a whole array into a single command, without touching the table.
 * Applying a command changes the path entries only; its http and udp switches are left to the
 * caller. Each request then takes its fault from the table, which uses up limited ones.
 */
#include "faults.h"

namespace standin {
namespace {

// Returns true with `out` left unset when the key is absent, so only a malformed switch counts as
// an error.
bool ParseSwitch(const nlohmann::json& item, const char* key, std::optional<SwitchCommand>& out,
                 std::string& error) {
    const auto it = item.find(key);
    if (it == item.end()) return true;
    if (!it->is_string() || (*it != "on" && *it != "off")) {
        error = std::string(key) + " must be \"on\" or \"off\"";
        return false;
    }
    SwitchCommand command;
    command.on = *it == "on";
    // The same "ms" serves whatever else the object holds: with http, udp and a path together, all
    // three get it.
    const auto ms = item.find("ms");
    if (ms != item.end()) {
        if (!ms->is_number_integer() || ms->get<int64_t>() < 0) {
            error = "ms must be a non-negative integer";
            return false;
        }
        command.reopen_after_ms = ms->get<int64_t>();
    }
    out = command;
    return true;
}

bool ParseOne(const nlohmann::json& item, FaultCommand& command, std::string& error) {
    if (!item.is_object()) {
        error = "a fault is a JSON object";
        return false;
    }
    if (item.value("clear", false)) command.clear_all = true;
    if (!ParseSwitch(item, "http", command.http, error)) return false;
    if (!ParseSwitch(item, "udp", command.udp, error)) return false;
    const auto path = item.find("path");
    // Without a path the object is complete if it clears or switches something; mode and count are
    // then not looked at.
    if (path == item.end()) {
        if (!command.clear_all && !command.http && !command.udp) {
            error = "a fault needs path, clear, http or udp";
            return false;
        }
        return true;
    }
    if (!path->is_string() || path->get<std::string>().empty()) {
        error = "path must be a text";
        return false;
    }
    static const std::map<std::string, FaultMode> kModes = {{"none", FaultMode::kNone},
                                                            {"hang", FaultMode::kHang},
                                                            {"status500", FaultMode::kStatus500},
                                                            {"close", FaultMode::kClose},
                                                            {"delay", FaultMode::kDelay}};
    const auto mode = item.find("mode");
    // A missing mode, one that is not a text and an unknown name all end up as kModes.end() and
    // share one error.
    const auto known = mode != item.end() && mode->is_string() ? kModes.find(*mode) : kModes.end();
    if (known == kModes.end()) {
        error = "mode must be one of none, hang, status500, close, delay";
        return false;
    }
    Fault fault;
    fault.mode = known->second;
    if (const auto ms = item.find("ms"); ms != item.end()) {
        if (!ms->is_number_integer() || ms->get<int64_t>() < 0) {
            error = "ms must be a non-negative integer";
            return false;
        }
        fault.ms = ms->get<int64_t>();
    }
    if (const auto count = item.find("count"); count != item.end()) {
        if (!count->is_number_integer() || count->get<int64_t>() < 1) {
            error = "count must be a positive integer";
            return false;
        }
        fault.remaining = count->get<int64_t>();
    }
    command.paths.emplace_back(path->get<std::string>(), fault);
    return true;
}

}  // namespace

const char* FaultModeName(FaultMode mode) {
    switch (mode) {
        case FaultMode::kNone:
            return "none";
        case FaultMode::kHang:
            return "hang";
        case FaultMode::kStatus500:
            return "status500";
        case FaultMode::kClose:
            return "close";
        case FaultMode::kDelay:
            return "delay";
    }
    return "none";
}

// One bad item rejects the whole array, so a command is never half applied. An empty array is
// valid and changes nothing.
std::optional<FaultCommand> ParseFaultCommand(const nlohmann::json& body, std::string& error) {
    FaultCommand command;
    if (body.is_array()) {
        for (const auto& item : body) {
            if (!ParseOne(item, command, error)) return std::nullopt;
        }
        return command;
    }
    if (!ParseOne(body, command, error)) return std::nullopt;
    return command;
}

void FaultTable::Apply(const FaultCommand& command) {
    // Clearing comes first wherever it stood in the array: a path item followed by {"clear":true}
    // still leaves that path's fault in place.
    if (command.clear_all) faults_.clear();
    for (const auto& [path, fault] : command.paths) {
        if (fault.mode == FaultMode::kNone) {
            faults_.erase(path);
        } else {
            // A new fault replaces the old one whole, including what was left of its count.
            faults_[path] = fault;
        }
    }
}

// An entry for the exact path wins over "*", and only the entry used is counted down. With count 2
// the first call leaves 1, the second removes the entry, and the third falls back to "*" or to no
// fault.
Fault FaultTable::Take(const std::string& path) {
    auto it = faults_.find(path);
    if (it == faults_.end()) it = faults_.find("*");
    if (it == faults_.end()) return {};
    // Copied before the count is touched, because the last use erases the entry.
    Fault fault = it->second;
    if (it->second.remaining && --*it->second.remaining <= 0) faults_.erase(it);
    fault.remaining.reset();
    return fault;
}

nlohmann::json FaultTable::ToJson() const {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& [path, fault] : faults_) {
        nlohmann::json item = {
            {"path", path}, {"mode", FaultModeName(fault.mode)}, {"ms", fault.ms}};
        // This is the count still left; an entry without one stays until it is cleared or
        // replaced.
        if (fault.remaining) item["count"] = *fault.remaining;
        out.push_back(std::move(item));
    }
    return out;
}

}  // namespace standin
