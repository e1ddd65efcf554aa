/*
 * Registers the upload, bot and file route families on one router, in that order.
 */
#include "api/library_routes.h"

#include "api/bot_routes.h"
#include "api/file_routes.h"
#include "api/upload_routes.h"

namespace vcjuke {

void RegisterLibraryRoutes(router::Router& router) {
    RegisterUploadRoutes(router);
    RegisterBotRoutes(router);
    RegisterFileRoutes(router);
}

}  // namespace vcjuke
