/*
 * Keeps a flat list of channels, in the order they were added, in which a channel names its parent
 * by id. The list starts as a built-in pair or from parsed JSON, grows when an unknown id or name
 * is asked for, and is written out in the same JSON form with the client itself put into its
 * channel. Parent ids are stored as given and not checked against the list.
 */
#include "channel_tree.h"

#include <algorithm>

namespace standin {

ChannelTree ChannelTree::Default() {
    ChannelTree tree;
    tree.channels_.push_back({1, 0, "Lobby", {}});
    tree.channels_.push_back({2, 1, "Sub", {}});
    return tree;
}

std::optional<ChannelTree> ChannelTree::FromJson(const nlohmann::json& tree, std::string& error) {
    if (!tree.is_array()) {
        error = "channel tree is not a JSON array";
        return std::nullopt;
    }
    ChannelTree out;
    for (const auto& item : tree) {
        if (!item.is_object() || !item.contains("id") || !item["id"].is_number_integer()) {
            error = "channel without integer id";
            return std::nullopt;
        }
        Channel channel;
        channel.id = item["id"].get<int64_t>();
        // Ids must be unique, or ToJson would list the client itself in two channels.
        if (out.Contains(channel.id)) {
            error = "duplicate channel id " + std::to_string(channel.id);
            return std::nullopt;
        }
        const auto parent = item.find("parent");
        // A missing or non-integer parent means 0, the top level.
        channel.parent =
            parent != item.end() && parent->is_number_integer() ? parent->get<int64_t>() : 0;
        const auto name = item.find("name");
        channel.name = name != item.end() && name->is_string()
                           ? name->get<std::string>()
                           : "Channel " + std::to_string(channel.id);
        const auto clients = item.find("clients");
        if (clients != item.end() && clients->is_array()) {
            for (const auto& client : *clients) {
                if (!client.is_object()) continue;
                channel.clients.push_back(
                    {client.value("uid", std::string()), client.value("nick", std::string())});
            }
        }
        out.channels_.push_back(std::move(channel));
    }
    return out;
}

bool ChannelTree::Contains(int64_t id) const {
    return std::any_of(channels_.begin(), channels_.end(),
                       [id](const Channel& c) { return c.id == id; });
}

void ChannelTree::Ensure(int64_t id) {
    if (!Contains(id)) channels_.push_back({id, 0, "Channel " + std::to_string(id), {}});
}

// A repeated name resolves to the first channel that has it. A new id is one above the highest:
// with ids 1 and 2 it is 3, and in an empty list it is 1.
int64_t ChannelTree::FindOrAdd(const std::string& name) {
    int64_t highest = 0;
    for (const Channel& c : channels_) {
        if (c.name == name) return c.id;
        highest = std::max(highest, c.id);
    }
    channels_.push_back({highest + 1, 0, name, {}});
    return highest + 1;
}

nlohmann::json ChannelTree::ToJson(int64_t self_channel, const std::string& self_nick) const {
    nlohmann::json out = nlohmann::json::array();
    for (const Channel& c : channels_) {
        nlohmann::json clients = nlohmann::json::array();
        // The client itself comes first in its channel; when self_channel is not in the list, it
        // appears nowhere.
        if (c.id == self_channel) clients.push_back({{"uid", kSelfUid}, {"nick", self_nick}});
        for (const Client& client : c.clients) {
            clients.push_back({{"uid", client.uid}, {"nick", client.nick}});
        }
        out.push_back({{"id", c.id}, {"parent", c.parent}, {"name", c.name}, {"clients", clients}});
    }
    return out;
}

}  // namespace standin
