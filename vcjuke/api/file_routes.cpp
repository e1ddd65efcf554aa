/*
 * Serves the bot's media library: the cached listing, new folders, tag edits, and single and bulk
 * moves and deletions. The folder tree is followed through each item's ParentUUID, with an empty
 * string for the top level, so both a patch and a bulk move walk up from the wanted parent to make
 * sure that no folder ends up inside itself. These two edit the shared item under the bot's Lock,
 * store it with UpdateTrack and put the old values back if that fails. The deletions go through
 * RemoveFile without taking the Lock here.
 */
#include "api/file_routes.h"

#include <algorithm>
#include <mutex>

#include "api/privilege_check.h"
#include "http/gzip_writer.h"
#include "http/reply.h"
#include "http/request_body.h"
#include "instance/bot.h"
#include "model/media_info.h"

namespace vcjuke {

namespace {

using ItemMap = std::map<std::string, std::shared_ptr<MediaInfo>>;

// Folders followed above a move target before giving up.
constexpr int kMaxFolderSteps = 20;

enum class FolderChain {
    Clear,        // the chain above the target ends at the top level
    ReachesItem,  // the target lies inside the item: moving would make a cycle
    Broken,       // a folder of the chain is missing
    TooDeep,      // more than kMaxFolderSteps + 1 folders
};

// Walks from `target` up its parents, looking for `itemId`. The caller
// holds the bot's Lock.
FolderChain ChainAbove(const ItemMap& items, const std::string& target, const std::string& itemId) {
    // The target itself is the first folder tested. Moving folder B into A, where A lies in B,
    // goes from A to its parent B and gives ReachesItem; with A at the top level the walk meets
    // the empty string and gives Clear.
    std::string current = target;
    for (int steps = 0;; ++steps) {
        if (current.empty()) return FolderChain::Clear;
        if (current == itemId) return FolderChain::ReachesItem;
        auto found = items.find(current);
        if (found == items.end()) return FolderChain::Broken;
        // Reached with steps at 21, so the 22nd folder gives up. This also ends the walk when
        // stored parents already form a loop that does not contain the item.
        if (steps > kMaxFolderSteps) return FolderChain::TooDeep;
        current = found->second->ParentUUID;
    }
}

// True when `parent` names a folder of the bot. The caller holds the Lock.
bool IsFolderOf(const ItemMap& items, const std::string& parent) {
    auto found = items.find(parent);
    return found != items.end() && found->second->IsFolder();
}

// Gives a log format rather than finished text: BulkMove passes it to Logf with the user name
// alone, so each must hold exactly one %s. Null means the move may go ahead.
const char* ChainRefusal(FolderChain chain) {
    switch (chain) {
        case FolderChain::ReachesItem:
            return "FILE-ENTRY-MOVE-BULK [%s] RECURSION FOUND, SKIPPING";
        case FolderChain::Broken:
            return "FILE-ENTRY-MOVE-BULK [%s] INTERNAL STRUCTURE ERROR";
        case FolderChain::TooDeep:
            return "FILE-ENTRY-MOVE-BULK [%s] RECURSION LIMIT HIT";
        case FolderChain::Clear:
            break;
    }
    return nullptr;
}

// The editable members, to put back when a change cannot be stored.
struct EditableMembers {
    std::string Title, Artist, Album, ParentUUID;

