// File list and file editing routes of a bot's media library: the list
// with its ETag, new folders, tag and folder changes, deleting one item,
// and deleting or moving many. Every handler runs behind `auth` on the
// connection's thread and sees the session's bot only: identifiers of
// another bot's items name nothing here (404, skipped or refused).
//
//   GET    /api/v1/bot/files       (gzip) the list, "ETag"; 304 when the
//                                  "If-None-Match" equals the current ETag
//   POST   /api/v1/bot/folders     PRIV_UPLOAD_FILE; {"name","parent"}
//   PATCH  /api/v1/bot/files/:id   PRIV_UPLOAD_FILE; {"title","artist",
//                                  "album","parent"}
//   DELETE /api/v1/bot/files/:id   PRIV_DELETE_FILE
//   POST   /api/v1/bot/bulk/files  {"op":"delete"|"move","files","parent"};
//                                  delete needs PRIV_DELETE_FILE, move
//                                  PRIV_UPLOAD_FILE
//
// Library items are read and changed under the bot's Lock; every change
// renews the list's ETag.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "api/auth.h"
#include "jsonex/jsonex.h"
#include "router/router.h"

namespace vcjuke {

// At most this many identifiers of one bulk request are looked at.
inline constexpr std::size_t kBulkDeleteCap = 51;
inline constexpr std::size_t kBulkMoveCap = 101;

struct AddFolderRequest {
    std::optional<std::string> Name;
    std::optional<std::string> Folder;  // the parent folder

    static jsonex::Fields JsonFields() {
        return {jsonex::Field("Name", &AddFolderRequest::Name, "name"),
                jsonex::Field("Folder", &AddFolderRequest::Folder, "parent")};
    }
};

struct PatchFileRequest {
    std::optional<std::string> Title;
    std::optional<std::string> Artist;
    std::optional<std::string> Album;
    std::optional<std::string> Parent;  // empty: the top level

    static jsonex::Fields JsonFields() {
        return {jsonex::Field("Title", &PatchFileRequest::Title, "title"),
                jsonex::Field("Artist", &PatchFileRequest::Artist, "artist"),
                jsonex::Field("Album", &PatchFileRequest::Album, "album"),
                jsonex::Field("Parent", &PatchFileRequest::Parent, "parent")};
    }
};

struct BulkFilesRequest {
    std::string Operation;  // "delete" or "move"
    std::vector<std::string> Files;
    std::optional<std::string> Parent;  // target of "move"; empty: the top level

    static jsonex::Fields JsonFields() {
        return {jsonex::Field("Operation", &BulkFilesRequest::Operation, "op"),
                jsonex::Field("Files", &BulkFilesRequest::Files, "files"),
                jsonex::Field("Parent", &BulkFilesRequest::Parent, "parent")};
    }
};

// The items in list order (view encoding, a line feed after the array).
// The list is encoded under the bot's Lock and written after it is
// released.
void apiFiles(router::ResponseWriter& w, AuthenticatedRequest& r);
// {"success": true}, or {"success": false} without a name or at the quota.
void apiAddFolder(router::ResponseWriter& w, AuthenticatedRequest& r);
// 404 for an unknown item. A "parent" that is the item itself, no folder,
// or a folder inside the item (which would make a cycle) is ignored;
// {"success": false} when the change cannot be stored (nothing changes).
void apiPatchFile(router::ResponseWriter& w, AuthenticatedRequest& r);
// 404 for an unknown item; {"success": false} for a folder that still
// holds items.
void apiDeleteFile(router::ResponseWriter& w, AuthenticatedRequest& r);
// {"success": true, "deleted": n} over the first kBulkDeleteCap
// identifiers, or {"success": true, "moved": n} over the first kBulkMoveCap
// (skipping unknown items, the target itself and folders the target lies
// in); any other "op" gets an empty 200 reply.
void apiBulkFiles(router::ResponseWriter& w, AuthenticatedRequest& r);

void RegisterFileRoutes(router::Router& router);

}  // namespace vcjuke
