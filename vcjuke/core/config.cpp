/*
 * Reads the configuration text into a GlobalConfig, writes it back, and holds the one record the
 * process shares. The table in fields() drives both directions: ReadConfigFile looks a key up
 * there and decodes it by its member type, and EncodeConfig walks the same table. LoadConfig fills
 * the shared record, while SaveConfig and UpdateConfig re-encode it whole and replace the file
 * under one mutex. Comments and unknown keys in the file therefore do not survive a save. Config
 * and MutableConfig hand out references without locking; ConfigSnapshot copies under the mutex.
 */
#include "core/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string_view>
#include <variant>

#include "core/global_state.h"
#include "core/log.h"
#include "util/atomic_file.h"
#include "util/ip_network.h"

namespace vcjuke {

namespace {

using TextMember = std::string GlobalConfig::*;
using IntMember = int64_t GlobalConfig::*;
using BoolMember = bool GlobalConfig::*;
using BytesMember = std::optional<Bytes> GlobalConfig::*;
using NetworksMember = std::vector<std::string> GlobalConfig::*;
// Empty tags for the two table-valued keys. They carry no member pointer; their type alone selects
// the branch in the visitors, which then name config.Plugins or config.StreamRewrites directly.
struct PluginsMember {};
struct RewritesMember {};

using Member = std::variant<TextMember, IntMember, BoolMember, BytesMember, NetworksMember,
                            PluginsMember, RewritesMember>;

// Ties a key to the place its value lives in. The type held by `member` decides which TOML type is
// accepted and how the value is written.
struct Field {
    const char* name;
    Member member;
};

// Every key of config.ini, in field order. The key is the field's name.
const std::vector<Field>& fields() {
    // A key of an existing member type needs just a line here. A new member type also needs its
    // own branch in decodeField and EncodeConfig, since the final else of both visitors takes
    // whatever is left to be StreamRewrites.
    static const std::vector<Field> kFields = {
        {"HW3Path", &GlobalConfig::HW3Path},
        {"ListenHost", &GlobalConfig::ListenHost},
        {"DataDir", &GlobalConfig::DataDir},
        {"ListenPort", &GlobalConfig::ListenPort},
        {"LocalPlayback", &GlobalConfig::LocalPlayback},
        {"SecretKey", &GlobalConfig::SecretKey},
        {"EnableLocalFS", &GlobalConfig::EnableLocalFS},
        {"LogLevel", &GlobalConfig::LogLevel},
        {"EnableProfiler", &GlobalConfig::EnableProfiler},
        {"YoutubeDLPath", &GlobalConfig::YoutubeDLPath},
        {"Plugins", PluginsMember{}},
        {"Token", &GlobalConfig::Token},
        {"EnableDebugConsole", &GlobalConfig::EnableDebugConsole},
        {"UploadLimit", &GlobalConfig::UploadLimit},
        {"RunAsUser", &GlobalConfig::RunAsUser},
        {"RunAsGroup", &GlobalConfig::RunAsGroup},
        {"InstanceActionLimit", &GlobalConfig::InstanceActionLimit},
        {"UseSSL", &GlobalConfig::UseSSL},
        {"SSLKeyFile", &GlobalConfig::SSLKeyFile},
        {"SSLCertFile", &GlobalConfig::SSLCertFile},
        {"Hostname", &GlobalConfig::Hostname},
        {"MTU", &GlobalConfig::MTU},
        {"SampleInterval", &GlobalConfig::SampleInterval},
        {"StartVNC", &GlobalConfig::StartVNC},
        {"EnableMulticastMetadata", &GlobalConfig::EnableMulticastMetadata},
        {"EnableWebStream", &GlobalConfig::EnableWebStream},
        {"DefaultAdminPassword", &GlobalConfig::DefaultAdminPassword},
        {"FetchAllowedNetworks", &GlobalConfig::FetchAllowedNetworks},
        {"StreamRewrites", RewritesMember{}},
    };
    return kFields;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    // The sizes are compared first because std::equal would otherwise read past a shorter `b`. The
    // casts keep bytes above 0x7f from reaching std::tolower as negative values, which is
    // undefined.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// An exact match anywhere in the table beats one that differs in case, hence two passes. "mtu"
// finds MTU in the second. The pointer leads into the static table and stays valid; nullptr means
// the key is unknown.
const Field* findField(std::string_view key) {
    for (const Field& f : fields())
        if (key == f.name) return &f;
    for (const Field& f : fields())
        if (equalsIgnoringCase(key, f.name)) return &f;
    return nullptr;
}

// Returns nullopt on success, otherwise the error text. Arrays and tables are built in a local
// first and moved in at the end, so a bad element leaves the member as it was.
std::optional<std::string> decodeField(const Field& field, const toml::node& node,
                                       GlobalConfig& config) {
    const std::string wrong = std::string("wrong type for key ") + field.name;
    return std::visit(
        [&](auto member) -> std::optional<std::string> {
            using M = decltype(member);
            if constexpr (std::is_same_v<M, TextMember>) {
                auto v = node.value<std::string>();
                if (!node.is_string() || !v) return wrong;
                config.*member = *v;
            } else if constexpr (std::is_same_v<M, IntMember>) {
                // The type is checked before the value is fetched because value<>() may convert
                // between types. ListenPort = 8087.0 is thus an error and not silently 8087.
                if (!node.is_integer()) return wrong;
                config.*member = *node.value<int64_t>();
            } else if constexpr (std::is_same_v<M, BoolMember>) {
                if (!node.is_boolean()) return wrong;
                config.*member = *node.value<bool>();
            } else if constexpr (std::is_same_v<M, BytesMember>) {
                const toml::array* array = node.as_array();
                if (!array) return wrong;
                Bytes bytes;
                for (const toml::node& element : *array) {
                    if (!element.is_integer()) return wrong;
                    int64_t b = *element.value<int64_t>();
                    // The check has to precede the cast, which would turn 256 into 0. An empty
                    // array is accepted and gives a set but empty value, distinct from a key that
                    // is absent.
                    if (b < 0 || b > 255) return wrong;
                    bytes.push_back(static_cast<uint8_t>(b));
                }
                config.*member = std::move(bytes);
            } else if constexpr (std::is_same_v<M, NetworksMember>) {
                const toml::array* array = node.as_array();
                if (!array) return wrong;
                std::vector<std::string> networks;
                for (const toml::node& element : *array) {
                    auto text = element.value<std::string>();
                    if (!element.is_string() || !text) return wrong;
                    // ParseCidr serves only as a check here. The text is stored as the
                    // administrator wrote it, so a save writes the same spelling back.
                    if (!ParseCidr(*text)) {
                        return std::string(field.name) + ": not a network in CIDR form: \"" +
                               *text + "\"";
                    }
                    networks.push_back(*text);
                }
                config.*member = std::move(networks);
            } else if constexpr (std::is_same_v<M, PluginsMember>) {
                const toml::table* table = node.as_table();
                if (!table) return wrong;
                // Every entry directly below Plugins has to be a table, so a plain value such as
                // Plugins.x = 1 fails the whole key.
                for (const auto& [name, section] : *table)
                    if (!section.is_table()) return wrong;
                // The table is copied because `node` belongs to the parse result, which dies with
                // ReadConfigFile. Being const, it can be shared by copies of the record.
                config.Plugins.sections = std::make_shared<const toml::table>(*table);
            } else {
                const toml::table* table = node.as_table();
                if (!table) return wrong;
                std::map<std::string, std::string> rewrites;
                for (const auto& [from, to] : *table) {
                    // A name with dots has to be quoted in the file. Unquoted, StreamRewrites.a.b
                    // = "x" makes "a" a table, which is refused here.
                    if (!to.is_string()) return wrong;
                    rewrites[std::string(from.str())] = *to.template value<std::string>();
                }
                config.StreamRewrites = std::move(rewrites);
            }
            return std::nullopt;
        },
        field.member);
}

// Formats one key with its value as TOML text (with a trailing line feed).
template <typename V>
std::string formatKey(const char* key, V&& value) {
    // A table with a single pair goes through the library's formatter, which yields one line such
    // as "ListenPort = 8087" with the quoting the value needs.
    toml::table t;
    t.insert(key, std::forward<V>(value));
    std::ostringstream out;
    out << toml::toml_formatter(t);
    out << '\n';
    return out.str();
}

// `text` as a TOML basic string: quotes, backslashes and control
// characters escaped, everything else as it is.
std::string tomlBasicString(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        // With a signed char, bytes from 0x80 up would be negative and pass the test below 0x20.
        // As unsigned they fall through to the last branch, so UTF-8 text is kept.
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20 || u == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04X", u);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// An empty key is not bare, because TOML can express it only in quotes.
bool isBareKey(std::string_view key) {
    return !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
    });
}

// Quoting matters for more than odd characters: "a.b" written bare would be read as key b inside
// table a.
std::string tomlKey(std::string_view key) {
    return isBareKey(key) ? std::string(key) : tomlBasicString(key);
}

std::string tomlFloat(double value) {
    // These are handled first because the test for "." or "e" below would turn "inf" into "inf.0".
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char digits[64];
    // Without a precision, to_chars gives the shortest text that reads back as the same double.
    // 5.0 yields "5" and is completed to "5.0", while "1e+30" already contains an "e" and stays.
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
    std::string text(digits, end);
    // TOML has no integer-looking floats.
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

template <typename T>
std::string streamed(const T& value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

// `node` as a TOML value on one line: tables inline, arrays inline.
std::string inlineValue(const toml::node& node) {
    // Calls itself for the elements of arrays and tables, so nested values of any depth end up on
    // the same line.
    switch (node.type()) {
        case toml::node_type::string:
            return tomlBasicString(*node.value<std::string>());
        case toml::node_type::integer:
            return std::to_string(*node.value<int64_t>());
        case toml::node_type::floating_point:
            return tomlFloat(*node.value<double>());
        case toml::node_type::boolean:
            return *node.value<bool>() ? "true" : "false";
        case toml::node_type::date:
            return streamed(node.as_date()->get());
        case toml::node_type::time:
            return streamed(node.as_time()->get());
        case toml::node_type::date_time:
            return streamed(node.as_date_time()->get());
        case toml::node_type::array: {
            std::string out = "[";
            for (const toml::node& element : *node.as_array()) {
                // The opening bracket makes the size 1, so a larger size means an element has
                // already been written and a comma is due.
                out += (out.size() > 1 ? ", " : "") + inlineValue(element);
            }
            return out + "]";
        }
        case toml::node_type::table: {
            const toml::table& table = *node.as_table();
            if (table.empty()) return "{}";
            std::string out = "{ ";
            bool first = true;
            for (const auto& [key, value] : table) {
                out += (first ? "" : ", ") + tomlKey(key.str()) + " = " + inlineValue(value);
                first = false;
            }
            return out + " }";
        }
        case toml::node_type::none:
            break;
    }
    return "{}";
}

// Writes `table` under the key path `prefix` as top-level dotted keys, one
// line per value ("Plugins.music.Type = ..."), and an empty table inline
// ("StreamRewrites = {}"). No [table] header is written: a header would
// claim every line after it, so a key an administrator appends at the end
// of the file would land in that table.
void appendDotted(std::string& out, const std::string& prefix, const toml::table& table) {
    // Without this line an empty table would leave no trace in the output and would be absent
    // after the next load.
    if (table.empty()) {
        out += prefix + " = {}\n";
        return;
    }
    for (const auto& [key, value] : table) {
        // `prefix` is already in TOML form, so only the new segment goes through tomlKey. From
        // "Plugins", the tables music and then Type lead to "Plugins.music.Type".
        const std::string path = prefix + "." + tomlKey(key.str());
        // Only tables are descended into. An array is written in place by inlineValue, including
        // the tables it may hold.
        if (const toml::table* sub = value.as_table()) {
            appendDotted(out, path, *sub);
        } else {
            out += path + " = " + inlineValue(value) + "\n";
        }
    }
}

std::mutex& configMutex() {
    // Local to the function so that it is constructed at first use and does not depend on the
    // initialisation order of globals.
    static std::mutex m;
    return m;
}

GlobalConfig g_config;

}  // namespace

std::optional<std::string> ReadConfigFile(const std::string& path, GlobalConfig& config) {
    // Set on the caller's record before anything can fail, so the limit has its default even when
    // the file cannot be opened.
    config.UploadLimit = kDefaultUploadLimit;
    std::string text;
    {
        std::ifstream in(path, std::ios::binary);
        if (!in) return "File could not be opened for reading: " + path;
        std::ostringstream bytes;
        bytes << in.rdbuf();
        text = std::move(bytes).str();
        if (in.bad()) return "File could not be read: " + path;
    }
    // The TOML reader stops at a NUL byte and would take a binary file's
    // first bytes (often none) for the whole configuration.
    if (auto nul = text.find('\0'); nul != std::string::npos) {
        return "not a text file: NUL byte at offset " + std::to_string(nul);
    }
    toml::table root;
    try {
        root = toml::parse(text, path);
    } catch (const toml::parse_error& e) {
        std::ostringstream out;
        out << e.description() << " at " << e.source().begin;
        return out.str();
    }
    // Decode into a copy so that a failing key leaves the record unchanged.
    GlobalConfig decoded = config;
    // Unknown keys are skipped without an error. Two spellings of one key, such as "MTU" and
    // "mtu", reach the same field, and the one visited later wins.
    for (auto&& [key, node] : root) {
        const Field* field = findField(key.str());
        if (!field) continue;
        if (auto error = decodeField(*field, node, decoded)) return error;
    }
    if (decoded.UploadLimit == 0) decoded.UploadLimit = kDefaultUploadLimit;
    // 0 means not set and passes; ApplyStartupDefaults later turns it into kSmallestMTU. A
    // negative value is below the minimum and is refused.
    if (decoded.MTU != 0 && decoded.MTU < kSmallestMTU) {
        return "MTU " + std::to_string(decoded.MTU) + " is smaller than one audio datagram (" +
               std::to_string(kSmallestMTU) + " bytes)";
    }
    config = std::move(decoded);
    return std::nullopt;
}

std::string EncodeConfig(const GlobalConfig& config) {
    std::string scalars;
    std::string tables;
    // Simple values and arrays are collected apart from the two tables, so the tables come last
    // although Plugins stands in the middle of fields().
    for (const Field& field : fields()) {
        std::visit(
            [&](auto member) {
                using M = decltype(member);
                if constexpr (std::is_same_v<M, TextMember>) {
                    scalars += formatKey(field.name, config.*member);
                } else if constexpr (std::is_same_v<M, IntMember>) {
                    scalars += formatKey(field.name, config.*member);
                } else if constexpr (std::is_same_v<M, BoolMember>) {
                    scalars += formatKey(field.name, config.*member);
                } else if constexpr (std::is_same_v<M, BytesMember>) {
                    // Leaves only the visitor, so this key is omitted and the loop goes on. A set
                    // but empty value is still written as "[]", which keeps the two apart on
                    // reload.
                    if (!(config.*member)) return;
                    // One line, whatever its length: the formatter would break
                    // long arrays into one element per line.
                    std::string line = std::string(field.name) + " = [";
                    bool first = true;
                    for (uint8_t b : *(config.*member)) {
                        line += first ? "" : ", ";
                        line += std::to_string(b);
                        first = false;
                    }
                    scalars += line + "]\n";
                } else if constexpr (std::is_same_v<M, NetworksMember>) {
                    std::string line = std::string(field.name) + " = [";
                    bool first = true;
                    for (const std::string& network : config.*member) {
                        line += (first ? "" : ", ") + tomlBasicString(network);
                        first = false;
                    }
                    scalars += line + "]\n";
                } else if constexpr (std::is_same_v<M, PluginsMember>) {
                    if (!config.Plugins.sections) return;
                    tables += "\n";
                    appendDotted(tables, field.name, *config.Plugins.sections);
                } else {
                    if (!config.StreamRewrites) return;
                    // Written by hand: the formatter quotes a key holding an
                    // apostrophe so that the file no longer parses.
                    tables += "\n";
                    // An empty map has no pairs to print, so it is written as "{}"; otherwise it
                    // would come back as not set.
                    if (config.StreamRewrites->empty())
                        tables += std::string(field.name) + " = {}\n";
                    for (const auto& [from, to] : *config.StreamRewrites) {
                        tables += std::string(field.name) + "." + tomlKey(from) + " = " +
                                  tomlBasicString(to) + "\n";
                    }
                }
            },
            field.member);
    }
    return scalars + tables;
}

std::vector<std::string> ApplyStartupDefaults(GlobalConfig& config) {
    std::vector<std::string> warnings;
    // For the settings handled here, zero or an empty text means not set. Negative numbers are not
    // replaced by these tests.
    if (config.ListenPort == 0) config.ListenPort = 8087;
    if (config.ListenHost.empty()) config.ListenHost = "127.0.0.1";
    if (config.LogLevel == 0) config.LogLevel = 3;
    if (config.MTU == 0) config.MTU = kSmallestMTU;
    // Has to come before the range check, so that an unset interval becomes 100 quietly instead of
    // causing a warning.
    if (config.SampleInterval == 0) config.SampleInterval = 100;
    // The mixer derives its ticks per second and its 60 ms Opus frames from
    // the interval, so only multiples of 10 ms up to 340 ms work.
    if (config.SampleInterval < 10 || config.SampleInterval > 340 ||
        config.SampleInterval % 10 != 0) {
        // The message is built before the value is overwritten so that it shows the configured
        // number. 25 leaves a remainder of 5 and is replaced by 100; 20 is kept.
        warnings.push_back("SampleInterval " + std::to_string(config.SampleInterval) +
                           " is not a multiple of 10 from 10 to 340; using 100");
        config.SampleInterval = 100;
    }
    if (config.InstanceActionLimit == 0) config.InstanceActionLimit = 6;
    if (config.DefaultAdminPassword.empty()) config.DefaultAdminPassword = kDefaultAdminPassword;
    return warnings;
}

GlobalConfig& MutableConfig() {
    return g_config;
}
const GlobalConfig& Config() {
    return g_config;
}

GlobalConfig ConfigSnapshot() {
    // The guard lives until the return value has been copied, so the copy cannot catch an
    // UpdateConfig halfway.
    std::lock_guard lock(configMutex());
    return g_config;
}

std::string ConfigPath() {
    return BasePath() + "/config.ini";
}

std::optional<std::string> LoadConfig() {
    // On an error the shared record keeps its former values apart from UploadLimit. The error is
    // logged and also returned, which leaves it to the caller whether to go on.
    auto error = ReadConfigFile(ConfigPath(), g_config);
    if (error) {
        LogLine("config.ini:", *error);
        Print("Could not read configuration.");
    }
    return error;
}

namespace {
// The caller must hold configMutex, which is not recursive and so cannot be taken again here. A
// failed write is only printed, and the record in memory keeps its changes.
void saveLocked() {
    std::string text = EncodeConfig(g_config);
    if (auto error = WriteFileAtomically(ConfigPath(), text)) Print("Error", *error);
}
}  // namespace

void SaveConfig() {
    std::lock_guard lock(configMutex());
    saveLocked();
}

// `change` runs with the mutex held, so it must not call ConfigSnapshot, SaveConfig or
// UpdateConfig, which would lock it a second time. If it throws, the mutex is released and nothing
// is written.
void UpdateConfig(const std::function<void(GlobalConfig&)>& change) {
    std::lock_guard lock(configMutex());
    change(g_config);
    saveLocked();
}

}  // namespace vcjuke
