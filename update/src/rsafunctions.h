// RSA signatures over LibTomCrypt with the LibTomMath back-end: RSASSA-PSS with SHA-1 for the
// digest and for MGF1 and an 8-byte salt. Every failure throws crypt_exception.
//
// initCrypto registers the process-wide state (math back-end, "sha1", "sprng") once, on the GUI
// thread, before any check runs; afterwards any thread may verify or sign with its own key.
// The signing side (makeKey, signData, exportKeyToFile) serves the maker's tools, not the
// updater.
#pragma once

#ifndef LTM_DESC
#define LTM_DESC
#endif
#include <tomcrypt.h>

#include <cstddef>
#include <string>
#include <vector>

#include "cryptexception.h"

void initCrypto();
void throwOnError(const char* operation, int status);

// The key must later be released with rsa_free (RsaKey does that).
void importKey(rsa_key* key, const unsigned char* data, unsigned long length);
bool verifyData(rsa_key* key, const unsigned char* data, unsigned long dataLength,
                const unsigned char* signature, unsigned long signatureLength);

void makeKey(rsa_key* key);
// signatureLength: the buffer's size in, the signature's length out.
void signData(rsa_key* key, const unsigned char* data, unsigned long dataLength,
              unsigned char* signature, unsigned long* signatureLength);
void exportKeyToFile(rsa_key* key, bool publicKey, const std::string& path);
void importKeyFromFile(rsa_key* key, const std::string& path);
void readFileToBuffer(const std::string& path, std::vector<unsigned char>* buffer,
                      unsigned long* length);
void writeBufferToFile(const std::string& path, const unsigned char* data, unsigned long length);

// Owns one imported or made key and frees it.
class RsaKey {
public:
    RsaKey() = default;
    ~RsaKey() {
        if (m_set) rsa_free(&m_key);
    }
    RsaKey(const RsaKey&) = delete;
    RsaKey& operator=(const RsaKey&) = delete;
    // For an import or make call; the key counts as set only after markSet.
    rsa_key* get() { return &m_key; }
    void markSet() { m_set = true; }

private:
    rsa_key m_key{};
    bool m_set = false;
};

// The build's embedded public key block (a DER PKCS #1 RSAPublicKey, zero-padded).
extern const unsigned char kEmbeddedPublicKey[2048];
