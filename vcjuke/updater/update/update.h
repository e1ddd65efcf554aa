// Fetching the release manifest and installing the newest signed release
// over the running executable.
//
// The executable is the file /proc/self/exe names. A release is written to
// "_patch_<version>.tmp" in the executable's own directory, checked (SHA-256
// against the manifest, ECDSA signature over that digest), synced, and put
// in place by one rename; the previous file is kept as a copy at the
// executable's path + "_old". Every failure leaves the executable as it was
// and removes the temporary file.
//
// Requests have time-outs and size caps; only [A-Za-z0-9._-]+ is accepted as
// version text (it becomes part of a URL and a file name).
//
// Stateless; callers serialise runs (two runs would race on the files).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "jsonex/jsonex.h"

namespace vcjuke::update {

struct UpdatePatch {
    std::string Version;
    std::string Signature;

    static jsonex::Fields JsonFields() {
        return {jsonex::Field("Version", &UpdatePatch::Version, "v"),
                jsonex::Field("Signature", &UpdatePatch::Signature, "s")};
    }
};

struct UpdateVersionInfo {
    std::string Version;
    int64_t Timestamp = 0;
    std::string Hash;
    std::string Signature;
    std::string Branch;
    int64_t FullRelease = 0;
    std::vector<UpdatePatch> Patches;
    std::vector<std::string> Compatibililty;

    static jsonex::Fields JsonFields() {
        using V = UpdateVersionInfo;
        return {jsonex::Field("Version", &V::Version, "v"),
                jsonex::Field("Timestamp", &V::Timestamp, "t"),
                jsonex::Field("Hash", &V::Hash, "h"),
                jsonex::Field("Signature", &V::Signature, "s"),
                jsonex::Field("Branch", &V::Branch, "b"),
                jsonex::Field("FullRelease", &V::FullRelease, "f"),
                jsonex::Field("Patches", &V::Patches, "p"),
                jsonex::Field("Compatibililty", &V::Compatibililty, "c")};
    }
};

struct Manifest {
    std::vector<UpdateVersionInfo> Versions;

    static jsonex::Fields JsonFields() {
        return {jsonex::Field("Versions", &Manifest::Versions, "versions")};
    }
};

// Time-outs and caps of the two downloads.
struct UpdateLimits {
    std::chrono::milliseconds manifest_timeout{std::chrono::seconds(30)};
    size_t max_manifest_bytes = 1024 * 1024;
    std::chrono::milliseconds release_timeout{std::chrono::minutes(10)};
    std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};
    size_t max_release_bytes = size_t{512} * 1024 * 1024;
};

// The path of the running executable (through /proc/self/exe), or empty.
std::string ExecutablePath();

// Standard Base64 of SHA-256 over the running executable, or an empty text
// when it cannot be read.
std::string SelfHash();

// True for non-empty text of [A-Za-z0-9._-] only.
bool IsSafeVersionText(const std::string& version);

class Update {
public:
    // GET base + "/manifest.json" ("User-Agent: Updater", "X-Version-Info:
    // <header>" with every "$VER" replaced by the executable's digest, gzip
    // accepted and decoded); the manifest's versions, or the error text.
    static std::pair<std::vector<UpdateVersionInfo>, std::optional<std::string>> GetVersions(
        const std::string& base, const std::string& header, const UpdateLimits& limits = {});

    // Installs the newest release when it is not the running one. Result:
    // whether it was installed, and the error text of a failed run (the
    // outcome texts are the system's own: "Could not determine own
    // version.", "Could not determine latest version", "Invalid signature",
    // "Wrong hash", "Signature invalid", "Could not rename original file",
    // "Could not rename new file"; "Invalid version" for unsafe version text).
    static std::pair<bool, std::optional<std::string>> Do(
        const std::string& base, const std::vector<UpdateVersionInfo>& versions,
        const std::string& key_base64, const UpdateLimits& limits = {});
};

}  // namespace vcjuke::update
