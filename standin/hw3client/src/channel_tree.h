// The simulated server's channel tree, as the plug-in's channel list reply
// shows it: [{"id","parent","name","clients":[{"uid","nick"}]}].
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace standin {

inline constexpr const char* kSelfUid = "standin-self";

class ChannelTree {
public:
    struct Client {
        std::string uid;
        std::string nick;
    };
    struct Channel {
        int64_t id = 0;
        int64_t parent = 0;
        std::string name;
        std::vector<Client> clients;
    };

    // Lobby (1) with Sub (2) below it, both empty.
    static ChannelTree Default();
    // Reads a tree in the reply's own form from a JSON file.
    static std::optional<ChannelTree> FromJson(const nlohmann::json& tree, std::string& error);

    bool Contains(int64_t id) const;
    // Adds a top-level channel named "Channel <id>" when the id is unknown.
    void Ensure(int64_t id);
    // The id of the channel with that name, created at the top level if none.
    int64_t FindOrAdd(const std::string& name);

    // The reply body, with the stand-in's own client in `self_channel`.
    nlohmann::json ToJson(int64_t self_channel, const std::string& self_nick) const;

private:
    std::vector<Channel> channels_;
};

}  // namespace standin
