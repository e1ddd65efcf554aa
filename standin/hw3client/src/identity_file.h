// The client's identity file "hw3clientui_qt.secrets.conf". The identity is a
// secret, so what gets recorded is its form, length and SHA-256, never the text.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace standin {

struct IdentityFacts {
    bool file_present = false;
    bool identity_present = false;  // a "1/identity=" line was found
    bool well_formed = false;       // matches ^[0-9]+V[A-Za-z0-9+/]+=*$
    std::string level;              // the digits before 'V' (not secret)
    size_t length = 0;
    std::string sha256;
    unsigned file_mode = 0;

    nlohmann::json ToJson() const;
};

// True when the identity text has the form <digits>V<base64>.
bool IdentityWellFormed(const std::string& identity);

IdentityFacts ReadIdentityFile(const std::string& dir);

}  // namespace standin
