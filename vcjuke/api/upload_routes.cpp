/*
 * Brings new media into the session's bot, from a URL or from a raw request body, and reports the
 * configured size limit. An upload passes through a chain: privilege, declared length, temporary
 * file, import, playlist, folder, reply. A failure up to the import ends the request with its own
 * reply; after that the item exists, and playlist and folder are extras that do not fail the
 * upload.
 */
#include "api/upload_routes.h"

#include <algorithm>
#include <mutex>

#include "api/privilege_check.h"
#include "core/config.h"
#include "core/global_state.h"
#include "core/log.h"
#include "http/query_values.h"
#include "http/reply.h"
#include "http/request_body.h"
#include "instance/bot.h"
#include "model/media_info.h"

namespace vcjuke {

namespace {

// A negative setting counts as 0. Cast directly, -1 would become the largest 64-bit value and lift
// the limit altogether.
std::uint64_t UploadLimit() {
    return static_cast<std::uint64_t>(std::max<std::int64_t>(Config().UploadLimit, 0));
}

// Files the new item into `folder` when that is a folder of the bot, and
// returns the item's reply. Items are edited in place under the bot's Lock;
// a failed store leaves the item where it was.
std::string FileIntoFolder(Bot& bot, MediaInfo& item, const std::string& folder) {
    bool moved = false;
    std::string reply;
    {
        std::lock_guard lock(bot.Lock);
        auto target = bot.FileByHash.find(folder);
        // The lock is first taken here, after the import, so the item is looked up again in case
        // it has been removed meanwhile. The target must exist and be a folder, or the item stays
        // where it is.
        if (!folder.empty() && target != bot.FileByHash.end() && target->second->IsFolder() &&
            bot.FileByHash.count(item.UUID) != 0) {
            const std::string before = item.ParentUUID;
            item.ParentUUID = folder;
            moved = bot.UpdateTrack(item);
            if (!moved) item.ParentUUID = before;
        }
        // Encoded while the lock is still held, so that no edit made under it can change the item
        // halfway through. This also runs when nothing was moved.
        reply = jsonex::MarshalStandard(item).text;
    }
    // Lists fetched between adding and filing must not stay current.
    if (moved) bot.TouchFiles();
    return reply;
}

}  // namespace

void apiAddUrl(router::ResponseWriter& w, AuthenticatedRequest& r) {
    if (!RequirePrivilege(w, r, PRIV_UPLOAD_FILE, "User may not add urls")) return;
    AddUrlRequest request;
    if (auto error = ReadJsonBody(r.Request, request)) {
        return WriteJsonBody(w, toJSON(false, 406, *error));
    }
    if (!request.Url) return WriteJsonBody(w, toJSON(false, 406));
    const std::string& url = *request.Url;
    if (url.find("twitch.") != std::string::npos) {
        r.Bot->Log(LOG_INFO, "Blocked twitch.");
        return WriteJsonBody(w, kJsonFailure);
    }
    // The defaults apply only to absent members: a title sent as an empty string stays empty and
    // is not replaced by the URL.
    const bool added =
        r.Bot->AddUrl(url, request.Title.value_or(url), request.Parent.value_or(""), r.SessionUser);
    WriteJsonBody(w, added ? kJsonSuccess : kJsonFailure);
}

void apiUploadInfo(router::ResponseWriter& w, AuthenticatedRequest&) {
    WriteStandardJson(w, UploadInfoReply{Config().UploadLimit});
}

void apiUpload(router::ResponseWriter& w, AuthenticatedRequest& r) {
    const std::string fileName = QueryValue(r.Request, "filename");
    const std::string playlist = QueryValue(r.Request, "playlist");
    const std::string folder = QueryValue(r.Request, "folder");
    if (!RequirePrivilege(w, r, PRIV_UPLOAD_FILE, "User may not upload")) return;

    const std::uint64_t limit = UploadLimit();
    // Refuses an oversized body before any of it is stored. With a limit of 1000, a declared 1000
    // passes and 1001 does not. A body without a declared length passes here and is held to the
    // limit while SaveBodyToTempFile counts it.
    if (auto declared = r.Request.ContentLength(); declared && *declared > limit) {
        return ReplyRequestTooLarge(w);
    }
    const std::string tempDir = BasePath() + "/data/tmp";
    std::error_code ec;
    auto temp = SaveBodyToTempFile(r.Request, tempDir, limit, ec);
    if (!temp) {
        if (ec == BodyError::TooLarge) return ReplyRequestTooLarge(w);
        // Both branches answer 500; only the log tells a file problem in the temporary directory
        // from other errors, such as a failed read of the body.
        if (ec == BodyError::File) {
            Print("Could not create file", tempDir);
        } else {
            Print("Error " + ec.message());
        }
        return WriteStatusReply(w, 500);
    }

    // Takes the temporary file over: it is moved into the store or removed.
    std::shared_ptr<MediaInfo> item =
        r.Bot->ImportFile(temp->string(), fileName, r.SessionUser, nullptr);
    if (!item) return WriteJsonBody(w, kJsonFailure);
    // The result is not examined, since the file is already in the library and the upload counts
    // as done.
    if (!playlist.empty()) r.Bot->AddToPlaylist(playlist, item->UUID);
    WriteJsonBody(w, FileIntoFolder(*r.Bot, *item, folder));
    r.Bot->Logf(LOG_INFO, "UPLOAD [%s] %s OK", r.Session.Username.c_str(), fileName.c_str());
}

void RegisterUploadRoutes(router::Router& router) {
    router.POST("/api/v1/bot/url", auth(apiAddUrl));
    router.GET("/api/v1/bot/uploadInfo", auth(apiUploadInfo));
    router.POST("/api/v1/bot/upload", auth(apiUpload));
}

}  // namespace vcjuke
