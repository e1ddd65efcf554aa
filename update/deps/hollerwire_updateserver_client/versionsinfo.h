// The versions service: its address and the table read from one answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace com::hollerwire::update {
class Versions;
}

namespace hollerwire::updateserver {

struct ChannelVersion {
    int32_t versionNumber = 0;
    std::string versionString;
};

// One answer of the versions service.
struct VersionsInfo {
    int32_t licenseAgreementId = 0;
    std::vector<std::string> channelNames;           // message order, duplicates kept
    std::map<std::string, ChannelVersion> channels;  // first occurrence of a name wins

    // 0 / empty for a channel the answer does not name.
    int32_t versionNumber(const std::string& name) const;
    std::string versionString(const std::string& name) const;
};

enum ParseResult : int {
    kParseOk = 0,
    kParseNoData = 1,
    kParseIncomplete = 2,
};

// The address of the versions request: plain HTTP, the versions host, "/hw3-client-2".
std::string versionsUrl();

// Reads exactly one complete Versions message from data. The table is filled only on kParseOk;
// a missing required field counts as incomplete.
int parseVersions(const void* data, std::size_t length, VersionsInfo* info);

// Copies a parsed message into the table.
void copyVersions(VersionsInfo* info, const com::hollerwire::update::Versions& versions);

}  // namespace hollerwire::updateserver