    explicit EditableMembers(const MediaInfo& item)
        : Title(item.Title), Artist(item.Artist), Album(item.Album), ParentUUID(item.ParentUUID) {}
    void RestoreInto(MediaInfo& item) const {
        item.Title = Title;
        item.Artist = Artist;
        item.Album = Album;
        item.ParentUUID = ParentUUID;
        item.Update();
    }
};

// The parent `patch` asks for, or the item's own when the request names
// itself, no folder of the bot, or a folder inside the item.
std::string PatchedParent(const ItemMap& items, const MediaInfo& item,
                          const std::string& requested) {
    if (requested.empty()) return requested;
    // A refused parent is no error: the item keeps its own and the rest of the patch still
    // applies.
    if (requested == item.UUID || !IsFolderOf(items, requested)) return item.ParentUUID;
    // A file cannot contain the requested folder, so only folders need the walk. Broken or too
    // deep chains are refused here as well.
    if (item.IsFolder() && ChainAbove(items, requested, item.UUID) != FolderChain::Clear) {
        return item.ParentUUID;
    }
    return requested;
}

std::string CountReply(const char* key, int count) {
    // CountReply("moved", 3) gives {"success": true, "moved": 3}. The key is not escaped, so it
    // has to be a plain word.
    return std::string(R"({"success": true, ")") + key + "\": " + std::to_string(count) + "}";
}

void BulkDelete(router::ResponseWriter& w, AuthenticatedRequest& r,
                const std::vector<std::string>& ids) {
    Bot& bot = *r.Bot;
    const char* user = r.Session.Username.c_str();
    int deleted = 0;
    // Identifiers beyond the cap are ignored without an error; the client can tell only from the
    // count.
    const std::size_t n = std::min(ids.size(), kBulkDeleteCap);
    for (std::size_t i = 0; i < n; ++i) {
        if (bot.RemoveFile(ids[i])) {
            bot.Logf(LOG_INFO, "FILE-ENTRY-DELETE-BULK [%s] %s OK", user, ids[i].c_str());
            ++deleted;
        } else {
            bot.Logf(LOG_INFO, "FILE-ENTRY-DELETE-BULK [%s] %s NOK", user, ids[i].c_str());
        }
    }
    bot.Logf(LOG_INFO, "FILE-ENTRY-DELETE-FIN [%s] %d OK", user, deleted);
    bot.TouchFiles();
    WriteJsonBody(w, CountReply("deleted", deleted));
}

void BulkMove(router::ResponseWriter& w, AuthenticatedRequest& r,
              const std::vector<std::string>& ids, const std::optional<std::string>& parent) {
    // A missing parent is refused, while an empty one is valid and means the top level.
    if (!parent) return WriteJsonBody(w, toJSON(false, 406, "Need to specify a parent"));
    Bot& bot = *r.Bot;
    const char* user = r.Session.Username.c_str();
    int moved = 0;
    {
        // Held for the whole batch, so the parent remains a folder of this bot from the check to
        // the last move.
        std::lock_guard lock(bot.Lock);
        if (!parent->empty() && !IsFolderOf(bot.FileByHash, *parent)) {
            return WriteJsonBody(w, toJSON(false, 406, "Parent is not valid"));
        }
        const std::size_t n = std::min(ids.size(), kBulkMoveCap);
        for (std::size_t i = 0; i < n; ++i) {
            const std::string& id = ids[i];
            if (id == *parent) continue;
            auto found = bot.FileByHash.find(id);
            if (found == bot.FileByHash.end()) continue;
            MediaInfo& item = *found->second;
            if (item.IsFolder()) {
                if (const char* refusal = ChainRefusal(ChainAbove(bot.FileByHash, *parent, id))) {
                    bot.Logf(LOG_INFO, refusal, user);
                    continue;
                }
            }
            const std::string before = item.ParentUUID;
            item.ParentUUID = *parent;
            // A failed store undoes only this item and the batch goes on, so the count may be
            // lower than the number of identifiers sent. An item already in the parent is stored
            // again and counted.
            if (!bot.UpdateTrack(item)) {
                item.ParentUUID = before;
                item.Update();
                bot.Logf(LOG_INFO, "FILE-ENTRY-MOVE-BULK [%s] %s -> %s NOK", user, id.c_str(),
                         parent->c_str());
                continue;
            }
            bot.Logf(LOG_INFO, "FILE-ENTRY-MOVE-BULK [%s] %s -> %s OK", user, id.c_str(),
                     parent->c_str());
            ++moved;
        }
    }
    bot.Logf(LOG_INFO, "FILE-ENTRY-MOVE-FIN [%s] -> %s %d OK", user, parent->c_str(), moved);
    bot.TouchFiles();
    WriteJsonBody(w, CountReply("moved", moved));
}

}  // namespace

void apiFiles(router::ResponseWriter& w, AuthenticatedRequest& r) {
    const std::string_view presented = r.Request.Headers().Get("If-None-Match");
    Bot& bot = *r.Bot;
    std::string etag, list;
    {
        std::lock_guard lock(bot.Lock);
        // A request without If-None-Match presents an empty string, which would equal an empty
        // FileETag and wrongly give 304; hence the first test. The tag is copied and the list
        // encoded under one lock, so they describe the same state.
        if (bot.FileETag.empty() || presented != bot.FileETag) {
            etag = bot.FileETag;
            list = jsonex::Marshal(bot.Files).text;
            // The newline also makes `list` non-empty, so below an empty `list` can only mean that
            // the tags matched.
            list += '\n';
        }
    }
    // The client's copy is current; only a changed library costs encoding.
    if (list.empty()) return w.WriteHeader(304);
    w.Header().Set("ETag", etag);
    w.Write(list);
}

void apiAddFolder(router::ResponseWriter& w, AuthenticatedRequest& r) {
    if (!RequirePrivilege(w, r, PRIV_UPLOAD_FILE, "User may not create folders")) return;
    AddFolderRequest request;
    if (auto error = ReadJsonBody(r.Request, request)) {
        return WriteJsonBody(w, toJSON(false, 406, *error));
    }
    const char* user = r.Session.Username.c_str();
    // `Name` is dereferenced only on success, which relies on AddFolder refusing a request without
    // a name.
    if (r.Bot->AddFolder(request.Name, request.Folder, r.SessionUser)) {
        r.Bot->Logf(LOG_INFO, "FOLDER-ADD [%s] %s OK", user, request.Name->c_str());
        return WriteJsonBody(w, kJsonSuccess);
    }
    r.Bot->Logf(LOG_INFO, "FOLDER-ADD [%s] FAIL", user);
    WriteJsonBody(w, kJsonFailure);
}

void apiPatchFile(router::ResponseWriter& w, AuthenticatedRequest& r) {
    if (!RequirePrivilege(w, r, PRIV_UPLOAD_FILE, "User may not edit tags")) return;
    PatchFileRequest request;
    if (auto error = ReadJsonBody(r.Request, request)) {
        return WriteJsonBody(w, toJSON(false, 406, *error));
    }
    const std::string id(r.Vars.ByName("id"));
    Bot& bot = *r.Bot;
    {
        std::lock_guard lock(bot.Lock);
        auto found = bot.FileByHash.find(id);
        if (found == bot.FileByHash.end()) return WriteStatusReply(w, 404);
        MediaInfo& item = *found->second;
        const EditableMembers before(item);
        // An absent member stays as it is; an empty string clears it.
        if (request.Title) item.Title = *request.Title;
        if (request.Artist) item.Artist = *request.Artist;
        if (request.Album) item.Album = *request.Album;
        if (request.Parent) item.ParentUUID = PatchedParent(bot.FileByHash, item, *request.Parent);
        if (!bot.UpdateTrack(item)) {
            before.RestoreInto(item);
            return WriteJsonBody(w, kJsonFailure);
        }
    }
    bot.TouchFiles();
    bot.Logf(LOG_INFO, "FILE-PATCH [%s] (%s) OK", r.Session.Username.c_str(), id.c_str());
    WriteJsonBody(w, kJsonSuccess);
}

void apiDeleteFile(router::ResponseWriter& w, AuthenticatedRequest& r) {
    if (!RequirePrivilege(w, r, PRIV_DELETE_FILE, "User may not delete files")) return;
    const std::string id(r.Vars.ByName("id"));
    Bot& bot = *r.Bot;
    // Only chooses the 404: the item may vanish before RemoveFile runs, whose result then decides
    // the reply.
    if (!bot.HasTrack(id)) return WriteStatusReply(w, 404);
    const char* user = r.Session.Username.c_str();
    if (bot.RemoveFile(id)) {
        WriteJsonBody(w, kJsonSuccess);
        bot.Logf(LOG_INFO, "FILE-DELETE [%s] (%s) OK", user, id.c_str());
    } else {
        WriteJsonBody(w, kJsonFailure);
        bot.Logf(LOG_INFO, "FILE-DELETE [%s] (%s) NOK", user, id.c_str());
    }
}

void apiBulkFiles(router::ResponseWriter& w, AuthenticatedRequest& r) {
    // Each operation has its own privilege; a body is read only from users
    // who hold one of them.
    if (!User::HasPrivilege(&r.SessionUser, PRIV_DELETE_FILE) &&
        !RequirePrivilege(w, r, PRIV_UPLOAD_FILE, "User may not create folders")) {
        return;
    }
    BulkFilesRequest request;
    if (auto error = ReadJsonBody(r.Request, request)) {
        return WriteJsonBody(w, toJSON(false, 406, *error));
    }
    if (request.Operation == "delete") {
        // The first test lets in holders of either privilege, so one with only PRIV_UPLOAD_FILE
        // who asks to delete is stopped here.
        if (!RequirePrivilege(w, r, PRIV_DELETE_FILE, "User may not delete files")) return;
        return BulkDelete(w, r, request.Files);
    }
    if (request.Operation == "move") {
        if (!RequirePrivilege(w, r, PRIV_UPLOAD_FILE, "User may not create folders")) return;
        return BulkMove(w, r, request.Files, request.Parent);
    }
    // An unknown operation changes nothing and gets 200 with no body.
    w.WriteHeader(200);
}

void RegisterFileRoutes(router::Router& router) {
    router.POST("/api/v1/bot/bulk/files", auth(apiBulkFiles));
    router.POST("/api/v1/bot/folders", auth(apiAddFolder));
    router.GET("/api/v1/bot/files", compress(auth(apiFiles)));
    router.DELETE("/api/v1/bot/files/:id", auth(apiDeleteFile));
    router.PATCH("/api/v1/bot/files/:id", auth(apiPatchFile));
}

}  // namespace vcjuke
