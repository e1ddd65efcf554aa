// The connect URL the bot puts on the client's command line:
//   hw3server://<host>?port=<int>&nickname=<pct>&password=<form>
//       &cid=<int> | &channel=<pct>   &channelpassword=<form>
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace standin {

struct ConnectUrl {
    std::string raw;
    std::string host;
    std::optional<int64_t> port;
    std::string nickname;
    std::string password;
    std::optional<int64_t> cid;
    std::optional<std::string> channel;
    std::string channel_password;
    // Parameters the client does not know, in their order, still encoded.
    std::vector<std::pair<std::string, std::string>> unknown;
    // Empty when the URL is well formed. A real client would show these in a
    // dialog and keep running, so parsing never fails as a whole.
    std::vector<std::string> errors;

    bool ok() const { return errors.empty(); }
    nlohmann::json ToJson() const;
};

ConnectUrl ParseConnectUrl(std::string_view url);

}  // namespace standin
