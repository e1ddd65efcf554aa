/*
 * Starts, steps and stops playback on one instance. Each handler first lets RefusedWithout check
 * PRIV_PLAYBACK and returns at once when it refuses. The play handlers then settle on one
 * MediaInfo, from an address, a file identifier or a playlist entry, and hand it to the instance's
 * Play, whose result decides the reply. A start by identifier or from a playlist also records the
 * new position through SetCurrentPlaylist.
 */
#include "api/playback_routes.h"

#include <mutex>

#include "api/instance_route_support.h"
#include "core/global_state.h"
#include "core/log.h"
#include "http/query_values.h"
#include "http/reply.h"
#include "instance/bot.h"
#include "instance/bot_instance.h"
#include "library/search_plugin.h"
#include "model/media_info.h"
#include "model/playlist.h"
#include "util/number_text.h"
#include "util/url_check.h"

namespace vcjuke {

namespace {

constexpr const char* kMayNotPlayback = "User may not playback";

std::shared_ptr<SearchPlugin> FindSearchPlugin(const std::string& name) {
    auto it = Global().Plugins.find(name);
    return it == Global().Plugins.end() ? nullptr : it->second;
}

// Both fields change under one hold of MutexInstance, so a reader that takes it cannot pair one
// playlist with another's position.
void SetCurrentPlaylist(BotInstance& instance, const std::string& playlist, int64_t position) {
    std::lock_guard lock(instance.MutexInstance);
    instance.CurrentPlaylist = playlist;
    instance.CurrentPlaylistTrack = position;
}

// The shape of next, previous and stop: the operation, the reply, the log.
void Control(router::ResponseWriter& w, AuthenticatedInstanceRequest& r,
             void (BotInstance::*operation)(), const char* format) {
    // The format must hold exactly one %s, for the user name. The operation returns nothing, so
    // the reply is success whatever it did.
    if (RefusedWithout(w, r, PRIV_PLAYBACK, kMayNotPlayback)) return;
    ((*r.Instance).*operation)();
    WriteJsonBody(w, kJsonSuccess);
    r.Instance->Logf(LOG_INFO, format, r.Session.Username.c_str());
}

}  // namespace

void apiInstancePlayUrl(router::ResponseWriter& w, AuthenticatedInstanceRequest& r) {
    if (RefusedWithout(w, r, PRIV_PLAYBACK, kMayNotPlayback)) return;
    BotInstance& instance = *r.Instance;
    const std::string_view query = r.Request.RawQuery();
    std::string url = QueryValue(query, "url").value_or("");
    const std::string plugin_name = QueryValue(query, "plugin").value_or("");

    if (url.find("twitch.") != std::string::npos) {
        WriteJsonBody(w, kJsonFailure);
        instance.Log(LOG_INFO, "Blocked twitch.");
        return;
    }
    if (!plugin_name.empty()) {
        r.Bot->Log(LOG_DEBUG, "Decrypting url", LoggedUserText(url));
        std::shared_ptr<SearchPlugin> plugin = FindSearchPlugin(plugin_name);
        if (!plugin) return WriteJsonBody(w, kJsonFailure);
        // From here url is the plugin's answer: the validity check, the item and the log line
        // below use it instead of the address in the query.
        url = plugin->DecryptUrl(url);
        if (url.empty()) return WriteJsonBody(w, kJsonFailure);
    }
    if (!ValidUrl(url)) {
        LogInvalidUrl(instance, url);
        return WriteJsonBody(w, kJsonFailure);
    }

    auto item = std::make_shared<MediaInfo>();
    item->Type = kMediaTypeUrl;
    item->Path = url;
    item->Title = QueryValue(query, "title").value_or("");
    const bool started = instance.Play(item, &r.SessionUser);
    instance.Logf(LOG_INFO, started ? "PLAYURL [%s] %s OK" : "PLAYURL [%s] %s NOK",
                  r.Session.Username.c_str(), LoggedUserText(url).c_str());
    WriteJsonBody(w, started ? kJsonSuccess : kJsonFailure);
}

void apiInstancePlayById(router::ResponseWriter& w, AuthenticatedInstanceRequest& r) {
    if (RefusedWithout(w, r, PRIV_PLAYBACK, kMayNotPlayback)) return;
    const std::string id(r.Vars.ByName("id"));
    std::shared_ptr<MediaInfo> item = r.Bot->FindFile(id);
    // The null test comes first, so Play never gets a missing item. An unknown identifier and a
    // start that failed look the same to the client.
    if (!item || !r.Instance->Play(item, &r.SessionUser)) return WriteJsonBody(w, kJsonFailure);
    // A file played on its own belongs to no playlist, so the empty identifier and -1 replace an
    // earlier position. A failed start returned above and leaves that position alone.
    SetCurrentPlaylist(*r.Instance, "", -1);
    r.Instance->Logf(LOG_INFO, "PLAY [%s] %s OK", r.Session.Username.c_str(), id.c_str());
    WriteJsonBody(w, kJsonSuccess);
}

void apiInstancePlayNext(router::ResponseWriter& w, AuthenticatedInstanceRequest& r) {
    Control(w, r, &BotInstance::PlayNext, "PLAY-NEXT [%s] OK");
}

void apiInstancePlayPrevious(router::ResponseWriter& w, AuthenticatedInstanceRequest& r) {
    Control(w, r, &BotInstance::PlayPrevious, "PLAY-PREV [%s] OK");
}

void apiInstanceStop(router::ResponseWriter& w, AuthenticatedInstanceRequest& r) {
    Control(w, r, &BotInstance::Stop, "STOP [%s] OK");
}

void apiInstancePlayByList(router::ResponseWriter& w, AuthenticatedInstanceRequest& r) {
    if (RefusedWithout(w, r, PRIV_PLAYBACK, kMayNotPlayback)) return;
    // One look-up under the bot's Lock: the playlist cannot vanish between
    // a test and a second look-up.
    std::shared_ptr<Playlist> playlist =
        r.Bot->PlaylistById(std::string(r.Vars.ByName("playlistId")));
    if (!playlist) return WriteStatusReply(w, 404);
    std::optional<int64_t> index = ParseDecimalInt(r.Vars.ByName("index"));
    if (!index) return WriteStatusReply(w, 404);
    // The bounds check and the look-up use this one snapshot, so an edit to the playlist in
    // between cannot put the index out of range.
    const std::vector<std::string> entries = playlist->EntriesSnapshot();
    // Indexes count from 0: with 3 entries, 0 to 2 pass and 3 gives 404. Negative values must be
    // stopped here, as the cast below would turn -1 into a huge index.
    if (*index < 0 || *index >= static_cast<int64_t>(entries.size())) {
        return WriteStatusReply(w, 404);
    }
    std::shared_ptr<MediaInfo> item = r.Bot->FindFile(entries[static_cast<std::size_t>(*index)]);
    // Playlist and index were valid but the entry's file is not found: a JSON failure, not a 404.
    if (!item) return WriteJsonBody(w, kJsonFailure);

    const bool started = r.Instance->Play(item, &r.SessionUser);
    // Only a start that worked moves the recorded position.
    if (started) SetCurrentPlaylist(*r.Instance, playlist->UUID, *index);
    WriteJsonBody(w, started ? kJsonSuccess : kJsonFailure);
    // The cast matches %lld, since int64_t is not long long on every platform.
    r.Instance->Logf(
        LOG_INFO, started ? "PLAY-LIST [%s] %s / %lld OK" : "PLAY-LIST [%s] %s / %lld NOK",
        r.Session.Username.c_str(), playlist->UUID.c_str(), static_cast<long long>(*index));
}

}  // namespace vcjuke
