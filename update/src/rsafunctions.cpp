/*
 * Signs and checks data by hashing it with SHA-1 and passing the digest to LibTomCrypt's RSA
 * calls, and moves keys between memory and files. initCrypto must run first: it stores the indexes
 * of the hash and the random generator that hashing, signing and key making use. Status codes of
 * the library's hash and RSA calls go through throwOnError, which turns all but CRYPT_OK into
 * exceptions.
 */
#include "rsafunctions.h"

#include <cstdio>
#include <memory>

namespace {

int s_hashIndex = -1;
int s_prngIndex = -1;
// Signing and verifying must use the same length, or good signatures are rejected.
const int kSaltLength = 8;
const unsigned long kKeyBufferSize = 2048;

struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

unsigned long sha1(const unsigned char* data, unsigned long length, unsigned char* digest) {
    unsigned long digestLength = 20;
    throwOnError("hash_memory", hash_memory(s_hashIndex, data, length, digest, &digestLength));
    return digestLength;
}

}  // namespace

void initCrypto() {
    if (register_prng(&sprng_desc) == -1) throw crypt_exception("Error registering sprng");
    // The RSA calls do their arithmetic through this descriptor, so it must be set before a key is
    // imported or made.
    ltc_mp = ltm_desc;
    if (register_hash(&sha1_desc) == -1) throw crypt_exception("Error registering sha1");
    s_hashIndex = find_hash("sha1");
    s_prngIndex = find_prng("sprng");
    if (s_hashIndex < 0) throw crypt_exception("Error registering sha1");
    if (s_prngIndex < 0) throw crypt_exception("Error registering sprng");
}

void throwOnError(const char* operation, int status) {
    if (status == CRYPT_OK) return;
    throw crypt_exception(std::string(operation) + ": " + error_to_string(status));
}

void importKey(rsa_key* key, const unsigned char* data, unsigned long length) {
    throwOnError("rsa_import", rsa_import(data, length, key));
}

bool verifyData(rsa_key* key, const unsigned char* data, unsigned long dataLength,
                const unsigned char* signature, unsigned long signatureLength) {
    unsigned char digest[20];
    const unsigned long digestLength = sha1(data, dataLength, digest);
    // A call that succeeds can still leave valid at 0, so a signature that does not match returns
    // false, while an error status throws.
    int valid = 0;
    throwOnError("rsa_verify_hash",
                 rsa_verify_hash_ex(signature, signatureLength, digest, digestLength,
                                    LTC_PKCS_1_PSS, s_hashIndex, kSaltLength, &valid, key));
    return valid == 1;
}

void makeKey(rsa_key* key) {
    // 128 is the modulus size in bytes, which makes a 1024-bit key with public exponent 65537.
    throwOnError("rsa_make_key", rsa_make_key(nullptr, s_prngIndex, 128, 65537, key));
}

void signData(rsa_key* key, const unsigned char* data, unsigned long dataLength,
              unsigned char* signature, unsigned long* signatureLength) {
    unsigned char digest[20];
    const unsigned long digestLength = sha1(data, dataLength, digest);
    throwOnError("rsa_sign_hash",
                 rsa_sign_hash_ex(digest, digestLength, signature, signatureLength, LTC_PKCS_1_PSS,
                                  nullptr, s_prngIndex, s_hashIndex, kSaltLength, key));
}

void exportKeyToFile(rsa_key* key, bool publicKey, const std::string& path) {
    std::vector<unsigned char> buffer(kKeyBufferSize);
    // rsa_export takes the buffer's size here and leaves the encoded key's size, so only those
    // bytes are written.
    unsigned long length = kKeyBufferSize;
    throwOnError("rsa_export",
                 rsa_export(buffer.data(), &length, publicKey ? PK_PUBLIC : PK_PRIVATE, key));
    writeBufferToFile(path, buffer.data(), length);
}

void importKeyFromFile(rsa_key* key, const std::string& path) {
    std::vector<unsigned char> buffer(kKeyBufferSize);
    unsigned long length = 0;
    if (FilePtr file{std::fopen(path.c_str(), "rb")})
        length =
            static_cast<unsigned long>(std::fread(buffer.data(), 1, buffer.size(), file.get()));
    importKey(key, buffer.data(), length);
}

void readFileToBuffer(const std::string& path, std::vector<unsigned char>* buffer,
                      unsigned long* length) {
    FilePtr file{std::fopen(path.c_str(), "rb")};
    if (!file) throw crypt_exception("Cannot open file for reading: " + path);
    buffer->clear();
    *length = 0;
    for (;;) {
        // A 5000-byte file takes three rounds: 2048, 2048, then 904, which is short and ends the
        // loop. The vector is then 6144 bytes long, so *length, not size(), tells how much is
        // data.
        buffer->resize(*length + kKeyBufferSize);
        const size_t n = std::fread(buffer->data() + *length, 1, kKeyBufferSize, file.get());
        *length += static_cast<unsigned long>(n);
        if (n < kKeyBufferSize) break;
    }
}

void writeBufferToFile(const std::string& path, const unsigned char* data, unsigned long length) {
    FilePtr file{std::fopen(path.c_str(), "wb")};
    if (!file) throw crypt_exception("Cannot open file for writing: " + path);
    if (std::fwrite(data, 1, length, file.get()) != length)
        throw crypt_exception("Cannot write file: " + path);
}
