/*
 * Turns playlist requests into reads and edits of the bot's playlists. A typical handler finds the
 * playlist named in the path, decodes the JSON body into a request struct, makes its change and
 * writes a JSON reply, returning at the first step that fails. Renames, list adds, removals and
 * moves are passed to SavePlaylist only when the handler holds no lock; creating, deleting and the
 * single add leave the whole job to one Bot method. Where a handler holds two locks, the bot's
 * Lock comes before the playlist's Lock, and new code must keep that order or two requests can
 * deadlock.
 */
#include "api/playlist_routes.h"

#include <charconv>
#include <memory>
#include <mutex>

#include "api/privilege_check.h"
#include "http/reply.h"
#include "http/request_body.h"
#include "instance/bot.h"
#include "model/media_info.h"
#include "model/playlist.h"
#include "util/crypto_util.h"

namespace vcjuke {

namespace {

void WriteNotAcceptable(router::ResponseWriter& w, const std::string& error) {
    WriteJsonBody(w, toJSON(false, 406, error));
}

void WritePlaylistNotFound(router::ResponseWriter& w) {
    w.WriteHeader(404);
    w.Write(toJSON(false, 404, "Playlist not found"));
}

// The playlist named by the path parameter, among the session's bot's
// playlists only; none after answering 404.
std::shared_ptr<Playlist> PathPlaylist(router::ResponseWriter& w, AuthenticatedRequest& r) {
    // The shared pointer keeps the playlist alive for the rest of the request, even if another
    // request deletes it meanwhile.
    auto playlist = r.Bot->PlaylistById(std::string(r.Vars.ByName("playlistId")));
    if (!playlist) WritePlaylistNotFound(w);
    return playlist;
}

// A signed decimal integer, as a whole text: an optional sign, then digits.
std::optional<int64_t> ParseSignedDecimal(std::string_view text) {
    // std::from_chars accepts a leading minus but no plus, so the plus is stripped here. The digit
    // test after it stops "+-5" from being read as -5.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    }
    int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end check refuses trailing text: "12x" parses 12 but stops at the x. Empty text and
    // values beyond 64 bits come back as an error in ec.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The pointer refers into r's session and is good only while r lives and the name is unchanged; it
// serves the printf-style Logf calls.
const char* Username(const AuthenticatedRequest& r) {
    return r.Session.Username.c_str();
}

}  // namespace

void apiPlaylists(router::ResponseWriter& w, AuthenticatedRequest& r) {
    std::string body = "[";
    {
        // Held for the whole loop, so the map cannot change under the iteration by anyone who
        // takes this lock; each playlist's own lock is nested inside it.
        std::lock_guard lock(r.Bot->Lock);
        for (const auto& [id, playlist] : r.Bot->Playlists) {
            std::lock_guard playlistLock(playlist->Lock);
            playlist->Count = static_cast<int64_t>(playlist->Entries.size());
            jsonex::Marshaled view = jsonex::Marshal(*playlist);
            if (!view.ok()) continue;
            // The body starts as "[", so a size above 1 means an element is already there. Testing
            // the size rather than a loop index keeps commas right when a playlist was skipped
            // above.
            if (body.size() > 1) body += ',';
            body += view.text;
        }
    }
    body += ']';
    w.Write(body);
}

void apiCreatePlaylist(router::ResponseWriter& w, AuthenticatedRequest& r) {
    CreatePlaylistRequest request;
    if (auto error = ReadJsonBody(r.Request, request)) return WriteNotAcceptable(w, *error);
    // Only a missing name is refused here; an empty string still counts as set.
    if (!request.Name) return WriteJsonBody(w, toJSON(false, 5020, "'name' not set"));

    auto playlist = std::make_shared<Playlist>();
    playlist->UUID = NewUuid();
    playlist->Name = *request.Name;
    if (r.Bot->RegisterPlaylist(playlist, r.SessionUser)) {
        WriteJsonBody(w, kJsonSuccess);
        r.Bot->Logf(LOG_INFO, "PLAYLIST-CREATE [%s] %s OK", Username(r), request.Name->c_str());
    } else {
        WriteJsonBody(w, kJsonFailure);
        r.Bot->Logf(LOG_INFO, "PLAYLIST-CREATE [%s] %s NOK", Username(r), request.Name->c_str());
    }
}

void apiPlaylist(router::ResponseWriter& w, AuthenticatedRequest& r) {
    auto playlist = PathPlaylist(w, r);
    if (!playlist) return;
    jsonex::Marshaled json;
    {
        // The lock covers just the encoding. The reply is written after its release, so a slow
        // client does not hold up other users of the playlist.
        std::lock_guard lock(playlist->Lock);
        json = jsonex::MarshalStandard(*playlist);
    }
    w.Write(json.text);
}

void apiRenamePlaylist(router::ResponseWriter& w, AuthenticatedRequest& r) {
    auto playlist = PathPlaylist(w, r);
    if (!playlist) return;
    RenamePlaylistRequest request;
    if (auto error = ReadJsonBody(r.Request, request)) return WriteNotAcceptable(w, *error);
    // A body without a name changes nothing, yet the playlist is still saved and success answered.
    if (request.Name) {
        std::lock_guard lock(playlist->Lock);
        playlist->Name = *request.Name;
    }
    if (!r.Bot->SavePlaylist(*playlist)) return WriteJsonBody(w, kJsonFailure);
    WriteJsonBody(w, kJsonSuccess);
    r.Bot->Logf(LOG_INFO, "PLAYLIST-PATCH [%s] %s OK", Username(r), playlist->UUID.c_str());
}

void apiAddToPlaylist(router::ResponseWriter& w, AuthenticatedRequest& r) {
    AddToPlaylistRequest request;
    if (auto error = ReadJsonBody(r.Request, request)) return WriteNotAcceptable(w, *error);
    if (!request.UUID && !request.UUIDs) {
        return WriteJsonBody(w, toJSON(false, 5020, "'uuid' not set"));
    }
    const std::string playlistId(r.Vars.ByName("playlistId"));

    // The single form returns from this block, so when both members are sent the list is ignored.
    // Below it UUIDs must be set, because the check above refused a body with neither.
    if (request.UUID) {
        r.Bot->Logf(LOG_INFO, "PLAYLIST-ENTRY-ADD [%s] %s %s OK", Username(r), playlistId.c_str(),
                    request.UUID->c_str());
        Bot::PlaylistAddResult added = r.Bot->AddToPlaylist(playlistId, *request.UUID);
        if (added.error) return WriteJsonBody(w, toJSON(added.ok, added.code, *added.error));
        return WriteJsonBody(w, toJSON(added.ok, added.code));
    }

    auto playlist = r.Bot->PlaylistById(playlistId);
    if (!playlist) return WriteJsonBody(w, kJsonFailure);
    const std::vector<std::string>& ids = *request.UUIDs;
    // The constant is the last position taken, not a count: positions 0 to 1000 make 1001
    // identifiers. A list of 1001 is therefore taken whole, while one of 1002 is cut to 1001 and
    // marked truncated.
    const bool truncated = ids.size() > kMaxBulkAddPosition + 1;
    const size_t taken = truncated ? kMaxBulkAddPosition + 1 : ids.size();
    std::vector<std::string> added;
    {
        // Held from the lookups to the append, so an item found in FileByHash cannot be removed
        // under this lock before it becomes an entry. An identifier repeated in the request passes
        // the loop each time.
        std::lock_guard lock(r.Bot->Lock);
        for (size_t i = 0; i < taken; ++i) {
            auto item = r.Bot->FileByHash.find(ids[i]);
            // Folders cannot be entries, by either form of the add.
            if (item == r.Bot->FileByHash.end() || item->second->IsFolder()) continue;
            added.push_back(ids[i]);
        }
        std::lock_guard playlistLock(playlist->Lock);
        // All or nothing: a list that would pass the cap adds none of its items.
        if (!playlist->AppendEntries(added)) {
            r.Bot->Logf(LOG_INFO, "PLAYLIST-ENTRY-BULKADD-FIN [%s] %s FULL NOK", Username(r),
                        playlistId.c_str());
            return WriteJsonBody(w, toJSON(false, kPlaylistFull, PlaylistFullError()));
        }
    }
    // Logged only once the append has succeeded and both locks are released, so a refused list
    // leaves just the FULL line.
    for (const std::string& id : added) {
        r.Bot->Logf(LOG_INFO, "PLAYLIST-ENTRY-BULKADD [%s] %s %s", Username(r), playlistId.c_str(),
                    id.c_str());
    }
    if (!r.Bot->SavePlaylist(*playlist)) return WriteJsonBody(w, kJsonFailure);
    if (truncated) {
        WriteJsonBody(w, kJsonSuccess);
        r.Bot->Logf(LOG_INFO, "PLAYLIST-ENTRY-BULKADD-FIN [%s] %s TRUNC 1000 OK", Username(r),
                    playlistId.c_str());
    } else {
        r.Bot->Logf(LOG_INFO, "PLAYLIST-ENTRY-BULKADD-FIN [%s] %s OK", Username(r),
                    playlistId.c_str());
        WriteJsonBody(w, kJsonSuccess);
    }
}

void apiDeletePlaylist(router::ResponseWriter& w, AuthenticatedRequest& r) {
    // Tested before the lookup, so a user without the privilege gets the same 403 whether or not
    // the playlist exists.
    if (!RequirePrivilege(w, r, PRIV_DELETE_FILE, "User may not delete files")) return;
    auto playlist = PathPlaylist(w, r);
    if (!playlist) return;
    WriteJsonBody(w, r.Bot->DeletePlaylist(playlist) ? kJsonSuccess : kJsonFailure);
    r.Bot->Logf(LOG_INFO, "PLAYLIST-DEL [%s] %s OK", Username(r), playlist->UUID.c_str());
}

void apiDeletePlaylistEntry(router::ResponseWriter& w, AuthenticatedRequest& r) {
    auto playlist = PathPlaylist(w, r);
    if (!playlist) return;
    // A negative number parses too; whether the position lies in the list is left to
    // PlaylistRemoveByIndex.
    std::optional<int64_t> index = ParseSignedDecimal(r.Vars.ByName("index"));
    if (!index) return WriteJsonBody(w, toJSON(false, 404, "Entry not found"));
    if (!r.Bot->PlaylistRemoveByIndex(*playlist, *index)) {
        w.WriteHeader(404);
        w.Write(toJSON(false, 404, "Entry not found"));
        return;
    }
    // Reached only after an entry was removed, so a refused position causes no store.
    if (!r.Bot->SavePlaylist(*playlist)) return WriteJsonBody(w, kJsonFailure);
    WriteJsonBody(w, kJsonSuccess);
    r.Bot->Logf(LOG_INFO, "PLAYLIST-ENTRY-DEL [%s] %s / %lld OK", Username(r),
                playlist->UUID.c_str(), static_cast<long long>(*index));
}

void apiMovePlaylistEntry(router::ResponseWriter& w, AuthenticatedRequest& r) {
    auto playlist = PathPlaylist(w, r);
    if (!playlist) return;
    MovePlaylistEntryRequest request;
    if (auto error = ReadJsonBody(r.Request, request)) return WriteNotAcceptable(w, *error);
    // The members are optional so that position 0, a valid value, can be told from a missing one.
    if (!request.Index || !request.Target) return WriteJsonBody(w, toJSON(false, 406));

    bool moved = false;
    {
        // The scope ends before the save. Its result is carried out in `moved`, so a refused move
        // is answered without storing anything.
        std::lock_guard lock(playlist->Lock);
        moved = MovePlaylistEntry(playlist->Entries, *request.Index, *request.Target);
    }
    if (!moved) {
        r.Bot->Log(LOG_DEBUG, "Playlist-move: out of bounds.");
        return WriteJsonBody(w, kJsonFailure);
    }
    if (!r.Bot->SavePlaylist(*playlist)) return WriteJsonBody(w, kJsonFailure);
    WriteJsonBody(w, kJsonSuccess);
    r.Bot->Logf(LOG_INFO, "PLAYLIST-MOVE [%s] %s %lld -> %lld OK", Username(r),
                playlist->UUID.c_str(), static_cast<long long>(*request.Index),
                static_cast<long long>(*request.Target));
}

void apiBulkPlaylistFiles(router::ResponseWriter& w, AuthenticatedRequest& r) {
    auto playlist = PathPlaylist(w, r);
    if (!playlist) return;
    BulkPlaylistFilesRequest request;
    if (auto error = ReadJsonBody(r.Request, request)) return WriteNotAcceptable(w, *error);
    PlaylistFileIds positions{std::move(request.Files)};
    // Highest first matters because each removal shifts the later entries down by one. With A B C
    // D, removing positions 1 and 2 in rising order would take B and then D; falling order takes C
    // and then B.
    positions.Sort();
    if (request.Operation != "delete") return WriteJsonBody(w, kJsonFailure);

    int64_t last = -1;
    for (int64_t position : positions.positions) {
        // Sorting puts equal positions side by side, so comparing with the previous one drops
        // repeats. Without this, [4, 4] on six entries would remove the fifth and then the sixth,
        // which had slid into its place.
        if (position == last) continue;
        r.Bot->Logf(LOG_INFO, "FILE-ENTRY-DEL-BULK [%s] %s %lld", Username(r),
                    playlist->UUID.c_str(), static_cast<long long>(position));
        // A position out of range removes nothing.
        (void)r.Bot->PlaylistRemoveByIndex(*playlist, position);
        last = position;
    }
    // One save covers the whole batch, and it runs even when no position matched.
    if (!r.Bot->SavePlaylist(*playlist)) return WriteJsonBody(w, kJsonFailure);
    r.Bot->Logf(LOG_INFO, "FILE-ENTRY-DEL-BULK-FIN [%s] %s OK", Username(r),
                playlist->UUID.c_str());
    WriteJsonBody(w, kJsonSuccess);
}

void RegisterPlaylistRoutes(router::Router& r) {
    // The parameter names in these paths must match the ones the handlers pass to r.Vars.ByName,
    // "playlistId" and "index".
    r.GET("/api/v1/bot/playlists", auth(apiPlaylists));
    r.POST("/api/v1/bot/playlists", auth(apiCreatePlaylist));
    r.GET("/api/v1/bot/playlists/:playlistId", auth(apiPlaylist));
    r.PATCH("/api/v1/bot/playlists/:playlistId", auth(apiRenamePlaylist));
    r.POST("/api/v1/bot/playlists/:playlistId", auth(apiAddToPlaylist));
    r.DELETE("/api/v1/bot/playlists/:playlistId", auth(apiDeletePlaylist));
    r.DELETE("/api/v1/bot/playlists/:playlistId/:index", auth(apiDeletePlaylistEntry));
    r.POST("/api/v1/bot/playlists/:playlistId/move", auth(apiMovePlaylistEntry));
    r.POST("/api/v1/bot/bulk/playlist/:playlistId/files", auth(apiBulkPlaylistFiles));
}

}  // namespace vcjuke
