// The self-signed certificate of the HTTPS server, made when UseSSL is set
// and config.ini names neither a certificate nor a key file.
//
// Contents: a fresh ECDSA key on NIST P-521 from the system's secure random
// source; signed by itself with ECDSA-SHA512; a random 128-bit serial;
// subject and issuer "O=Melodrift" only; valid from now for 365 days; key
// usage digital signature and key encipherment (critical), extended key usage
// server authentication, basic constraints CA:FALSE (critical); subject
// alternative names IP 127.0.0.1, then the listen host as IP address (unless
// "127.0.0.1") or else as DNS name, then the host name when not empty.
//
// Files: the certificate as PEM "CERTIFICATE" (created or truncated), the
// key as PEM "EC PRIVATE KEY" (SEC 1), written with mode 0600 to a temporary
// file that is then renamed, so the key is never readable by others, not
// even for a moment. Relative names are relative to the working directory.
//
// Thread-safe; keeps nothing. Every failure is logged to the process log
// with its reason and returns false.
#pragma once

#include <string>

namespace vcjuke {

struct CertificateRequest {
    std::string listenHost;  // "0.0.0.0" cannot be named in a certificate
    std::string hostname;    // extra DNS name; empty: none
    std::string certFile;
    std::string keyFile;
};

bool GenerateCertificateFiles(const CertificateRequest& request);

}  // namespace vcjuke
