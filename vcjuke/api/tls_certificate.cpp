/*
 * Makes a self-signed TLS certificate with a fresh key and writes both as PEM files.
 * GenerateCertificateFiles drives the steps in order: create the key, build and sign the
 * certificate, write the certificate, then encode and write the key. Helpers report failure by
 * null, false or an error text, and the top function logs it. OpenSSL objects that outlive a
 * single step sit in owning pointers, so the early returns free them.
 */
#include "api/tls_certificate.h"

#include <openssl/bn.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <optional>

#include "core/config.h"
#include "core/log.h"
#include "util/atomic_file.h"

namespace vcjuke {

namespace {

constexpr long kValiditySeconds = 31536000;  // 365 days
constexpr int kSerialBits = 128;

template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using Asn1IntegerPtr = std::unique_ptr<ASN1_INTEGER, Deleter<ASN1_INTEGER, ASN1_INTEGER_free>>;
using NamePtr = std::unique_ptr<X509_NAME, Deleter<X509_NAME, X509_NAME_free>>;
using ExtensionPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using EncoderPtr =
    std::unique_ptr<OSSL_ENCODER_CTX, Deleter<OSSL_ENCODER_CTX, OSSL_ENCODER_CTX_free>>;

// Frees the stack and the names in it; sk_GENERAL_NAME_free would free the stack alone and leak
// the names.
void FreeGeneralNames(GENERAL_NAMES* names) {
    GENERAL_NAMES_free(names);
}
using GeneralNamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES, FreeGeneralNames>>;

// The reason of OpenSSL's most recent failure, emptying its error queue.
std::string OpenSslError() {
    std::string text;
    // ERR_get_error removes the oldest entry and returns 0 once the queue is empty, so the text
    // lists the errors oldest first, joined by "; ".
    while (unsigned long code = ERR_get_error()) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        if (!text.empty()) text += "; ";
        text += buffer;
    }
    return text.empty() ? "unknown error" : text;
}

// Parses the text just to see whether it works: a2i_IPADDRESS returns an allocated string or null,
// and freeing null is allowed.
bool IsIpAddress(const std::string& text) {
    ASN1_OCTET_STRING* address = a2i_IPADDRESS(text.c_str());
    const bool parsed = address != nullptr;
    ASN1_OCTET_STRING_free(address);
    return parsed;
}

// Appends a name of `type` holding `value`, which it takes over (and frees
// on failure, a null `value` included).
template <class V>
bool PushGeneralName(GENERAL_NAMES* names, int type, V* value, void (*freeValue)(V*)) {
    GENERAL_NAME* name = value ? GENERAL_NAME_new() : nullptr;
    if (!name) {
        freeValue(value);
        return false;
    }
    // From here the name owns value, so a failed push frees the name alone; freeing value as well
    // would free it twice.
    GENERAL_NAME_set0_value(name, type, value);
    if (sk_GENERAL_NAME_push(names, name) == 0) {
        GENERAL_NAME_free(name);
        return false;
    }
    return true;
}

bool AddIpName(GENERAL_NAMES* names, const std::string& text) {
    return PushGeneralName(names, GEN_IPADD, a2i_IPADDRESS(text.c_str()), ASN1_OCTET_STRING_free);
}

// DNS names are IA5 (ASCII) strings; anything else cannot be named.
bool AddDnsName(GENERAL_NAMES* names, const std::string& text) {
    for (unsigned char c : text) {
        // Control characters, space, DEL and bytes from 0x80 up are refused; a UTF-8 "ü" fails on
        // its first byte, 0xC3.
        if (c <= 0x20 || c >= 0x7f) return false;
    }
    ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
    if (dns && ASN1_STRING_set(dns, text.data(), static_cast<int>(text.size())) != 1) {
        ASN1_IA5STRING_free(dns);
        return false;
    }
    return PushGeneralName(names, GEN_DNS, dns, ASN1_IA5STRING_free);
}

bool AddExtension(X509* cert, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Issuer and subject are the same certificate because it is self-signed. X509_add_ext stores a
    // copy, so the pointer below still frees its own extension.
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    ExtensionPtr extension(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    return extension && X509_add_ext(cert, extension.get(), -1) == 1;
}

std::optional<std::string> SubjectAlternativeNamesError(X509* cert,
                                                        const CertificateRequest& request) {
    GeneralNamesPtr names(sk_GENERAL_NAME_new_null());
    if (!names || !AddIpName(names.get(), "127.0.0.1")) return OpenSslError();
    if (request.listenHost != "127.0.0.1") {
        // Clients match an IP address against address entries and a name against DNS entries, so
        // the kind of entry must fit the text.
        const bool added = IsIpAddress(request.listenHost)
                               ? AddIpName(names.get(), request.listenHost)
                               : AddDnsName(names.get(), request.listenHost);
        if (!added) return "cannot name the listen host " + request.listenHost;
    }
    if (!request.hostname.empty() && !AddDnsName(names.get(), request.hostname)) {
        return "cannot name the host name " + request.hostname;
    }
    // The list is encoded into the certificate, so names keeps ownership of it; with the default
    // flag, an extension of this kind already present counts as an error.
    if (X509_add1_ext_i2d(cert, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) != 1) {
        return OpenSslError();
    }
    return std::nullopt;
}

// The self-signed certificate for `key`; nothing with `error` set on failure.
CertPtr MakeCertificate(EVP_PKEY* key, const CertificateRequest& request, std::string& error) {
    CertPtr cert(X509_new());
    BignumPtr serialNumber(BN_new());
    NamePtr name(X509_NAME_new());
    if (!cert || !serialNumber || !name ||
        BN_rand(serialNumber.get(), kSerialBits, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1) {
        error = OpenSslError();
        return nullptr;
    }
    Asn1IntegerPtr serial(BN_to_ASN1_INTEGER(serialNumber.get(), nullptr));
    const std::time_t now = std::time(nullptr);
    const auto* organization = reinterpret_cast<const unsigned char*>("Melodrift");
    // The chain stops at the first failing call. Extensions need version 3, and subject and issuer
    // get the same name, as a self-signed certificate requires.
    if (!serial || X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
        X509_set_serialNumber(cert.get(), serial.get()) != 1 ||
        !ASN1_TIME_set(X509_getm_notBefore(cert.get()), now) ||
        !ASN1_TIME_set(X509_getm_notAfter(cert.get()), now + kValiditySeconds) ||
        X509_NAME_add_entry_by_txt(name.get(), "O", MBSTRING_ASC, organization, -1, -1, 0) != 1 ||
        X509_set_subject_name(cert.get(), name.get()) != 1 ||
        X509_set_issuer_name(cert.get(), name.get()) != 1 ||
        X509_set_pubkey(cert.get(), key) != 1 ||
        !AddExtension(cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment") ||
        !AddExtension(cert.get(), NID_ext_key_usage, "serverAuth") ||
        !AddExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE")) {
        error = OpenSslError();
        return nullptr;
    }
    if (auto namesError = SubjectAlternativeNamesError(cert.get(), request)) {
        error = *namesError;
        return nullptr;
    }
    // Signing comes last because the signature covers the fields and extensions set above.
    // X509_sign returns the signature's size, with 0 for failure.
    if (X509_sign(cert.get(), key, EVP_sha512()) == 0) {
        error = OpenSslError();
        return nullptr;
    }
    return cert;
}

std::optional<std::string> CertificatePem(X509* cert) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return std::nullopt;
    char* data = nullptr;
    // data points into the BIO's own buffer, so it is copied before the BIO is freed.
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
}

// The private key as PEM "EC PRIVATE KEY" (the SEC 1 structure).
std::optional<std::string> PrivateKeyPem(EVP_PKEY* key) {
    EncoderPtr encoder(
        OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_KEYPAIR, "PEM", "type-specific", nullptr));
    // A null start pointer makes the encoder allocate the buffer, which is then owned here and
    // wiped before it is freed.
    unsigned char* data = nullptr;
    std::size_t length = 0;
    if (!encoder || OSSL_ENCODER_to_data(encoder.get(), &data, &length) != 1) return std::nullopt;
    std::string pem(reinterpret_cast<char*>(data), length);
    OPENSSL_clear_free(data, length);
    return pem;
}

}  // namespace

bool GenerateCertificateFiles(const CertificateRequest& request) {
    // The wildcard address is one a server binds to, not one clients connect to and verify, so a
    // certificate naming it would not serve them.
    if (request.listenHost == "0.0.0.0") {
        LogLine(
            "Could not generate a new SSL-Certificate; you need to set ListenHost to a real "
            "IP-Address.");
        return false;
    }
    KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-521"));
    if (!key) {
        LogLine("Could not generate new key", OpenSslError());
        return false;
    }
    std::string error;
    CertPtr cert = MakeCertificate(key.get(), request, error);
    if (!cert) {
        LogLine("Could not generate certificate", error);
        return false;
    }
    std::optional<std::string> certPem = CertificatePem(cert.get());
    std::optional<std::string> writeError =
        certPem ? WriteFileAtomically(request.certFile, *certPem, 0644) : OpenSslError();
    if (writeError) {
        LogLine("Could not write cert:", *writeError);
        return false;
    }
    // By now the certificate file exists; a failure from here on returns false, and
    // TlsContextFromConfig then does not save the file names.
    std::optional<std::string> keyPem = PrivateKeyPem(key.get());
    if (!keyPem) {
        LogLine("Unable to marshal ECDSA private key:", OpenSslError());
        return false;
    }
    writeError = WriteFileAtomically(request.keyFile, *keyPem);
    // Wiped before the result is examined, so this copy of the key text is cleared on success and
    // failure alike.
    OPENSSL_cleanse(keyPem->data(), keyPem->size());
    if (writeError) {
        LogLine("Could not write key:", *writeError);
        return false;
    }
    return true;
}

}  // namespace vcjuke
