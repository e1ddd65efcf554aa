// Playlist routes: list, create, read, rename and delete a bot's playlists,
// add one item or many, remove entries by position and move an entry.
//
// Every route is behind `auth` and sees only the session's bot: another
// bot's playlist answers like a missing one, another bot's item like an
// unknown one. Only the deletion of a playlist needs a privilege
// (PRIV_DELETE_FILE); the entry routes may empty a playlist without it.
//
// Replies: {"success": true} / {"success": false} (status 200), toJSON
// bodies for undecodable requests (code 406) and missing members (5020), and
// status 404 with {"success":false,"code":404,"error":"Playlist not found"}
// for a playlist named in the path that does not exist. Entry changes are
// made under the playlist's lock and stored after it is released; a store
// that fails answers {"success": false}.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/auth.h"
#include "jsonex/jsonex.h"
#include "router/router.h"

namespace vcjuke {

struct CreatePlaylistRequest {
    std::optional<std::string> Name;

    static jsonex::Fields JsonFields() {
        return {jsonex::Field("Name", &CreatePlaylistRequest::Name, "name")};
    }
};

struct RenamePlaylistRequest {
    std::optional<std::string> Name;

    static jsonex::Fields JsonFields() {
        return {jsonex::Field("Name", &RenamePlaylistRequest::Name, "name")};
    }
};

// One item (`uuid`, which wins) or many (`uuids`).
struct AddToPlaylistRequest {
    std::optional<std::string> UUID;
    std::optional<std::vector<std::string>> UUIDs;

    static jsonex::Fields JsonFields() {
        return {jsonex::Field("UUID", &AddToPlaylistRequest::UUID, "uuid"),
                jsonex::Field("UUIDs", &AddToPlaylistRequest::UUIDs, "uuids")};
    }
};

// Moves the entry at `index` to stand just before the entry at `target`.
struct MovePlaylistEntryRequest {
    std::optional<int64_t> Index;
    std::optional<int64_t> Target;

    static jsonex::Fields JsonFields() {
        return {jsonex::Field("Index", &MovePlaylistEntryRequest::Index, "index"),
                jsonex::Field("Target", &MovePlaylistEntryRequest::Target, "target")};
    }
};

struct BulkPlaylistFilesRequest {
    std::string Operation;       // "delete"
    std::vector<int64_t> Files;  // entry positions

    static jsonex::Fields JsonFields() {
        return {jsonex::Field("Operation", &BulkPlaylistFilesRequest::Operation, "op"),
                jsonex::Field("Files", &BulkPlaylistFilesRequest::Files, "files")};
    }
};

// The list form of the add takes identifiers at positions 0 to this one and
// ignores the rest.
inline constexpr size_t kMaxBulkAddPosition = 1000;

// GET /api/v1/bot/playlists: every playlist in the view encoding (uuid,
// name, count), count refreshed to the number of entries.
void apiPlaylists(router::ResponseWriter& w, AuthenticatedRequest& r);
// POST /api/v1/bot/playlists: 5020 "'name' not set" without a name;
// {"success": false} at the playlist quota.
void apiCreatePlaylist(router::ResponseWriter& w, AuthenticatedRequest& r);
// GET /api/v1/bot/playlists/:playlistId: the playlist with its entries
// (standard encoding) and the count of the last listing.
void apiPlaylist(router::ResponseWriter& w, AuthenticatedRequest& r);
// PATCH /api/v1/bot/playlists/:playlistId: renames when a name is given.
void apiRenamePlaylist(router::ResponseWriter& w, AuthenticatedRequest& r);
// POST /api/v1/bot/playlists/:playlistId: the single form answers the
// toJSON reply of the add (5050 unknown playlist, 5051 unknown item or a
// folder); the list form skips unknown items and folders silently and
// answers {"success": false} for an unknown playlist.
void apiAddToPlaylist(router::ResponseWriter& w, AuthenticatedRequest& r);
// DELETE /api/v1/bot/playlists/:playlistId: 403 without PRIV_DELETE_FILE.
void apiDeletePlaylist(router::ResponseWriter& w, AuthenticatedRequest& r);
// DELETE /api/v1/bot/playlists/:playlistId/:index: "Entry not found" with
// status 200 for a position that is no number, 404 for one out of range.
void apiDeletePlaylistEntry(router::ResponseWriter& w, AuthenticatedRequest& r);
// POST /api/v1/bot/playlists/:playlistId/move: {"success": false} for
// positions outside the list or equal; an entry cannot go behind the last.
void apiMovePlaylistEntry(router::ResponseWriter& w, AuthenticatedRequest& r);
// POST /api/v1/bot/bulk/playlist/:playlistId/files: with op "delete",
// removes the positions highest first, each once; positions out of range
// remove nothing.
void apiBulkPlaylistFiles(router::ResponseWriter& w, AuthenticatedRequest& r);

void RegisterPlaylistRoutes(router::Router& r);

}  // namespace vcjuke
