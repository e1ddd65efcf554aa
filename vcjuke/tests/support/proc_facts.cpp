/*
 * Picks single values out of the text files under /proc/<pid> and builds on them to find decoder
 * workers. A process may end between two reads; its file then no longer opens and the helpers
 * yield an empty string or -1, which the search treats as no match.
 */
#include "support/proc_facts.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace vcjuke::testing {
namespace {

std::string ProcPath(pid_t pid, const char* file) {
    return "/proc/" + std::to_string(pid) + "/" + file;
}

// The number after "<key>:" in a /proc file of "Key: value kB" lines.
int64_t KibOf(const std::string& path, const std::string& key) {
    std::ifstream in(path);
    const std::string wanted = key + ":";
    std::string word;
    // Each round reads the first word of a line and skips the rest, so a key is compared only at a
    // line's start.
    while (in >> word) {
        if (word == wanted) {
            int64_t kib = -1;
            in >> kib;
            return kib;
        }
        in.ignore(1 << 16, '\n');
    }
    return -1;
}

}  // namespace

std::string ProcStatField(pid_t pid, int index) {
    std::ifstream in(ProcPath(pid, "stat"));
    std::string line;
    std::getline(in, line);
    // The command name may hold spaces and parentheses: the fields start
    // after its last ')'.
    const auto close = line.rfind(')');
    if (close == std::string::npos) return "";
    // Skips the parenthesis and the blank after it. For "7 (a b) S 3", index 0 gives "S" and index
    // 1 gives "3".
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    for (int i = 0; i <= index && rest >> field; ++i) {
    }
    return field;
}

std::string ProcName(pid_t pid) {
    std::ifstream in(ProcPath(pid, "comm"));
    std::string name;
    std::getline(in, name);
    return name;
}

int64_t SmapsRollupKib(pid_t pid, const std::string& key) {
    return KibOf(ProcPath(pid, "smaps_rollup"), key);
}

int64_t ProcStatusKib(pid_t pid, const std::string& key) {
    return KibOf(ProcPath(pid, "status"), key);
}

std::set<pid_t> DecoderWorkers() {
    std::set<pid_t> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        // Only all-digit names are processes; this also keeps stoi from throwing on the other
        // entries.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = std::stoi(name);
        if (ProcName(pid) != "decoder-worker" || ProcStatField(pid, 0) == "Z") continue;
        // An empty field becomes 0 here, which matches no host.
        const pid_t host = std::atoi(ProcStatField(pid, 1).c_str());
        if (ProcName(host) == "decoder-host" &&
            std::atoi(ProcStatField(host, 1).c_str()) == ::getpid()) {
            out.insert(pid);
        }
    }
    return out;
}

}  // namespace vcjuke::testing
