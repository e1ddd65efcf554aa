/*
 * Scans the client's settings file for the first identity line and reduces it to facts, so the
 * text itself stays in a local variable and does not reach the result. A missing file gives the
 * default facts.
 */
#include "identity_file.h"

#include <sys/stat.h>

#include <fstream>
#include <regex>

#include "text_codec.h"

namespace standin {

bool IdentityWellFormed(const std::string& identity) {
    static const std::regex kForm("^[0-9]+V[A-Za-z0-9+/]+=*$");
    return std::regex_match(identity, kForm);
}

nlohmann::json IdentityFacts::ToJson() const {
    return {{"file_present", file_present},
            {"identity_present", identity_present},
            {"well_formed", well_formed},
            {"level", level},
            {"length", length},
            {"sha256", sha256},
            {"file_mode", file_mode}};
}

IdentityFacts ReadIdentityFile(const std::string& dir) {
    IdentityFacts facts;
    const std::string file = dir + "/hw3clientui_qt.secrets.conf";
    std::ifstream in(file, std::ios::binary);
    if (!in) return facts;
    facts.file_present = true;
    struct stat st {};
    // The mask drops the file type and keeps the permission bits, so mode 0600 is recorded as
    // decimal 384.
    if (::stat(file.c_str(), &st) == 0) facts.file_mode = st.st_mode & 07777;
    constexpr std::string_view kPrefix = "1/identity=";
    std::string line;
    while (std::getline(in, line)) {
        // getline leaves the '\r' of a CRLF file, which would spoil the form, length and hash.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.compare(0, kPrefix.size(), kPrefix) != 0) continue;
        const std::string identity = line.substr(kPrefix.size());
        facts.identity_present = true;
        facts.well_formed = IdentityWellFormed(identity);
        // "12Vabc=" gives "12"; for a malformed identity the level stays empty.
        if (facts.well_formed) facts.level = identity.substr(0, identity.find('V'));
        facts.length = identity.size();
        facts.sha256 = Sha256Hex(identity);
        break;
    }
    return facts;
}

}  // namespace standin
