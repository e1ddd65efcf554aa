/*
 * Prepares what a client process needs before it starts: a configuration directory, an identity
 * file in it, and an environment derived from an inherited one. The file and directory steps
 * report failure as a text and success as nullopt. The directory has to exist before the identity
 * file is written into it.
 */
#include "clientlink/client_files.h"

#include "util/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace vcjuke {

std::string IdentityFileText(std::string_view identity) {
    std::string text =
        "[General]\n"
        "\n"
        "[Bookmarks]\n"
        "size=0\n"
        "\n"
        "[Connecting]\n"
        "LastUsedServerDefaultChannelPassword=\n"
        "LastUsedServerPassword=\n"
        "\n"
        "[Identities]\n"
        "1/id=Standard\n"
        "1/identity=";
    // The text before this ends in "1/identity=" without a line feed, so the identity completes
    // that line; the text after it begins with the line feed that closes it.
    text += identity;
    text +=
        "\n"
        "1/nickname=HollerwireUser\n"
        "SelectedIdentity=Standard\n"
        "size=1\n";
    return text;
}

std::optional<std::string> WriteIdentityFile(const std::string& dir, std::string_view identity) {
    const std::string target = dir + "/" + std::string(kClientIdentityFile);
    if (auto error = WriteFileAtomically(target, IdentityFileText(identity)))
        return target + ": " + *error;
    return std::nullopt;
}

std::optional<std::string> EnsureClientDirectory(const std::string& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) return std::nullopt;
    // EEXIST counts as success because someone else may create the directory between the stat and
    // this call.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return "mkdir " + dir + ": " + std::strerror(errno);
    }
    return std::nullopt;
}

std::string DirectoryOf(const std::string& path) {
    // Examples: "/opt/hw/client" gives "/opt/hw", "/client" gives "/", and "client" gives ".".
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::vector<std::string> ClientEnvironment(const std::vector<std::string>& inherited,
                                           const ClientEnvironmentFacts& facts) {
    const std::string client_dir = DirectoryOf(facts.client_path);
    std::string library_path;
    for (const std::string& entry : inherited) {
        // 16 is the length of "LD_LIBRARY_PATH=". If the name occurs more than once, the last
        // entry counts.
        if (entry.rfind("LD_LIBRARY_PATH=", 0) == 0) library_path = entry.substr(16);
    }
    const std::vector<std::string> set = {
        "DISPLAY=:0." + std::to_string(facts.screen),
        "KDEDIRS=",
        "KDEDIR=",
        "QTDIR=" + client_dir,
        "QT_PLUGIN_PATH=" + client_dir,
        "LD_LIBRARY_PATH=" + client_dir + (library_path.empty() ? "" : ":" + library_path),
        "BOT_PORT=" + std::to_string(facts.port),
        "HW3_CONFIG_DIR=" + facts.config_dir,
    };
    auto replaced = [&set](const std::string& entry) {
        size_t eq = entry.find('=');
        // The name keeps its "=", so an inherited "KDEDIR=/usr" is matched by the "KDEDIR=" entry
        // and not by "KDEDIRS=". The view points into entry and is used only within this call.
        std::string_view name(entry.data(), eq == std::string::npos ? entry.size() : eq + 1);
        for (const std::string& own : set) {
            if (own.compare(0, name.size(), name) == 0) return true;
        }
        return false;
    };
    std::vector<std::string> out;
    out.reserve(inherited.size() + set.size());
    for (const std::string& entry : inherited) {
        if (!replaced(entry)) out.push_back(entry);
    }
    // The inherited entries of these names were dropped above, so each name appears once and a
    // lookup cannot find an old value first.
    out.insert(out.end(), set.begin(), set.end());
    return out;
}

std::vector<std::string> OwnEnvironment() {
    std::vector<std::string> out;
    // environ itself can be null, for example after clearenv, which yields an empty list.
    for (char** entry = environ; entry && *entry; ++entry) out.emplace_back(*entry);
    return out;
}

}  // namespace vcjuke
