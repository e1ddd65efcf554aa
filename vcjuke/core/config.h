// config.ini: the process-wide settings, read once at start-up and rewritten
// whole whenever a setting changes.
//
// The file is TOML. A key is matched to a field by its exact name, failing
// that without regard to letter case; keys that match no field are dropped
// at the next rewrite. Plug-in sections are kept undecoded (as TOML tables)
// and survive every rewrite.
//
// Thread-safety: start-up fills the record before any other thread exists.
// Afterwards most fields never change; the few that do (StreamRewrites, the
// TLS file names) are changed only through UpdateConfig(), and readers that
// may race with such a change read a Snapshot().
#pragma once

#include <toml++/toml.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vcjuke {

using Bytes = std::vector<uint8_t>;

// Undecoded plug-in sections: section name -> that section's TOML table.
// Shared and immutable: a change replaces the pointer.
struct PluginSections {
    std::shared_ptr<const toml::table> sections;  // null: no [Plugins] table
};

inline constexpr int64_t kDefaultUploadLimit = 83886080;  // 80 MiB
inline constexpr const char* kDefaultAdminPassword = "wicker";

struct GlobalConfig {
    std::string HW3Path;
    std::string ListenHost;
    std::string DataDir;  // read by nothing, kept
    int64_t ListenPort = 0;
    bool LocalPlayback = false;
    std::optional<Bytes> SecretKey;
    bool EnableLocalFS = false;
    int64_t LogLevel = 0;
    bool EnableProfiler = false;
    std::string YoutubeDLPath;
    PluginSections Plugins;
    std::optional<Bytes> Token;  // SHA-256 of the admin token
    bool EnableDebugConsole = false;
    int64_t UploadLimit = kDefaultUploadLimit;
    int64_t RunAsUser = 0;   // read by nothing, kept
    int64_t RunAsGroup = 0;  // read by nothing, kept
    int64_t InstanceActionLimit = 0;
    bool UseSSL = false;
    std::string SSLKeyFile;
    std::string SSLCertFile;
    std::string Hostname;
    int64_t MTU = 0;
    int64_t SampleInterval = 0;
    bool StartVNC = false;
    bool EnableMulticastMetadata = false;
    bool EnableWebStream = false;
    // Password of the account "admin" made on the first start.
    std::string DefaultAdminPassword;
    // Networks (CIDR texts) the bot may fetch from on a user's behalf even
    // though they are loopback, link-local or its own; checked when read.
    std::vector<std::string> FetchAllowedNetworks;
    // Null only before start-up sets it; start-up makes it an empty map.
    std::optional<std::map<std::string, std::string>> StreamRewrites;
};

// The smallest MTU the bot accepts: one audio datagram of 1500 bytes.
inline constexpr int64_t kSmallestMTU = 1500;

// Reads `path` into `config`: keys present overwrite fields, others keep their
// values. UploadLimit is 80 MiB before reading and again when 0 afterwards.
// Returns an error text (missing file, a file that is not text, bad TOML, a
// value of the wrong type, an MTU other than 0 below kSmallestMTU, a
// FetchAllowedNetworks entry that is no CIDR network) or
// nullopt on success; on error `config` is unchanged.
std::optional<std::string> ReadConfigFile(const std::string& path, GlobalConfig& config);

// The TOML text SaveConfig writes: scalar keys in field order, then the
// tables Plugins and StreamRewrites; absent byte strings and tables are left
// out. Tables are written as top-level dotted keys ("Plugins.music.Type =
// ...", "StreamRewrites = {}" when empty), never under a [table] header, so
// that a line appended to the file is a top-level key. Files with headers
// still read. Deterministic, so an unchanged record gives identical bytes.
std::string EncodeConfig(const GlobalConfig& config);

// Applies the start-up defaults to keys that are zero or empty: ListenPort
// 8087, ListenHost "127.0.0.1", LogLevel 3, MTU 1500, SampleInterval 100,
// InstanceActionLimit 6, DefaultAdminPassword "wicker". A SampleInterval
// that is not a multiple of 10 from 10 to 340 becomes 100; the returned
// texts are warnings to log.
std::vector<std::string> ApplyStartupDefaults(GlobalConfig& config);

// --- The process's configuration -----------------------------------------

// The record of this process. Written only by start-up and UpdateConfig().
GlobalConfig& MutableConfig();
const GlobalConfig& Config();
// A copy taken under the configuration lock.
GlobalConfig ConfigSnapshot();

// Path of config.ini (base directory + "/config.ini").
std::string ConfigPath();

// LoadConfig: reads config.ini into the process record. On failure logs the
// error, prints "Could not read configuration." and returns the error; the
// program then ends with status 1.
[[nodiscard]] std::optional<std::string> LoadConfig();

// Writes the process record to config.ini under the configuration lock.
// Encoding or write failures print "Error" and the error text and leave the
// old file.
void SaveConfig();

// Changes the record under the configuration lock and saves it.
void UpdateConfig(const std::function<void(GlobalConfig&)>& change);

}  // namespace vcjuke
