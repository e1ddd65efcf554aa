/*
 * Fetches the list of releases and replaces the running executable with the newest one. The
 * program recognises itself in the list by the Base64 SHA-256 of its own file, which GetVersions
 * also sends along with the manifest request. Do picks the entry with the latest timestamp,
 * streams it into a temporary file beside the executable while hashing it, and renames it into
 * place only after hash and signature match. Failures are returned as texts, and the temporary
 * file removes itself on each early return.
 */
#include "updater/update/update.h"

#include <fcntl.h>
#include <limits.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/log.h"
#include "updater/update/release_signature.h"
#include "util/crypto_util.h"
#include "util/encodings.h"
#include "util/fd.h"
#include "util/plugin_http_client.h"

namespace vcjuke::update {

namespace {

namespace fs = std::filesystem;

struct DigestFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// The search resumes behind the inserted text, so a `to` that contains `from` is not replaced
// again. `from` must not be empty, or the loop would not end.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// write may take only part of the bytes or be interrupted by a signal, so it is repeated until
// nothing is left.
bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Makes a rename in the directory durable. Best effort: a failure is not reported, as the new file
// is already in place.
void syncDirectory(const std::string& dir) {
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.valid()) ::fsync(fd.get());
}

// Removes the temporary file unless released: a release that failed a
// check must not lie around executable.
class TemporaryFile {
public:
    explicit TemporaryFile(std::string path) : path_(std::move(path)) {}
    ~TemporaryFile() {
        fd_.Reset();
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    bool Open() {
        // O_TRUNC lets a leftover of an interrupted run be reused, and O_NOFOLLOW refuses a
        // symbolic link at that name. The execute bits are set here because the rename keeps the
        // file's mode.
        fd_ =
            Fd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0755));
        return fd_.valid();
    }
    int fd() const { return fd_.get(); }
    bool SyncAndClose() {
        // The data must be on disk before the rename gives it the executable's name. If fsync
        // fails, close is skipped and the descriptor stays with fd_ for the destructor.
        const bool ok = ::fsync(fd_.get()) == 0 && ::close(fd_.Release()) == 0;
        return ok;
    }
    const std::string& path() const { return path_; }
    // The destructor takes an empty path as the sign to leave the file alone.
    void Keep() { path_.clear(); }

private:
    std::string path_;
    Fd fd_;
};

}  // namespace

