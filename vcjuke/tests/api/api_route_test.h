// The route fixture serving the whole route table, with calls in any method
// as a given user, and library items and playlists made directly on a bot.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/auth.h"
#include "instance/bot.h"
#include "instance/bot_instance.h"
#include "model/media_info.h"
#include "model/playlist.h"
#include "route_fixture.h"
#include "util/crypto_util.h"

namespace vcjuke::routestest {

using Response = webtest::http::response<webtest::http::string_body>;

class ApiRouteTest : public RouteFixture {
protected:
    void SetUp() override {
        RouteFixture::SetUp();
        Serve();
    }

    // A request carrying a fresh session of `user` of `bot`.
    Response Call(const std::string& method, const std::string& target, const Bot& bot,
                  const TestUser& user, const std::string& body = {}) {
        return webtest::Fetch(Port(), method, target, Bearer(SessionToken(bot, user, UnixNow())),
                              body);
    }
    Response CallA(const std::string& method, const std::string& target,
                   const std::string& body = {}) {
        return Call(method, target, *botA_, userA_, body);
    }

    static nlohmann::json Json(const Response& res) {
        auto json = nlohmann::json::parse(res.body(), nullptr, false);
        EXPECT_FALSE(json.is_discarded()) << res.body();
        return json;
    }

    // A URL item (not a folder) of the bot's library; its identifier.
    static std::string AddItem(Bot& bot, const std::string& title) {
        EXPECT_TRUE(bot.AddUrl("http://127.0.0.1/" + title, title, "", User{}));
        return ItemId(bot, title);
    }
    static std::string AddFolderItem(Bot& bot, const std::string& name) {
        EXPECT_TRUE(bot.AddFolder(name, std::nullopt, User{}));
        return ItemId(bot, name);
    }
    static std::string ItemId(Bot& bot, const std::string& title) {
        for (const auto& item : bot.FilesSnapshot())
            if (item->Title == title || item->FileName == title) return item->UUID;
        ADD_FAILURE() << "no item " << title;
        return {};
    }

    // A stored playlist holding `entries`.
    static std::string MakePlaylist(Bot& bot, const std::string& name,
                                    const std::vector<std::string>& entries = {}) {
        auto playlist = std::make_shared<Playlist>();
        playlist->UUID = NewUuid();
        playlist->Name = name;
        EXPECT_TRUE(bot.RegisterPlaylist(playlist, User{}));
        playlist->Entries = entries;
        EXPECT_TRUE(bot.SavePlaylist(*playlist));
        return playlist->UUID;
    }
    static std::vector<std::string> Entries(Bot& bot, const std::string& playlistId) {
        auto playlist = bot.PlaylistById(playlistId);
        if (!playlist) return {};
        return playlist->EntriesSnapshot();
    }
    // The entries as the database holds them.
    static std::vector<std::string> StoredEntries(Bot& bot, const std::string& playlistId) {
        std::vector<std::string> out;
        EXPECT_TRUE(bot.Database->Query(
            "SELECT file FROM playlists_files WHERE playlist = ? ORDER BY position", {playlistId},
            [&](const SqlRow& row) { out.push_back(row.TextAt(0)); }));
        return out;
    }

    static bool Logged(const Bot& bot, const std::string& message) {
        for (const std::string& m : Messages(bot))
            if (m == message) return true;
        return false;
    }
    static bool Logged(const BotInstance& instance, const std::string& message) {
        for (const auto& e : instance.GetRLog())
            if (e.Message == message) return true;
        return false;
    }
};

}  // namespace vcjuke::routestest
