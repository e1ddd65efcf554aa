// Files and start-up facts of an instance's client: its configuration
// directory, identity file, command line and environment.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vcjuke {

inline constexpr std::string_view kClientSettingsFile = "settings.db";
inline constexpr std::string_view kClientIdentityFile = "hw3clientui_qt.secrets.conf";

// The client's identity settings (15 lines) holding `identity` unchanged.
std::string IdentityFileText(std::string_view identity);

// Writes the identity file into `dir` with mode 0600 (the identity is the
// client's private key): a temporary file beside it, then a rename, so the
// client never reads half a file. Returns an error text on failure.
std::optional<std::string> WriteIdentityFile(const std::string& dir, std::string_view identity);

// Creates the client's configuration directory `dir` with mode 0700 when it
// is missing (its parent must exist). Returns an error text on failure.
std::optional<std::string> EnsureClientDirectory(const std::string& dir);

// The directory part of a path: everything before its last "/", "." when it
// has none, "/" for a path directly below the root.
std::string DirectoryOf(const std::string& path);

struct ClientEnvironmentFacts {
    std::string client_path;  // HW3Path
    int64_t screen = 0;
    int64_t port = 0;
    std::string config_dir;
};

// The client's environment: `inherited` ("NAME=value" entries) with DISPLAY,
// KDEDIRS, KDEDIR, QTDIR, QT_PLUGIN_PATH, LD_LIBRARY_PATH, BOT_PORT and
// HW3_CONFIG_DIR set for the client (replacing inherited entries of these
// names, appended in that order). LD_LIBRARY_PATH is the client's directory
// followed by the inherited value; an empty inherited value adds nothing (an
// empty element would make the loader search the working directory).
std::vector<std::string> ClientEnvironment(const std::vector<std::string>& inherited,
                                           const ClientEnvironmentFacts& facts);

// This process's environment as "NAME=value" entries.
std::vector<std::string> OwnEnvironment();

}  // namespace vcjuke