std::string ExecutablePath() {
    char resolved[PATH_MAX];
    // readlink writes no terminating zero, so the string is built from the returned length.
    const ssize_t n = ::readlink("/proc/self/exe", resolved, sizeof resolved - 1);
    if (n <= 0) return {};
    std::string path(resolved, static_cast<size_t>(n));
    // After an installed release the running file is no longer linked.
    const std::string deleted = " (deleted)";
    if (path.size() > deleted.size() &&
        path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
        path.resize(path.size() - deleted.size());
    return path;
}

// Hashes the file now at the path, not the image in memory: once Do has installed a release, this
// gives the new file's hash. Empty when the file cannot be found or read.
std::string SelfHash() {
    const std::string path = ExecutablePath();
    if (path.empty()) return {};
    auto digest = Sha256File(path);
    return digest ? Base64Encode(*digest) : std::string();
}

// The text becomes part of a file name and a URL, so a slash must not pass: "1.4-rc_2" is
// accepted, "1/4" is not.
bool IsSafeVersionText(const std::string& version) {
    if (version.empty()) return false;
    for (char c : version) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

std::pair<std::vector<UpdateVersionInfo>, std::optional<std::string>> Update::GetVersions(
    const std::string& base, const std::string& header, const UpdateLimits& limits) {
    const std::string digest = SelfHash();
    if (digest.empty()) return {{}, "open " + ExecutablePath() + ": cannot read the executable"};

    HttpRequest request;
    request.url = base + "/manifest.json";
    request.headers = {"User-Agent: Updater",
                       "X-Version-Info: " + replaceAll(header, "$VER", digest)};
    request.accept_encoding = "gzip";
    request.timeout = limits.manifest_timeout;
    request.idle_timeout = limits.idle_timeout;
    request.max_response_bytes = limits.max_manifest_bytes;
    HttpResult reply = PluginHttpClient().Perform(request);
    if (!reply.ok()) return {{}, reply.failure.message};

    Manifest manifest;
    if (auto error = jsonex::Unmarshal(reply.response->body, manifest)) return {{}, error->message};
    return {std::move(manifest.Versions), std::nullopt};
}

// {true, nothing} means installed, {false, nothing} that the newest release is already running,
// and {false, text} a failure.
std::pair<bool, std::optional<std::string>> Update::Do(
    const std::string& base, const std::vector<UpdateVersionInfo>& versions,
    const std::string& key_base64, const UpdateLimits& limits) {
    std::string key_error;
    PublicKey key = DecodeSigningKey(key_base64, &key_error);
    if (!key) return {false, key_error};

    const std::string executable = ExecutablePath();
    const std::string own_digest = SelfHash();
    if (own_digest.empty()) return {false, "open " + executable + ": cannot read the executable"};

    const UpdateVersionInfo* newest = nullptr;
    const UpdateVersionInfo* own = nullptr;
    int64_t newest_time = 0;
    for (const UpdateVersionInfo& version : versions) {
        // Strictly later wins, so of the timestamps 100, 300, 300 the second entry is taken.
        // Starting from 0, an entry with a zero or negative timestamp is never chosen.
        if (version.Timestamp > newest_time) {
            newest_time = version.Timestamp;
            newest = &version;
        }
        if (version.Hash == own_digest) own = &version;
    }
    if (!own) return {false, "Could not determine own version."};
    if (!newest) return {false, "Could not determine latest version"};
    // Compares list entries by address, not version texts; both point into `versions`.
    if (own == newest) return {false, std::nullopt};
    if (!IsSafeVersionText(newest->Version)) return {false, "Invalid version"};

    // The record is decoded before the download, so a malformed one costs no transfer.
    std::optional<std::vector<uint8_t>> record = Base64Decode(newest->Signature);
    if (!record) return {false, "illegal base64 data"};
    std::optional<SignatureRecord> signature = ParseSignatureRecord(*record);
    if (!signature) return {false, "Invalid signature"};

    const std::string directory = fs::path(executable).parent_path().string();
    // Must lie in the executable's directory: rename cannot move a file across file systems.
    TemporaryFile temporary(directory + "/_patch_" + newest->Version + ".tmp");
    if (!temporary.Open()) return {false, "open " + temporary.path() + ": " + std::strerror(errno)};

    std::unique_ptr<EVP_MD_CTX, DigestFree> hashing(EVP_MD_CTX_new());
    if (!hashing || EVP_DigestInit_ex(hashing.get(), EVP_sha256(), nullptr) != 1)
        return {false, "could not compute SHA-256"};
    bool write_failed = false;
    HttpRequest request;
    request.url = base + "/" + newest->Version + "-r.dat";
    request.headers = {"User-Agent: Updater"};
    request.timeout = limits.release_timeout;
    request.idle_timeout = limits.idle_timeout;
    request.max_response_bytes = limits.max_release_bytes;
    // Hashes and stores each piece in one pass, so the release is never held whole in memory here.
    request.body_sink = [&](std::string_view piece) {
        EVP_DigestUpdate(hashing.get(), piece.data(), piece.size());
        write_failed = !writeAll(temporary.fd(), piece);
        return !write_failed;
    };
    HttpResult reply = PluginHttpClient().Perform(request);
    // Checked before the reply, so that a full disk is reported as such and not as a failed
    // transfer.
    if (write_failed) return {false, "write " + temporary.path() + ": " + std::strerror(errno)};
    if (!reply.ok()) return {false, reply.failure.message};

    std::vector<uint8_t> digest(EVP_MAX_MD_SIZE);
    unsigned int digest_size = 0;
    EVP_DigestFinal_ex(hashing.get(), digest.data(), &digest_size);
    // The buffer has room for the largest digest; SHA-256 fills 32 bytes, and the rest must go
    // before encoding and verifying.
    digest.resize(digest_size);
    if (Base64Encode(digest) != newest->Hash) {
        LogLine("Wrong hash. Sorry.");
        return {false, "Wrong hash"};
    }
    // Verifies the digest computed from the received bytes, not the manifest's text.
    if (!VerifyDigestSignature(key.get(), *signature, digest)) {
        LogLine("Signature invalid");
        return {false, "Signature invalid"};
    }
    if (!temporary.SyncAndClose()) return {false, "Could not rename new file"};

    // The previous file stays at hand as a copy; the executable path always
    // names a complete file, the old one until the rename, the new one after.
    std::error_code copy_error;
    // Overwrites the copy left by an earlier update. A failure here returns before the rename,
    // with the executable untouched.
    fs::copy_file(executable, executable + "_old", fs::copy_options::overwrite_existing,
                  copy_error);
    if (copy_error) return {false, "Could not rename original file"};
    if (::rename(temporary.path().c_str(), executable.c_str()) != 0)
        return {false, "Could not rename new file"};
    // The temporary name is gone after the rename, so there is nothing left to unlink.
    temporary.Keep();
    syncDirectory(directory);
    return {true, std::nullopt};
}

}  // namespace vcjuke::update
