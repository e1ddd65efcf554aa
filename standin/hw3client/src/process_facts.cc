/*
 * Takes a snapshot of what the process inherited, using /proc and a few system calls, and returns
 * it as one JSON object. CollectProcessFacts lists the open descriptors before it resolves their
 * links, then turns the mask lines of the status file into signal numbers through SignalsInMask.
 * The two clock functions serve the rest of the program as well: monotonic time for deadlines and
 * intervals, real time for timestamps in records.
 */
#include "process_facts.h"

#include <dirent.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <string>
#include <vector>

namespace standin {
namespace {

// Gives JSON null when the link cannot be read, so a closed descriptor stays distinct from one
// with a target.
nlohmann::json LinkTarget(const std::string& path) {
    char buffer[PATH_MAX];
    // readlink adds no terminating zero; the string below takes its length from n.
    const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer - 1);
    if (n < 0) return nullptr;
    return std::string(buffer, static_cast<size_t>(n));
}

}  // namespace

double MonotonicSeconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

double RealtimeSeconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

// Walks from the last digit, which holds the lowest four bits; bit b stands for signal b + 1. For
// "4000" the 4 covers bits 12 to 15 and sets bit 14, giving signal 15.
std::vector<int> SignalsInMask(const std::string& hex) {
    std::vector<int> signals;
    int bit = 0;
    for (auto it = hex.rbegin(); it != hex.rend(); ++it) {
        const char c = *it;
        const int value = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
        // One character that is not a hex digit, even a space, empties the whole result.
        if (value < 0) return {};
        for (int k = 0; k < 4; ++k, ++bit) {
            if (value & (1 << k)) signals.push_back(bit + 1);
        }
    }
    std::sort(signals.begin(), signals.end());
    return signals;
}

nlohmann::json CollectProcessFacts() {
    nlohmann::json facts;
    facts["start_realtime"] = RealtimeSeconds();
    facts["start_mono"] = MonotonicSeconds();
    facts["pid"] = ::getpid();
    facts["ppid"] = ::getppid();
    char cwd[PATH_MAX];
    facts["cwd"] = ::getcwd(cwd, sizeof cwd) ? nlohmann::json(cwd) : nlohmann::json();

    std::vector<int> fds;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        // Listing the directory needs a descriptor itself, which would otherwise count as leaked.
        const int own = ::dirfd(dir);
        while (const dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] == '.') continue;
            const int fd = std::atoi(entry->d_name);
            if (fd != own) fds.push_back(fd);
        }
        ::closedir(dir);
    }
    std::sort(fds.begin(), fds.end());
    nlohmann::json targets = nlohmann::json::object();
    nlohmann::json leaked = nlohmann::json::array();
    for (int fd : fds) {
        targets[std::to_string(fd)] = LinkTarget("/proc/self/fd/" + std::to_string(fd));
        if (fd > 2) leaked.push_back(fd);
    }
    facts["open_fds"] = fds;
    facts["fd_targets"] = std::move(targets);
    facts["leaked_fds"] = std::move(leaked);
    facts["stdin"] = LinkTarget("/proc/self/fd/0");
    // A closed stdin is null here and compares unequal.
    facts["stdin_is_dev_null"] = facts["stdin"] == "/dev/null";
    facts["exe"] = LinkTarget("/proc/self/exe");

    std::ifstream status("/proc/self/status");
    std::string line;
    nlohmann::json signals = nlohmann::json::object();
    while (std::getline(status, line)) {
        for (const auto& [field, key] : {std::pair{"SigBlk:", "blocked"}, {"SigIgn:", "ignored"}}) {
            if (line.rfind(field, 0) != 0) continue;
            std::string hex = line.substr(std::string(field).size());
            // The kernel puts a tab after the label; left in, it would make SignalsInMask return
            // nothing.
            hex.erase(0, hex.find_first_not_of(" \t"));
            signals[key] = SignalsInMask(hex);
        }
    }
    auto contains = [&signals](const char* key, int signal) {
        if (!signals.contains(key)) return false;
        const auto& list = signals[key];
        return std::find(list.begin(), list.end(), signal) != list.end();
    };
    // Both lookups read signals, so they must come before it is moved into facts.
    signals["term_blocked"] = contains("blocked", SIGTERM);
    signals["term_ignored"] = contains("ignored", SIGTERM);
    facts["signals"] = std::move(signals);
    return facts;
}

}  // namespace standin
