/*
 * Wraps OpenSSL's random source and SHA-256 and libuuid's random UUIDs, returning results as owned
 * byte vectors or strings. Digests are 32 raw bytes, not text. The functions share no state, so
 * they can be called in any order.
 */
#include "util/crypto_util.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cerrno>

#include "util/fatal_error.h"

namespace vcjuke {

std::vector<uint8_t> RandomBytes(size_t n) {
    std::vector<uint8_t> out(n);
    // RAND_bytes reports success as 1; a zero count skips the call, and the cast needs `n` to fit
    // in an int.
    if (n > 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
        FatalError("Error: the cryptographic random source failed");
    }
    return out;
}

std::vector<uint8_t> Sha256(const void* data, size_t size) {
    std::vector<uint8_t> out(32);
    unsigned int len = 0;
    EVP_Digest(data, size, out.data(), &len, EVP_sha256(), nullptr);
    return out;
}

std::optional<std::vector<uint8_t>> Sha256File(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    char buf[1 << 16];
    bool ok = true;
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        EVP_DigestUpdate(ctx, buf, static_cast<size_t>(n));
    }
    ::close(fd);
    std::vector<uint8_t> out(32);
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, out.data(), &len);
    EVP_MD_CTX_free(ctx);
    // A read error leaves the loop instead of returning there, so that the descriptor and the
    // context are released first; the digest of the partial data is dropped.
    if (!ok) return std::nullopt;
    return out;
}

std::string NewUuid() {
    uuid_t id;
    uuid_generate_random(id);
    // 36 characters plus the terminating null that uuid_unparse_lower writes.
    char text[37];
    uuid_unparse_lower(id, text);
    return text;
}

bool IsCanonicalUuid(std::string_view text) {
    if (text.size() != 36) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

}  // namespace vcjuke
