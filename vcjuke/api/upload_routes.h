// Upload and URL routes: the ways new items enter a bot's media library
// from the browser. Every handler runs behind `auth` on the connection's
// thread and acts on the session's bot only; folder and playlist
// identifiers of other bots name nothing here.
//
//   POST /api/v1/bot/url         PRIV_UPLOAD_FILE; {"url","title","parent"}
//   GET  /api/v1/bot/uploadInfo  {"maxSize": UploadLimit}
//   POST /api/v1/bot/upload      PRIV_UPLOAD_FILE; raw body = the file;
//                                query "filename", "playlist", "folder"
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "api/auth.h"
#include "jsonex/jsonex.h"
#include "router/router.h"

namespace vcjuke {

// Body of POST /api/v1/bot/url; every member optional.
struct AddUrlRequest {
    std::optional<std::string> Url;
    std::optional<std::string> Title;   // default: the URL
    std::optional<std::string> Parent;  // a folder; default: the top level

    static jsonex::Fields JsonFields() {
        return {jsonex::Field("Url", &AddUrlRequest::Url, "url"),
                jsonex::Field("Title", &AddUrlRequest::Title, "title"),
                jsonex::Field("Parent", &AddUrlRequest::Parent, "parent")};
    }
};

struct UploadInfoReply {
    std::int64_t MaxSize = 0;

    static jsonex::Fields JsonFields() {
        return {jsonex::Field("MaxSize", &UploadInfoReply::MaxSize, "maxSize")};
    }
};

// Adds a URL item. Replies: {"success": true} / {"success": false} (URL
// refused, "twitch." in it, quota, database); a 406 toJSON body for a body
// that does not decode or has no "url"; 403 without PRIV_UPLOAD_FILE.
void apiAddUrl(router::ResponseWriter& w, AuthenticatedRequest& r);

// The configured upload limit in bytes.
void apiUploadInfo(router::ResponseWriter& w, AuthenticatedRequest& r);

// Streams the body into data/tmp, counting bytes as they arrive (chunked
// bodies too), stores it once per content under its SHA-256 in the bot's
// store and adds it to the library. A body above UploadLimit (declared or
// counted) gets 413 "Request too large" and the connection is closed. The
// temporary file is gone after every request. Replies: the new item
// (standard encoding); {"success": false} when the library refuses it
// (unreadable media, quota), without leaving a new store file behind; 403
// without PRIV_UPLOAD_FILE; 500 when the body cannot be read or stored. An
// unknown "playlist" or a "folder" that names no folder is ignored.
void apiUpload(router::ResponseWriter& w, AuthenticatedRequest& r);

void RegisterUploadRoutes(router::Router& router);

}  // namespace vcjuke
