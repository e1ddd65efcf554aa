/*
 * Decodes one serialized answer of the versions service into a table that is then searched by
 * channel name. parseVersions checks and parses the bytes, then hands the message to copyVersions,
 * which fills the table. versionsUrl builds the request address and shares no state with the rest.
 */
#include "versionsinfo.h"

#include <climits>
#include <cstdlib>

#include "UpdateMessage.pb.h"

namespace hollerwire::updateserver {

int32_t VersionsInfo::versionNumber(const std::string& name) const {
    auto it = channels.find(name);
    return it == channels.end() ? 0 : it->second.versionNumber;
}

std::string VersionsInfo::versionString(const std::string& name) const {
    auto it = channels.find(name);
    return it == channels.end() ? std::string() : it->second.versionString;
}

std::string versionsUrl() {
    std::string host = HW_UPDATE_VERSIONS_HOST;
#ifdef HW_UPDATE_TEST_OVERRIDES
    // Test builds only: lets the suite point the request at a loopback stand-in.
    if (const char* overrideHost = std::getenv("HW3_UPDATE_VERSIONS_HOST");
        overrideHost != nullptr && *overrideHost != '\0') {
        host = overrideHost;
    }
#endif
    return "http://" + host + "/hw3-client-2";
}

int parseVersions(const void* data, std::size_t length, VersionsInfo* info) {
    if (data == nullptr) return kParseNoData;
    // ParseFromArray takes an int, so a greater length would change its value in the cast below.
    if (length > static_cast<std::size_t>(INT_MAX)) return kParseIncomplete;
    // Parsing into a local message leaves info untouched when parsing fails.
    com::hollerwire::update::Versions versions;
    // ParseFromArray fails on a message with a missing required field as well.
    if (!versions.ParseFromArray(data, static_cast<int>(length))) return kParseIncomplete;
    copyVersions(info, versions);
    return kParseOk;
}

void copyVersions(VersionsInfo* info, const com::hollerwire::update::Versions& versions) {
    info->licenseAgreementId = versions.licenseagreementid();
    for (const auto& channel : versions.channels()) {
        info->channelNames.push_back(channel.name());
        // emplace ignores a name already present: entries a=5 and a=7 put two names in
        // channelNames, while versionNumber("a") gives 5. Nothing is cleared first, so info should
        // start empty.
        info->channels.emplace(channel.name(),
                               ChannelVersion{channel.version_number(), channel.version_string()});
    }
}

}  // namespace hollerwire::updateserver
